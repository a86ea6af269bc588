# The fonts and flags that scripts/setup installs from npm. Without them the
# screens cannot draw what they name (every flag is a picture of the
# resources), so the configure stops here and says what to do. Also run as a
# script by the suite: cmake -DKOLV_NPM_DIR=... -P npm_assets.cmake
if(NOT KOLV_NPM_DIR)
  set(KOLV_NPM_DIR ${CMAKE_CURRENT_LIST_DIR}/../../node_modules)
endif()
set(KOLV_UNBOUNDED ${KOLV_NPM_DIR}/@expo-google-fonts/unbounded/900Black/Unbounded_900Black.ttf)
file(GLOB KOLV_FLAGS ${KOLV_NPM_DIR}/flag-icons/flags/1x1/*.svg)
if(NOT EXISTS ${KOLV_UNBOUNDED} OR NOT KOLV_FLAGS)
  message(FATAL_ERROR "node_modules lacks the fonts and flags: run scripts/setup")
endif()
