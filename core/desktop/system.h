// The daemon's side of the computer outside the engine: the person's proxy
// settings with their crash restore, and the network reports.
#pragma once

#include <memory>
#include <string>

#include "desktop/peer.h"
#include "desktop/result.h"

namespace kolvd {

struct NetworkInfo {
  std::string type;  // "wired", "wifi", "other", "none", or "" when unknown
  std::string name;  // the adapter's friendly name
};

class System {
 public:
  virtual ~System() = default;
  // The friendly name of a foreign VPN adapter carrying the default route, or "".
  virtual std::string foreign() = 0;
  virtual NetworkInfo network() = 0;
  // Saves the person's proxy settings and points them at 127.0.0.1:port.
  virtual Error proxyUp(int port, const Peer& peer) = 0;
  // Puts back saved proxy settings, if any; logs its own problems.
  virtual void recover() = 0;
  virtual void restore() = 0;
  virtual Error tunUp() = 0;
};

// The system side for this machine, keeping its files in the data folder.
std::unique_ptr<System> newSystem(const std::string& dir);

}  // namespace kolvd
