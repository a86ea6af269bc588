# The pages with lists the service fills, 5,000 entries in each beside 50,
# to the first frame with their data and in memory, a process for each (run:
# xvfb-run -a env KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb build/bench/lists_bench;
# KOLV_LISTS_ONLY=balance,help picks pages, KOLV_LISTS_ROUNDS the rounds;
# --gtest_filter=ListsBench.Scale the history, thread and news at scale).
if(TARGET screentest AND TARGET kolvcore_testsupport AND TARGET kolvhost)
  add_executable(lists_bench lists_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h
    ${CMAKE_SOURCE_DIR}/tests/app/shop_double.h)
  target_link_libraries(lists_bench PRIVATE screentest kolvcore_testsupport kolvhost)
  target_include_directories(lists_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/kolvcore)
endif()
