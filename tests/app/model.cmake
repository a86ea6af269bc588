# AppModel against the real store, the real kolvd and the service double; the
find_package(Qt6 6.4 REQUIRED COMPONENTS Test QuickTest)
# screen harness and the root's screen test under Xvfb.
add_library(appworld STATIC app_world.cpp app_world.h)
target_link_libraries(appworld PUBLIC apptest kolv-double-launcher Qt6::Test)
target_compile_definitions(appworld PRIVATE KOLV_DAEMON="$<TARGET_FILE:kolvd>")
add_dependencies(appworld kolvd)

add_executable(model_test model_test.cpp)
target_link_libraries(model_test PRIVATE appworld)
# One process per test: the API client reads its mirrors once per process.
gtest_discover_tests(model_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "model."
  PROPERTIES TIMEOUT 120)
