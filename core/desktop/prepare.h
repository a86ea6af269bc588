// Configuration check and rewrite: every engine configuration from a pipe
// client passes here before the engine sees it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/result.h"
#include "json/json.h"

namespace kolvd {

// What the daemon runs: the rewritten configuration (sorted keys, a newline
// at the end), "tun" or "proxy", and the loopback port of the proxy inbound
// (0 in TUN mode).
struct Prepared {
  std::string config;
  std::string mode;
  int port = 0;
};

// Decides whether the daemon runs the configuration and rewrites it into the
// daemon's own form. port is asked only in proxy mode; its error is returned
// as is. Every refusal begins "config: ".
Result<Prepared> prepare(std::string_view config, bool verbose, const std::function<Result<int>()>& port);

// The first key or value under v that names a file or a local socket of this
// computer, or a key that is not a plain ASCII name. path leads to v: the keys
// from the top joined by dots, with a dot at the end ("" at the top).
Error inspect(const kolv::json::Value& v, const std::string& path);

// Checks the settings of a "tun" inbound against the table of allowed keys.
Result<kolv::json::Value> tunInbound(const kolv::json::Value& settings);

// Checks the outbounds of a latency probe and, with an adapter name, ties each
// to that adapter. Decoding errors carry no "config: " lead.
Result<std::string> bind(std::string_view outbounds, const std::string& adapter);

// A free TCP port on 127.0.0.1; nothing holds it after the return.
Result<int> localPort();

// Whether the key holds only bytes below 0x80.
bool ascii(std::string_view key);

}  // namespace kolvd
