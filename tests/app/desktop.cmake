# The app's end of kolv/vpn, the window and tray calls, links, sharing and
# start at login.
add_executable(desktop_test desktop_test.cpp)
target_link_libraries(desktop_test PRIVATE apptest Qt6::Gui)
gtest_discover_tests(desktop_test TEST_PREFIX "desktop."
  PROPERTIES ENVIRONMENT "KOLV_TEST_GUI=1" TIMEOUT 60)
