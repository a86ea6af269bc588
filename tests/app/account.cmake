# Account data, server lists, the e-mail typo hint and sign-in.
add_executable(mail_typo_test mail_typo_test.cpp)
target_link_libraries(mail_typo_test PRIVATE apptest)
gtest_discover_tests(mail_typo_test)

add_executable(subscription_test subscription_test.cpp account_double.h)
target_link_libraries(subscription_test PRIVATE apptest kolv-double-launcher)
gtest_discover_tests(subscription_test TEST_PREFIX "subscription." PROPERTIES TIMEOUT 60)

# The model's account, server-list and sign-in operations on the real store,
# kolvd and the service double. Links open through the desktop's handler (a
# recording xdg-open), which needs a real display: Xvfb with xcb.
add_executable(account_test account_test.cpp account_double.h)
target_link_libraries(account_test PRIVATE appworld)
set_target_properties(account_test PROPERTIES CROSSCOMPILING_EMULATOR
  "xvfb-run;-a;env;KOLV_TEST_GUI=1;QT_QPA_PLATFORM=xcb")
gtest_discover_tests(account_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "account."
  PROPERTIES TIMEOUT 120)

# The sign-in screen under Xvfb with xcb, as a person's desktop draws it; set
# KOLV_SHOTS to a folder to keep the screenshots.
add_executable(login_screen_test login_screen_test.cpp account_double.h)
target_link_libraries(login_screen_test PRIVATE screentest)
set_target_properties(login_screen_test PROPERTIES CROSSCOMPILING_EMULATOR
  "xvfb-run;-a;-s;-screen 0 1600x1200x24;env;KOLV_TEST_GUI=1;QT_QPA_PLATFORM=xcb")
gtest_discover_tests(login_screen_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "login."
  PROPERTIES TIMEOUT 120)

# The browser sign-in through the real kolv program and a second start with
# its return link, under the host tests' private X server and D-Bus.
add_executable(login_host_test login_host_test.cpp account_double.h)
target_link_libraries(login_host_test PRIVATE hosttest kolv-double-launcher)
target_include_directories(login_host_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/host)
target_compile_definitions(login_host_test PRIVATE KOLV_DAEMON="$<TARGET_FILE:kolvd>")
add_dependencies(login_host_test kolv kolvd)
set_target_properties(login_host_test PROPERTIES
  CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/host/session.sh)
gtest_discover_tests(login_host_test TEST_PREFIX "login." DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 180)

# The sign-in screen opened over a page, under Xvfb with xcb.
add_executable(login_modal_test login_modal_test.cpp account_double.h)
target_link_libraries(login_modal_test PRIVATE screentest)
set_target_properties(login_modal_test PROPERTIES CROSSCOMPILING_EMULATOR
  "xvfb-run;-a;-s;-screen 0 1600x1200x24;env;KOLV_TEST_GUI=1;QT_QPA_PLATFORM=xcb")
gtest_discover_tests(login_modal_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "login."
  PROPERTIES TIMEOUT 120)
