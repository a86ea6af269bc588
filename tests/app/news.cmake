# Service messages, notifications, help and the diagnostics report, against
# the service double and a notification service of the test's own on a
# private session bus.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
add_executable(notice_recorder notice_recorder.cpp)
target_link_libraries(notice_recorder PRIVATE Qt6::Core Qt6::DBus)
set_target_properties(notice_recorder PROPERTIES AUTOMOC ON)

if(TARGET appworld)
  add_executable(news_test news_test.cpp)
  target_link_libraries(news_test PRIVATE appworld)
  target_compile_definitions(news_test PRIVATE KOLV_NOTICE_RECORDER="$<TARGET_FILE:notice_recorder>")
  add_dependencies(news_test notice_recorder)
  # A fixed zone half an hour off the hour and west of UTC, as the report
  # prints it.
  # Links open through the desktop's services, so a real display.
  add_test(NAME news COMMAND xvfb-run -a dbus-run-session --
    env TZ=NST3:30 KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb $<TARGET_FILE:news_test>)
  set_tests_properties(news PROPERTIES TIMEOUT 240)
endif()

# The settings, help and diagnostics pages, the account rows and the news
# cards under Xvfb with the xcb platform, one process per test; set
# KOLV_SHOTS to a folder to keep the screenshots.
if(TARGET screentest)
  add_executable(pages_screen_test pages_screen_test.cpp account_double.h)
  target_link_libraries(pages_screen_test PRIVATE screentest kolvcore_testsupport)
  target_include_directories(pages_screen_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/kolvcore)
  set_target_properties(pages_screen_test PROPERTIES CROSSCOMPILING_EMULATOR
    "xvfb-run;-a;-s;-screen 0 1600x1200x24;env;KOLV_TEST_GUI=1;QT_QPA_PLATFORM=xcb")
  gtest_discover_tests(pages_screen_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "pages."
    PROPERTIES TIMEOUT 120)
endif()
