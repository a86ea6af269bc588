// The endpoints of the service, by path.
#include "service.h"

namespace kolv::fake {

namespace {

// Double only: tells a test what reached the service.
Reply echo(State& state, const Call& call) {
  json::Value headers = json::Value::object();
  for (const auto& [k, v] : call.headers) headers.set(k, v);
  return ok(
      {{"mirror", call.mirror}, {"calls", state.calls}, {"headers", headers}, {"body", call.body}});
}

}  // namespace

void addEndpoints(Endpoints& table) { table["/api/app/echo"] = echo; }

}  // namespace kolv::fake
