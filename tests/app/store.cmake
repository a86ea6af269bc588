# Local store, keychain and the service API client against the service double.
add_executable(store_test store_test.cpp)
target_link_libraries(store_test PRIVATE apptest)
# The writer that the crash test kills: a program of its own, not a test.
add_executable(store_crash_writer store_crash_writer.cpp)
target_link_libraries(store_crash_writer PRIVATE kolvapp)
target_include_directories(store_crash_writer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(store_test PRIVATE KOLV_STORE_CRASH_WRITER="$<TARGET_FILE:store_crash_writer>")
add_dependencies(store_test store_crash_writer)
gtest_discover_tests(store_test)

add_executable(api_test api_test.cpp)
target_link_libraries(api_test PRIVATE apptest kolv-double-launcher)
gtest_discover_tests(api_test)

# Secrets through a real Secret Service: a private D-Bus session of its own,
# with a keyring that the test unlocks.
add_executable(keychain_test keychain_test.cpp)
target_link_libraries(keychain_test PRIVATE apptest)
add_test(NAME keychain_secret_service
  COMMAND env KOLV_PRIVATE_BUS=1 dbus-run-session -- $<TARGET_FILE:keychain_test>)
