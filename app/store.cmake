# Local store, secure store and the service API client.
set(KOLV_API_MIRRORS
  "https://api.kolv.example,https://api.kolv-mirror.example,https://api.kolv-backup.example,https://api.kolv-reserve.example"
  CACHE STRING "built-in account-API mirrors, comma-separated, in the order they are tried")

target_sources(kolvapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/keychain.h
  ${CMAKE_CURRENT_LIST_DIR}/keychain_qt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keychain_memory.h
  ${CMAKE_CURRENT_LIST_DIR}/keychain_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store.h
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api.h
  ${CMAKE_CURRENT_LIST_DIR}/api.cpp)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/api.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS "KOLV_API_MIRRORS=\"${KOLV_API_MIRRORS}\"")
