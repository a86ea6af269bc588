#include "service.h"

#include <strings.h>

namespace kolv::fake {

std::string Call::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

Reply ok(json::Object members) {
  Reply r;
  r.body.set("ok", true);
  for (auto& [k, v] : members) r.body.set(k, std::move(v));
  return r;
}

Reply fail(int status, std::string error) {
  Reply r;
  r.status = status;
  r.body.set("ok", false);
  r.body.set("error", std::move(error));
  return r;
}

Reply Service::handle(const Call& call) {
  std::lock_guard lock(mu_);
  ++state_.calls;
  const auto it = endpoints_.find(call.path);
  if (it == endpoints_.end()) return fail(404, "not_found");
  return it->second(state_, call);
}

}  // namespace kolv::fake
