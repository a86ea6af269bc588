# Messages and the diagnostics report (run: xvfb-run -a env KOLV_TEST_GUI=1
# QT_QPA_PLATFORM=xcb build/bench/news_bench).
if(TARGET screentest AND TARGET kolvcore_testsupport)
  add_executable(news_bench news_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h)
  target_link_libraries(news_bench PRIVATE screentest kolvcore_testsupport)
  target_include_directories(news_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/kolvcore)
endif()
