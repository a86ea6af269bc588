// The computer's network adapters as the network reports see them, read from
// /sys/class/net and the kernel's route tables under /proc (both roots are
// settings, so tests run on fixture trees).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/system.h"

namespace kolvd {

enum class AdapterKind {
  Ethernet,
  Wifi,
  Ppp,
  Tunnel,   // layer-3 tunnels: tun, WireGuard, GRE, SIT, IPIP
  Virtual,  // TAP devices: a program's own virtual Ethernet
  Other,    // loopback and anything else
};

struct Adapter {
  std::string name;  // the interface name, which is also its friendly name here
  int index = 0;
  AdapterKind kind = AdapterKind::Other;
  std::string description;  // device type and driver, e.g. "wireguard", "wlan iwlwifi"
  bool up = false;
  bool gateway = false;          // has a route through a gateway, IPv4 or IPv6
  uint32_t metric = UINT32_MAX;  // lowest metric of its IPv4 default routes
};

// The adapters in interface-index order, or nullopt when the adapter list or
// the IPv4 route table cannot be read.
std::optional<std::vector<Adapter>> adapters(const std::string& sysRoot,
                                             const std::string& procRoot);

// The interface index the kernel would send to the IPv4 address (dotted
// text) by, from the main route table under procRoot.
std::optional<int> routeIndex(const std::string& sysRoot, const std::string& procRoot,
                              const std::string& to);
// The same answer from the kernel itself over netlink, which also follows
// policy rules (a WireGuard tunnel set up by wg-quick routes through its own table).
std::optional<int> kernelRouteIndex(const std::string& to);

// The judgement of foreign and network over a list.
std::string foreignOf(const std::vector<Adapter>& list, int index);
NetworkInfo networkOf(const std::optional<std::vector<Adapter>>& list);

}  // namespace kolvd
