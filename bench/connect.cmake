# Connecting and the location list (run: xvfb-run -a env KOLV_TEST_GUI=1
# QT_QPA_PLATFORM=xcb build/bench/connect_bench).
add_executable(connect_bench connect_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h)
target_link_libraries(connect_bench PRIVATE screentest kolvcore_testsupport kolvhost)
target_include_directories(connect_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app ${CMAKE_SOURCE_DIR}/tests/kolvcore)
