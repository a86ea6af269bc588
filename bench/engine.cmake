# Engine: connect time, the mixed front's throughput and latency, ping of 200.
add_executable(engine_bench_child ${CMAKE_CURRENT_LIST_DIR}/engine_child.cpp)
target_link_libraries(engine_bench_child PRIVATE kolvdlib)
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE kolvdlib kolvcore_testsupport)
target_include_directories(engine_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/kolvcore)
target_compile_definitions(engine_bench PRIVATE KOLV_BENCH_CHILD="$<TARGET_FILE:engine_bench_child>")
add_dependencies(engine_bench engine_bench_child)
