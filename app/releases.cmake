# The signed release list and the self-update.
# KOLV_RELEASE_LIST, the built-in place of the list, is set with the model.
set(KOLV_RELEASE_KEYS
  "AX6zmlbhdqVwuH6oPiKkT9Y/lBqzrqhnj9LDrwarsuo=,1RZ+W1oMDptp2bjEg/goKRCVjB45BeTTi7y8uyx+Res="
  CACHE STRING "the two public keys (Ed25519, base64) that sign the release list, comma-separated")

target_sources(kolvapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/releases.h
  ${CMAKE_CURRENT_LIST_DIR}/releases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_update.h
  ${CMAKE_CURRENT_LIST_DIR}/desktop_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_releases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_update.cpp)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/releases.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "KOLV_RELEASE_LIST=\"${KOLV_RELEASE_LIST}\"" "KOLV_RELEASE_KEYS=\"${KOLV_RELEASE_KEYS}\"")
