// The bypass kept per subscription link (/api/app/direct) and the connect
// events (/api/app/event), recording what was asked.
//
// Control (JSON bodies), all under /connect/:
//   POST /connect/direct  {"sub", "direct": true|false|null, "fixed": bool}: the
//                         value the service holds for a link (null: none held);
//                         fixed: the calls leave it as it is
//   POST /connect/fail    {"path", "status", "error", "times"}: the next N calls
//                         of path fail so
//   GET  /connect/asked?path=P  → {"count", "bodies": [...]}
//   POST /connect/clear   forgets values, failures and records
#include <httplib.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "service.h"

namespace kolv::fake {
namespace {

using json::Value;

struct Failure {
  int status = 500;
  std::string error;
  int times = 1;
};

// Touched only under the service's lock.
struct Connects {
  std::map<std::string, bool> direct;  // link → held value
  std::set<std::string> fixed;         // links whose value the calls do not change
  std::map<std::string, std::deque<Failure>> failures;
  std::map<std::string, std::pair<long, std::deque<Value>>> asked;
};

Connects& connects() {
  static Connects c;
  return c;
}

constexpr size_t kKept = 50;

std::string text(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  return v && v->isString() ? v->str() : std::string();
}

// Records the call; the failure a test set for it, if any.
std::optional<Reply> noted(const Call& call) {
  auto& [count, bodies] = connects().asked[call.path];
  ++count;
  bodies.push_back(call.body);
  if (bodies.size() > kKept) bodies.pop_front();
  auto it = connects().failures.find(call.path);
  if (it == connects().failures.end() || it->second.empty()) return std::nullopt;
  Failure& f = it->second.front();
  Reply r = fail(f.status, f.error);
  if (--f.times <= 0) it->second.pop_front();
  return r;
}

Reply direct(State&, const Call& call) {
  if (std::optional<Reply> r = noted(call)) return *r;
  const std::string link = text(call.body, "sub");
  if (link.empty()) return fail(400, "sub");
  if (const Value* on = call.body.find("on"); on && on->isBool() && !connects().fixed.contains(link))
    connects().direct[link] = on->boolean();
  Reply r = ok();
  if (auto it = connects().direct.find(link); it != connects().direct.end())
    r.body.set("direct", it->second);
  return r;
}

Reply event(State&, const Call& call) {
  if (std::optional<Reply> r = noted(call)) return *r;
  return ok();
}

void answer(httplib::Response& res, int status, Value body) {
  res.status = status;
  sendAsIs(res, json::encode(body), "application/json");
}

Value bodyOf(const httplib::Request& req) {
  std::optional<Value> v = json::decode(req.body);
  return v && v->isObject() ? std::move(*v) : Value::object();
}

void controls(httplib::Server& control, Service& service) {
  control.Post("/connect/direct", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    service.run([&](State&) {
      const Value* d = body.find("direct");
      if (d && d->isBool())
        connects().direct[text(body, "sub")] = d->boolean();
      else
        connects().direct.erase(text(body, "sub"));
      if (const Value* f = body.find("fixed"); f && f->isBool() && f->boolean())
        connects().fixed.insert(text(body, "sub"));
      else
        connects().fixed.erase(text(body, "sub"));
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Post("/connect/fail", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    Failure f;
    if (const Value* s = body.find("status"); s && s->isNumber()) f.status = int(s->asInt64().value_or(500));
    f.error = text(body, "error");
    if (const Value* t = body.find("times"); t && t->isNumber()) f.times = int(t->asInt64().value_or(1));
    service.run([&](State&) { connects().failures[text(body, "path")].push_back(f); });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Get("/connect/asked", [&service](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.get_param_value("path");
    Value out = service.run([&](State&) {
      const auto& [count, bodies] = connects().asked[path];
      Value list = Value::array();
      for (const Value& b : bodies) list.push(b);
      return Value(json::Object{{"ok", true}, {"count", count}, {"bodies", std::move(list)}});
    });
    answer(res, 200, std::move(out));
  });
  control.Post("/connect/clear", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) {
      connects().direct.clear();
      connects().fixed.clear();
      connects().failures.clear();
      connects().asked.clear();
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
}

const Topic topic{[](Endpoints& t) {
                    t["/api/app/direct"] = direct;
                    t["/api/app/event"] = event;
                  },
                  controls};

}  // namespace
}  // namespace kolv::fake
