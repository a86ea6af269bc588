# The UI kit's C++ helpers, the desktop's look settings, shop records and
# money texts; fonts and flags from the npm packages go into the resources.
target_sources(kolvapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/appearance.h
  ${CMAKE_CURRENT_LIST_DIR}/appearance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui.h
  ${CMAKE_CURRENT_LIST_DIR}/ui.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shop_data.h
  ${CMAKE_CURRENT_LIST_DIR}/shop_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cat_mark.h
  ${CMAKE_CURRENT_LIST_DIR}/cat_mark.cpp)
target_link_libraries(kolvapp PUBLIC Qt6::DBus Qt6::Svg)

set(KOLV_NPM_DIR ${CMAKE_CURRENT_LIST_DIR}/../node_modules)
set(_kolv_unbounded ${KOLV_NPM_DIR}/@expo-google-fonts/unbounded/900Black/Unbounded_900Black.ttf)
file(GLOB _kolv_flags ${KOLV_NPM_DIR}/flag-icons/flags/1x1/*.svg)
if(EXISTS ${_kolv_unbounded} AND _kolv_flags)
  set_source_files_properties(${_kolv_unbounded} PROPERTIES QT_RESOURCE_ALIAS fonts/Unbounded-Black.ttf)
  foreach(f IN LISTS _kolv_flags)
    get_filename_component(n ${f} NAME)
    set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS flags/${n})
  endforeach()
  qt_add_resources(kolvapp kolv_assets PREFIX /kolv FILES ${_kolv_unbounded} ${_kolv_flags})
else()
  message(WARNING "node_modules lacks the fonts or flags (run scripts/setup): "
                  "the wordmark falls back to Inter and flags to their emoji")
endif()
