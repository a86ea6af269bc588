// The one place where a configuration written for the daemon becomes one
// that the engine program (v2ray 4.34) runs with the same routes: inbounds it
// lacks become our front plus its own inbounds, keys it would ignore are
// translated, and what it cannot do is refused with a "config: " text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "kolvcore/tun_linux.h"

namespace kolvcore {

// One mixed inbound: our front listens where the configuration says and
// hands SOCKS clients to socksPort and HTTP clients to httpPort (the engine's
// private inbounds on 127.0.0.1).
struct MixedFront {
  std::string listen;
  int port = 0;
  int socksPort = 0;
  int httpPort = 0;
};

struct Plan {
  std::string config;  // what the engine reads
  std::vector<MixedFront> fronts;
  // A "tun" inbound: the kernel side to bring up once the engine listens on
  // capturePort (its transparent inbound).
  std::optional<tun::Plan> tun;
  int capturePort = 0;
};

// How the private inbounds get their ports: free ones of this computer, or a
// placeholder when the engine only builds the instance.
enum class Ports { Free, Placeholder };

// The text of a start that hands over a TUN descriptor: the engine has no
// TUN inbound to take it; the tunnel makes its own device.
extern const char* const kNoTunFd;

// Translates a whole configuration; gives "" or the refusal.
std::string adapt(std::string_view config, Ports ports, Plan* out);

// Translates one outbound that is probed on its own (no routing, no other
// outbounds); gives "" or why it cannot be built here.
std::string adaptProbe(kolv::json::Value& outbound);

// count free TCP ports on 127.0.0.1, all different; empty on failure.
std::vector<int> freePorts(size_t count, std::string* error);

}  // namespace kolvcore
