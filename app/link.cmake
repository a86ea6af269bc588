# The daemon link, the tunnel facade and the device identity.
target_sources(kolvapp PRIVATE
  desktop_error.h
  desktop_vpn.h desktop_vpn_child.h desktop_vpn.cpp desktop_vpn_ops.cpp
  device.h device.cpp device_linux.cpp
  vpn.h vpn.cpp)
