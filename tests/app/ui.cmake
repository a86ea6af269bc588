# The UI kit's helpers, shop records and money texts.
add_executable(ui_test ui_test.cpp shop_data_test.cpp)
target_link_libraries(ui_test PRIVATE apptest)
gtest_discover_tests(ui_test)

# The kit as a person meets it (Qt Quick Test over a gallery of every item).
find_package(Qt6 REQUIRED COMPONENTS QuickTest)
add_executable(kit_test kit/kit_test.cpp)
target_link_libraries(kit_test PRIVATE kolvapp Qt6::QuickTest)
set_target_properties(kit_test PROPERTIES AUTOMOC ON)
add_test(NAME kit_qml COMMAND kit_test -input ${CMAKE_CURRENT_SOURCE_DIR}/kit)
set_tests_properties(kit_qml PROPERTIES ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen;QT_QUICK_CONTROLS_STYLE=Material;DBUS_SESSION_BUS_ADDRESS=disabled:")

# Screenshots of the gallery in both schemes: kit_gallery <folder>.
add_executable(kit_gallery kit/kit_gallery.cpp)
target_link_libraries(kit_gallery PRIVATE kolvapp)
target_compile_definitions(kit_gallery PRIVATE
  KOLV_GALLERY="${CMAKE_CURRENT_SOURCE_DIR}/kit/Gallery.qml")
