# The shop: a purchase from the tap to the browser asked to open its payment
# page beside the double's /buy round trip alone, and the shop page's first
# frame with a large offer beside the smallest (run: xvfb-run -a env
# KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb build/bench/shop_bench), in the renderer
# the host chooses.
if(TARGET screentest AND TARGET kolvhost)
  add_executable(shop_bench shop_bench.cpp ${CMAKE_SOURCE_DIR}/tests/app/account_double.h
    ${CMAKE_SOURCE_DIR}/tests/app/shop_double.h)
  target_link_libraries(shop_bench PRIVATE screentest kolvhost Qt6::Network)
  target_include_directories(shop_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
  set_target_properties(shop_bench PROPERTIES AUTOMOC ON)
endif()
