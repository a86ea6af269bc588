# The helpers of the home page, the shell and the location list.
add_executable(home_test home_test.cpp)
target_link_libraries(home_test PRIVATE apptest)
gtest_discover_tests(home_test TEST_PREFIX "home.")
