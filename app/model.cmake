# AppModel: its state, start-up and periodic work, the clock it runs on, and
# the payment ways. Other topics add their model_<topic>.cpp in their own file.
set(KOLV_RELEASE_LIST "https://kolv.example/releases/list.json"
  CACHE STRING "the release-list address built into the program")
target_sources(kolvapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clock.h
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model.h
  ${CMAKE_CURRENT_LIST_DIR}/root.h
  ${CMAKE_CURRENT_LIST_DIR}/model_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/billing.h
  ${CMAKE_CURRENT_LIST_DIR}/billing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_shop.cpp)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/model_start.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "KOLV_RELEASE_LIST=\"${KOLV_RELEASE_LIST}\"")
