# Builder and probe planner over a subscription of 5,000 locations.
if(TARGET kolvconf)
  add_executable(config_bench ${CMAKE_CURRENT_LIST_DIR}/config_bench.cpp)
  target_link_libraries(config_bench PRIVATE kolvconf benchmark::benchmark_main)
endif()
