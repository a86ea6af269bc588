# The whole app's start to its consent screen beside the minimal window of
# the host's bench (host.cmake, included before this file).
if(TARGET bench_min_window AND TARGET bench_first_frame_hook AND TARGET kolv)
  add_library(bench_consent_frame_hook SHARED consent_frame_hook.cpp)
  target_link_libraries(bench_consent_frame_hook PRIVATE ${CMAKE_DL_LIBS})

  add_executable(app_bench app_start.cpp)
  target_compile_definitions(app_bench PRIVATE
    KOLV_PROGRAM="$<TARGET_FILE:kolv>"
    KOLV_MIN_WINDOW="$<TARGET_FILE:bench_min_window>"
    KOLV_FIRST_FRAME_HOOK="$<TARGET_FILE:bench_first_frame_hook>"
    KOLV_CONSENT_HOOK="$<TARGET_FILE:bench_consent_frame_hook>")
  add_dependencies(app_bench kolv bench_min_window bench_first_frame_hook bench_consent_frame_hook)
endif()
