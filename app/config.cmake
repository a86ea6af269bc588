# Engine configuration builder and latency probe planning: plain C++ over the
# lossless JSON value, no Qt.
add_library(kolvconf STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_conf.cpp ${CMAKE_CURRENT_LIST_DIR}/json_conf.h
  ${CMAKE_CURRENT_LIST_DIR}/tun_config.cpp ${CMAKE_CURRENT_LIST_DIR}/tun_config.h
  ${CMAKE_CURRENT_LIST_DIR}/ping.cpp ${CMAKE_CURRENT_LIST_DIR}/ping.h)
target_include_directories(kolvconf PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::RE2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
endif()
target_link_libraries(kolvconf PUBLIC kolvjson PRIVATE PkgConfig::RE2)
set_target_properties(kolvconf PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC OFF)
