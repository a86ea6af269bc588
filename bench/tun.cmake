# Whole-computer mode beside the proxy mode and no tunnel; a whole-process
# measurement in network namespaces (run it as root: build/bench/tun_bench).
if(TARGET kolvtunlab)
  add_executable(tun_bench ${CMAKE_CURRENT_LIST_DIR}/tun_bench.cpp)
  target_link_libraries(tun_bench PRIVATE kolvtunlab)
endif()
