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
# The signed-in home page's resident memory beside the consent page's, the
# real kolv program signed in from the keyring (run: tests/host/session.sh
# build/bench/app_home_bench).
if(TARGET hosttest AND TARGET testkeyring AND TARGET kolv)
  add_executable(app_home_bench app_home.cpp)
  target_link_libraries(app_home_bench PRIVATE hosttest testkeyring kolv-double-launcher qt6keychain)
  target_include_directories(app_home_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/host ${CMAKE_SOURCE_DIR}/tests/app)
  add_dependencies(app_home_bench kolv)
endif()
