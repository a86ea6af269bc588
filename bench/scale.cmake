# The location list at 1,000, 5,000 and 20,000 locations beside a tenth of
# each (run: xvfb-run -a env KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb
# build/bench/scale_bench).
if(TARGET screentest AND TARGET kolvhost AND TARGET kolvcore_testsupport)
  add_executable(scale_bench scale_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h)
  target_link_libraries(scale_bench PRIVATE screentest kolvcore_testsupport kolvhost)
  target_include_directories(scale_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/kolvcore)
endif()
