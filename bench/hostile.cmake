# The app's peak memory while it refuses an endless server list, beside its
# idle memory (run: xvfb-run -a env KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb
# build/bench/hostile_bench).
if(TARGET screentest AND TARGET hostiletest AND TARGET kolvhost)
  add_executable(hostile_bench hostile_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h)
  target_link_libraries(hostile_bench PRIVATE screentest hostiletest kolvhost)
  target_include_directories(hostile_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
endif()
