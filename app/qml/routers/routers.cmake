# The routers page: the account's home routers and adding one to a subscription.
qt_target_qml_sources(kolvapp QML_FILES
  qml/routers/RoutersScreen.qml
  qml/routers/RouterCard.qml)
