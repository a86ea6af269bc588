# Connecting end to end: the real model, the service double, the real kolvd
# and v2ray locations on loopback (the engine tests' loopback pieces); the
# helpers of the home page, the shell and the location list.
add_executable(connect_test connect_test.cpp account_double.h)
target_link_libraries(connect_test PRIVATE appworld kolvcore_testsupport)
target_include_directories(connect_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/kolvcore)
gtest_discover_tests(connect_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "connect."
  PROPERTIES TIMEOUT 180)

add_executable(home_test home_test.cpp)
target_link_libraries(home_test PRIVATE apptest)
gtest_discover_tests(home_test TEST_PREFIX "home.")

# The shell and the home page under Xvfb with the xcb platform, as a
# person's desktop draws them; KOLV_SHOTS keeps the screenshots.
add_executable(home_screen_test home_screen_test.cpp account_double.h)
target_link_libraries(home_screen_test PRIVATE screentest kolvcore_testsupport)
target_include_directories(home_screen_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/kolvcore)
# One process per test: the model's pending steps end with the process.
foreach(name OffConnectingAndOnInBothSchemes ChoosingALocationMarksItAndTheChipFollows
    ShortcutsByPositionInARussianLayout TheModeSwitchChangesTheModel
    TheSubscriptionsPanelOpensFromTheChip TargetsOpenTheirSectionsOnceTheyMayAndAreCleared
    TheTrayFollowsTheTunnelAndItsMenuActs)
  add_test(NAME home_screen.${name}
    COMMAND xvfb-run -a -s "-screen 0 1600x1200x24"
      env KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb $<TARGET_FILE:home_screen_test> --gtest_filter=Home.${name})
  set_tests_properties(home_screen.${name} PROPERTIES TIMEOUT 180)
endforeach()

# The local demo of the whole app (scripts/run); not a test of its own.
add_executable(connect_demo connect_demo.cpp account_double.h)
target_link_libraries(connect_demo PRIVATE screentest kolvcore_testsupport)
target_include_directories(connect_demo PRIVATE ${CMAKE_SOURCE_DIR}/tests/kolvcore)

# The whole-computer mode end to end: the same, inside the namespace lab of
# the daemon's tests; the program runs itself again in the lab's client
# namespace, so only the outer test is one.
if(TARGET kolvtunlab)
  add_executable(connect_tun_test connect_tun_test.cpp account_double.h)
  target_link_libraries(connect_tun_test PRIVATE appworld kolvtunlab)
  add_test(NAME connect.TunModeCarriesTheComputerAndLeavesNothing
    COMMAND connect_tun_test --gtest_filter=ConnectTun.TheWholeComputerGoesThroughTheLocation)
  set_tests_properties(connect.TunModeCarriesTheComputerAndLeavesNothing PROPERTIES TIMEOUT 200 LABELS tun)
endif()
