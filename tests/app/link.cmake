# The daemon link, the tunnel operations and the device identity.
add_executable(link_standin standin_kolvd.cpp)

add_executable(link_test link_test.cpp vpn_test.cpp desktop_vpn_test.cpp device_test.cpp
  daemon_test.cpp link_testing.h)
target_link_libraries(link_test PRIVATE apptest)
target_compile_definitions(link_test PRIVATE
  KOLV_STANDIN="$<TARGET_FILE:link_standin>"
  KOLV_DAEMON="$<TARGET_FILE:kolvd>")
add_dependencies(link_test link_standin)
# One process per test: the request counter and the state stream live for a run.
gtest_discover_tests(link_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "link." PROPERTIES TIMEOUT 60)
