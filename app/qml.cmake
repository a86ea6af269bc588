# The screens: one QML module, Kolv, built into the app library. Each folder
# adds its files in a .cmake of its own (qt_target_qml_sources).
find_package(Qt6 6.4 REQUIRED COMPONENTS QuickControls2)
qt_add_qml_module(kolvapp
  URI Kolv
  VERSION 1.0
  NO_PLUGIN
  DEPENDENCIES QtQuick
  RESOURCE_PREFIX /qt/qml
  OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/Kolv
  QML_FILES qml/root/KolvApp.qml)
target_link_libraries(kolvapp PUBLIC Qt6::QuickControls2)

include(qml/kit/kit.cmake OPTIONAL)
include(qml/root/root.cmake OPTIONAL)
include(qml/shell/shell.cmake OPTIONAL)
include(qml/login/login.cmake OPTIONAL)
include(qml/account/account.cmake OPTIONAL)
include(qml/shop/shop.cmake OPTIONAL)
# Topics with screens in a shared folder list their files apart.
include(qml/root/update.cmake OPTIONAL)   # update screen and card
include(qml/shell/home.cmake OPTIONAL)    # desktop shell, home, locations, subscriptions
include(qml/shell/pages.cmake OPTIONAL)   # settings, help, news cards, diagnostics
