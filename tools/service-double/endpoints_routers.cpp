// Home routers: each account's routers, the subscriptions a router can be
// added to, and purchases made once per nonce, paid from the balance.
//
// Paths (a signed-in account; others get 401):
//   POST /api/app/routers {"action": "list"} → {"routers", "addable", "on_sale", "balance"}
//                         {"action": "buy", "uuid", "nonce"}: a known nonce gets the
//                         "dup" and nothing more; routers off → "off"; an entry not
//                         offered → "gone"; a balance below the price → "short";
//                         else the price leaves the balance, the router is added
//                         and the entry goes → "ok"
//                         {"action": "pay", "uuid", "method"} → a payment order (the
//                         shop's, with its page); the router comes when it is paid
// Control (JSON bodies), all under /routers/:
//   POST /routers/feed  {"email", "routers": [...], "addable": [...], "on_sale": bool}
//   POST /routers/reset everything above forgotten
// What was asked: GET /account/asked?path=/api/app/routers; /account/script
// scripts its replies.
#include <httplib.h>

#include <ctime>
#include <map>
#include <string>

#include "service.h"

namespace kolv::fake {
namespace {

using json::Value;

struct Home {
  Value routers = Value::array();
  Value addable = Value::array();
  bool onSale = true;
  std::map<std::string, Value> byNonce;  // the reply each purchase got
};

std::map<std::string, Home>& homes() {
  static std::map<std::string, Home> h;
  return h;
}

std::string text(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  return v && v->isString() ? v->str() : std::string();
}

int64_t whole(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  const auto n = v ? v->asInt64() : std::nullopt;
  return n ? *n : 0;
}

// A router for the entry's subscription; the entry is no longer offered.
void addRouter(Home& h, const Value& entry) {
  h.routers.push(Value(json::Object{{"name", text(entry, "name")},
                                    {"status", "active"},
                                    {"online", false},
                                    {"fetched", false},
                                    {"setup_ok", false},
                                    {"seen", 0},
                                    {"traffic", 0},
                                    {"expires", int64_t(std::time(nullptr)) + whole(entry, "months") * 30 * 86400}}));
  auto& list = h.addable.items();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (text(*it, "uuid") == text(entry, "uuid")) {
      list.erase(it);
      break;
    }
}

Reply status(const std::string& word) {
  Reply r = ok({{"status", word}});
  if (word != "ok") r.body.set("ok", false);
  return r;
}

Reply routers(State&, const Call& call) {
  if (auto s = askedOrScripted(call)) return *s;
  const std::optional<std::string> email = signedInEmail(call);
  if (!email) return fail(401, "auth");
  Home& h = homes()[*email];
  const std::string action = text(call.body, "action");
  if (action == "list")
    return ok({{"routers", h.routers},
               {"addable", h.addable},
               {"on_sale", h.onSale},
               {"balance", accountBalance(*email)}});
  if (action == "pay") {
    // The price through a payment page; the router comes with the payment.
    const std::string uuid = text(call.body, "uuid");
    const Value* found = nullptr;
    for (const Value& e : h.addable.items())
      if (text(e, "uuid") == uuid) found = &e;
    if (!found) return status("gone");
    const Value bought = *found;
    const std::string who = *email;
    Reply r = ok(openOrder(call, whole(bought, "price"), [who, bought] {
      Home& home = homes()[who];
      addRouter(home, bought);
    }));
    return r;
  }
  if (action != "buy") return fail(400, "action");

  const std::string nonce = text(call.body, "nonce");
  if (auto seen = h.byNonce.find(nonce); !nonce.empty() && seen != h.byNonce.end()) {
    return ok({{"status", "dup"}});
  }
  Reply r;
  if (!h.onSale) {
    r = status("off");
  } else {
    const std::string uuid = text(call.body, "uuid");
    auto& list = h.addable.items();
    auto entry = list.begin();
    while (entry != list.end() && text(*entry, "uuid") != uuid) ++entry;
    const int64_t balance = accountBalance(*email);
    if (entry == list.end()) {
      r = status("gone");
    } else if (balance < whole(*entry, "price")) {
      r = status("short");
    } else {
      setAccountBalance(*email, balance - whole(*entry, "price"));
      noteOperation(*email, "Списание", "Роутер", -whole(*entry, "price"));
      const Value bought = *entry;
      addRouter(h, bought);
      r = status("ok");
    }
  }
  // Only what changed something is kept for a retry of the same purchase.
  if (!nonce.empty() && text(r.body, "status") == "ok") h.byNonce[nonce] = r.body;
  return r;
}

Value bodyOf(const httplib::Request& req) {
  std::optional<Value> v = json::decode(req.body);
  return v && v->isObject() ? std::move(*v) : Value::object();
}

void controls(httplib::Server& control, Service& service) {
  control.Post("/routers/feed", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    service.run([&](State&) {
      Home& h = homes()[text(body, "email")];
      if (const Value* v = body.find("routers"); v && v->isArray()) h.routers = *v;
      if (const Value* v = body.find("addable"); v && v->isArray()) h.addable = *v;
      if (const Value* v = body.find("on_sale"); v && v->isBool()) h.onSale = v->boolean();
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Post("/routers/reset", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) { homes().clear(); });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
}

const Topic topic{[](Endpoints& t) { t["/api/app/routers"] = routers; }, controls};

}  // namespace
void routersRenewed(const std::string& email, const std::string& subName, int64_t expires) {
  auto h = homes().find(email);
  if (h == homes().end()) return;
  for (Value& r : h->second.routers.items())
    if (r.isObject() && text(r, "name") == subName && r.has("expires")) r.set("expires", Value(expires));
}

}  // namespace kolv::fake
