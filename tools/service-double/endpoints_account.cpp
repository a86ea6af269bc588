// Accounts, sign-in in every way, sign-out, deletion and the subscription
// links, from accounts and server lists a test or the demo feeds in.
//
// Control (JSON bodies), all under /account/:
//   POST /account/add     {"email", "me": {...}, "totp": "123456", "totp_key": "BASE32",
//                          "recovery": [...],
//                          "session": "s-…"}: adds or replaces by e-mail (sessions kept),
//                         with a session already signed in when given
//   POST /account/bot     {"code", "email"} confirms a bot sign-in, or {"code", "gone": true}
//   GET  /account/bot     → {"codes": [...]}: the bot sign-ins still waiting
//   GET  /account/mail?email=E   → {"code"}: the last code mailed to E
//   GET  /account/mail    → {"letters": {E: code}}: every address's last
//   POST /account/google  {"email"} signs in the last browser start → {"grant"}
//                         (as a person does on the start's page, /google/signin)
//   POST /account/ttl     {"ttl": N}: the "ttl" of later bot starts; -1 leaves it out
//   POST /account/script  {"path", "status", "error", "members": {...}, "times": N}:
//                         the next N calls of path get this reply instead;
//                         "unreachable": true answers them not as the service;
//                         with "action", only calls of that action count
//   POST /account/link    {"key", "status", "locations": [...] | "body": "...",
//                         "userinfo", "fallback", "content_type", "location"}:
//                         what GET /sub/<key> answers (followed by the
//                         add-on's mode, /addons/mode)
//   GET  /account/asked?path=P   → {"count", "bodies": [...], "headers": [...]}
//   POST /account/clear   forgets every account, sign-in, link and record
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "service.h"

namespace kolv::fake {
namespace {

using json::Value;

// An account has a second factor when totp or totpKey is filled; with both empty a sign-in gives a
// session directly.
struct Account {
  std::string email;
  Value me = Value::object();
  std::string totp;
  std::vector<std::string> recovery;
  std::string totpKey;  // base32; its time codes (RFC 6238) count as the second factor
};

// One sign-in through the bot. The control endpoint moves it from Waiting to Confirmed or Gone,
// and loginPoll removes it once it has told the app the outcome.
struct BotLogin {
  std::string token;
  std::string code;
  enum class Kind { Waiting, Confirmed, Gone } kind = Kind::Waiting;
  std::string email;
};

// A browser sign-in that has started but has no account yet. state finds it again from the page's
// address, and challenge waits to be copied into the Grant.
struct GoogleLogin {
  std::string state;
  std::string challenge;
};

// What a finished browser sign-in leaves for the app. googleFinish hands out a session only if the
// app's verifier hashes to challenge.
struct Grant {
  std::string challenge;
  std::string email;
};

// A sign-in that has passed its first step and waits for a second factor. tries counts the wrong
// codes.
struct Pending {
  std::string email;
  int tries = 0;
};

struct Scripted {
  Reply reply;
  int times = 1;
  std::string action;  // only calls whose body's "action" is this; empty: any
};

struct Link {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// count covers every call, while the two lists keep just the latest ones. They grow and shrink
// together, so the same index means the same call.
struct Asked {
  long count = 0;
  std::deque<Value> bodies;
  std::deque<Value> headers;
};

// Touched only under the service's lock.
struct Accounts {
  // The key is the address exactly as sent, so a different case is a different account. The other
  // tables refer to accounts by this text.
  std::map<std::string, Account> byEmail;
  std::map<std::string, std::string> sessions;  // token → e-mail
  std::map<std::string, BotLogin> bot;          // token → sign-in
  std::map<std::string, std::string> mailbox;   // e-mail → last code
  std::map<std::string, Pending> pending;       // second-factor tokens
  // In the order of the starts, so the last one is the newest.
  std::vector<GoogleLogin> google;
  std::map<std::string, Grant> grants;
  // For each path, replies wait in the order they were set, and only the first in line can answer.
  std::map<std::string, std::deque<Scripted>> scripts;
  std::map<std::string, Link> links;
  std::map<std::string, Asked> asked;
  int ttl = 300;
  std::mt19937_64 random{std::random_device{}()};
};

// One shared state for the handlers, the controls and the functions offered to other endpoints.
Accounts& accounts() {
  static Accounts a;
  return a;
}

constexpr size_t kAskedKept = 20;

// digits counts only the characters after the prefix: "p-" with 24 gives 26 characters.
std::string randomText(const char* prefix, int digits, bool decimal = false) {
  static const char hex[] = "0123456789abcdef";
  std::string s = prefix;
  for (int i = 0; i < digits; ++i)
    s += decimal ? char('0' + accounts().random() % 10) : hex[accounts().random() % 16];
  return s;
}

// A missing member and one that is not a string both read as "", so callers need a single check.
std::string text(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  return v && v->isString() ? v->str() : std::string();
}

// Base64 with the URL alphabet and no padding. A 32-byte digest gives 43 characters: 40 for the
// first 30 bytes and 3 for the last two.
std::string base64url(const unsigned char* data, size_t n) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero here, and the characters that would stand only for them are
    // left out below.
    const uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0) |
                       (i + 2 < n ? data[i + 2] : 0);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    if (i + 1 < n) out += abc[v >> 6 & 63];
    if (i + 2 < n) out += abc[v & 63];
  }
  return out;
}

// The S256 challenge of PKCE: the SHA-256 of the verifier in base64url.
std::string challengeOf(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &n, EVP_sha256(), nullptr);
  return base64url(digest, n);
}

// Records a call as it came in, before a handler changes anything. /account/asked reads these
// records.
void note(const Call& call) {
  Asked& a = accounts().asked[call.path];
  ++a.count;
  a.bodies.push_back(call.body);
  Value h = Value::object();
  for (const auto& [k, v] : call.headers) h.set(k, v);
  a.headers.push_back(std::move(h));
  if (a.bodies.size() > kAskedKept) {
    a.bodies.pop_front();
    a.headers.pop_front();
  }
}

// The reply a test set for this path, once per call.
std::optional<Reply> scripted(const Call& call) {
  auto it = accounts().scripts.find(call.path);
  if (it == accounts().scripts.end() || it->second.empty()) return std::nullopt;
  Scripted& s = it->second.front();
  // A reply set for another action stays first in line and holds back the ones behind it until its
  // own action is called.
  if (!s.action.empty() && text(call.body, "action") != s.action) return std::nullopt;
  // Copied first, because pop_front destroys what s refers to.
  Reply r = s.reply;
  // The reply is removed when its count runs out, so a times of zero or less still answers once.
  if (--s.times <= 0) it->second.pop_front();
  return r;
}

// The pointer leads into the map and stays valid until that account is erased. A session whose
// account is gone counts as not signed in.
Account* signedIn(const Call& call) {
  const std::string auth = call.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return nullptr;
  auto s = accounts().sessions.find(auth.substr(7));
  if (s == accounts().sessions.end()) return nullptr;
  auto a = accounts().byEmail.find(s->second);
  return a == accounts().byEmail.end() ? nullptr : &a->second;
}

// A sign-in that got this far: a session, or the second factor first.
Reply signIn(const std::string& email) {
  // at() throws for an unknown address, so the account has to exist before this. The e-mail, bot
  // and browser ways create it through accountFor.
  const Account& a = accounts().byEmail.at(email);
  if (!a.totp.empty() || !a.totpKey.empty()) {
    const std::string token = randomText("p-", 24);
    // No session exists yet at this point; the token only allows a call to login2fa.
    accounts().pending[token] = Pending{email, 0};
    return ok({{"state", "2fa"}, {"pending", token}});
  }
  const std::string session = randomText("s-", 32);
  accounts().sessions[session] = email;
  return ok({{"state", "ready"}, {"session", session}});
}

Account& accountFor(const std::string& email) {
  Account& a = accounts().byEmail[email];
  // An empty e-mail marks an entry that operator[] has just created. It gets its defaults here,
  // while an existing account is returned untouched.
  if (a.email.empty()) {
    a.email = email;
    a.me.set("account", Value(json::Object{{"name", ""}, {"email", email}}));
    a.me.set("subs", Value::array());
  }
  return a;
}

// Placed first in a handler so that a scripted reply returns before the handler changes any state,
// while the call is still recorded. It contains a return, needs a parameter named call, and ends
// in its own semicolon.
#define SCRIPTED                                \
  note(call);                                   \
  if (std::optional<Reply> s = scripted(call)) \
    return *s;

Reply me(State&, const Call& call) {
  SCRIPTED
  Account* a = signedIn(call);
  if (!a) return fail(401, "auth");
  Reply r = ok();
  // The account's members are put directly at the top level of the reply, not under a key of their
  // own.
  for (const auto& [k, v] : a->me.members()) r.body.set(k, v);
  return r;
}

Reply loginStart(State&, const Call& call) {
  SCRIPTED
  BotLogin login;
  login.token = randomText("t-", 24);
  // Draws again while the code starts with 0, so 0472 is rejected and the codes run from 1000 to
  // 9999.
  do login.code = randomText("", 4, true);
  while (login.code[0] == '0');
  accounts().bot[login.token] = login;
  Reply r = ok({{"token", login.token},
                {"code", login.code},
                {"bot", "https://t.me/kolv_test_bot?start=" + login.token}});
  // A negative ttl leaves the member out, so a test can see how the app copes without it.
  if (accounts().ttl >= 0) r.body.set("ttl", accounts().ttl);
  return r;
}

Reply loginPoll(State&, const Call& call) {
  SCRIPTED
  auto it = accounts().bot.find(text(call.body, "token"));
  // A token that is unknown, already used or forgotten by a clear gets the same answer as an
  // expired one.
  if (it == accounts().bot.end()) return ok({{"state", "gone"}});
  switch (it->second.kind) {
    case BotLogin::Kind::Waiting:
      // The sign-in stays stored, so the app can go on polling with the same token.
      return ok({{"state", "wait"}});
    case BotLogin::Kind::Gone:
      accounts().bot.erase(it);
      return ok({{"state", "gone"}});
    case BotLogin::Kind::Confirmed:
      break;
  }
  // The address is copied because erase destroys the entry that holds it. After this the token
  // cannot be used again.
  const std::string email = it->second.email;
  accounts().bot.erase(it);
  return signIn(email);
}

Reply loginEmail(State&, const Call& call) {
  SCRIPTED
  const std::string email = text(call.body, "email");
  if (email.find('@') == std::string::npos) return fail(400, "email");
  // Any address with an @ gets an account on the spot, so signing up and signing in are the same
  // step.
  accountFor(email);
  // A new code replaces the earlier one, which then no longer works.
  accounts().mailbox[email] = randomText("", 6, true);
  return ok();
}

Reply loginCode(State&, const Call& call) {
  SCRIPTED
  const std::string email = text(call.body, "email");
  auto it = accounts().mailbox.find(email);
  // A wrong code leaves the mailed one valid for another try; the right one is erased below and
  // works once.
  if (it == accounts().mailbox.end() || it->second != text(call.body, "code"))
    return ok({{"state", "bad"}});
  accounts().mailbox.erase(it);
  return signIn(email);
}

// The six digits of a base32 key for the 30-second step t (RFC 6238, SHA-1).
std::string timeCode(const std::string& key, long long t) {
  // Decodes the base32 key first. Characters outside the alphabet, such as spaces and padding, are
  // skipped, and up to seven bits left at the end are dropped.
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : key) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else continue;
    // Each character adds five bits, and a byte is taken as soon as eight are there. "MZ" is 01100
    // 11001: the first eight bits give 0x66 and two bits stay for the next round.
    buffer = buffer << 5 | unsigned(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += char(buffer >> bits & 0xff);
    }
  }
  unsigned char counter[8];
  // The counter is hashed as eight bytes with the highest first, so it is filled from the end.
  for (int i = 7; i >= 0; --i, t >>= 8) counter[i] = static_cast<unsigned char>(t & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), bytes.data(), int(bytes.size()), counter, sizeof counter, mac, &n);
  // The low four bits of the last byte choose the offset, at most 15, so the four bytes read from
  // there stay within the 20 bytes of an SHA-1 result.
  const int off = mac[n - 1] & 0x0f;
  // The top bit is masked off so that the number is the same whether read as signed or unsigned.
  // The remainder keeps six digits.
  const unsigned v = (unsigned(mac[off] & 0x7f) << 24 | unsigned(mac[off + 1]) << 16 |
                      unsigned(mac[off + 2]) << 8 | unsigned(mac[off + 3])) % 1000000;
  char out[8];
  // Pads with zeros, so 1234 becomes "001234" and compares equal to what an authenticator shows.
  snprintf(out, sizeof out, "%06u", v);
  return out;
}

// The fixed code, a time code of the key (one step either way) or, when
// allowed, a recovery code, which is then used up.
bool secondFactor(Account& a, const std::string& code, bool recovery) {
  // text() gives "" for a missing code, so this refuses it before it could match an empty recovery
  // entry.
  if (code.empty()) return false;
  if (!a.totp.empty() && code == a.totp) return true;
  if (!a.totpKey.empty()) {
    // At 95 seconds the step is 3, so the codes of steps 2, 3 and 4 are accepted.
    const long long step = static_cast<long long>(time(nullptr)) / 30;
    for (long long t = step - 1; t <= step + 1; ++t)
      if (timeCode(a.totpKey, t) == code) return true;
  }
  if (!recovery) return false;
  for (auto r = a.recovery.begin(); r != a.recovery.end(); ++r) {
    if (*r == code) {
      // Only this one entry is removed. The function returns at once because erase makes r
      // invalid.
      a.recovery.erase(r);
      return true;
    }
  }
  return false;
}

Reply login2fa(State&, const Call& call) {
  SCRIPTED
  auto it = accounts().pending.find(text(call.body, "pending"));
  if (it == accounts().pending.end()) return ok({{"state", "gone"}});
  Account& a = accounts().byEmail[it->second.email];
  const bool right = secondFactor(a, text(call.body, "code"), true);
  if (!right) {
    // The first four wrong codes answer "code" and allow another try. The fifth drops the token,
    // and the sign-in has to start over.
    if (++it->second.tries >= 5) {
      accounts().pending.erase(it);
      return ok({{"state", "gone"}});
    }
    return ok({{"state", "code"}});
  }
  accounts().pending.erase(it);
  // The session is made here and not through signIn, which would ask for the second factor again.
  const std::string session = randomText("s-", 32);
  accounts().sessions[session] = a.email;
  return ok({{"state", "ready"}, {"session", session}});
}

Reply googleStart(State&, const Call& call) {
  SCRIPTED
  const std::string challenge = text(call.body, "challenge");
  // An unpadded base64url SHA-256 is 43 characters long, so any other length cannot be a
  // challenge.
  if (challenge.size() != 43) return fail(400, "google");
  GoogleLogin g{randomText("g-", 16), challenge};
  // Several starts can be open at once; each is found again by its own state.
  accounts().google.push_back(g);
  // The browser's side is this mirror's own sign-in page.
  const std::string host = call.header("Host");
  return ok({{"url", "https://" + (host.empty() ? std::string("accounts.google.example") : host) +
                         "/google/signin?state=" + g.state}});
}

std::string queryOf(const Call& call, const std::string& key) {
  auto it = call.query.find(key);
  return it == call.query.end() ? std::string() : it->second;
}

// Keeps the unreserved URL characters and writes every other byte as % and two hex digits: @ is
// 0x40 and becomes %40.
std::string percent(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so the bytes of UTF-8 text stay in 0 to 255. As negative values they would break
  // both isalnum and the index into hex.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// GET /google/signin?state=S: the accounts to sign in with, one button each;
// GET /google/signin/ok?state=S&email=E signs that one in and sends the
// browser back to the app with its grant (kolv://login?grant=G, 302).
Reply googlePage(State&, const Call& call) {
  SCRIPTED
  const std::string state = queryOf(call, "state");
  // The state is checked before the path, so a stale link gets the message about an old sign-in on
  // each page under /google/.
  auto g = std::find_if(accounts().google.begin(), accounts().google.end(),
                        [&](const GoogleLogin& l) { return l.state == state; });
  if (g == accounts().google.end())
    return webPage(404, "Вход через Google", "Эта ссылка для входа устарела. Начните вход в KOLV ещё раз.");
  if (call.path == "/google/signin") {
    std::vector<std::pair<std::string, std::string>> ways;
    // Accounts whose key has no @ are not offered as buttons.
    for (const auto& [email, a] : accounts().byEmail)
      if (email.find('@') != std::string::npos)
        ways.emplace_back(email, "/google/signin/ok?state=" + percent(state) + "&email=" + percent(email));
    // With no account to choose, one fixed address is offered; pressing its button creates that
    // account.
    if (ways.empty())
      ways.emplace_back("google@kolv.example", "/google/signin/ok?state=" + percent(state) + "&email=google%40kolv.example");
    return webPage(200, "Вход через Google", "Выберите аккаунт, которым войти в KOLV.", ways);
  }
  if (call.path != "/google/signin/ok") return webPage(404, "Вход через Google", "Такой страницы нет.");
  const std::string email = queryOf(call, "email");
  if (email.empty()) return webPage(400, "Вход через Google", "Выберите аккаунт.");
  // Copied before erase, since the challenge is needed below. The start is used up here, so
  // loading the page again gives 404.
  const GoogleLogin login = *g;
  accounts().google.erase(g);
  accountFor(email);
  const std::string grant = randomText("G", 40);
  accounts().grants[grant] = Grant{login.challenge, email};
  Reply r = webPage(302, "Вход через Google", "Возвращаемся в KOLV…");
  // The browser gets just the grant, not a session. The app still has to trade it in googleFinish
  // with its verifier.
  r.headers.emplace_back("Location", "kolv://login?grant=" + grant);
  return r;
}

Reply googleFinish(State&, const Call& call) {
  SCRIPTED
  auto it = accounts().grants.find(text(call.body, "grant"));
  if (it == accounts().grants.end()) return ok({{"state", "bad"}});
  // The grant is erased before the verifier is checked, so a wrong verifier uses it up too and
  // cannot be followed by a second guess.
  const Grant g = it->second;
  accounts().grants.erase(it);
  if (challengeOf(text(call.body, "verifier")) != g.challenge) return ok({{"state", "bad"}});
  return signIn(g.email);
}

Reply logout(State&, const Call& call) {
  SCRIPTED
  const std::string auth = call.header("Authorization");
  // Ends just the session of this call. A missing or unknown session still gets the plain ok, so
  // signing out twice does no harm.
  if (auth.rfind("Bearer ", 0) == 0) accounts().sessions.erase(auth.substr(7));
  return ok();
}

Reply accountDelete(State&, const Call& call) {
  SCRIPTED
  Account* a = signedIn(call);
  if (!a) return fail(401, "auth");
  const std::string confirm = text(call.body, "confirm");
  // Either word is accepted whatever the language, but only in capitals.
  if (confirm != "УДАЛИТЬ" && confirm != "DELETE") return fail(400, "confirm");
  // The last argument refuses recovery codes, so deletion needs the fixed code or a time code.
  if ((!a->totp.empty() || !a->totpKey.empty()) && !secondFactor(*a, text(call.body, "code"), false))
    return fail(400, "code");
  // A copy, because a points into the entry that is erased below.
  const std::string email = a->email;
  // erase returns the next entry, so the loop moves on without touching the one it removed.
  for (auto s = accounts().sessions.begin(); s != accounts().sessions.end();)
    s = s->second == email ? accounts().sessions.erase(s) : std::next(s);
  accounts().byEmail.erase(email);
  return ok();
}

// GET /sub/<key>: a subscription link, as its server answers.
Reply subLink(State&, const Call& call) {
  // The call is recorded but no script is looked up: what a link answers is set through
  // /account/link.
  note(call);
  // 5 is the length of "/sub/"; the rest of the path is the key.
  auto it = accounts().links.find(call.path.substr(5));
  Reply r;
  if (it == accounts().links.end()) {
    r.status = 404;
    r.raw = "not found";
    r.contentType = "text/plain";
    return r;
  }
  r.status = it->second.status;
  r.raw = it->second.body;
  // The add-on's mode comes after the link's own locations.
  if (std::vector<Value> mode = addonLocations(it->first); !mode.empty() && r.status == 200) {
    // The add-on's locations can be appended only to a JSON array. Any other body, such as plain
    // text, is sent unchanged.
    std::optional<Value> list = json::decode(*r.raw);
    if (list && list->isArray()) {
      for (Value& l : mode) list->push(std::move(l));
      r.raw = json::encode(*list);
    }
  }
  r.contentType = it->second.contentType;
  r.headers = it->second.headers;
  return r;
}

// Text that is not JSON, or not an object, becomes an empty object, so the controls treat it as a
// body with every member missing.
Value bodyOf(const httplib::Request& req) {
  std::optional<Value> v = json::decode(req.body);
  return v && v->isObject() ? std::move(*v) : Value::object();
}

// Each control reads the request first, enters accounts() only inside service.run, and answers
// after that, so the lock covers just the shared state.
void controls(httplib::Server& control, Service& service) {
  control.Post("/account/add", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const std::string email = text(body, "email");
    if (email.empty()) return answer(res, 400, Value(json::Object{{"error", "no email"}}));
    service.run([&](State&) {
      Account& a = accountFor(email);
      // The given object replaces the account's data as a whole. Without it a new account keeps
      // the defaults and an existing one keeps what it had.
      if (const Value* me = body.find("me"); me && me->isObject()) a.me = *me;
      // The second factor is always overwritten, so adding an account again without these members
      // switches it off.
      a.totp = text(body, "totp");
      a.totpKey = text(body, "totp_key");
      a.recovery.clear();
      if (const Value* r = body.find("recovery"); r && r->isArray())
        for (const Value& c : r->items())
          if (c.isString()) a.recovery.push_back(c.str());
      // Signs the account in directly, without a second factor, and leaves its other sessions
      // alone.
      if (const std::string s = text(body, "session"); !s.empty()) accounts().sessions[s] = email;
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Get("/account/bot", [&service](const httplib::Request&, httplib::Response& res) {
    Value codes = service.run([&](State&) {
      Value waiting = Value::array();
      for (const auto& [token, login] : accounts().bot)
        if (login.kind == BotLogin::Kind::Waiting) waiting.push(login.code);
      return waiting;
    });
    answer(res, 200, Value(json::Object{{"ok", true}, {"codes", codes}}));
  });
  control.Post("/account/bot", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const bool found = service.run([&](State&) {
      for (auto& [token, login] : accounts().bot) {
        // The person knows only the short code, so the sign-ins are searched for it, and the first
        // match is used.
        if (login.code != text(body, "code")) continue;
        if (const Value* g = body.find("gone"); g && g->isBool() && g->boolean()) {
          login.kind = BotLogin::Kind::Gone;
        } else {
          login.kind = BotLogin::Kind::Confirmed;
          login.email = text(body, "email");
          // The account is created here if needed, because the app's next poll leads to signIn,
          // which requires it.
          accountFor(login.email);
        }
        return true;
      }
      return false;
    });
    answer(res, found ? 200 : 404, Value(json::Object{{"ok", found}}));
  });
  control.Get("/account/mail", [&service](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("email"))
      return answer(res, 200, service.run([&](State&) { return lettersReply(accounts().mailbox); }));
    const std::string email = req.get_param_value("email");
    // The empty optional tells an address that was never mailed, or whose code was used, from one
    // with a code.
    const std::optional<std::string> code = service.run([&](State&) -> std::optional<std::string> {
      auto it = accounts().mailbox.find(email);
      if (it == accounts().mailbox.end()) return std::nullopt;
      return it->second;
    });
    if (!code) return answer(res, 404, Value(json::Object{{"ok", false}}));
    answer(res, 200, Value(json::Object{{"ok", true}, {"code", *code}}));
  });
  control.Post("/account/google", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const std::optional<std::string> grant = service.run([&](State&) -> std::optional<std::string> {
      if (accounts().google.empty()) return std::nullopt;
      // The newest start gets the grant, and all older ones are dropped with it, so their pages
      // become stale.
      const GoogleLogin g = accounts().google.back();
      accounts().google.clear();
      accountFor(text(body, "email"));
      const std::string grant = randomText("G", 40);
      accounts().grants[grant] = Grant{g.challenge, text(body, "email")};
      return grant;
    });
    if (!grant) return answer(res, 404, Value(json::Object{{"ok", false}}));
    answer(res, 200, Value(json::Object{{"ok", true}, {"grant", *grant}}));
  });
  control.Post("/account/ttl", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const Value* t = body.find("ttl");
    // A ttl that is missing or not an integer sets the default of 300 again.
    const int ttl = t ? int(t->asInteger().value_or(300)) : 300;
    service.run([&](State&) { accounts().ttl = ttl; });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Post("/account/script", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    Scripted s;
    const Value* st = body.find("status");
    s.reply.status = st ? int(st->asInteger().value_or(200)) : 200;
    s.reply.body = Value::object();
    // ok follows the status and is true only for 200. The given members are set after it and after
    // error.
    s.reply.body.set("ok", s.reply.status == 200);
    if (const std::string e = text(body, "error"); !e.empty()) s.reply.body.set("error", e);
    if (const Value* m = body.find("members"); m && m->isObject())
      for (const auto& [k, v] : m->members()) s.reply.body.set(k, v);
    if (const Value* t = body.find("times")) s.times = int(t->asInteger().value_or(1));
    s.action = text(body, "action");
    // {"unreachable": true}: answered, but not as the service answers.
    if (const Value* u = body.find("unreachable"); u && u->isBool() && u->boolean()) {
      // This replaces whatever status was given, and the raw HTML stands where the service would
      // send JSON.
      s.reply.status = 502;
      s.reply.raw = "<html>bad gateway</html>";
      s.reply.contentType = "text/html";
    }
    const std::string path = text(body, "path");
    // Added at the end, so replies already waiting for this path are used first.
    service.run([&](State&) { accounts().scripts[path].push_back(s); });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Post("/account/link", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    Link link;
    if (const Value* st = body.find("status")) link.status = int(st->asInteger().value_or(200));
    // A locations array is stored as JSON text and takes precedence over body.
    if (const Value* l = body.find("locations"); l && l->isArray())
      link.body = json::encode(*l);
    else
      link.body = text(body, "body");
    if (const std::string t = text(body, "content_type"); !t.empty()) link.contentType = t;
    if (const std::string u = text(body, "userinfo"); !u.empty())
      link.headers.emplace_back("subscription-userinfo", u);
    if (const std::string f = text(body, "fallback"); !f.empty())
      link.headers.emplace_back("fallback-url", f);
    if (const std::string to = text(body, "location"); !to.empty())
      link.headers.emplace_back("Location", to);
    const std::string key = text(body, "key");
    // A link with the same key is replaced as a whole, headers included.
    service.run([&](State&) { accounts().links[key] = link; });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Get("/account/asked", [&service](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.get_param_value("path");
    Value out = service.run([&](State&) {
      // operator[] makes an empty record for a path that was never called, so the answer is a
      // count of 0 and empty lists, not an error.
      const Asked& a = accounts().asked[path];
      Value bodies = Value::array();
      for (const Value& b : a.bodies) bodies.push(b);
      Value headers = Value::array();
      for (const Value& h : a.headers) headers.push(h);
      return Value(json::Object{{"ok", true},
                                {"count", a.count},
                                {"bodies", std::move(bodies)},
                                {"headers", std::move(headers)}});
    });
    answer(res, 200, std::move(out));
  });
  control.Post("/account/clear", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) {
      // The random generator is left running, so tokens made after a clear continue its sequence
      // and do not start over.
      Accounts& a = accounts();
      a.byEmail.clear();
      a.sessions.clear();
      a.bot.clear();
      a.mailbox.clear();
      a.pending.clear();
      a.google.clear();
      a.grants.clear();
      a.scripts.clear();
      a.links.clear();
      a.asked.clear();
      a.ttl = 300;
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
}

// The keys ending in a slash cover a family of paths: googlePage compares the full path itself,
// and subLink cuts its key from it.
const Topic topic{[](Endpoints& t) {
                    t["/api/app/me"] = me;
                    t["/api/app/login/start"] = loginStart;
                    t["/api/app/login/poll"] = loginPoll;
                    t["/api/app/login/email"] = loginEmail;
                    t["/api/app/login/code"] = loginCode;
                    t["/api/app/login/2fa"] = login2fa;
                    t["/api/app/login/google/start"] = googleStart;
                    t["/api/app/login/google/finish"] = googleFinish;
                    t["/google/"] = googlePage;
                    t["/api/app/logout"] = logout;
                    t["/api/app/account/delete"] = accountDelete;
                    t["/sub/"] = subLink;
                  },
                  controls};

}  // namespace

// The same two steps as SCRIPTED, as a function for handlers elsewhere. An empty result means the
// caller goes on with its own answer.
std::optional<Reply> askedOrScripted(const Call& call) {
  note(call);
  return scripted(call);
}

std::optional<std::string> signedInEmail(const Call& call) {
  const Account* a = signedIn(call);
  return a ? std::optional<std::string>(a->email) : std::nullopt;
}

// The pointer leads into the stored account, so writing through it changes what /api/app/me
// answers. It is valid until the account is erased.
json::Value* accountMe(const std::string& email) {
  auto a = accounts().byEmail.find(email);
  return a == accounts().byEmail.end() ? nullptr : &a->second.me;
}

// --- for the account page (endpoints_profile.cpp) ---------------------------------

std::string sessionOf(const Call& call) {
  // Returns the token as sent, without checking that such a session exists.
  const std::string auth = call.header("Authorization");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

// The addresses come sorted, because the map is ordered by its key.
std::vector<std::string> accountEmails() {
  std::vector<std::string> out;
  for (const auto& [email, a] : accounts().byEmail) out.push_back(email);
  return out;
}

bool twofaOn(const std::string& email) {
  auto a = accounts().byEmail.find(email);
  return a != accounts().byEmail.end() && (!a->second.totp.empty() || !a->second.totpKey.empty());
}

// An unknown account and one whose codes are used up both give 0.
int recoveryLeft(const std::string& email) {
  auto a = accounts().byEmail.find(email);
  return a == accounts().byEmail.end() ? 0 : int(a->second.recovery.size());
}

// The fixed code is cleared so that it cannot work beside the new key. An empty key therefore
// turns the second factor off. Existing sessions stay signed in.
void setTwofa(const std::string& email, const std::string& key,
              const std::vector<std::string>& recovery) {
  auto a = accounts().byEmail.find(email);
  if (a == accounts().byEmail.end()) return;
  a->second.totp.clear();
  a->second.totpKey = key;
  a->second.recovery = recovery;
}

// Replaces the whole list, so codes from an earlier list stop working.
void setRecovery(const std::string& email, const std::vector<std::string>& recovery) {
  auto a = accounts().byEmail.find(email);
  if (a != accounts().byEmail.end()) a->second.recovery = recovery;
}

// Not a pure check: with recovery true, a matching recovery code is used up.
bool codeRight(const std::string& email, const std::string& code, bool recovery) {
  auto a = accounts().byEmail.find(email);
  return a != accounts().byEmail.end() && secondFactor(a->second, code, recovery);
}

// Takes the key itself and not an account, so a code can be checked before setTwofa stores the
// key. It allows one step either way, as secondFactor does.
bool keyCode(const std::string& key, const std::string& code) {
  const long long step = static_cast<long long>(time(nullptr)) / 30;
  for (long long t = step - 1; t <= step + 1; ++t)
    if (timeCode(key, t) == code) return true;
  return false;
}

// Sorted by token, not by the time of the sign-in.
std::vector<std::string> sessionsOf(const std::string& email) {
  std::vector<std::string> out;
  for (const auto& [token, who] : accounts().sessions)
    if (who == email) out.push_back(token);
  return out;
}

// Ends every session of the account except keep and returns how many ended. An empty keep matches
// no token, so then all of them end.
int endSessions(const std::string& email, const std::string& keep) {
  int ended = 0;
  for (auto s = accounts().sessions.begin(); s != accounts().sessions.end();) {
    if (s->second == email && s->first != keep) {
      s = accounts().sessions.erase(s);
      ++ended;
    } else {
      ++s;
    }
  }
  return ended;
}

void dropAccount(const std::string& email) {
  // The sessions go first, so no token is left that would sign in again if the address were added
  // later.
  endSessions(email, {});
  accounts().byEmail.erase(email);
}

}  // namespace kolv::fake
