# The app's request link through a relay beside the daemon's socket, and the
# memory over 10,000 requests. Run by hand: build/bench/link_bench
if(TARGET kolvapp AND TARGET kolvd)
  add_executable(link_bench ${CMAKE_CURRENT_LIST_DIR}/link_bench.cpp)
  target_link_libraries(link_bench PRIVATE kolvapp)
  target_compile_definitions(link_bench PRIVATE KOLVD_PATH="$<TARGET_FILE:kolvd>")
  add_dependencies(link_bench kolvd)
endif()

# The request relay beside socat doing the same relay. Run by hand:
# build/bench/link_relay_bench
if(TARGET kolvd)
  add_executable(link_relay_bench ${CMAKE_CURRENT_LIST_DIR}/link_relay.cpp)
  target_link_libraries(link_relay_bench PRIVATE kolvcore)
  target_compile_definitions(link_relay_bench PRIVATE KOLVD_PATH="$<TARGET_FILE:kolvd>")
  add_dependencies(link_relay_bench kolvd)
endif()
