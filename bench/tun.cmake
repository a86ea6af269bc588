# Whole-computer mode beside the proxy mode and no tunnel; a whole-process
# measurement in network namespaces (run it as root: build/bench/tun_bench),
# with the engine driven directly and through the real kolvd.
if(TARGET kolvtunlab AND TARGET kolvd AND TARGET kolvconf)
  add_executable(tun_bench ${CMAKE_CURRENT_LIST_DIR}/tun_bench.cpp)
  target_link_libraries(tun_bench PRIVATE kolvtunlab kolvconf)
  target_compile_definitions(tun_bench PRIVATE KOLVD="$<TARGET_FILE:kolvd>")
  add_dependencies(tun_bench kolvd)
endif()
