# The desktop shell's screens.
qt_target_qml_sources(kolvapp QML_FILES qml/shell/WindowBar.qml)
