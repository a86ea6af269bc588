// Turns a location's engine configuration into the one the daemon runs: one
// inbound that names the mode (TUN adapter or local mixed proxy), DNS handling
// for the adapter, the public IPv4 routes, and the ru-direct rules kept or
// removed by the person's choice. The location's own object is never changed.
//
// Wrong-typed keys ("inbounds", "outbounds", "rules" not lists; "routing",
// "dns" not objects; "remarks" not a text) throw kolv::TypeError; a key that
// holds null counts as absent.
#pragma once

#include <string>
#include <vector>

#include "app/config/json_conf.h"
#include "json/json.h"

namespace kolv::tun_config {

// The configuration for the daemon. proxy: the system-proxy mode (a "mixed"
// inbound the daemon puts on a loopback port) instead of the TUN adapter.
// ruDirect: Russian sites go around the tunnel (their rules are kept).
// windows: the adapter settings of this system; always true here.
json::Value desktopConfig(const json::Value& config, bool proxy, bool ruDirect,
                          bool windows = true);

// The TUN configuration with the basic adapter settings.
json::Value tunnelConfig(const json::Value& config, bool ruDirect);

// The smallest list of prefixes that covers every IPv4 address outside the
// given ones ("a.b.c.d/n" or "a.b.c.d"), in ascending order. Throws
// kolv::FormatError "not a network: <text>" for a malformed prefix.
std::vector<std::string> publicRoutes(const std::vector<std::string>& excluded);

// Whether the person's ru-direct switch means anything for this location.
bool hasRuDirect(const json::Value& config);

// Whether one routing rule (any value) sends Russian sites around the tunnel.
bool isRuDirectRule(const json::Value& rule);

}  // namespace kolv::tun_config
