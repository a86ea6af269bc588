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
