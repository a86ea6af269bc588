// The control channel's records: one compact JSON value per line each way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/result.h"
#include "json/json.h"

namespace kolvd {

// A request line as the client sent it. params stays undecoded until the
// method looks at it; absent params is nullopt, not null.
struct Request {
  int64_t id = 0;
  std::string method;
  std::optional<kolv::json::Value> params;
};

// The tunnel's state as every client sees it.
struct Status {
  std::string state = "off";         // "off", "connecting" or "on"
  std::optional<std::string> error;  // why the last start failed or the tunnel went off
  int64_t since = 0;                 // Unix ms the state became "on"; 0 otherwise
  std::string mode;                  // "tun" or "proxy" while not "off"
  bool ending = false;               // made while the daemon ends
  bool operator==(const Status&) const = default;
};

// What a method gives: a result (none is written as null) and an error.
struct Reply {
  std::optional<kolv::json::Value> result;
  Error error;
};

// A line that is not a JSON object, or whose id, method or params has the
// wrong type, is an error.
Result<Request> decodeRequest(std::string_view line);

kolv::json::Value statusValue(const Status& s);
// The lines below carry their line feed.
std::string responseLine(int64_t id, const Reply& reply);
std::string eventLine(const Status& s);
// The reply to a line that is not a request: {"id":0,"result":null}.
std::string undecodableLine();

// s in double quotes with backslash escapes, as the error "no method %q"
// shows a method name.
std::string quoted(std::string_view s);

}  // namespace kolvd
