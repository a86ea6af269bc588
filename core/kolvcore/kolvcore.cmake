# The engine wrapper: drives the v2ray program, with our mixed-proxy front.
add_library(kolvcore STATIC
  adapt.cpp adapt.h
  core.cpp core.h
  engine.cpp engine.h
  front.cpp front.h
  ping.cpp
  resolve.cpp
  sock_diag.h sock_diag_linux.cpp
  owned.cpp owned.h
  proc.cpp proc.h)
target_include_directories(kolvcore PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(kolvcore PUBLIC kolvjson Threads::Threads)

# The kernel side of the whole-computer mode.
include(tun.cmake OPTIONAL)
