# Engine configuration builder and probe planning: plain gtest, no Qt harness.
if(TARGET kolvconf)
  foreach(t tun_config_test ping_test)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_link_libraries(${t} PRIVATE kolvconf GTest::gtest_main)
    gtest_discover_tests(${t})
  endforeach()

  # What the builder writes must pass the daemon's check; runs once the check
  # is part of the daemon's library.
  if(EXISTS ${CMAKE_SOURCE_DIR}/core/desktop/prepare.h AND TARGET kolvdlib)
    get_target_property(_kolvd_sources kolvdlib SOURCES)
    string(FIND "${_kolvd_sources}" "prepare.cpp" _kolvd_prepare)
    if(NOT _kolvd_prepare EQUAL -1)
      add_executable(tun_config_prepare_test ${CMAKE_CURRENT_LIST_DIR}/tun_config_prepare_test.cpp)
      target_link_libraries(tun_config_prepare_test PRIVATE kolvconf kolvdlib GTest::gtest_main)
      gtest_discover_tests(tun_config_prepare_test)
    endif()
  endif()
endif()
