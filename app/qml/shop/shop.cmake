# The shop and the pages that take money: the subscription page, the add-on
# page and the balance page, with their frame, choices and questions.
qt_target_qml_sources(kolvapp QML_FILES
  qml/shop/AddonFrame.qml
  qml/shop/AddonDialog.qml
  qml/shop/ChoiceRows.qml
  qml/shop/SubScreen.qml
  qml/shop/WlpScreen.qml
  qml/shop/BalanceScreen.qml)
