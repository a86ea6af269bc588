# The service API client against plain requests of the same size over the same
# HTTP stack, on the service double. Run by hand: build/bench/store_api_bench
if(TARGET kolvapp AND TARGET kolv-double-launcher)
  add_executable(store_api_bench ${CMAKE_CURRENT_LIST_DIR}/store_api.cpp)
  target_link_libraries(store_api_bench PRIVATE kolvapp kolv-double-launcher benchmark::benchmark)
endif()
