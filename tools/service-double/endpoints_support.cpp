// Support tickets: each account's tickets with their messages, the topics
// and lengths of the form, and staff answers that a test or the demo adds.
// A message keeps the person's text as sent and the report in a key of its
// own ("report", "" when none).
//
// Paths (a signed-in account; others get 401):
//   POST /api/app/support {"action": "list"}
//                         {"action": "new", "topic", "sub", "text", "report"?}
//                         {"action": "reply", "id", "text", "report"?}
//        → {"status", "tickets", "topics", "subs", "text_min", "text_max"};
//          a refusal has "ok" false and its status word ("topic", "text",
//          "report", "open_max", "gone")
// Control (JSON bodies), all under /support/:
//   POST /support/answer  {"email", "id", "text", "files"}: a staff answer; the
//                         account's "support_unread" grows by one
//   POST /support/tickets {"email", "tickets": [...]}: the account's tickets as given
//   POST /support/form    {"topics": [[code, title], ...], "text_min", "text_max",
//                         "report_max", "open_max"}
//   POST /support/reset   everything above forgotten
// What was asked: GET /account/asked?path=/api/app/support; /account/script
// scripts its replies.
#include <httplib.h>

#include <ctime>
#include <map>
#include <string>

#include "service.h"

namespace kolv::fake {
namespace {

using json::Value;

struct Form {
  Value topics = Value(json::Array{Value(json::Array{"connect", "Не подключается VPN"}),
                                   Value(json::Array{"pay", "Оплата и подписка"}),
                                   Value(json::Array{"other", "Другой вопрос"})});
  int64_t textMin = 10;
  int64_t textMax = 3000;
  int64_t reportMax = 20000;
  int64_t openMax = 5;
};

struct SupportData {
  Form form;
  std::map<std::string, Value> tickets;  // by e-mail: a list
  int64_t nextId = 41;
};

SupportData& data() {
  static SupportData d;
  return d;
}

std::string text(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  return v && v->isString() ? v->str() : std::string();
}

int64_t whole(const Value& body, std::string_view key, int64_t otherwise) {
  const Value* v = body.find(key);
  const auto n = v ? v->asInt64() : std::nullopt;
  return n ? *n : otherwise;
}

// Characters as a person counts them (UTF-8 code points).
int64_t length(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

int64_t now() { return int64_t(std::time(nullptr)); }

Value& ticketsOf(const std::string& email) {
  auto [it, fresh] = data().tickets.try_emplace(email, Value::array());
  return it->second;
}

Value* ticketById(const std::string& email, int64_t id) {
  for (Value& t : ticketsOf(email).items())
    if (whole(t, "id", -1) == id) return &t;
  return nullptr;
}

std::string topicTitle(const std::string& code) {
  for (const Value& t : data().form.topics.items())
    if (t.isArray() && t.items().size() >= 2 && t.items()[0].isString() &&
        t.items()[0].str() == code && t.items()[1].isString())
      return t.items()[1].str();
  return {};
}

// The account's subscriptions as the form offers them.
Value subsOf(const std::string& email) {
  Value out = Value::array();
  const Value* me = accountMe(email);
  const Value* subs = me ? me->find("subs") : nullptr;
  if (!subs || !subs->isArray()) return out;
  for (const Value& s : subs->items()) {
    if (!s.isObject()) continue;
    out.push(Value(json::Object{{"uuid", text(s, "uuid")},
                                {"name", text(s, "name")},
                                {"state", text(s, "status_text")}}));
  }
  return out;
}

std::string subName(const std::string& email, const std::string& uuid) {
  const Value subs = subsOf(email);
  for (const Value& s : subs.items())
    if (text(s, "uuid") == uuid) return text(s, "name");
  return {};
}

Reply page(const std::string& email, const std::string& status) {
  const Form& f = data().form;
  Reply r = ok({{"status", status},
                {"tickets", ticketsOf(email)},
                {"topics", f.topics},
                {"subs", subsOf(email)},
                {"text_min", f.textMin},
                {"text_max", f.textMax}});
  if (status != "ok") r.body.set("ok", false);
  return r;
}

Value message(const std::string& who, const Value& body) {
  return Value(json::Object{{"who", who},
                            {"text", text(body, "text")},
                            {"report", text(body, "report")},
                            {"ts", now()},
                            {"files", whole(body, "files", 0)}});
}

Reply support(State&, const Call& call) {
  if (auto s = askedOrScripted(call)) return *s;
  const std::optional<std::string> email = signedInEmail(call);
  if (!email) return fail(401, "auth");
  const Form& f = data().form;
  const std::string action = text(call.body, "action");
  if (action == "list") return page(*email, "ok");
  if (action != "new" && action != "reply") return fail(400, "action");

  const int64_t n = length(text(call.body, "text"));
  if (n < f.textMin || n > f.textMax) return page(*email, "text");
  if (length(text(call.body, "report")) > f.reportMax) return page(*email, "report");

  if (action == "reply") {
    Value* t = ticketById(*email, whole(call.body, "id", -1));
    if (!t) return page(*email, "gone");
    t->find("msgs")->push(message("user", call.body));
    t->set("status", "open");
    t->set("status_text", "Ждёт ответа");
    return page(*email, "ok");
  }
  const std::string title = topicTitle(text(call.body, "topic"));
  if (title.empty()) return page(*email, "topic");
  int64_t open = 0;
  for (const Value& t : ticketsOf(*email).items())
    if (text(t, "status") != "answered") ++open;
  if (open >= f.openMax) return page(*email, "open_max");
  Value ticket(json::Object{{"id", data().nextId++},
                            {"topic_title", title},
                            {"status", "open"},
                            {"status_text", "Ждёт ответа"},
                            {"ts", now()},
                            {"msgs", Value(json::Array{message("user", call.body)})}});
  if (const std::string sub = subName(*email, text(call.body, "sub")); !sub.empty())
    ticket.set("sub", sub);
  // The newest ticket first, as the service lists them.
  Value& list = ticketsOf(*email);
  list.items().insert(list.items().begin(), std::move(ticket));
  return page(*email, "ok");
}

Value bodyOf(const httplib::Request& req) {
  std::optional<Value> v = json::decode(req.body);
  return v && v->isObject() ? std::move(*v) : Value::object();
}

void controls(httplib::Server& control, Service& service) {
  control.Post("/support/answer", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    const bool done = service.run([&](State&) {
      const std::string email = text(body, "email");
      Value* t = ticketById(email, whole(body, "id", -1));
      if (!t) return false;
      t->find("msgs")->push(message("staff", body));
      t->set("status", "answered");
      t->set("status_text", "Есть ответ");
      if (Value* me = accountMe(email)) me->set("support_unread", whole(*me, "support_unread", 0) + 1);
      return true;
    });
    answer(res, done ? 200 : 404, Value(json::Object{{"ok", done}}));
  });
  control.Post("/support/tickets", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    service.run([&](State&) {
      const Value* list = body.find("tickets");
      ticketsOf(text(body, "email")) = list && list->isArray() ? *list : Value::array();
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Post("/support/form", [&service](const httplib::Request& req, httplib::Response& res) {
    const Value body = bodyOf(req);
    service.run([&](State&) {
      Form& f = data().form;
      if (const Value* t = body.find("topics"); t && t->isArray()) f.topics = *t;
      f.textMin = whole(body, "text_min", f.textMin);
      f.textMax = whole(body, "text_max", f.textMax);
      f.reportMax = whole(body, "report_max", f.reportMax);
      f.openMax = whole(body, "open_max", f.openMax);
    });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
  control.Post("/support/reset", [&service](const httplib::Request&, httplib::Response& res) {
    service.run([&](State&) { data() = SupportData{}; });
    answer(res, 200, Value(json::Object{{"ok", true}}));
  });
}

const Topic topic{[](Endpoints& t) { t["/api/app/support"] = support; }, controls};

}  // namespace
}  // namespace kolv::fake
