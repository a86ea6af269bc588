# The daemon's control channel against a raw Unix socket echo, its idle
# memory and many open connections. Run by hand: build/bench/desktop_bench
add_executable(desktop_bench desktop_control.cpp)
target_link_libraries(desktop_bench PRIVATE benchmark::benchmark Threads::Threads)
target_compile_definitions(desktop_bench PRIVATE KOLVD_PATH="$<TARGET_FILE:kolvd>")
add_dependencies(desktop_bench kolvd)

# The daemon against unprivileged clients: memory after a fuzzed burst, and
# state during another user's ping flood. Run by hand, as root:
# build/bench/desktop_limits_bench
add_executable(desktop_limits_bench desktop_limits.cpp)
target_link_libraries(desktop_limits_bench PRIVATE Threads::Threads)
target_compile_definitions(desktop_limits_bench PRIVATE KOLVD_PATH="$<TARGET_FILE:kolvd>")
add_dependencies(desktop_limits_bench kolvd)

# Root's state and stop while another user's whole-computer starts wait on
# server names that are never answered. Run by hand, as root:
# build/bench/desktop_lookups_bench
add_executable(desktop_lookups_bench desktop_lookups.cpp)
target_link_libraries(desktop_lookups_bench PRIVATE Threads::Threads)
target_compile_definitions(desktop_lookups_bench PRIVATE KOLVD_PATH="$<TARGET_FILE:kolvd>")
add_dependencies(desktop_lookups_bench kolvd)
