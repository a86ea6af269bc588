#include "service.h"

#include <strings.h>

#include <vector>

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

namespace {
struct Registered {
  std::function<void(Endpoints&)> paths;
  ControlRoutes control;
};
std::vector<Registered>& registered() {
  static std::vector<Registered> list;
  return list;
}
}  // namespace

Topic::Topic(std::function<void(Endpoints&)> paths, ControlRoutes control) {
  registered().push_back({std::move(paths), std::move(control)});
}

void addTopicControls(httplib::Server& control, Service& service) {
  for (const auto& r : registered())
    if (r.control) r.control(control, service);
}

Service::Service() {
  addEndpoints(endpoints_);
  for (const auto& r : registered())
    if (r.paths) r.paths(endpoints_);
}

Reply Service::handle(const Call& call) {
  std::lock_guard lock(mu_);
  ++state_.calls;
  auto it = endpoints_.find(call.path);
  if (it == endpoints_.end()) {
    // Longest prefix first: the map is ordered, so walk down from the path.
    for (auto p = endpoints_.upper_bound(call.path); p != endpoints_.begin();) {
      --p;
      const std::string& key = p->first;
      if (!key.empty() && key.back() == '/' && call.path.compare(0, key.size(), key) == 0) {
        it = p;
        break;
      }
    }
  }
  if (it == endpoints_.end()) return fail(404, "not_found");
  return it->second(state_, call);
}

}  // namespace kolv::fake
