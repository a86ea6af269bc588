# The update screen and the update card.
qt_target_qml_sources(kolvapp QML_FILES
  qml/root/UpdateCard.qml
  qml/root/UpdateScreen.qml)
