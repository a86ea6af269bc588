# A support thread of 2,000 messages opened beside one of 20 (run: xvfb-run
# -a env KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb build/bench/support_bench).
if(TARGET screentest AND TARGET kolvcore_testsupport)
  add_executable(support_bench support_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h)
  target_link_libraries(support_bench PRIVATE screentest kolvcore_testsupport)
  target_include_directories(support_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/kolvcore)
endif()
