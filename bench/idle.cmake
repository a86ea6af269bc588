# An idle window's CPU time and frames (run: KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb
# tests/display.sh build/bench/idle_bench; the header says how to choose the renderer).
if(TARGET screentest AND TARGET kolvcore_testsupport AND TARGET kolvhost)
  add_executable(idle_bench idle_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h)
  target_link_libraries(idle_bench PRIVATE screentest kolvcore_testsupport kolvhost)
  target_include_directories(idle_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/kolvcore)
endif()
