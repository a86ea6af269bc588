// Plans which outbounds of a location to probe for its latency: the outbounds
// that the location's last catch-all routing rule leads to, then the
// fallbacks behind them, in up to four turns.
#pragma once

#include <vector>

#include "app/config/json_conf.h"
#include "json/json.h"

namespace kolv::ping {

// One turn: outbound objects copied from the configuration, tags included.
using Turn = std::vector<json::Value>;

// At most 4 non-empty turns, the first with at most 3 outbounds and every
// later one with at most 2; empty when the location has nothing to probe.
// Throws kolv::TypeError for a key of the wrong kind or a cost pattern that
// does not compile.
std::vector<Turn> pingTurns(const json::Value& config);

}  // namespace kolv::ping
