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

# The screen harness: a window with the real root on an AppWorld.
add_library(screentest STATIC screen.cpp screen.h)
target_link_libraries(screentest PUBLIC appworld Qt6::Test Qt6::Quick)

add_executable(root_screen_test root_screen_test.cpp)
target_link_libraries(root_screen_test PRIVATE screentest)
# Under Xvfb with the xcb platform, as a person's desktop draws it, one
# process per test; set KOLV_SHOTS to a folder to keep the screenshots.
set_target_properties(root_screen_test PROPERTIES CROSSCOMPILING_EMULATOR
  "xvfb-run;-a;-s;-screen 0 1600x1200x24;env;KOLV_TEST_GUI=1;QT_QPA_PLATFORM=xcb")
gtest_discover_tests(root_screen_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "screen."
  PROPERTIES TIMEOUT 120)
