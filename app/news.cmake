# Service messages and the news inbox, local notifications, help content and
# the diagnostics report.
find_package(QCoro6 REQUIRED COMPONENTS DBus)
target_sources(kolvapp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/news.h
  ${CMAKE_CURRENT_LIST_DIR}/news.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notices.h
  ${CMAKE_CURRENT_LIST_DIR}/notices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_news.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_notices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_diagnostics.cpp)
target_link_libraries(kolvapp PRIVATE QCoro6::DBus Qt6::DBus)
