// The service behind every mirror: an in-memory state and a table of
// endpoints, one small handler each. Each topic has a file of its own
// (endpoints_<topic>.cpp) that registers its paths and control routes with a
// static Topic; its state lives in that file and is touched only under the
// service's lock (handlers run under it; control routes use Service::run).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace httplib {
class Server;
struct Response;
}

namespace kolv::fake {

// Everything the service remembers; shared by all mirrors, lost at exit.
struct State {
  long calls = 0;
};

// One request as a handler sees it.
struct Call {
  int mirror = 0;
  std::string method;  // "GET", "POST"
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string rawBody;
  std::multimap<std::string, std::string> headers;  // names as sent
  json::Value body;                                 // decoded JSON body
  std::string header(const std::string& name) const;
};

// The service's envelope: status and a JSON object with a boolean "ok".
// A reply with `raw` set sends those bytes with contentType instead of body.
struct Reply {
  int status = 200;
  json::Value body = json::Value::object();
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> raw;
  std::string contentType = "application/octet-stream";
  // A body sent piece by piece instead (downloads): called outside the
  // service's lock with the bytes sent so far, it puts the next piece in out;
  // no piece ends the body, false breaks the connection off. With a length
  // the reply says it; without one the body goes chunked.
  std::function<bool(size_t sent, std::string& out)> stream;
  std::optional<size_t> length;
};

Reply ok(json::Object members = {});
Reply fail(int status, std::string error);

// A control route's reply: status and body as JSON.
void answer(httplib::Response& res, int status, json::Value body);
// {"ok": true, "letters": {address: code}}: a mailbox's last code of every address.
json::Value lettersReply(const std::map<std::string, std::string>& letters);
// A whole body sent with its length and as it is. The HTTP library would
// otherwise compress every text and JSON body for a client that accepts it,
// brotli at its slowest level: on loopback that is the double's time, never
// the app's (a third of a 20,000-location load).
void sendAsIs(httplib::Response& res, std::string body, const std::string& type);

// A small web page of the service (the browser's side of a sign-in, the web
// account): title and body are plain text, escaped here; each action is a
// link button (label, address).
Reply webPage(int status, const std::string& title, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& actions = {});
// Text put into HTML as text: & < > " ' escaped.
std::string htmlText(std::string_view text);

// Standard base64 with padding; unbase64 gives nothing for text that is not.
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

using Handler = std::function<Reply(State&, const Call&)>;
using Endpoints = std::map<std::string, Handler>;

// Fills the table (endpoints.cpp).
void addEndpoints(Endpoints& table);

class Service;
// Control routes a topic adds: feeding accounts, locations, releases; reading
// back what was asked.
using ControlRoutes = std::function<void(httplib::Server& control, Service& service)>;

// A topic file's registration, made as a static object at start:
//   const Topic topic{[](Endpoints& t) { t["/api/app/me"] = me; }, controlRoutes};
struct Topic {
  Topic(std::function<void(Endpoints&)> paths, ControlRoutes control = {});
};
void addTopicControls(httplib::Server& control, Service& service);

// The account topic's side for the other topics (endpoints_account.cpp); call
// only from handlers, which run under the service's lock.
// Records the call for /account/asked, and gives the reply that
// /account/script left for its path, if one waits.
std::optional<Reply> askedOrScripted(const Call& call);
// The e-mail of the account whose session the call carries, or none.
std::optional<std::string> signedInEmail(const Call& call);
// That account's "me" record, to read or change (balance, subs), or null.
json::Value* accountMe(const std::string& email);

// The shop topic's side (endpoints_shop.cpp), for payments of other topics:
// opens an order of amount on the calling mirror and gives the members of a
// payment reply ("order", "amount", "pay_url"); paid runs, under the
// service's lock, when its payment page is first visited.
json::Object openOrder(const Call& call, int64_t amount, std::function<void()> paid);
// The account's money and terms, one truth for every page that shows them
// (endpoints_addons.cpp), for handlers only: the balance is the account
// data's "account"."balance", and the page data that shows a balance or a
// subscription follows every change.
int64_t accountBalance(const std::string& email);
void setAccountBalance(const std::string& email, int64_t balance);
// The account data's subscription of that uuid, or null.
json::Value* accountSub(const std::string& email, const std::string& uuid);
// A paid renewal: the subscription runs `days` more from what it had left
// (from today when it had ended).
void extendSub(const std::string& email, const std::string& uuid, int64_t days);
// A renewal's devices: the subscription's places (its page's "limit" and
// extra places' "total") and the price of its monthly renewal.
void setSubDevices(const std::string& email, const std::string& uuid, int64_t devices, int64_t renewPrice);
// The subscription's places as its page shows them, or none without a page.
std::optional<int64_t> subDevices(const std::string& email, const std::string& uuid);
// The routers of that subscription (named as routers name it) are paid to
// its new end (endpoints_routers.cpp).
void routersRenewed(const std::string& email, const std::string& subName, int64_t expires);
// An operation on the balance (amount signed) or a payment on a payment
// page, at the top of the balance page's lists when the account has a live
// one.
void noteOperation(const std::string& email, const std::string& kind, const std::string& note,
                   int64_t amount);
void notePayment(const std::string& email, const std::string& title, int64_t amount);
// The locations of the add-on's mode that a subscription link carries after
// its own (endpoints_addons.cpp), for handlers only: none when no mode was
// set for that link.
std::vector<json::Value> addonLocations(const std::string& linkKey);
// The account page's side of the account topic (endpoints_account.cpp), for
// handlers only, like the above. Accounts are named by their sign-in e-mail.
std::string sessionOf(const Call& call);  // the bearer token, or ""
std::vector<std::string> accountEmails();
bool twofaOn(const std::string& email);
int recoveryLeft(const std::string& email);
// Two-factor with a base32 key and recovery codes; an empty key turns it off.
void setTwofa(const std::string& email, const std::string& key,
              const std::vector<std::string>& recovery);
void setRecovery(const std::string& email, const std::vector<std::string>& recovery);
// The account's code (a time code, or a recovery code when allowed, used up).
bool codeRight(const std::string& email, const std::string& code, bool recovery);
// A time code of this key, one 30-second step either way.
bool keyCode(const std::string& key, const std::string& code);
std::vector<std::string> sessionsOf(const std::string& email);
// Ends the account's sessions but keep; how many ended.
int endSessions(const std::string& email, const std::string& keep);
// The account and its sessions go.
void dropAccount(const std::string& email);

class Service {
 public:
  Service();
  // Handlers run one at a time, so they need no locks of their own. A path
  // with no handler of its own goes to the longest registered prefix that
  // ends in "/" ("/sub/" serves "/sub/abc").
  Reply handle(const Call& call);
  // Runs fn under the lock the handlers run under.
  template <typename F>
  auto run(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(state_);
  }

 private:
  std::mutex mu_;
  State state_;
  Endpoints endpoints_;
};

}  // namespace kolv::fake
