# Connecting and its watchdogs, latency, the bypass, the desktop mode and the
# tray; the connectivity check; the location list model and the home page's
# helpers for the screens.
target_sources(kolvapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connectivity.h
  ${CMAKE_CURRENT_LIST_DIR}/connectivity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_pings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/locations.h
  ${CMAKE_CURRENT_LIST_DIR}/locations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home.h
  ${CMAKE_CURRENT_LIST_DIR}/home.cpp)
