// The invitation page's path, /api/app/invite: the referrer's data, the gift
// lengths and prices, and gift codes bought from the balance. A purchase is
// idempotent on its nonce; one the balance does not cover answers "short",
// and its second step, "gift_pay", opens a top-up order of the shop's whose
// payment page (GET /pay/<id>) puts the money on the balance.
//
// Control (JSON bodies), all under /invite/:
//   POST /invite/set     {"email", "ref": {...}, "gift_options": [[m, p], ...],
//                        "methods": [...], "gift_days": N, "gifts": [...]}: what
//                        "info" answers for that account (missing keys stay)
//   GET  /invite/orders  → {"orders": [{"order", "email", "amount", "months", "method"}]}
//   POST /invite/clear   forgets every page, code and order
// Calls are recorded and scripted through /account/asked and /account/script.
#include <httplib.h>

#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "service.h"

namespace kolv::fake {
namespace {

using json::Value;

struct Page {
  Value ref = Value::object();
  Value options = Value::array();
  Value methods = Value::array();
  std::optional<long> giftDays;
  Value gifts = Value::array();
};

struct TopUp {
  long id = 0;
  std::string email;
  long amount = 0;
  long months = 0;
  long method = 0;
};

// Touched only under the service's lock.
struct Invites {
  std::map<std::string, Page> pages;
  std::map<std::string, Value> byNonce;  // the reply a purchase got, by its nonce
  std::vector<TopUp> orders;
  std::mt19937_64 random{std::random_device{}()};
};

Invites& invites() {
  static Invites i;
  return i;
}

long number(const Value& v, std::string_view key, long fallback = 0) {
  const Value* m = v.find(key);
  if (!m) return fallback;
  if (const std::optional<int64_t> i = m->asInteger()) return long(*i);
  return fallback;
}

long balanceOf(const std::string& email) { return long(accountBalance(email)); }

void setBalance(const std::string& email, long balance) { setAccountBalance(email, balance); }

// The price of a length, or none when it is not on sale.
std::optional<long> priceOf(const Page& page, long months) {
  for (const Value& o : page.options.items()) {
    if (!o.isArray() || o.items().size() < 2) continue;
    if (o.items()[0].asInteger().value_or(-1) == months) return long(o.items()[1].asInteger().value_or(0));
  }
  return std::nullopt;
}

Reply info(const std::string& email) {
  const Page& p = invites().pages[email];
  Reply r = ok({{"ref", p.ref},
                {"gift_options", p.options},
                {"methods", p.methods},
                {"balance", Value(int64_t(balanceOf(email)))},
                {"gifts", p.gifts}});
  if (p.giftDays) r.body.set("gift_days", Value(int64_t(*p.giftDays)));
  return r;
}

Reply invite(State&, const Call& call) {
  if (std::optional<Reply> s = askedOrScripted(call)) return *s;
  const std::optional<std::string> who = signedInEmail(call);
  if (!who) return fail(401, "auth");
  const std::string& email = *who;
  Page& page = invites().pages[email];
  const Value* a = call.body.find("action");
  const std::string action = a && a->isString() ? a->str() : std::string();

  if (action == "info") return info(email);
  const long months = number(call.body, "months");
  const std::optional<long> price = priceOf(page, months);
  if (action == "gift_buy") {
    const Value* n = call.body.find("nonce");
    const std::string nonce = n && n->isString() ? n->str() : std::string();
    if (!nonce.empty()) {
      if (auto it = invites().byNonce.find(nonce); it != invites().byNonce.end()) {
        Reply r;
        r.body = it->second;
        return r;
      }
    }
    if (!price) return fail(400, "months");
    Reply r;
    const long balance = balanceOf(email);
    if (balance >= *price) {
      setBalance(email, balance - *price);
      noteOperation(email, "Списание", "Подарочный код", -*price);
      std::string code = "GIFT-";
      for (int i = 0; i < 8; ++i) code += "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"[invites().random() % 32];
      const long days = page.giftDays.value_or(365);
      Value gift(json::Object{{"code", code},
                              {"months", Value(int64_t(months))},
                              {"link", "https://kolv.example/gift/" + code},
                              {"expires", Value(int64_t(time(nullptr) + days * 86400))}});
      Value gifts = Value::array();
      gifts.push(std::move(gift));
      for (const Value& g : page.gifts.items()) gifts.push(g);
      page.gifts = std::move(gifts);
      r = ok({{"status", "ok"}});
    } else {
      r = ok({{"status", "short"}});
    }
    if (!nonce.empty()) invites().byNonce[nonce] = r.body;
    return r;
  }
  if (action == "gift_pay") {
    if (!price) return fail(400, "months");
    const long shortBy = *price - balanceOf(email);
    if (shortBy < 1) return fail(400, "enough");
    // A top-up order of the shop's: its payment page puts the money on the balance.
    const long amount = std::max(shortBy, 100L);
    Reply r = ok({{"status", "pay"}, {"expires_at", Value(int64_t(time(nullptr) + 900))}});
    for (auto& [k, v] : openOrder(call, amount, [email, amount] {
           setBalance(email, balanceOf(email) + amount);
           notePayment(email, "Пополнение баланса", amount);
           noteOperation(email, "Пополнение", "", amount);
         }))
      r.body.set(k, std::move(v));
    invites().orders.push_back(
        {number(r.body, "order"), email, amount, months, number(call.body, "method")});
    return r;
  }
  return fail(400, "action");
}

Value bodyOf(const httplib::Request& req) {
  std::optional<Value> v = json::decode(req.body);
  return v && v->isObject() ? std::move(*v) : Value::object();
}

void controls(httplib::Server& control, Service& service) {
  control.Post("/invite/set", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const Value* e = body.find("email");
    const std::string email = e && e->isString() ? e->str() : std::string();
    service.run([&](State&) {
      Page& p = invites().pages[email];
      if (const Value* v = body.find("ref")) p.ref = *v;
      if (const Value* v = body.find("gift_options")) p.options = *v;
      if (const Value* v = body.find("methods")) p.methods = *v;
      if (const Value* v = body.find("gifts")) p.gifts = *v;
      if (body.has("gift_days")) p.giftDays = number(body, "gift_days");
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Get("/invite/orders", [&service](const httplib::Request&, httplib::Response& res) {
    Value out = service.run([&](State&) {
      Value list = Value::array();
      for (const TopUp& o : invites().orders)
        list.push(Value(json::Object{{"order", Value(int64_t(o.id))},
                                     {"email", o.email},
                                     {"amount", Value(int64_t(o.amount))},
                                     {"months", Value(int64_t(o.months))},
                                     {"method", Value(int64_t(o.method))}}));
      return Value(json::Object{{"ok", true}, {"orders", std::move(list)}});
    });
    answer(res, 200, std::move(out));
  });
  control.Post("/invite/clear", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) {
      invites().pages.clear();
      invites().byNonce.clear();
      invites().orders.clear();
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
}

const Topic topic{[](Endpoints& t) { t["/api/app/invite"] = invite; }, controls};

}  // namespace
}  // namespace kolv::fake
