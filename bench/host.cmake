# The host's start beside a minimal Qt Quick window.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Quick Qml)
# Reused by other benchmarks as the reference window.
add_executable(bench_min_window min_window.cpp)
target_link_libraries(bench_min_window PRIVATE Qt6::Gui Qt6::Quick Qt6::Qml)

add_executable(host_bench host_start.cpp)
target_link_libraries(host_bench PRIVATE xcb)
target_compile_definitions(host_bench PRIVATE
  KOLV_PROGRAM="$<TARGET_FILE:kolv>"
  KOLV_MIN_WINDOW="$<TARGET_FILE:bench_min_window>")
add_dependencies(host_bench kolv bench_min_window)
