/*
 * Routes each call to the handler that answers it and gives handlers the helpers to build and send
 * replies. Topic objects put their paths and control routes in one process-wide list. The Service
 * constructor reads that list once to fill its table, so a topic made later gets no paths. A call
 * is then looked up and handled under the service's lock, and the Reply it returns is turned into
 * HTTP output after the lock is released.
 */
#include "service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <vector>

namespace kolv::fake {

// The map orders names by case, so find() would miss "content-type" for "Content-Type"; hence the
// scan. An absent header and an empty one both give "".
std::string Call::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

Reply ok(json::Object members) {
  Reply r;
  r.body.set("ok", true);
  for (auto& [k, v] : members) r.body.set(k, std::move(v));
  return r;
}

Reply fail(int status, std::string error) {
  Reply r;
  r.status = status;
  r.body.set("ok", false);
  r.body.set("error", std::move(error));
  return r;
}

void answer(httplib::Response& res, int status, json::Value body) {
  res.status = status;
  sendAsIs(res, json::encode(body), "application/json");
}

json::Value lettersReply(const std::map<std::string, std::string>& letters) {
  json::Value all = json::Value::object();
  for (const auto& [address, code] : letters) all.set(address, code);
  return json::Value(json::Object{{"ok", true}, {"letters", all}});
}

void sendAsIs(httplib::Response& res, std::string body, const std::string& type) {
  if (body.empty()) return res.set_content(body, type);
  // A provider with a length is the one form the library leaves unencoded.
  auto bytes = std::make_shared<const std::string>(std::move(body));
  // The library calls the provider after this function has returned, so the lambda shares
  // ownership of the bytes.
  res.set_content_provider(bytes->size(), type,
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes->data() + offset, std::min(length, bytes->size() - offset));
                           });
}

// Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
std::string htmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Reply webPage(int status, const std::string& title, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& actions) {
  Reply r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  std::string html = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + htmlText(title) +
                     "</title><style>body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em}"
                     "a.b{display:block;margin:.6em 0;padding:.7em 1em;border-radius:.6em;background:#ffd400;"
                     "color:#111;text-decoration:none}</style></head><body><h1>" +
                     htmlText(title) + "</h1><p>" + htmlText(body) + "</p>";
  for (const auto& [label, address] : actions)
    html += "<a class=\"b\" href=\"" + htmlText(address) + "\">" + htmlText(label) + "</a>";
  // Setting raw makes the mirror send this page instead of the JSON body.
  r.raw = html + "</body></html>";
  return r;
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that the encoder writes: 4
  // bytes need 8 + 1, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return {};
  out.resize(size_t(n));
  // The decoder counts the padding's zero bytes in.
  size_t pad = 0;
  // "TWE=" decodes to 3 bytes and has one "=", so 2 remain. The min below keeps the size from
  // wrapping when the padding outnumbers the bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - std::min(pad, out.size()));
  return out;
}

namespace {
struct Registered {
  std::function<void(Endpoints&)> paths;
  ControlRoutes control;
};
// Static topics in other files may be constructed in any order, so the list is created on first
// use.
std::vector<Registered>& registered() {
  static std::vector<Registered> list;
  return list;
}
}  // namespace

Topic::Topic(std::function<void(Endpoints&)> paths, ControlRoutes control) {
  registered().push_back({std::move(paths), std::move(control)});
}

void addTopicControls(httplib::Server& control, Service& service) {
  for (const auto& r : registered())
    if (r.control) r.control(control, service);
}

// Topics come after the built-in endpoints, so one that assigns an existing path replaces its
// handler.
Service::Service() {
  addEndpoints(endpoints_);
  for (const auto& r : registered())
    if (r.paths) r.paths(endpoints_);
}

Reply Service::handle(const Call& call) {
  // Held while the handler runs; the mutex is not recursive, so a handler that calls run() or
  // handle() would deadlock.
  std::lock_guard lock(mu_);
  ++state_.calls;
  auto it = endpoints_.find(call.path);
  if (it == endpoints_.end()) {
    // Longest prefix first: the map is ordered, so walk down from the path.
    for (auto p = endpoints_.upper_bound(call.path); p != endpoints_.begin();) {
      --p;
      const std::string& key = p->first;
      // A prefix sorts before the longer strings it begins, so for "/a/b/c" the walk meets "/a/b/"
      // before "/a/". Without the slash test "/sub" would also catch "/subway".
      if (!key.empty() && key.back() == '/' && call.path.compare(0, key.size(), key) == 0) {
        it = p;
        break;
      }
    }
  }
  if (it == endpoints_.end()) return fail(404, "not_found");
  return it->second(state_, call);
}

}  // namespace kolv::fake
