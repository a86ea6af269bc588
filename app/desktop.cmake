# The kolv/vpn channel, the window and tray calls, links and start at login.
target_sources(kolvapp PRIVATE
  channel.h channel.cpp
  desktop.h desktop.cpp
  desktop_qml.h desktop_qml.cpp
  vpn_calls.cpp)
target_link_libraries(kolvapp PUBLIC Qt6::Gui)
