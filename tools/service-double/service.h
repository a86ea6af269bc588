// The service behind every mirror: an in-memory state and a table of
// endpoints, one small handler each. New endpoints go in endpoints.cpp.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "json/json.h"

namespace kolv::fake {

// Everything the service remembers; shared by all mirrors, lost at exit.
struct State {
  long calls = 0;
};

// One request as a handler sees it.
struct Call {
  int mirror = 0;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  json::Value body;                                 // decoded JSON body
  std::string header(const std::string& name) const;
};

// The service's envelope: status and a JSON object with a boolean "ok".
struct Reply {
  int status = 200;
  json::Value body = json::Value::object();
};

Reply ok(json::Object members = {});
Reply fail(int status, std::string error);

using Handler = std::function<Reply(State&, const Call&)>;
using Endpoints = std::map<std::string, Handler>;

// Fills the table (endpoints.cpp).
void addEndpoints(Endpoints& table);

class Service {
 public:
  Service() { addEndpoints(endpoints_); }
  // Handlers run one at a time, so they need no locks of their own.
  Reply handle(const Call& call);

 private:
  std::mutex mu_;
  State state_;
  Endpoints endpoints_;
};

}  // namespace kolv::fake
