// News: the service messages with the seen marks the app delivers, the help
// content, and a check page that answers 204.
//
// Paths:
//   POST /api/app/messages   {"messages": the fed list, "latest": fed or the highest id}
//   POST /api/app/help       the fed help members
//   GET  /generate_204       204, empty
//   GET  /pictures/<n>.png   a 320×180 picture of its own colours for each n
//                            (a blog entry's thumb), over the mirror's https
// Control (JSON bodies):
//   POST /news/messages      {"messages": [...], "latest": N (optional),
//                             "fail": N: the next N asks fail with HTTP 500}
//   POST /news/help          the members of the help answer; {"fail": N} as above
//   GET  /news/asked         {"asks": [{"body": ..., "failed": bool}], "help": n}
//   POST /news/reset         everything above forgotten
#include <httplib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "png.h"
#include "service.h"

namespace kolv::fake {
namespace {

struct Ask {
  json::Value body;
  bool failed = false;
};

struct NewsData {
  json::Value messages = json::Value::array();
  std::optional<int64_t> latest;
  long failMessages = 0;
  json::Object help;
  long failHelp = 0;
  long helpAsks = 0;
  std::vector<Ask> asks;
};

NewsData& data() {
  static NewsData d;
  return d;
}

Reply messages(State&, const Call& call) {
  NewsData& d = data();
  if (d.failMessages > 0) {
    --d.failMessages;
    d.asks.push_back({call.body, true});
    return fail(500, "panel");
  }
  d.asks.push_back({call.body, false});
  int64_t latest = d.latest.value_or(0);
  if (!d.latest)
    for (const json::Value& m : d.messages.items())
      if (const json::Value* id = m.find("id"))
        if (const auto n = id->asInt64()) latest = std::max(latest, *n);
  return ok({{"messages", d.messages}, {"latest", latest}});
}

Reply help(State&, const Call&) {
  NewsData& d = data();
  ++d.helpAsks;
  if (d.failHelp > 0) {
    --d.failHelp;
    return fail(500, "panel");
  }
  return ok(d.help);
}

// A soft diagonal of two colours picked by n: blog thumbs that differ.
Reply picture(State&, const Call& call) {
  const std::string name = call.path.substr(std::string("/pictures/").size());
  const size_t dot = name.find(".png");
  if (dot == std::string::npos || dot == 0 || dot + 4 != name.size() ||
      name.find_first_not_of("0123456789") != dot) {
    Reply r;
    r.status = 404;
    r.raw = "not found";
    r.contentType = "text/plain";
    return r;
  }
  const unsigned n = unsigned(std::stoul(name.substr(0, std::min<size_t>(dot, 6))));
  static const unsigned char kColours[][3] = {
      {0xf6, 0xca, 0x2f}, {0x3d, 0x7e, 0xd8}, {0x2e, 0xa8, 0x6b}, {0xd8, 0x4b, 0x5a}, {0x8a, 0x5c, 0xd6}};
  const unsigned char* a = kColours[n % 5];
  const unsigned char* b = kColours[(n + 2) % 5];
  constexpr int kW = 320, kH = 180;
  std::string rows;
  rows.reserve(kW * kH * 3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int t = std::clamp((x + y * 2) * 256 / (kW + kH * 2), 0, 255);
      for (int c = 0; c < 3; ++c) rows += char((a[c] * (255 - t) + b[c] * t) / 255);
    }
  Reply r;
  r.raw = png::encode(kW, kH, rows, kW * 3);
  r.contentType = "image/png";
  return r;
}

Reply checkPage(State&, const Call&) {
  Reply r;
  r.status = 204;
  r.raw = std::string();
  return r;
}

void answer(httplib::Response& res, int status, json::Value body) {
  res.status = status;
  sendAsIs(res, json::encode(body), "application/json");
}

std::optional<json::Value> objectBody(const httplib::Request& req) {
  if (req.body.empty()) return json::Value::object();
  std::optional<json::Value> v = json::decode(req.body);
  if (!v || !v->isObject()) return std::nullopt;
  return v;
}

void controls(httplib::Server& control, Service& service) {
  control.Post("/news/messages", [&service](const httplib::Request& req, httplib::Response& res) {
    const auto body = objectBody(req);
    if (!body) return answer(res, 400, json::Value(json::Object{{"ok", false}}));
    service.run([&](State&) {
      NewsData& d = data();
      if (const json::Value* m = body->find("messages"); m && m->isArray()) d.messages = *m;
      const json::Value* l = body->find("latest");
      d.latest = l ? l->asInt64() : std::nullopt;
      const json::Value* f = body->find("fail");
      d.failMessages = f && f->asInt64() ? long(*f->asInt64()) : 0;
    });
    answer(res, 200, json::Value(json::Object{{"ok", true}}));
  });
  control.Post("/news/help", [&service](const httplib::Request& req, httplib::Response& res) {
    const auto body = objectBody(req);
    if (!body) return answer(res, 400, json::Value(json::Object{{"ok", false}}));
    service.run([&](State&) {
      NewsData& d = data();
      json::Object members;
      d.failHelp = 0;
      for (const auto& [k, v] : body->members()) {
        if (k == "fail" && v.asInt64()) d.failHelp = long(*v.asInt64());
        else members.emplace_back(k, v);
      }
      d.help = std::move(members);
    });
    answer(res, 200, json::Value(json::Object{{"ok", true}}));
  });
  control.Get("/news/asked", [&service](const httplib::Request&, httplib::Response& res) {
    json::Value out = json::Value::object();
    service.run([&](State&) {
      json::Value asks = json::Value::array();
      for (const Ask& a : data().asks)
        asks.push(json::Value(json::Object{{"body", a.body}, {"failed", a.failed}}));
      out.set("ok", true);
      out.set("asks", asks);
      out.set("help", int64_t(data().helpAsks));
    });
    answer(res, 200, out);
  });
  control.Post("/news/reset", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) { data() = NewsData{}; });
    answer(res, 200, json::Value(json::Object{{"ok", true}}));
  });
}

const Topic topic{[](Endpoints& t) {
                    t["/api/app/messages"] = messages;
                    t["/api/app/help"] = help;
                    t["/generate_204"] = checkPage;
                    t["/pictures/"] = picture;
                  },
                  controls};

}  // namespace
}  // namespace kolv::fake
