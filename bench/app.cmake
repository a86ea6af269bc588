# The whole app's start to its consent screen beside the minimal window of
# the host's bench (host.cmake, included before this file).
if(TARGET bench_min_window AND TARGET kolv)
  add_executable(app_bench app_start.cpp)
  target_link_libraries(app_bench PRIVATE xcb)
  target_compile_definitions(app_bench PRIVATE
    KOLV_PROGRAM="$<TARGET_FILE:kolv>"
    KOLV_MIN_WINDOW="$<TARGET_FILE:bench_min_window>")
  add_dependencies(app_bench kolv bench_min_window)
endif()
