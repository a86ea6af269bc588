# The signed release list opened beside a plain SHA-256 of the same bytes, and
# the self-update download beside curl fetching the same installer from the
# service double. Run by hand: build/bench/releases_bench
if(TARGET kolvapp AND TARGET kolv-double-launcher)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RELEASES_BENCH_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_executable(releases_bench ${CMAKE_CURRENT_LIST_DIR}/releases_bench.cpp)
  target_include_directories(releases_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
  target_link_libraries(releases_bench PRIVATE kolvapp kolv-double-launcher benchmark::benchmark
    PkgConfig::RELEASES_BENCH_SODIUM)
endif()
