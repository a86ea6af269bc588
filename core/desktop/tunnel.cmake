# The system side (proxy settings, network reports), the service manager and
# the console clients.
find_package(RapidJSON REQUIRED CONFIG)
target_sources(kolvdlib PRIVATE
  system_linux.cpp system_linux.h
  system_settings.cpp system_settings.h
  system_net.cpp system_net.h
  system_files.cpp system_files.h
  system_exec.cpp system_exec.h
  service_linux.cpp service_linux.h
  client.cpp client_proxy.cpp client.h)
target_include_directories(kolvdlib SYSTEM PRIVATE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
