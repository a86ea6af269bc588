# The account section: its first page, the account page with two-factor,
# e-mail and Telegram links and deletion, and invitations and gifts.
qt_target_qml_sources(kolvapp QML_FILES
  qml/account/DesktopAccount.qml)
