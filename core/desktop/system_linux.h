// The pieces of this machine's system side that tests look at directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/result.h"

namespace kolvd {

// What leftover.json holds: the person's proxy values from before the change.
struct Leftover {
  std::string user;                     // SID of the person whose settings were changed
  uint64_t enable = 0;                  // ProxyEnable; 0 when missing or unreadable
  std::optional<std::string> server;    // ProxyServer; nullopt when missing or not a text
  std::optional<std::string> override;  // ProxyOverride; likewise
  bool operator==(const Leftover&) const = default;
};

// Exactly what ProxyOverride is set to: the loopback name, every private IPv4
// range (172.16-31 one second octet at a time) and names without a dot.
inline constexpr const char* kBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

std::string leftoverFile(const std::string& dir);
bool loadLeftover(const std::string& dir, Leftover& out);
Error saveLeftover(const std::string& dir, const Leftover& l);
void dropLeftover(const std::string& dir);

}  // namespace kolvd
