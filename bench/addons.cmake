# The balance page's operations paged in and a purchase tap to the browser (run: xvfb-run -a env KOLV_TEST_GUI=1
# QT_QPA_PLATFORM=xcb build/bench/addons_bench).
if(TARGET screentest AND TARGET kolvhost)
  add_executable(addons_bench addons_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h)
  target_link_libraries(addons_bench PRIVATE screentest kolvhost)
  target_include_directories(addons_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
  # Its stand-in browser is a slot.
  set_target_properties(addons_bench PROPERTIES AUTOMOC ON)
endif()
