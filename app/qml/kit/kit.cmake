# The UI kit: theme, tones, cards, rows, marks, refreshable pages.
set(_kolv_kit_singletons qml/kit/Theme.qml qml/kit/Tones.qml)
set_source_files_properties(${_kolv_kit_singletons} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
qt_target_qml_sources(kolvapp QML_FILES ${_kolv_kit_singletons})
