# The signed release list, the self-update and the update screens.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_executable(releases_test releases_test.cpp)
target_link_libraries(releases_test PRIVATE apptest kolv-double-launcher PkgConfig::TEST_SODIUM)
gtest_discover_tests(releases_test)

add_executable(update_test update_test.cpp)
target_link_libraries(update_test PRIVATE apptest kolv-double-launcher)
target_compile_definitions(update_test PRIVATE
  KOLV_INSTALLER_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/record-installer.sh")
gtest_discover_tests(update_test)

# The update screen under Xvfb, as a person's desktop draws it; set
# KOLV_SHOTS to a folder to keep the screenshots.
if(TARGET screentest)
  add_executable(update_screen_test update_screen_test.cpp)
  target_link_libraries(update_screen_test PRIVATE screentest)
  target_compile_definitions(update_screen_test PRIVATE
    KOLV_INSTALLER_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/record-installer.sh")
  add_test(NAME update_screen
    COMMAND xvfb-run -a -s "-screen 0 1600x1200x24"
      env KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb $<TARGET_FILE:update_screen_test>)
  set_tests_properties(update_screen PROPERTIES TIMEOUT 180)
endif()
