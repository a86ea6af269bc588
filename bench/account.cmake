# Parsing and restoring a server list of 5,000 locations beside decoding the
# same bytes with the lossless JSON value alone. Run by hand:
# build/bench/account_bench
if(TARGET kolvapp)
  add_executable(account_bench ${CMAKE_CURRENT_LIST_DIR}/account_bench.cpp)
  target_link_libraries(account_bench PRIVATE kolvapp benchmark::benchmark)
endif()
