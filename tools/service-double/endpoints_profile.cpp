// The account page's path, /api/app/account: the ways in, passkeys,
// two-factor with time codes and recovery codes, the e-mail link with its
// letter code, the Telegram link confirmed in the bot (a control route here),
// the merge of two accounts, and ending the other sessions.
//
// Control (JSON bodies), all under /profile/:
//   POST /profile/set    {"email", "mail": bool, "passkeys": [...], "extra": {...}}:
//                        the account page's facts of that account ("extra" members
//                        go into its account object as they are)
//   POST /profile/tg     {"code", "name", "from": E | "status": W}: the bot confirms
//                        the link of that code (merging account E in), or answers W
//   GET  /profile/mail?address=A  → {"code"}: the last code mailed to A
//   GET  /profile/mail            → {"letters": {A: code}}: every address's last
//   GET  /profile/state?email=E   → {"twofa", "recovery", "sessions"}
//   POST /profile/clear  forgets every fact, link and letter
// Calls are recorded and scripted through /account/asked and /account/script.
#include <httplib.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "service.h"

namespace kolv::fake {
namespace {

using json::Value;

// Answers the account page by action: a call is recorded or scripted first, then tied to its
// signed-in account, and one branch changes the state and replies with a fresh view of the
// account. The state is split: the facts, Telegram links and letters kept here, and the account
// object, two-factor and sessions reached through the service's helpers. Three actions need an
// earlier one: twofa_enable the key from twofa_start, tg_poll the token from tg_start, email_code
// the letter from email_send. The control routes set facts, play the bot and read letters, inside
// service.run.
struct Facts {
  bool mail = true;
  Value passkeys = Value::array();
  Value extra = Value::object();
  std::string pendingKey;  // from twofa_start until twofa_enable
};

// One request to link Telegram, made by tg_start, answered through /profile/tg and used up by the
// first tg_poll that finds it answered.
struct TgLink {
  std::string email;  // the account that asked
  std::string code;
  // Stays "wait" until the bot answers. After that it holds "ok" or the word the control route
  // gave, which tg_poll passes on as its own status.
  std::string status = "wait";
  std::string name;
  // The account to merge in; empty means a plain link with no merge.
  std::string from;
};

// Touched only under the service's lock.
struct Profiles {
  std::map<std::string, Facts> facts;
  std::map<std::string, TgLink> tg;                // token → link
  std::map<std::string, std::string> letters;      // address → code
  std::map<std::string, std::string> letterOwner;  // address → account that asked
  std::mt19937_64 random{std::random_device{}()};
};

Profiles& profiles() {
  static Profiles p;
  return p;
}

// A missing member and one that is not a string both read as empty, so callers test for empty
// only.
std::string text(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->isString() ? m->str() : std::string();
}

// Draws n characters, each picked by a remainder, so the alphabet must not be empty. It moves the
// shared generator on and so needs the service's lock: randomOf("123456789", 4) gives four digits,
// none of them zero.
std::string randomOf(const char* alphabet, int n) {
  const std::string abc = alphabet;
  std::string s;
  for (int i = 0; i < n; ++i) s += abc[profiles().random() % abc.size()];
  return s;
}

// Gives the live object, not a copy, so a set on it changes the account itself. The account must
// exist, since the pointer from accountMe is used at once; an "account" member that is absent or
// not an object is replaced by an empty one.
Value& accountObject(const std::string& email) {
  Value* me = accountMe(email);
  Value* account = me->find("account");
  if (!account || !account->isObject()) account = &me->set("account", Value::object());
  return *account;
}

std::string field(const std::string& email, std::string_view key) {
  return text(accountObject(email), key);
}

bool flag(const std::string& email, std::string_view key) {
  const Value* v = accountObject(email).find(key);
  return v && v->isBool() && v->boolean();
}

// The account object the page reads, as it stands now.
Value accountView(const std::string& email, const std::string& session) {
  // An account that /profile/set never named gets default facts here: mail works, no passkeys,
  // nothing extra.
  const Facts& f = profiles().facts[email];
  Value out = Value::object();
  out.set("email", field(email, "email"));
  out.set("mail", f.mail);
  out.set("tg", flag(email, "tg"));
  out.set("tg_name", field(email, "tg_name"));
  out.set("twofa", Value(json::Object{{"available", true},
                                      {"on", twofaOn(email)},
                                      {"left", recoveryLeft(email)}}));
  out.set("passkeys", f.passkeys);
  Value sessions = Value::array();
  // The page gets the first six characters of a session as its id, while "current" compares the
  // whole string, so two sessions with the same start are still told apart.
  for (const std::string& s : sessionsOf(email))
    sessions.push(Value(json::Object{{"id", s.substr(0, 6)}, {"current", s == session}}));
  out.set("sessions", std::move(sessions));
  // Extra members go in last, after the computed ones, so a test can put its own value in place of
  // any of them.
  for (const auto& [k, v] : f.extra.members()) out.set(k, v);
  return out;
}

// Builds the view at the moment of the call, so a branch must finish its changes first or the page
// is shown the old state. Refusals such as "has" or "code" also come this way, as an ok reply with
// a status word; fail is kept for a missing sign-in and bad requests.
Reply reply(const std::string& email, const Call& call, std::string status,
             json::Object more = {}) {
  Reply r = ok(std::move(more));
  r.body.set("status", std::move(status));
  r.body.set("account", accountView(email, sessionOf(call)));
  return r;
}

// Eight codes of the form xxxx-xxxx. The alphabet leaves out i, l, o, 0 and 1, which are easily
// misread.
std::vector<std::string> newCodes() {
  std::vector<std::string> codes;
  for (int i = 0; i < 8; ++i) codes.push_back(randomOf("abcdefghjkmnpqrstuvwxyz23456789", 4) + "-" +
                                             randomOf("abcdefghjkmnpqrstuvwxyz23456789", 4));
  return codes;
}

Value listOf(const std::vector<std::string>& codes) {
  Value out = Value::array();
  for (const std::string& c : codes) out.push(c);
  return out;
}

// The other account that holds this e-mail (its sign-in or its linked one).
std::optional<std::string> holderOf(const std::string& address, const std::string& self) {
  for (const std::string& e : accountEmails()) {
    if (e == self) continue;
    if (e == address || field(e, "email") == address) return e;
  }
  return std::nullopt;
}

// Subscriptions and balance of other come here, and other goes.
void merge(const std::string& into, const std::string& other) {
  Value* from = accountMe(other);
  Value* to = accountMe(into);
  if (!from || !to) return;
  // Collected in a new list, as both source lists are still being read: the subscriptions of into
  // come first, then those of other, with repeats kept.
  Value subs = Value::array();
  for (const Value* list : {to->find("subs"), from->find("subs")})
    if (list && list->isArray())
      for (const Value& s : list->items()) subs.push(s);
  to->set("subs", std::move(subs));
  const Value* b1 = accountObject(into).find("balance");
  const Value* b2 = accountObject(other).find("balance");
  // A missing or non-integer balance counts as 0, so 300 and none give 300, and 300 and 200 give
  // 500.
  const int64_t balance = (b1 ? b1->asInteger().value_or(0) : 0) + (b2 ? b2->asInteger().value_or(0) : 0);
  accountObject(into).set("balance", Value(balance));
  // The Telegram link and the e-mail move only where into has none; what it already holds wins.
  if (flag(other, "tg") && !flag(into, "tg")) {
    accountObject(into).set("tg", true);
    accountObject(into).set("tg_name", field(other, "tg_name"));
  }
  if (field(into, "email").empty() && !field(other, "email").empty())
    accountObject(into).set("email", field(other, "email"));
  dropAccount(other);
}

Reply account(State&, const Call& call) {
  // Comes before the sign-in check, so a scripted reply is given even to a call without a session.
  if (std::optional<Reply> s = askedOrScripted(call)) return *s;
  const std::optional<std::string> who = signedInEmail(call);
  if (!who) return fail(401, "auth");
  const std::string& email = *who;
  // The reference stays good through the whole call, because a std::map does not move its entries
  // when others are added.
  Facts& f = profiles().facts[email];
  const std::string action = text(call.body, "action");

  if (action == "info") return reply(email, call, "ok");
  if (action == "logout_others") {
    endSessions(email, sessionOf(call));
    return reply(email, call, "ok");
  }
  if (action == "passkey_delete") {
    const Value* id = call.body.find("id");
    Value kept = Value::array();
    bool found = false;
    for (const Value& k : f.passkeys.items()) {
      const Value* kid = k.isObject() ? k.find("id") : nullptr;
      // Ids are compared as encoded JSON, so a number and a string both work but 7 does not match
      // "7". Without an id nothing is removed and the answer is "gone".
      if (id && kid && json::encode(*kid) == json::encode(*id)) found = true;
      else kept.push(k);
    }
    f.passkeys = std::move(kept);
    return reply(email, call, found ? "ok" : "gone");
  }
  if (action == "twofa_start") {
    if (twofaOn(email)) return reply(email, call, "has");
    // Only pending: two-factor stays off until twofa_enable proves the key with a code. Starting
    // again replaces the key, and codes of the earlier one no longer count.
    f.pendingKey = randomOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16);
    std::string shown;
    // Groups of four for reading, ABCDEFGHIJKLMNOP shown as ABCD EFGH IJKL MNOP; the uri carries
    // the key without spaces.
    for (size_t i = 0; i < f.pendingKey.size(); i += 4)
      shown += (i ? " " : "") + f.pendingKey.substr(i, 4);
    return reply(email, call, "ok",
                  {{"secret", shown},
                   {"uri", "otpauth://totp/KOLV:" + email + "?secret=" + f.pendingKey + "&issuer=KOLV"}});
  }
  if (action == "twofa_enable") {
    if (f.pendingKey.empty()) return reply(email, call, "gone");
    // A wrong code leaves the pending key in place, so the user can try again without a new start.
    if (!keyCode(f.pendingKey, text(call.body, "code"))) return reply(email, call, "code");
    const std::vector<std::string> codes = newCodes();
    setTwofa(email, f.pendingKey, codes);
    f.pendingKey.clear();
    // The "totp" member is kept in step with setTwofa by hand, here and in twofa_disable; change
    // both together.
    accountObject(email).set("totp", true);
    endSessions(email, sessionOf(call));
    // The codes themselves are sent only in the reply that made them; the account view carries
    // just the number left.
    return reply(email, call, "ok", {{"codes", listOf(codes)}});
  }
  if (action == "twofa_disable") {
    if (!codeRight(email, text(call.body, "code"), true)) return reply(email, call, "code");
    setTwofa(email, {}, {});
    accountObject(email).set("totp", false);
    return reply(email, call, "ok");
  }
  if (action == "twofa_codes") {
    if (!codeRight(email, text(call.body, "code"), false)) return reply(email, call, "code");
    const std::vector<std::string> codes = newCodes();
    setRecovery(email, codes);
    return reply(email, call, "ok", {{"codes", listOf(codes)}});
  }
  if (action == "tg_start") {
    if (flag(email, "tg")) return reply(email, call, "has");
    const std::string token = "tl-" + randomOf("0123456789abcdef", 20);
    TgLink link;
    link.email = email;
    link.code = randomOf("123456789", 4);
    profiles().tg[token] = link;
    return reply(email, call, "ok",
                  {{"token", token},
                   {"code", link.code},
                   {"bot", "https://t.me/kolv_test_bot?start=" + token}});
  }
  if (action == "tg_poll") {
    auto it = profiles().tg.find(text(call.body, "token"));
    // A token of another account is answered like an unknown one, and that link is left for its
    // owner.
    if (it == profiles().tg.end() || it->second.email != email) return reply(email, call, "gone");
    // A copy, because the entry is erased before the last uses of its fields.
    TgLink link = it->second;
    if (link.status == "wait") return reply(email, call, "wait");
    // Every answered link ends here, also when the merge below is refused; the page must then
    // begin again with tg_start.
    profiles().tg.erase(it);
    if (link.status == "ok" && !link.from.empty()) {
      if (twofaOn(link.from)) return reply(email, call, "twofa_merge");
      // Two linked e-mails cannot both survive in one account, so nothing is merged.
      if (!field(link.from, "email").empty() && !field(email, "email").empty())
        return reply(email, call, "conflict");
      merge(email, link.from);
      // Set after the merge, so the name the bot gave replaces one that came over from the other
      // account.
      accountObject(email).set("tg", true);
      accountObject(email).set("tg_name", link.name);
      return reply(email, call, "merged");
    }
    if (link.status == "ok") {
      accountObject(email).set("tg", true);
      accountObject(email).set("tg_name", link.name);
    }
    return reply(email, call, link.status);
  }
  if (action == "email_send") {
    if (!field(email, "email").empty()) return reply(email, call, "has");
    const std::string address = text(call.body, "email");
    if (address.find('@') == std::string::npos) return fail(400, "email");
    // Refused before a letter is stored, so an earlier code for the address stays as it was.
    if (!f.mail) return reply(email, call, "mail");
    // One letter per address: a new request overwrites both the code and its owner, so a code sent
    // before, even to another account, stops working.
    profiles().letters[address] = randomOf("0123456789", 6);
    profiles().letterOwner[address] = email;
    return reply(email, call, "ok");
  }
  if (action == "email_code") {
    if (!field(email, "email").empty()) return reply(email, call, "has");
    const std::string address = text(call.body, "email");
    auto letter = profiles().letters.find(address);
    // The owner is looked up only once a letter is found, and email_send writes the two together.
    // A wrong code keeps the letter for another try.
    if (letter == profiles().letters.end() || profiles().letterOwner[address] != email ||
        letter->second != text(call.body, "code"))
      return reply(email, call, "code");
    // The right code works once, even if the merge is then refused.
    profiles().letters.erase(letter);
    if (const std::optional<std::string> other = holderOf(address, email)) {
      if (twofaOn(*other)) return reply(email, call, "twofa_merge");
      if (flag(*other, "tg") && flag(email, "tg")) return reply(email, call, "conflict");
      merge(email, *other);
      // Overrides what merge may have copied: other can be found by its sign-in address while its
      // linked e-mail is a different one.
      accountObject(email).set("email", address);
      return reply(email, call, "merged");
    }
    accountObject(email).set("email", address);
    return reply(email, call, "ok");
  }
  return fail(400, "action");
}

// Bad JSON or a non-object becomes an empty object, so the routes treat it as a body with every
// key missing.
Value bodyOf(const httplib::Request& req) {
  std::optional<Value> v = json::decode(req.body);
  return v && v->isObject() ? std::move(*v) : Value::object();
}

void controls(httplib::Server& control, Service& service) {
  control.Post("/profile/set", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    service.run([&](State&) {
      Facts& f = profiles().facts[text(body, "email")];
      if (const Value* m = body.find("mail"); m && m->isBool()) f.mail = m->boolean();
      if (const Value* p = body.find("passkeys"); p && p->isArray()) f.passkeys = *p;
      if (const Value* e = body.find("extra"); e && e->isObject()) f.extra = *e;
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Post("/profile/tg", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const bool found = service.run([&](State&) {
      // The bot knows the short code, not the token. The first link in token order with that code
      // takes the answer, which stays there until tg_poll collects it.
      for (auto& [token, link] : profiles().tg) {
        if (link.code != text(body, "code")) continue;
        const std::string status = text(body, "status");
        // No status means confirmed. Sending "wait" leaves the link unanswered for the next poll.
        link.status = status.empty() ? "ok" : status;
        link.name = text(body, "name");
        link.from = text(body, "from");
        return true;
      }
      return false;
    });
    answer(res, found ? 200 : 404, Value(json::Object{{"ok", found}}));
  });
  control.Get("/profile/mail", [&service](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("address"))
      return answer(res, 200, service.run([&](State&) { return lettersReply(profiles().letters); }));
    const std::string address = req.get_param_value("address");
    const std::string code = service.run([&](State&) {
      auto it = profiles().letters.find(address);
      return it == profiles().letters.end() ? std::string() : it->second;
    });
    // Mailed codes have six digits, so an empty string can only mean that no letter is held for
    // the address.
    if (code.empty()) return answer(res, 404, Value(json::Object{{"ok", false}}));
    answer(res, 200, Value(json::Object{{"ok", true}, {"code", code}}));
  });
  control.Get("/profile/state", [&service](const httplib::Request& req, httplib::Response& res) {
    const std::string email = req.get_param_value("email");
    Value out = service.run([&](State&) {
      return Value(json::Object{{"ok", true},
                                {"exists", accountMe(email) != nullptr},
                                {"twofa", twofaOn(email)},
                                {"recovery", recoveryLeft(email)},
                                {"sessions", int(sessionsOf(email).size())}});
    });
    answer(res, 200, std::move(out));
  });
  // Pending two-factor keys go with the facts. Accounts, their Telegram and e-mail members,
  // enabled two-factor and sessions live elsewhere and stay.
  control.Post("/profile/clear", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) {
      profiles().facts.clear();
      profiles().tg.clear();
      profiles().letters.clear();
      profiles().letterOwner.clear();
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
}

const Topic topic{[](Endpoints& t) { t["/api/app/account"] = account; }, controls};

}  // namespace
}  // namespace kolv::fake
