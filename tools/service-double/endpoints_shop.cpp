// The shop: offers, purchases made once per nonce, payment orders with a
// payment page, promo codes, the channel discount and the switch bonus.
//
// Paths:
//   POST /api/app/shop         the offer fed for "uuid" ("" for a new one), else a default
//                              one with the account's balance and that subscription's days
//   POST /api/app/buy          with a known "nonce" the same reply again (no second order);
//                              else by the buy mode: "pay" takes the plan's price from the
//                              balance first and opens an order of the rest (the fed
//                              "amount" instead, when one is) whose pay_url is this
//                              mirror's /pay/<id>, or answers "done" when the balance
//                              covers it all; a paid renewal adds its period (365 days a
//                              year, 30 a month) and makes the devices bought the
//                              subscription's, at a renewal of a month at them;
//                              "done" answers {"status": "done", "uuid"}
//   POST /api/app/order        the order's scripted statuses, one per ask (the last stays),
//                              else "pending" until its page was opened, then "paid";
//                              an unknown order: 404 {"error": "order"}
//   GET  /pay/<id>             the payment page: marks the order paid and sends the
//                              browser on to kolv://paid (302)
//   POST /api/app/promos       {"promos": the fed list}
//   POST /api/app/promo/apply  the fed answer for "code", else {"ok": false, "status": "bad"}
//   POST /api/app/channel      the fed state; {"join": true} adds "url"; "got_after": N asks
//                              after a join the status turns "got"
//   POST /api/app/switch       the fed state
// Control (JSON bodies), all under /shop/:
//   POST /shop/offer   {"uuid", "offer": {...}}
//   POST /shop/buy     {"mode": "pay"|"done", "uuid", "amount", "expires_at", "pay_url",
//                       "break": N: the next N attempts make their order but answer 502
//                       with no body of the service, as a broken gateway does;
//                       "hold": N: the next N attempts make their order and send their
//                       reply only after /shop/release (or a minute);
//                       "peek": a file that each attempt reads as it arrives,
//                       before its answer: what the app had on disk then}
//   POST /shop/release every held reply goes out
//   POST /shop/order   {"order": id (0: every order), "statuses": [...], "error": bool,
//                       "result_uuid"}
//   POST /shop/promos  {"promos": [...], "codes": {"CODE": {answer members}}}
//   POST /shop/channel {state members…, "got_after": N}
//   POST /shop/switch  {state members…}
//   POST /shop/script  {"path", "status", "error", "members", "times"} as /account/script
//   GET  /shop/asked?path=P → {"count", "bodies"}; GET /shop/orders → {"orders": [...]}
//   GET  /shop/peeked  → {"texts": [the peeked file's text at each attempt, "" when absent]}
//   POST /shop/reset   everything above forgotten
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service.h"

namespace kolv::fake {
namespace {

using json::Value;

struct ShopOrder {
  int64_t id = 0;
  int64_t amount = 0;
  bool opened = false;  // its payment page was visited
  std::deque<std::string> statuses;
  bool error = false;
  std::string resultUuid;
  std::string nonce;
  // Another topic's order: what its payment brings.
  std::function<void()> paid;
};

struct Script {
  Reply reply;
  int times = 1;
};

struct ShopData {
  std::map<std::string, Value> offers;  // by uuid
  std::string mode = "pay";
  std::string boughtUuid;
  int64_t amount = 0;
  std::optional<int64_t> expiresAt;
  std::string payUrl;
  int breaks = 0;
  int holds = 0;
  std::string peek;
  std::vector<std::string> peeked;
  std::map<std::string, Value> byNonce;  // the reply each nonce got
  std::map<int64_t, ShopOrder> orders;
  int64_t nextOrder = 1001;
  // Scripts for every order (id 0) or one.
  std::map<int64_t, ShopOrder> orderScripts;
  Value promos = Value::array();
  std::map<std::string, Value> codes;
  Value channel = Value::object();
  int gotAfter = -1;  // asks after a join until "got"; -1: never
  bool joined = false;
  Value switchInfo = Value::object();
  std::map<std::string, std::deque<Script>> scripts;
  std::map<std::string, std::pair<long, std::deque<Value>>> asked;
};

ShopData& data() {
  static ShopData d;
  return d;
}

// Held replies wait outside the service's lock, each for a release after it.
struct Held {
  std::mutex mu;
  std::condition_variable released;
  uint64_t releases = 0;
};

Held& held() {
  static Held h;
  return h;
}

void releaseHeld() {
  {
    std::lock_guard lock(held().mu);
    ++held().releases;
  }
  held().released.notify_all();
}

// The reply's bytes, sent once the next release comes (or a minute passed).
Reply heldBack(const Reply& r) {
  uint64_t since = 0;
  {
    std::lock_guard lock(held().mu);
    since = held().releases;
  }
  Reply out;
  out.status = r.status;
  out.contentType = "application/json; charset=utf-8";
  auto bytes = std::make_shared<std::string>(json::encode(r.body));
  out.length = bytes->size();
  out.stream = [bytes, since](size_t sent, std::string& piece) {
    if (sent > 0) return true;
    std::unique_lock lock(held().mu);
    held().released.wait_for(lock, std::chrono::minutes(1), [&] { return held().releases != since; });
    piece = *bytes;
    return true;
  };
  return out;
}

std::string text(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  return v && v->isString() ? v->str() : std::string();
}

int64_t number(const Value& body, std::string_view key, int64_t fallback = 0) {
  const Value* v = body.find(key);
  return v ? v->asInt64().value_or(fallback) : fallback;
}

bool flag(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  return v && v->isBool() && v->boolean();
}

std::optional<Reply> noted(const Call& call) {
  auto& [count, bodies] = data().asked[call.path];
  ++count;
  bodies.push_back(call.body);
  if (bodies.size() > 40) bodies.pop_front();
  auto it = data().scripts.find(call.path);
  if (it == data().scripts.end() || it->second.empty()) return std::nullopt;
  Script& s = it->second.front();
  Reply r = s.reply;
  if (--s.times <= 0) it->second.pop_front();
  return r;
}

#define NOTED                                   \
  if (std::optional<Reply> s = noted(call)) \
    return *s;

Value defaultOffer(const std::string& uuid) {
  Value prices = Value::object();
  const std::pair<const char*, int64_t> table[] = {{"1", 199}, {"3", 539}, {"6", 999}, {"12", 1790}};
  for (const auto& [months, rub] : table) {
    Value byDevices = Value::object();
    for (int d = 1; d <= 5; ++d) byDevices.set(std::to_string(d), Value(rub + (d - 1) * rub / 2));
    prices.set(months, std::move(byDevices));
  }
  Value methods = Value::array();
  methods.push(Value(json::Object{{"id", 1}, {"label", "Банковская карта"}}));
  methods.push(Value(json::Object{{"id", 2}, {"label", "СБП"}, {"fee", Value::number("2.5")}}));
  Value target = Value::object();
  if (!uuid.empty()) {
    target.set("uuid", uuid);
    target.set("name", "Основная");
    target.set("days", 12);
  }
  return Value(json::Object{{"target", std::move(target)},
                            {"months", Value(json::Array{Value(1), Value(3), Value(6), Value(12)})},
                            {"prices", std::move(prices)},
                            {"devices", Value(json::Object{{"base", 1}, {"now", 2}, {"max", 5}})},
                            {"balance", 0},
                            {"methods", std::move(methods)},
                            {"traffic", "Безлимитный трафик"},
                            {"terms", "https://kolv.example/terms"}});
}

// The offer for uuid: the fed one, else the default one with the signed-in
// account's own balance and that subscription's name and days.
Value offerFor(const Call& call, const std::string& uuid) {
  if (auto it = data().offers.find(uuid); it != data().offers.end()) return it->second;
  Value offer = defaultOffer(uuid);
  if (const std::optional<std::string> email = signedInEmail(call)) {
    offer.set("balance", Value(accountBalance(*email)));
    if (const Value* sub = uuid.empty() ? nullptr : accountSub(*email, uuid)) {
      Value& target = *offer.find("target");
      target.set("name", text(*sub, "name"));
      target.set("days", Value(number(*sub, "days")));
    }
    if (const std::optional<int64_t> now = uuid.empty() ? std::nullopt : subDevices(*email, uuid))
      offer.find("devices")->set("now", Value(*now));
  }
  return offer;
}

// The offer's price of a plan; 0 when it has no such plan. Without a
// devices choice the plan's price is the one for 0 devices.
int64_t planPrice(const Value& offer, int64_t months, int64_t devices) {
  const Value* choice = offer.find("devices");
  const std::string count = choice && choice->isObject() ? std::to_string(devices) : "0";
  const Value* prices = offer.find("prices");
  const Value* byDevices = prices && prices->isObject() ? prices->find(std::to_string(months)) : nullptr;
  const Value* price = byDevices && byDevices->isObject() ? byDevices->find(count) : nullptr;
  return price ? price->asInt64().value_or(0) : 0;
}

// What a paid period brings: a year is 365 days, a month 30.
int64_t daysOf(int64_t months) { return months % 12 == 0 ? months / 12 * 365 : months * 30; }

struct Plan {
  int64_t price = 0;
  int64_t days = 0;
  int64_t devices = 0;  // the places bought; 0: the offer has no devices choice
  int64_t monthly = 0;  // a month at those places, what the renewal costs then
};

// What a purchase body chose in that offer.
Plan planOf(const Value& offer, const Value& body) {
  if (text(body, "plan") == "starter") {
    const Value* starter = offer.find("starter");
    if (!starter || !starter->isObject()) return {};
    return {number(*starter, "price"), number(*starter, "days"), 0, 0};
  }
  const int64_t months = number(body, "months");
  const Value* choice = offer.find("devices");
  const int64_t devices = choice && choice->isObject() ? number(body, "devices") : 0;
  return {planPrice(offer, months, devices), daysOf(months), devices, planPrice(offer, 1, devices)};
}

Reply shop(State&, const Call& call) {
  NOTED
  const std::string uuid = text(call.body, "uuid");
  const Value offer = offerFor(call, uuid);
  Reply r = ok();
  for (const auto& [k, v] : offer.members()) r.body.set(k, v);
  return r;
}

Reply buy(State&, const Call& call) {
  ShopData& d = data();
  if (!d.peek.empty()) {
    std::ifstream f(d.peek, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    d.peeked.push_back(std::move(text));
    if (d.peeked.size() > 40) d.peeked.erase(d.peeked.begin());
  }
  NOTED
  const std::string nonce = text(call.body, "nonce");
  Reply r = ok();
  if (auto known = d.byNonce.find(nonce); !nonce.empty() && known != d.byNonce.end()) {
    r.body = known->second;
  } else if (d.mode == "done") {
    r.body.set("status", "done");
    r.body.set("uuid", d.boughtUuid.empty() ? text(call.body, "uuid") : d.boughtUuid);
  } else {
    // The balance goes first; the payment page takes the rest. A renewal
    // adds what was bought once it is paid.
    const std::string uuid = text(call.body, "uuid");
    const std::optional<std::string> email = signedInEmail(call);
    const Value offer = offerFor(call, uuid);
    const Plan plan = planOf(offer, call.body);
    const int64_t price = plan.price;
    const int64_t balance = email ? accountBalance(*email) : number(offer, "balance");
    const int64_t taken = std::min(price, std::max<int64_t>(0, balance));
    const std::string what = text(call.body, "plan") == "starter" ? "Пробный период" : "Подписка";
    auto paid = [email, uuid, plan, taken, what](int64_t amount) {
      if (!email) return;
      if (taken > 0) {
        setAccountBalance(*email, std::max<int64_t>(0, accountBalance(*email) - taken));
        noteOperation(*email, "Списание", what, -taken);
      }
      if (amount > 0) notePayment(*email, what, amount);
      if (uuid.empty()) return;
      if (plan.days > 0) extendSub(*email, uuid, plan.days);
      // The places bought are the subscription's from now on, and its
      // renewal costs a month at them.
      if (plan.devices > 0) setSubDevices(*email, uuid, plan.devices, plan.monthly);
    };
    if (d.amount == 0 && email && price > 0 && taken == price) {
      paid(0);
      r.body.set("status", "done");
      r.body.set("uuid", uuid);
    } else if (d.amount == 0 && price <= 0) {
      r = fail(400, "plan");
    } else {
      ShopOrder o;
      o.id = d.nextOrder++;
      o.amount = d.amount > 0 ? d.amount : price - taken;
      o.nonce = nonce;
      o.paid = [paid, amount = o.amount] { paid(amount); };
      if (auto s = d.orderScripts.find(0); s != d.orderScripts.end()) {
        o.statuses = s->second.statuses;
        o.error = s->second.error;
        o.resultUuid = s->second.resultUuid;
      }
      d.orders[o.id] = o;
      r.body.set("status", "pay");
      r.body.set("order", o.id);
      r.body.set("amount", o.amount);
      r.body.set("pay_url", !d.payUrl.empty() ? d.payUrl
                                              : "https://" + call.header("Host") + "/pay/" +
                                                    std::to_string(o.id));
      if (d.expiresAt) r.body.set("expires_at", *d.expiresAt);
    }
  }
  if (!nonce.empty()) d.byNonce[nonce] = r.body;
  if (d.holds > 0) {
    --d.holds;
    return heldBack(r);
  }
  if (d.breaks > 0) {
    --d.breaks;
    Reply broken;
    broken.status = 502;
    broken.raw = "bad gateway";
    broken.contentType = "text/plain";
    return broken;
  }
  return r;
}

Reply order(State&, const Call& call) {
  NOTED
  auto it = data().orders.find(number(call.body, "order"));
  if (it == data().orders.end()) return fail(404, "order");
  ShopOrder& o = it->second;
  std::string status = o.opened ? "paid" : "pending";
  if (!o.statuses.empty()) {
    status = o.statuses.front();
    if (o.statuses.size() > 1) o.statuses.pop_front();
  }
  if (status == "unknown") return fail(404, "order");
  Reply r = ok({{"status", status}});
  if (status == "paid") {
    if (o.error) r.body.set("error", true);
    if (!o.resultUuid.empty()) r.body.set("result_uuid", o.resultUuid);
  }
  return r;
}

// GET /pay/<id>: the person pays; the browser goes back to the app.
Reply payPage(State&, const Call& call) {
  noted(call);
  Reply r;
  r.contentType = "text/html; charset=utf-8";
  int64_t id = 0;
  try {
    id = std::stoll(call.path.substr(5));
  } catch (const std::exception&) {
  }
  auto it = data().orders.find(id);
  if (it == data().orders.end()) {
    r.status = 404;
    r.raw = "<p>Заказ не найден</p>";
    return r;
  }
  if (!it->second.opened && it->second.paid) it->second.paid();
  it->second.opened = true;
  r.status = 302;
  r.headers.emplace_back("Location", "kolv://paid");
  r.raw = "<p>Оплачено. Возвращаемся в KOLV…</p>";
  return r;
}

Reply promos(State&, const Call& call) {
  NOTED
  return ok({{"promos", data().promos}});
}

Reply promoApply(State&, const Call& call) {
  NOTED
  auto it = data().codes.find(text(call.body, "code"));
  if (it == data().codes.end()) return ok({{"ok", false}, {"status", "bad"}});
  Reply r = ok();
  for (const auto& [k, v] : it->second.members()) r.body.set(k, v);
  return r;
}

Reply channel(State&, const Call& call) {
  NOTED
  ShopData& d = data();
  if (flag(call.body, "join")) {
    d.joined = true;
    Reply r = ok();
    for (const auto& [k, v] : d.channel.members()) r.body.set(k, v);
    if (text(d.channel, "status") == "offer") r.body.set("url", "https://t.me/kolv_news");
    return r;
  }
  if (d.joined && d.gotAfter >= 0 && d.gotAfter-- == 0) d.channel.set("status", "got");
  Reply r = ok();
  for (const auto& [k, v] : d.channel.members()) r.body.set(k, v);
  return r;
}

Reply switchState(State&, const Call& call) {
  NOTED
  Reply r = ok();
  for (const auto& [k, v] : data().switchInfo.members()) r.body.set(k, v);
  return r;
}

Value bodyOf(const httplib::Request& req) {
  std::optional<Value> v = json::decode(req.body);
  return v && v->isObject() ? std::move(*v) : Value::object();
}

void controls(httplib::Server& control, Service& service) {
  auto post = [&control, &service](const char* path, std::function<void(const Value&)> fn) {
    control.Post(path, [&service, fn](const httplib::Request& req, httplib::Response& res) {
      const Value body = bodyOf(req);
      service.run([&](State&) { fn(body); });
      answer(res, 200, Value(json::Object{{"ok", true}}));
    });
  };
  post("/shop/offer", [](const Value& b) {
    if (const Value* o = b.find("offer"); o && o->isObject()) data().offers[text(b, "uuid")] = *o;
  });
  post("/shop/buy", [](const Value& b) {
    ShopData& d = data();
    if (const std::string m = text(b, "mode"); !m.empty()) d.mode = m;
    d.boughtUuid = text(b, "uuid");
    d.amount = number(b, "amount");
    d.expiresAt.reset();
    if (b.find("expires_at")) d.expiresAt = number(b, "expires_at");
    d.payUrl = text(b, "pay_url");
    d.breaks = int(number(b, "break"));
    d.holds = int(number(b, "hold"));
    d.peek = text(b, "peek");
  });
  post("/shop/release", [](const Value&) { releaseHeld(); });
  post("/shop/order", [](const Value& b) {
    ShopOrder s;
    if (const Value* l = b.find("statuses"); l && l->isArray())
      for (const Value& v : l->items())
        if (v.isString()) s.statuses.push_back(v.str());
    s.error = flag(b, "error");
    s.resultUuid = text(b, "result_uuid");
    const int64_t id = number(b, "order");
    if (id == 0) {
      data().orderScripts[0] = s;
      for (auto& [_, o] : data().orders) {
        o.statuses = s.statuses;
        o.error = s.error;
        o.resultUuid = s.resultUuid;
      }
    } else if (auto it = data().orders.find(id); it != data().orders.end()) {
      it->second.statuses = s.statuses;
      it->second.error = s.error;
      it->second.resultUuid = s.resultUuid;
    }
  });
  post("/shop/promos", [](const Value& b) {
    if (const Value* p = b.find("promos"); p && p->isArray()) data().promos = *p;
    if (const Value* c = b.find("codes"); c && c->isObject())
      for (const auto& [k, v] : c->members()) data().codes[k] = v;
  });
  post("/shop/channel", [](const Value& b) {
    data().channel = Value::object();
    data().gotAfter = -1;
    data().joined = false;
    for (const auto& [k, v] : b.members()) {
      if (k == "got_after") data().gotAfter = int(v.asInt64().value_or(-1));
      else data().channel.set(k, v);
    }
  });
  post("/shop/switch", [](const Value& b) { data().switchInfo = b; });
  post("/shop/script", [](const Value& b) {
    Script s;
    s.reply.status = int(number(b, "status", 200));
    s.reply.body = Value::object();
    s.reply.body.set("ok", s.reply.status == 200);
    if (const std::string e = text(b, "error"); !e.empty()) s.reply.body.set("error", e);
    if (const Value* m = b.find("members"); m && m->isObject())
      for (const auto& [k, v] : m->members()) s.reply.body.set(k, v);
    s.times = int(number(b, "times", 1));
    data().scripts[text(b, "path")].push_back(s);
  });
  post("/shop/reset", [](const Value&) {
    data() = ShopData{};
    releaseHeld();
  });
  control.Get("/shop/asked", [&service](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.get_param_value("path");
    Value out = service.run([&](State&) {
      const auto& [count, bodies] = data().asked[path];
      Value list = Value::array();
      for (const Value& b : bodies) list.push(b);
      return Value(json::Object{{"ok", true}, {"count", int64_t(count)}, {"bodies", std::move(list)}});
    });
    answer(res, 200, std::move(out));
  });
  control.Get("/shop/peeked", [&service](const httplib::Request&, httplib::Response& res) {
    Value out = service.run([&](State&) {
      Value list = Value::array();
      for (const std::string& t : data().peeked) list.push(Value(t));
      return Value(json::Object{{"ok", true}, {"texts", std::move(list)}});
    });
    answer(res, 200, std::move(out));
  });
  control.Get("/shop/orders", [&service](const httplib::Request&, httplib::Response& res) {
    Value out = service.run([&](State&) {
      Value list = Value::array();
      for (const auto& [id, o] : data().orders)
        list.push(Value(json::Object{{"id", id}, {"nonce", o.nonce}, {"paid", o.opened}}));
      return Value(json::Object{{"ok", true}, {"orders", std::move(list)}});
    });
    answer(res, 200, std::move(out));
  });
}

const Topic topic{[](Endpoints& t) {
                    t["/api/app/shop"] = shop;
                    t["/api/app/buy"] = buy;
                    t["/api/app/order"] = order;
                    t["/pay/"] = payPage;
                    t["/api/app/promos"] = promos;
                    t["/api/app/promo/apply"] = promoApply;
                    t["/api/app/channel"] = channel;
                    t["/api/app/switch"] = switchState;
                  },
                  controls};

}  // namespace

json::Object openOrder(const Call& call, int64_t amount, std::function<void()> paid) {
  ShopData& d = data();
  ShopOrder o;
  o.id = d.nextOrder++;
  o.amount = amount;
  o.paid = std::move(paid);
  d.orders[o.id] = o;
  return {{"order", o.id},
          {"amount", amount},
          {"pay_url", "https://" + call.header("Host") + "/pay/" + std::to_string(o.id)}};
}

}  // namespace kolv::fake
