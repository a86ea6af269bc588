# Parsing and restoring a server list of 5,000 locations beside decoding the
# same bytes with the lossless JSON value alone. Run by hand:
# build/bench/account_bench
if(TARGET kolvapp)
  add_executable(account_bench ${CMAKE_CURRENT_LIST_DIR}/account_bench.cpp)
  target_link_libraries(account_bench PRIVATE kolvapp benchmark::benchmark)
endif()

# The account page's first frame after its data arrives, 50 sessions and 20
# passkeys beside 1 and 1 (run: xvfb-run -a env KOLV_TEST_GUI=1
# QT_QPA_PLATFORM=xcb build/bench/account_page_bench).
if(TARGET screentest AND TARGET kolvcore_testsupport)
  add_executable(account_page_bench account_page_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h)
  target_link_libraries(account_page_bench PRIVATE screentest kolvcore_testsupport)
  target_include_directories(account_page_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/kolvcore)
endif()
