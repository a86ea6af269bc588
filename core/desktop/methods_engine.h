// The engine's pipe methods, ready for the server's dispatch.
#pragma once

#include <string>

#include "desktop/result.h"
#include "json/json.h"

namespace kolvd {

// `check`: params {"config": text}. The result is null when the configuration
// passes the daemon's check (verbose off, port 1) and the engine builds an
// instance from it; otherwise the first problem's text. Only a parameter
// decoding failure is an error.
Result<kolv::json::Value> checkMethod(const kolv::json::Value* params);

// `ping`: params {"outbounds": text, "timeout": integer, "url": text,
// "workers": integer}. adapter: the physical adapter's name while a TUN
// tunnel is connecting or on, else "" (the caller refuses with "no network
// under the tunnel" when it has none). The result is the probes' array.
Result<kolv::json::Value> pingMethod(const kolv::json::Value* params, const std::string& adapter);

}  // namespace kolvd
