# The account section: its first page, the account page with two-factor,
# e-mail and Telegram links and deletion, and invitations and gifts.
qt_target_qml_sources(kolvapp QML_FILES
  qml/account/DesktopAccount.qml
  qml/account/AccountScreen.qml
  qml/account/AccountField.qml
  qml/account/AccountDialog.qml
  qml/account/Snack.qml
  qml/account/Clip.qml
  qml/account/CodeDialog.qml
  qml/account/TelegramDialog.qml
  qml/account/TwofaSetupScreen.qml
  qml/account/EmailLinkScreen.qml
  qml/account/DeleteAccountScreen.qml
  qml/account/InviteScreen.qml)
