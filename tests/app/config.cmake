# Engine configuration builder and probe planning: plain gtest, no Qt harness.
if(TARGET kolvconf)
  foreach(t tun_config_test ping_test)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_link_libraries(${t} PRIVATE kolvconf GTest::gtest_main)
    gtest_discover_tests(${t})
  endforeach()
endif()
