// The subscription, add-on and balance pages' paths and the one-time links
// into the web account, from page data a test or the demo feeds in per
// account (whose pages, /app/open/<token>, the browser is shown too). Purchases are idempotent on their nonce; a purchase the balance
// does not cover answers "short", and its second step opens a payment order
// on the shop's payment page (/pay/<id>), whose visit makes the purchase; a
// top-up's visit adds its amount to the balance; a top-up's nonce, like a
// purchase's, gets its first order again. The balance page's "info"
// answers the first n operations.
//
// Control (JSON bodies), all under /addons/:
//   POST /addons/page   {"email", "path": "/api/app/sub" | "/api/app/wlp" |
//                        "/api/app/balance", "data": {...}}: the page data the
//                        path's "info" answers (for /sub and /wlp keyed by
//                        "uuid" inside data, default ""); a balance page with
//                        "live": true answers the account's coming renewals
//                        (whether its balance covers them), and every
//                        operation and payment goes to the top of its lists
//   POST /addons/mode   {"key", "email", "uuid", "location": {...}}: the link
//                       <key> carries the add-on's mode after its own
//                       locations: that location named "⚡ Zizuz evirar+",
//                       its description the page's countries, the chosen
//                       one first. The app tells it from a placeholder by
//                       the subscription's "wlp", which a purchase turns on
//                       together with the devices it pays for, in order.
//   GET  /addons/orders → {"orders": [{"order", "what", "amount", "uuid", "body"}]}
//   POST /addons/clear  forgets every page and order
// Calls are recorded and scripted through /account/asked and /account/script.
#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service.h"

namespace kolv::fake {
namespace {

using json::Value;

struct Order {
  long id = 0;
  std::string what;
  long amount = 0;
  std::string uuid;
  Value body;
};

// Touched only under the service's lock.
// The add-on's mode on a subscription link.
struct Mode {
  std::string email;
  std::string uuid;
  Value location;
};

struct Pages {
  // email → path → uuid → page data
  std::map<std::string, std::map<std::string, std::map<std::string, Value>>> data;
  std::map<std::string, Value> byNonce;  // first reply of a purchase, by its nonce
  std::vector<Order> orders;
  std::map<std::string, Mode> modes;  // link key → its mode
  std::map<std::string, std::string> cabinet;  // one-time web account link token → its "to"
  long nextOrder = 7001;
};

Pages& pages() {
  static Pages p;
  return p;
}

std::string text(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->isString() ? m->str() : std::string();
}

long number(const Value& v, std::string_view key, long fallback = 0) {
  const Value* m = v.find(key);
  if (!m) return fallback;
  if (const std::optional<int64_t> i = m->asInteger()) return long(*i);
  return fallback;
}

// The price of the [count, price] option whose count is n in list, or none.
std::optional<long> priceOf(const Value* list, long n) {
  if (!list || !list->isArray()) return std::nullopt;
  for (const Value& o : list->items())
    if (o.isArray() && o.items().size() >= 2 && o.items()[0].asInteger() == n)
      return long(o.items()[1].asInteger().value_or(0));
  return std::nullopt;
}

Value* pageOf(const std::string& email, const std::string& path, const std::string& uuid) {
  auto& byPath = pages().data[email][path];
  auto it = byPath.find(uuid);
  return it == byPath.end() ? nullptr : &it->second;
}

long balanceOf(const std::string& email) { return long(accountBalance(email)); }

void setBalance(const std::string& email, long balance) { setAccountBalance(email, balance); }

// What a purchase is called in the balance page's lists.
std::string titleOf(const std::string& what) {
  if (what == "topup") return "Пополнение баланса";
  if (what == "slots") return "Места для устройств";
  if (what == "pack") return "Трафик «Riror orovivo+»";
  if (what == "wlp") return "Zizuz evirar+";
  return what;
}

// A payment order on the shop's payment page; paid runs when that page is
// first visited, under the service's lock.
Reply order(const Call& call, const std::string& what, long amount, const std::string& uuid,
            std::function<void()> paid) {
  const std::string email = signedInEmail(call).value_or("");
  Reply r = ok(openOrder(call, amount, [email, what, amount, paid = std::move(paid)] {
    notePayment(email, titleOf(what), amount);
    paid();
  }));
  pages().orders.push_back(Order{number(r.body, "order"), what, amount, uuid, call.body});
  r.body.set("status", "pay");
  r.body.set("expires_at", Value(long(time(nullptr)) + 900));
  return r;
}

// A first purchase step: the same nonce gets the same answer, never a
// second purchase; the balance pays when it covers the price.
Reply firstStep(const std::string& email, const std::string& what, const Value& body, long price,
                const std::function<void()>& apply) {
  const std::string nonce = text(body, "nonce");
  if (!nonce.empty()) {
    if (auto it = pages().byNonce.find(nonce); it != pages().byNonce.end()) {
      Reply r;
      r.body = it->second;
      r.body.set("status", "dup");
      return r;
    }
  }
  Reply r;
  const long balance = balanceOf(email);
  if (balance >= price) {
    setBalance(email, balance - price);
    noteOperation(email, "Списание", titleOf(what), -price);
    apply();
    r = ok({{"status", "ok"}});
  } else {
    r = ok({{"status", "short"}});
  }
  if (!nonce.empty()) pages().byNonce[nonce] = r.body;
  return r;
}

// The page data as it stands, with the account's own balance.
Reply withPage(const std::string& email, Value data, std::string status) {
  Reply r = ok();
  for (const auto& [k, v] : data.members()) r.body.set(k, v);
  if (accountMe(email)) r.body.set("balance", Value(balanceOf(email)));
  r.body.set("status", std::move(status));
  return r;
}

#define ACCOUNT                                                      \
  if (std::optional<Reply> s = askedOrScripted(call)) return *s;     \
  const std::optional<std::string> who = signedInEmail(call);       \
  if (!who) return fail(401, "auth");                                \
  const std::string& email = *who;

Reply sub(State&, const Call& call) {
  ACCOUNT
  const std::string uuid = text(call.body, "uuid");
  Value* page = pageOf(email, "/api/app/sub", uuid);
  if (!page) return fail(400, "not_owned");
  const std::string action = text(call.body, "action");
  if (action == "info") return withPage(email, *page, "ok");
  if (action == "label") {
    page->set("label", text(call.body, "label"));
    return withPage(email, *page, "ok");
  }
  if (action == "autorenew") {
    const Value* on = call.body.find("on");
    const Value value(on && on->isBool() && on->boolean());
    if (Value* s = page->find("sub")) s->set("autorenew", value);
    if (Value* s = accountSub(email, uuid)) s->set("autorenew", value);
    return withPage(email, *page, "ok");
  }
  if (action == "device_delete") {
    Value* devices = page->find("devices");
    const std::string id = text(call.body, "id");
    if (devices && devices->isArray()) {
      auto& items = devices->items();
      for (auto it = items.begin(); it != items.end(); ++it)
        if (text(*it, "id") == id) {
          items.erase(it);
          return withPage(email, *page, "ok");
        }
    }
    return withPage(email, *page, "gone");
  }
  const long to = number(call.body, "to");
  const Value* slots = page->find("slots");
  const std::optional<long> price = priceOf(slots ? slots->find("options") : nullptr, to);
  // Looked up again when a payment page is visited later.
  const auto grow = [email, uuid, to] {
    if (Value* p = pageOf(email, "/api/app/sub", uuid))
      if (Value* s = p->find("slots")) s->set("total", Value(number(*s, "total") + to));
  };
  if (action == "slots_buy") {
    if (!price) return fail(400, "slots");
    return firstStep(email, "slots", call.body, *price, grow);
  }
  if (action == "slots_pay") {
    if (!price) return fail(400, "slots");
    // The balance pays its part, the payment page the rest.
    const long taken = std::min(*price, balanceOf(email));
    return order(call, "slots", *price - taken, uuid, [email, taken, grow] {
      setBalance(email, std::max(0L, balanceOf(email) - taken));
      if (taken > 0) noteOperation(email, "Списание", titleOf("slots"), -taken);
      grow();
    });
  }
  return fail(400, "action");
}

Reply wlp(State&, const Call& call) {
  ACCOUNT
  const std::string uuid = text(call.body, "uuid");
  Value* page = pageOf(email, "/api/app/wlp", uuid);
  if (!page) return fail(400, "not_owned");
  const std::string action = text(call.body, "action");
  // The page's "status" is its offer's own word.
  if (action == "info") return withPage(email, *page, page->has("status") ? text(*page, "status") : "ok");
  if (action == "device") {
    Value* slots = page->find("slots");
    Value* devices = slots ? slots->find("devices") : nullptr;
    const Value* onValue = call.body.find("on");
    const bool on = onValue && onValue->isBool() && onValue->boolean();
    if (devices && devices->isArray())
      for (Value& d : devices->items())
        if (text(d, "id") == text(call.body, "device")) {
          const long free = number(*slots, "free");
          if (on && free <= 0) return ok({{"status", "busy"}});
          d.set("on", Value(on));
          slots->set("free", Value(free + (on ? -1 : 1)));
          return ok({{"status", on ? "on" : "off"}});
        }
    return ok({{"status", "gone"}});
  }
  if (action == "country") {
    Value* countries = page->find("countries");
    if (countries && countries->isArray())
      for (Value& c : countries->items())
        if (c.isArray() && c.items().size() >= 4)
          c.items()[3] = Value(c.items()[0].isString() && c.items()[0].str() == text(call.body, "cc"));
    return ok({{"status", "ok"}});
  }
  const bool pack = call.body.has("gb");
  const std::optional<long> price =
      pack ? priceOf(page->find("packs"), number(call.body, "gb"))
           : priceOf(page->find("choices"), number(call.body, "devices"));
  if (!price) return ok({{"status", "failed"}});
  const long devices = number(call.body, "devices");
  const long gb = number(call.body, "gb");
  const auto apply = [email, uuid, pack, devices, gb] {
    Value* p = pageOf(email, "/api/app/wlp", uuid);
    if (!p) return;
    if (pack) {
      const Value* left = p->find("left_gb");
      char written[32];
      std::snprintf(written, sizeof written, "%g", (left ? left->asDouble().value_or(0) : 0) + double(gb));
      p->set("left_gb", Value::number(written));
    } else {
      p->set("on", Value(true));
      // The places bought go to the devices in their order, those on first.
      if (Value* s = p->find("slots")) {
        long used = 0;
        if (Value* list = s->find("devices"); list && list->isArray()) {
          for (const Value& d : list->items())
            if (const Value* on = d.find("on"); on && on->isBool() && on->boolean()) ++used;
          for (Value& d : list->items()) {
            const Value* on = d.find("on");
            if (used >= devices || (on && on->isBool() && on->boolean())) continue;
            d.set("on", Value(true));
            ++used;
          }
        }
        s->set("total", Value(devices));
        s->set("free", Value(std::max(0L, devices - used)));
      }
      // The subscription has the add-on now, wherever it is shown.
      if (Value* sub = accountSub(email, uuid)) sub->set("wlp", Value(true));
      if (Value* subPage = pageOf(email, "/api/app/sub", uuid))
        if (Value* sub = subPage->find("sub"); sub && sub->isObject()) sub->set("wlp", Value(true));
    }
  };
  if (action == "buy" || action == "pack") return firstStep(email, pack ? "pack" : "wlp", call.body, *price, apply);
  // The add-on is paid whole on the payment page.
  if (action == "pay") return order(call, pack ? "pack" : "wlp", *price, uuid, apply);
  return fail(400, "action");
}

bool live(const Value& page) {
  const Value* v = page.find("live");
  return v && v->isBool() && v->boolean();
}

// The coming renewals of the account's subscriptions, in their order, and
// whether the balance covers them one after another.
Value upcoming(const std::string& email) {
  Value rows = Value::array(), soon = Value::array();
  long left = balanceOf(email), need = 0;
  const Value* me = accountMe(email);
  const Value* subs = me ? me->find("subs") : nullptr;
  for (const Value& s : subs && subs->isArray() ? subs->items() : json::Array{}) {
    if (!s.isObject()) continue;
    const Value* on = s.find("autorenew");
    const Value* ok = s.find("ok");
    const std::string name = text(s, "name");
    if (!(on && on->isBool() && on->boolean())) {
      if (ok && ok->isBool() && ok->boolean()) soon.push(Value(json::Object{{"name", name}, {"exp", text(s, "expire_at")}}));
      continue;
    }
    const long price = number(s, "renew_price");
    const long shortBy = std::max(0L, price - left);
    left = std::max(0L, left - price);
    need += shortBy;
    rows.push(Value(json::Object{{"name", name},
                                 {"late", Value(!(ok && ok->isBool() && ok->boolean()))},
                                 {"at", Value(long(time(nullptr)) + number(s, "days") * 86400)},
                                 {"price", Value(price)},
                                 {"short", Value(shortBy)}}));
  }
  return Value(json::Object{{"rows", rows}, {"soon", soon}, {"need", Value(need)}});
}

Reply balance(State&, const Call& call) {
  ACCOUNT
  Value* page = pageOf(email, "/api/app/balance", "");
  if (!page) return fail(400, "action");
  const std::string action = text(call.body, "action");
  if (action == "info") {
    // Read through a const view, so the stored list stays shared and only
    // the first n operations are copied, as a service's query would.
    const Value& data = *page;
    const long n = std::max(0L, number(call.body, "n", 30));
    Reply r = ok();
    for (const auto& [key, value] : data.members()) {
      if (key == "status" || key == "ok" || key == "live") continue;
      if (key == "history" && value.isArray()) {
        const json::Array& all = value.items();
        r.body.set(key, Value(json::Array(all.begin(), all.begin() + std::min<size_t>(n, all.size()))));
        r.body.set("more", Value(all.size() > size_t(n)));
      } else {
        r.body.set(key, value);
      }
    }
    r.body.set("balance", Value(balanceOf(email)));
    if (live(data)) r.body.set("upcoming", upcoming(email));
    r.body.set("status", "ok");
    return r;
  }
  if (action == "topup") {
    const long amount = number(call.body, "amount");
    if (amount < number(*page, "min", 100) || amount > number(*page, "max", 30000))
      return fail(400, "amount");
    // A top-up asked again with its nonce gets its order again.
    const std::string nonce = text(call.body, "nonce");
    if (auto it = pages().byNonce.find(nonce); !nonce.empty() && it != pages().byNonce.end()) {
      Reply r;
      r.body = it->second;
      return r;
    }
    Reply r = order(call, "topup", amount, "", [email, amount] {
      setBalance(email, balanceOf(email) + amount);
      noteOperation(email, "Пополнение", "", amount);
    });
    if (!nonce.empty()) pages().byNonce[nonce] = r.body;
    return r;
  }
  return fail(400, "action");
}

Reply open(State&, const Call& call) {
  if (std::optional<Reply> s = askedOrScripted(call)) return *s;
  if (!signedInEmail(call)) return fail(401, "auth");
  std::string to = text(call.body, "to");
  const std::string token = "t-" + std::to_string(pages().nextOrder++);
  pages().cabinet[token] = to;
  std::string url = "https://cabinet.kolv.example/app/open/" + token + "?to=" + to;
  if (to == "renew") url += "&uuid=" + text(call.body, "uuid");
  return ok({{"url", url}});
}

// GET /app/open/<token>: the web account a one-time link opens, at the part
// it was asked for; a token it never gave is refused.
Reply cabinetPage(State&, const Call& call) {
  if (std::optional<Reply> s = askedOrScripted(call)) return *s;
  const std::string token = call.path.substr(std::string("/app/open/").size());
  auto it = pages().cabinet.find(token);
  if (it == pages().cabinet.end())
    return webPage(404, "Личный кабинет KOLV", "Ссылка устарела. Откройте кабинет из приложения ещё раз.");
  static const std::map<std::string, std::string> parts = {
      {"subs", "подписки"}, {"renew", "продление"}, {"router", "роутеры"}, {"partner", "партнёрская программа"}};
  auto part = parts.find(it->second);
  return webPage(200, "Личный кабинет KOLV",
                 "Вы вошли в кабинет по ссылке из приложения. Раздел: " +
                     (part == parts.end() ? it->second : part->second) + ".");
}

Value bodyOf(const httplib::Request& req) {
  std::optional<Value> v = json::decode(req.body);
  return v && v->isObject() ? std::move(*v) : Value::object();
}

void controls(httplib::Server& control, Service& service) {
  control.Post("/addons/page", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const Value* data = body.find("data");
    if (!data || !data->isObject()) return answer(res, 400, Value(json::Object{{"error", "no data"}}));
    service.run([&](State&) {
      pages().data[text(body, "email")][text(body, "path")][text(*data, "uuid")] = *data;
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Post("/addons/mode", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const Value* location = body.find("location");
    if (!location || !location->isObject())
      return answer(res, 400, Value(json::Object{{"error", "no location"}}));
    service.run([&](State&) {
      pages().modes[text(body, "key")] = Mode{text(body, "email"), text(body, "uuid"), *location};
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Get("/addons/orders", [&service](const httplib::Request&, httplib::Response& res) {
    Value list = Value::array();
    service.run([&](State&) {
      for (const Order& o : pages().orders)
        list.push(Value(json::Object{{"order", Value(o.id)},
                                     {"what", o.what},
                                     {"amount", Value(o.amount)},
                                     {"uuid", o.uuid},
                                     {"body", o.body}}));
    });
    answer(res, 200, Value(json::Object{{"orders", list}}));
  });
  control.Post("/addons/clear", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) { pages() = Pages{}; });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
}

const Topic topic{[](Endpoints& t) {
                    t["/api/app/sub"] = sub;
                    t["/api/app/wlp"] = wlp;
                    t["/api/app/balance"] = balance;
                    t["/api/app/open"] = open;
                    t["/app/open/"] = cabinetPage;
                  },
                  controls};

}  // namespace

std::vector<Value> addonLocations(const std::string& linkKey) {
  auto it = pages().modes.find(linkKey);
  if (it == pages().modes.end()) return {};
  const Mode& mode = it->second;
  Value location = mode.location;
  location.set("remarks", "⚡ Zizuz evirar+");
  // The chosen country first, as the mode tries them.
  std::vector<std::string> first, rest;
  if (const Value* page = pageOf(mode.email, "/api/app/wlp", mode.uuid))
    if (const Value* countries = page->find("countries"); countries && countries->isArray())
      for (const Value& c : countries->items()) {
        if (!c.isArray() || c.items().size() < 4 || !c.items()[1].isString()) continue;
        const bool chosen = c.items()[3].isBool() && c.items()[3].boolean();
        (chosen ? first : rest).push_back(c.items()[1].str());
      }
  first.insert(first.end(), rest.begin(), rest.end());
  std::string description;
  for (const std::string& name : first) description += (description.empty() ? "" : ", ") + name;
  Value* meta = location.find("meta");
  if (!meta || !meta->isObject()) meta = &location.set("meta", Value::object());
  meta->set("serverDescription", description.empty() ? std::string("Свои серверы") : description);
  return {std::move(location)};
}

int64_t accountBalance(const std::string& email) {
  Value* me = accountMe(email);
  const Value* account = me ? me->find("account") : nullptr;
  return account ? number(*account, "balance") : 0;
}

void setAccountBalance(const std::string& email, int64_t balance) {
  Value* me = accountMe(email);
  if (!me) return;
  Value* account = me->find("account");
  if (!account || !account->isObject()) account = &me->set("account", Value::object());
  account->set("balance", Value(balance));
  // Page data that shows the balance follows it.
  for (auto& [path, byUuid] : pages().data[email])
    for (auto& [uuid, data] : byUuid)
      if (data.has("balance")) data.set("balance", Value(balance));
}

Value* accountSub(const std::string& email, const std::string& uuid) {
  Value* me = accountMe(email);
  Value* subs = me ? me->find("subs") : nullptr;
  if (!subs || !subs->isArray()) return nullptr;
  for (Value& s : subs->items())
    if (s.isObject() && text(s, "uuid") == uuid) return &s;
  return nullptr;
}

namespace {
// The term of a subscription record, moved on by a renewal.
void extendTerm(Value& sub, int64_t days) {
  const int64_t left = std::max<int64_t>(0, number(sub, "days"));
  sub.set("days", Value(left + days));
  sub.set("ok", Value(true));
  sub.set("status_text", "Активна");
  const std::time_t end = std::time(nullptr) + std::time_t(left + days) * 86400;
  char iso[32];
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&end));
  sub.set("expire_at", std::string(iso));
}

Value& listIn(Value& page, std::string_view key) {
  Value* list = page.find(key);
  if (!list || !list->isArray()) list = &page.set(std::string(key), Value::array());
  return *list;
}
}  // namespace

void extendSub(const std::string& email, const std::string& uuid, int64_t days) {
  if (Value* s = accountSub(email, uuid)) {
    extendTerm(*s, days);
    routersRenewed(email, text(*s, "name"), int64_t(std::time(nullptr)) + number(*s, "days") * 86400);
  }
  if (Value* page = pageOf(email, "/api/app/sub", uuid))
    if (Value* s = page->find("sub"); s && s->isObject()) extendTerm(*s, days);
}

void setSubDevices(const std::string& email, const std::string& uuid, int64_t devices, int64_t renewPrice) {
  Value* page = pageOf(email, "/api/app/sub", uuid);
  if (page) {
    if (page->has("limit")) page->set("limit", Value(devices));
    if (Value* s = page->find("slots"); s && s->isObject()) s->set("total", Value(devices));
  }
  if (renewPrice <= 0) return;
  if (Value* s = accountSub(email, uuid)) s->set("renew_price", Value(renewPrice));
  if (page)
    if (Value* s = page->find("sub"); s && s->isObject()) s->set("renew_price", Value(renewPrice));
}

std::optional<int64_t> subDevices(const std::string& email, const std::string& uuid) {
  const Value* page = pageOf(email, "/api/app/sub", uuid);
  const Value* limit = page ? page->find("limit") : nullptr;
  if (!limit) return std::nullopt;
  return limit->asInt64();
}

void noteOperation(const std::string& email, const std::string& kind, const std::string& note,
                   int64_t amount) {
  Value* page = pageOf(email, "/api/app/balance", "");
  if (!page || !live(*page)) return;
  json::Array& list = listIn(*page, "history").items();
  list.insert(list.begin(), Value(json::Object{{"ts", Value(int64_t(std::time(nullptr)))},
                                               {"kind", kind},
                                               {"note", note},
                                               {"amount", Value(amount)}}));
}

void notePayment(const std::string& email, const std::string& title, int64_t amount) {
  Value* page = pageOf(email, "/api/app/balance", "");
  if (!page || !live(*page)) return;
  json::Array& list = listIn(*page, "orders").items();
  list.insert(list.begin(), Value(json::Object{{"ts", Value(int64_t(std::time(nullptr)))},
                                               {"title", title},
                                               {"status", "paid"},
                                               {"status_text", "Оплачен"},
                                               {"amount", Value(amount)}}));
}

}  // namespace kolv::fake
