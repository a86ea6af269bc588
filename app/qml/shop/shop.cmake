# The shop and the pages that take money: the shop page, the views every
# paying page shares (method picker, choice mark, waiting for payment, the
# outcome), the promo page, the two offer cards, and the subscription page,
# the add-on page and the balance page, with their frame, choices and
# questions.
qt_target_qml_sources(kolvapp QML_FILES
  qml/shop/ChoiceMark.qml
  qml/shop/MethodPicker.qml
  qml/shop/ShopMessage.qml
  qml/shop/ShopQuestion.qml
  qml/shop/ShopSnack.qml
  qml/shop/PayWaiting.qml
  qml/shop/PayResult.qml
  qml/shop/PayState.qml
  qml/shop/ChannelCard.qml
  qml/shop/SwitchCard.qml
  qml/shop/ShopFrame.qml
  qml/shop/ShopLine.qml
  qml/shop/PlanCard.qml
  qml/shop/ShopScreen.qml
  qml/shop/ShopLinkPanel.qml
  qml/shop/PromoRow.qml
  qml/shop/PromosScreen.qml)
qt_target_qml_sources(kolvapp QML_FILES
  qml/shop/AddonFrame.qml
  qml/shop/AddonDialog.qml
  qml/shop/ChoiceRows.qml
  qml/shop/SubScreen.qml
  qml/shop/WlpScreen.qml
  qml/shop/BalanceScreen.qml)
