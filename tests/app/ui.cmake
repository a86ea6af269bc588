# The UI kit's helpers, shop records and money texts.
add_executable(ui_test ui_test.cpp shop_data_test.cpp)
target_link_libraries(ui_test PRIVATE apptest)
gtest_discover_tests(ui_test)
