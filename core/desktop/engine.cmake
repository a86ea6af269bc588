# Configuration check, engine child and the engine's pipe methods.
target_sources(kolvdlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/prepare.cpp ${CMAKE_CURRENT_LIST_DIR}/prepare.h
  ${CMAKE_CURRENT_LIST_DIR}/child.cpp ${CMAKE_CURRENT_LIST_DIR}/child.h
  ${CMAKE_CURRENT_LIST_DIR}/methods_engine.cpp ${CMAKE_CURRENT_LIST_DIR}/methods_engine.h
  ${CMAKE_CURRENT_LIST_DIR}/engine_version.cpp)
target_link_libraries(kolvdlib PUBLIC kolvcore)
