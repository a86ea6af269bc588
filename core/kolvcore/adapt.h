// The one place where a configuration written for the daemon becomes one
// that the engine program (v2ray 4.34) runs with the same routes: inbounds it
// lacks become our front plus its own inbounds, keys it would ignore are
// translated, and what it cannot do is refused with a "config: " text.
#pragma once

#include <chrono>
#include <functional>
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

// The addresses of a server name in the order this computer would try them,
// or none with why. Called from several threads at once.
using Resolver = std::function<std::vector<std::string>(const std::string& name, std::string* why)>;

// The system resolver (getaddrinfo).
std::vector<std::string> resolveName(const std::string& name, std::string* why);

// Translates a whole configuration; gives "" or the refusal. With a resolver,
// a "tun" configuration gets its server names pinned (pinServers): once the
// capture is up, the engine's own lookups would be captured into itself.
std::string adapt(std::string_view config, Ports ports, Plan* out, const Resolver& resolve = {});

// The most a whole lookup of a configuration's server names takes; a name
// without an answer by then cannot be resolved.
inline constexpr std::chrono::seconds kLookupBound{10};

// Replaces the server names that these outbounds dial themselves (not through
// another outbound) by one of their addresses: the first IPv4 one when
// queryStrategy is "UseIPv4", the first IPv6 one for "UseIPv6", else the
// first. Where TLS or the WebSocket Host took the name from the address, the
// name is written there, so both stay as they were. Gives, per outbound, ""
// or why its names cannot be pinned (that outbound is left unchanged). The
// lookups end at until.
std::vector<std::string> pinServers(const std::vector<kolv::json::Value*>& outbounds, std::string_view queryStrategy,
                                    const Resolver& resolve,
                                    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() +
                                                                                 kLookupBound);

// Translates one outbound that is probed on its own (no routing, no other
// outbounds); gives "" or why it cannot be built here.
std::string adaptProbe(kolv::json::Value& outbound);

// count free TCP ports on 127.0.0.1, all different; empty on failure. They
// are let go at the return, so another program may take one before the
// engine listens: its start then meets "address already in use" and picks
// again.
std::vector<int> freePorts(size_t count, std::string* error);

// Where freePorts takes its ports from; nullptr gives the system's again.
// Tests hand out a port that is taken.
using PortSource = std::function<std::vector<int>(size_t count, std::string* error)>;
void setPortSource(PortSource source);

}  // namespace kolvcore
