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
