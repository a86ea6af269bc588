# The UI kit: theme, tones, cards, rows, marks, refreshable pages.
set(_kolv_kit_singletons qml/kit/Theme.qml qml/kit/Kit.qml)
set_source_files_properties(${_kolv_kit_singletons} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
qt_target_qml_sources(kolvapp QML_FILES ${_kolv_kit_singletons}
  qml/kit/Icon.qml
  qml/kit/HeadText.qml
  qml/kit/MutedText.qml
  qml/kit/AppCard.qml
  qml/kit/Rows.qml
  qml/kit/LazyRows.qml
  qml/kit/RowItem.qml
  qml/kit/Pill.qml
  qml/kit/Caption.qml
  qml/kit/Problem.qml
  qml/kit/KitButton.qml
  qml/kit/BareButton.qml
  qml/kit/BareScrollBar.qml
  qml/kit/OfferCard.qml
  qml/kit/CheckMark.qml
  qml/kit/Flag.qml
  qml/kit/Tile.qml
  qml/kit/LocationMark.qml
  qml/kit/CatMark.qml
  qml/kit/Wordmark.qml
  qml/kit/Refreshable.qml
  qml/kit/RefreshButton.qml
  qml/kit/RefreshActions.qml
  qml/kit/Hourglass.qml
  qml/kit/DeskPage.qml
  qml/kit/DeskStack.qml
  qml/kit/Panel.qml
  qml/kit/KitScrollBar.qml
  qml/kit/KitDialog.qml
  qml/kit/Shade.qml
  qml/kit/FocusBack.qml
  qml/kit/Tip.qml
  qml/kit/Spinner.qml
  qml/kit/KitField.qml
  qml/kit/KitSwitch.qml
  qml/kit/IconButton.qml
  qml/kit/FocusRing.qml
  qml/kit/KitSnack.qml)
