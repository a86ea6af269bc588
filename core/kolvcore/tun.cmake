# The kernel side of the whole-computer mode. Inside kolvcore once that
# library includes this file (after creating it); kolvtun then stands for it.
# Before that, kolvtun is a small library of its own for this layer's tests
# and benchmark.
include_guard(GLOBAL)
set(KOLV_TUN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tun_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun_linux.h
  ${CMAKE_CURRENT_LIST_DIR}/tun_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun_run.h)
if(TARGET kolvcore)
  target_sources(kolvcore PRIVATE ${KOLV_TUN_SOURCES})
  add_library(kolvtun INTERFACE)
  target_link_libraries(kolvtun INTERFACE kolvcore)
else()
  add_library(kolvtun STATIC ${KOLV_TUN_SOURCES})
  target_link_libraries(kolvtun PUBLIC kolvjson)
  set_target_properties(kolvtun PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
