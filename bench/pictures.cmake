# Pictures' decoding beside its CPU budget (run: build/bench/pictures_bench).
if(TARGET apptest)
  add_executable(pictures_bench pictures_bench.cpp)
  find_package(ZLIB REQUIRED)
  target_link_libraries(pictures_bench PRIVATE apptest ZLIB::ZLIB)
  target_include_directories(pictures_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app/service)
endif()
