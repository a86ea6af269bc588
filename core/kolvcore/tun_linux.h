// The kernel side of the whole-computer mode on Linux.
//
// The engine has no TUN inbound here, so the kernel does the work: a TUN
// device carries the tunnel's addresses and routes; traffic that the routes
// send to it is marked in nftables, policy-routed to loopback and handed by
// TPROXY to a transparent dokodemo-door inbound of the engine, which reads the
// original destination. The engine's own sockets carry engineMark and so skip
// all of it and leave through the main routing table (the physical network).
//
// Everything we put into the kernel has a fixed name (below), so cleanup() can
// take it all out again without knowing what was up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace kolvcore::tun {

// SO_MARK of every engine socket: never captured, never routed to the device.
inline constexpr uint32_t engineMark = 0x6b6c7601;
// Mark of captured packets on their way through loopback to the engine.
inline constexpr uint32_t captureMark = 0x6b6c7602;
// Routing table with the tunnel's routes, and the one that delivers captured
// packets locally.
inline constexpr int routeTable = 7601;
inline constexpr int captureTable = 7602;
// Policy rule priorities: captured → captureTable; main without its default
// routes (so on-link and other specific routes win, as longest-prefix would);
// unmarked → routeTable.
inline constexpr int capturePriority = 7600;
inline constexpr int mainPriority = 7601;
inline constexpr int routePriority = 7602;
// Metric of the blocking twin of every route ("misconfigtun"): it takes over
// when the device and its routes are gone.
inline constexpr int blockMetric = 4242;
// The nftables table (family inet) and the alias that marks our device.
inline constexpr const char* nftTable = "kolv";
inline constexpr const char* deviceAlias = "kolv-tun";

struct Prefix {
  bool v6 = false;
  std::string address;  // canonical text of the address as given
  int length = 0;
  std::string text() const { return address + "/" + std::to_string(length); }
  bool operator==(const Prefix&) const = default;
};

// What up() builds, read from the settings of a "tun" inbound.
struct Plan {
  std::string name = "kolv0";     // device name
  int mtu = 1500;
  std::vector<Prefix> gateways;    // the device's own addresses with their prefix
  std::vector<std::string> dns;    // DNS addresses answered by the engine
  std::vector<Prefix> routes;      // networks (host bits cleared), no repeats
  bool blockDnsLeak = false;       // "dns": no DNS around the tunnel while up
  bool blockMisconfig = false;     // "misconfigtun": no direct path when the device fails
  bool ipv6 = true;                // the kernel has IPv6 and the plan uses it
};

// From the settings of a "tun" inbound that the daemon's check passed. Gives
// an error for what this machine cannot do: a name that is no Linux interface
// name, an out-interface other than "auto", IPv6 on an MTU below 1280.
Plan planFrom(const kolv::json::Value& tunSettings, std::string& error);

// The configuration that the engine runs for a prepared "tun" configuration:
// the "tun" inbound becomes a transparent dokodemo-door inbound on
// capturePort (tag and sniffing kept), and every outbound gets engineMark as
// sockopt.mark (replacing any mark it had: another mark would loop its
// traffic back into the tunnel). Nothing else changes.
kolv::json::Value engineConfig(kolv::json::Value config, const Plan& plan, int capturePort);

// A port free for both TCP and UDP on the capture listener's address.
int capturePort(std::string& error);

// A running tunnel. The device lives as long as this object's process holds
// its descriptor, so it vanishes by itself when the process dies; the rest is
// removed by down() or, after a crash, by cleanup().
class Session {
 public:
  Session() = default;
  Session(Session&& o) noexcept;
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { down(); }

  bool isUp() const { return fd_ >= 0; }
  const std::string& device() const { return name_; }
  // Takes everything down; idempotent.
  void down();

 private:
  friend Session up(const Plan&, int, std::string&);
  int fd_ = -1;
  std::string name_;
};

// Creates the device and puts routes, rules and the nftables table in place,
// capturing into the engine's inbound on capturePort (which should already
// listen). Fails with "tun: already up" while another session is up (the
// first stays as it is); leftovers of a crashed run are removed first. On any
// error nothing of ours is left behind.
Session up(const Plan& plan, int capturePort, std::string& error);

// Removes every route, rule, nftables table and device of ours in this
// network namespace; safe when nothing is there.
void cleanup();

// What of ours is in place now, one short line each ("rule 7600 inet6",
// "table inet kolv", "device KOLV", ...); empty when nothing is.
std::vector<std::string> leftovers();

}  // namespace kolvcore::tun
