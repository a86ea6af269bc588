# The connectivity check and the home page's and shell's helpers for the
# screens.
target_sources(kolvapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/connectivity.h
  ${CMAKE_CURRENT_LIST_DIR}/connectivity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home.h
  ${CMAKE_CURRENT_LIST_DIR}/home.cpp)
