# The kernel side of the whole-computer mode: into kolvcore when it is there,
# and on its own as kolvtun for the tests and benchmarks of this layer.
include_guard(GLOBAL)
set(KOLV_TUN_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tun_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun_linux.h
  ${CMAKE_CURRENT_LIST_DIR}/tun_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tun_run.h)
if(TARGET kolvcore)
  target_sources(kolvcore PRIVATE ${KOLV_TUN_SOURCES})
endif()
add_library(kolvtun STATIC ${KOLV_TUN_SOURCES})
target_link_libraries(kolvtun PUBLIC kolvjson)
set_target_properties(kolvtun PROPERTIES POSITION_INDEPENDENT_CODE ON)
