# Account data, the subscription's server data and sign-in.
target_sources(kolvapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/subscription.h
  ${CMAKE_CURRENT_LIST_DIR}/subscription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_typo.h
  ${CMAKE_CURRENT_LIST_DIR}/mail_typo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_account.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_servers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_login.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_links.cpp)
