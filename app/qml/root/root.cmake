# The root screen, the splash, and the consent and privacy screens.
set_source_files_properties(qml/root/ConsentFacts.qml PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
qt_target_qml_sources(kolvapp QML_FILES
  qml/root/Splash.qml
  qml/root/CardCorners.qml
  qml/root/Facts.qml
  qml/root/ConsentFacts.qml
  qml/root/ConsentScreen.qml
  qml/root/RootStack.qml
  qml/root/PrivacyScreen.qml
  qml/root/LinkSnack.qml)

# The update screen and the update card.
qt_target_qml_sources(kolvapp QML_FILES
  qml/root/UpdateCard.qml
  qml/root/UpdateScreen.qml)
