# The daemon's proxy-mode start → on → stop cycle beside the engine's own
# start and stop, and its memory over 100 cycles. Run by hand: build/bench/ops_bench
add_executable(ops_bench ${CMAKE_CURRENT_LIST_DIR}/ops_cycle.cpp
  ${CMAKE_SOURCE_DIR}/tests/ops/ops_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/desktop/harness.cpp)
target_include_directories(ops_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/ops ${CMAKE_SOURCE_DIR}/tests/desktop ${CMAKE_SOURCE_DIR}/tests/kolvcore)
target_link_libraries(ops_bench PRIVATE kolvcore_testsupport kolvjson Threads::Threads)
target_compile_definitions(ops_bench PRIVATE KOLVD_PATH="$<TARGET_FILE:kolvd>")
add_dependencies(ops_bench kolvd)
