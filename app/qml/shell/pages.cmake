# The settings and help pages, their rows, the account rows, the news cards
# and the diagnostics page.
qt_target_qml_sources(kolvapp QML_FILES
  qml/shell/DesktopSettings.qml
  qml/shell/ModeRow.qml
  qml/shell/RuDirectRow.qml
  qml/shell/NewsRow.qml
  qml/shell/ServersRow.qml
  qml/shell/PrivacyRow.qml
  qml/shell/SignOutRow.qml
  qml/shell/VersionLine.qml
  qml/shell/AccountCard.qml
  qml/shell/SubsBlock.qml
  qml/shell/WalletBlock.qml
  qml/shell/ExtrasBlock.qml
  qml/shell/CabinetRow.qml
  qml/shell/PageTitle.qml
  qml/shell/Pages.js
  qml/shell/NewsCard.qml
  qml/shell/MessageCard.qml
  qml/shell/UrgentCard.qml
  qml/shell/NewsCards.qml
  qml/shell/DiagnosticsScreen.qml
  qml/shell/HelpScreen.qml
  qml/shell/Guide.qml
  qml/shell/Article.qml)
