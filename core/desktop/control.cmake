# Command line, log, control server and the control channel's endpoint.
target_sources(kolvdlib PRIVATE
  cli.cpp cli.h
  daemon.cpp daemon.h
  log.cpp log.h
  proto.cpp proto.h
  server.cpp server.h server_conn.h server_ping.cpp server_tunnel.cpp
  quota.cpp quota.h
  memory.cpp memory.h
  workers.cpp workers.h
  listen_linux.cpp listen.h)

# Stand-ins until the system side and the engine wrapper are part of the daemon.
if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/system_linux.cpp)
  target_sources(kolvdlib PRIVATE system_none.cpp)
endif()
if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/engine_version.cpp)
  target_sources(kolvdlib PRIVATE engine_none.cpp)
endif()
