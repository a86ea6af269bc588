# The desktop shell's screens.
qt_target_qml_sources(kolvapp QML_FILES qml/shell/WindowBar.qml)

# The desktop shell, the home page with the connect button, the location
# panel and list, the mode switch, and the subscription cards and panel.
qt_target_qml_sources(kolvapp QML_FILES
  qml/shell/DesktopShell.qml
  qml/shell/SideItem.qml
  qml/shell/AccountChip.qml
  qml/shell/SectionPage.qml
  qml/shell/HomePage.qml
  qml/shell/ConnectButton.qml
  qml/shell/LocationPanel.qml
  qml/shell/ModeSwitch.qml
  qml/shell/LocationList.qml
  qml/shell/LocationRow.qml
  qml/shell/PingBadge.qml
  qml/shell/SubCard.qml
  qml/shell/PaymentCard.qml
  qml/shell/SubPanel.qml)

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
