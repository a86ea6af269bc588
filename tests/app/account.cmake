# Account data, server lists, the e-mail typo hint and sign-in.
add_executable(mail_typo_test mail_typo_test.cpp)
target_link_libraries(mail_typo_test PRIVATE apptest)
gtest_discover_tests(mail_typo_test)

add_executable(subscription_test subscription_test.cpp account_double.h)
target_link_libraries(subscription_test PRIVATE apptest kolv-double-launcher)
gtest_discover_tests(subscription_test TEST_PREFIX "subscription." PROPERTIES TIMEOUT 60)
