# Engine configuration builder and latency probe planning: plain C++ over the
# lossless JSON value, no Qt.
add_library(kolvconf STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_conf.cpp ${CMAKE_CURRENT_LIST_DIR}/json_conf.h
  ${CMAKE_CURRENT_LIST_DIR}/regex_conf.cpp ${CMAKE_CURRENT_LIST_DIR}/regex_conf.h
  ${CMAKE_CURRENT_LIST_DIR}/tun_config.cpp ${CMAKE_CURRENT_LIST_DIR}/tun_config.h
  ${CMAKE_CURRENT_LIST_DIR}/ping.cpp ${CMAKE_CURRENT_LIST_DIR}/ping.h)
target_include_directories(kolvconf PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kolvconf PUBLIC kolvjson)
set_target_properties(kolvconf PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC OFF)
