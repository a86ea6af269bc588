# The screens: one QML module, Kolv, built into the app library. Each folder
# lists its files in a .cmake of its own (qt_target_qml_sources); paths are
# relative to app/, where the module's target is made.
qt_add_qml_module(kolvapp
  URI Kolv
  VERSION 1.0
  NO_PLUGIN
  DEPENDENCIES QtQuick
  RESOURCE_PREFIX /qt/qml
  OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/Kolv
  QML_FILES qml/root/KolvApp.qml)
# The generated type registrations include each registered header by its
# bare name; only that file sees the layer folders directly.
set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/kolvapp_qmltyperegistrations.cpp APPEND PROPERTY
  INCLUDE_DIRECTORIES ${CMAKE_CURRENT_SOURCE_DIR}/records ${CMAKE_CURRENT_SOURCE_DIR}/desktop
    ${CMAKE_CURRENT_SOURCE_DIR}/model ${CMAKE_CURRENT_SOURCE_DIR}/ui)

include(qml/kit/kit.cmake)
include(qml/root/root.cmake)
include(qml/shell/shell.cmake)
include(qml/login/login.cmake)
include(qml/account/account.cmake)
include(qml/support/support.cmake)
include(qml/shop/shop.cmake)
include(qml/routers/routers.cmake)

# Fonts and flags from the npm packages go into the resources.
set(KOLV_NPM_DIR ${PROJECT_SOURCE_DIR}/node_modules)
include(${CMAKE_CURRENT_LIST_DIR}/npm_assets.cmake)
set_source_files_properties(${KOLV_UNBOUNDED} PROPERTIES QT_RESOURCE_ALIAS fonts/Unbounded-Black.ttf)
foreach(f IN LISTS KOLV_FLAGS)
  get_filename_component(n ${f} NAME)
  set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS flags/${n})
endforeach()
# The font is read at every start before the first frame: kept as it is,
# so it is not unpacked first.
qt_add_resources(kolvapp kolv_fonts PREFIX /kolv FILES ${KOLV_UNBOUNDED} OPTIONS --no-compress)
qt_add_resources(kolvapp kolv_assets PREFIX /kolv FILES ${KOLV_FLAGS})
# The Qt Quick Controls style of every screen, read where the controls load.
qt_add_resources(kolvapp kolv_style PREFIX / BASE qml FILES qml/qtquickcontrols2.conf)
