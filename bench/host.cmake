# The host's start and memory beside a minimal Qt Quick window.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Quick Qml)
# Reused by other benchmarks as the reference window.
add_executable(bench_min_window min_window.cpp)
target_link_libraries(bench_min_window PRIVATE Qt6::Gui Qt6::Quick Qt6::Qml)

add_library(bench_first_frame_hook SHARED first_frame_hook.cpp)
target_link_libraries(bench_first_frame_hook PRIVATE ${CMAKE_DL_LIBS})

add_executable(host_bench host_start.cpp)
target_compile_definitions(host_bench PRIVATE
  KOLV_PROGRAM="$<TARGET_FILE:kolv>"
  KOLV_MIN_WINDOW="$<TARGET_FILE:bench_min_window>"
  KOLV_BENCH_HOOK="$<TARGET_FILE:bench_first_frame_hook>")
add_dependencies(host_bench kolv bench_min_window bench_first_frame_hook)
