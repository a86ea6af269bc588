// proxy-changed: the person's desktop follows their settings record. The
// desktop's own proxy values are saved before the first change and put back
// when the record's proxy is off again, so nothing of the person's own set-up
// is lost.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "desktop/client.h"
#include "desktop/system.h"
#include "desktop/system_exec.h"
#include "desktop/system_files.h"
#include "desktop/system_settings.h"
#include "json/json.h"

namespace kolvd::client {

namespace json = kolv::json;

ProxyChangedSetup ProxyChangedSetup::defaults(const std::string& dir) {
  ProxyChangedSetup s;
  s.users = SystemSetup::defaults(dir).users;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
    s.state = std::string(x) + "/kolv";
  else if (const char* h = std::getenv("HOME"); h && *h == '/')
    s.state = std::string(h) + "/.local/state/kolv";
  const char* g = std::getenv("KOLV_GSETTINGS");
  s.gsettings = g && *g ? g : "gsettings";
  s.uid = ::getuid();
  return s;
}

namespace {

constexpr const char* kProxy = "org.gnome.system.proxy";

struct Place {
  std::string schema, key;
};

// Every key we may change; "mode" last, so the switch goes after the values.
const std::vector<Place>& touched() {
  static const std::vector<Place> keys = [] {
    std::vector<Place> k;
    for (const char* proto : {"http", "https", "ftp", "socks"}) {
      k.push_back({std::string(kProxy) + "." + proto, "host"});
      k.push_back({std::string(kProxy) + "." + proto, "port"});
    }
    k.push_back({kProxy, "ignore-hosts"});
    k.push_back({kProxy, "mode"});
    return k;
  }();
  return keys;
}

struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> hostPort(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  HostPort hp;
  std::string_view port;
  if (s.starts_with("[")) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(s.substr(1, close - 1));
    if (s.size() > close + 1) {
      if (s[close + 1] != ':') return std::nullopt;
      port = s.substr(close + 2);
    }
  } else {
    auto colon = s.rfind(':');
    hp.host = std::string(s.substr(0, colon));
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
  }
  if (hp.host.empty()) return std::nullopt;
  if (port.empty()) {
    hp.port = 80;
    return hp;
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  hp.port = std::stoi(std::string(port));
  if (hp.port < 1 || hp.port > 65535) return std::nullopt;
  return hp;
}

// "host:port" serves http, https and ftp; "http=h:p;socks=h:p" names each.
std::vector<std::pair<std::string, HostPort>> servers(const std::string& text) {
  std::vector<std::pair<std::string, HostPort>> out;
  if (text.find('=') == std::string::npos) {
    if (auto hp = hostPort(text))
      for (const char* proto : {"http", "https", "ftp"}) out.emplace_back(proto, *hp);
    return out;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    start = end + 1;
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string proto = part.substr(0, eq);
    for (char& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (proto != "http" && proto != "https" && proto != "ftp" && proto != "socks") continue;
    if (auto hp = hostPort(std::string_view(part).substr(eq + 1))) out.emplace_back(proto, *hp);
  }
  return out;
}

std::string variantText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

bool wildcardIPv4(const std::string& e, std::string& cidr) {
  // "10.*" -> "10.0.0.0/8", "172.16.*" -> "172.16.0.0/16", "10.1.2.*" -> "10.1.2.0/24"
  if (!e.ends_with(".*")) return false;
  std::string head = e.substr(0, e.size() - 2);
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = head.find('.', start);
    std::string p = head.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts > 3) return false;
  cidr = head;
  for (int i = parts; i < 4; ++i) cidr += ".0";
  cidr += "/" + std::to_string(parts * 8);
  return true;
}

// The bypass list in GNOME's form. "<local>" (names without a dot) has no
// counterpart there and is left out.
std::string ignoreHosts(const std::optional<std::string>& override) {
  std::string out = "[";
  bool first = true;
  if (override) {
    size_t start = 0;
    while (start <= override->size()) {
      size_t end = override->find(';', start);
      if (end == std::string::npos) end = override->size();
      std::string e = override->substr(start, end - start);
      start = end + 1;
      while (!e.empty() && e.front() == ' ') e.erase(0, 1);
      while (!e.empty() && e.back() == ' ') e.pop_back();
      if (e.empty() || e == "<local>") continue;
      std::string cidr;
      if (wildcardIPv4(e, cidr)) e = cidr;
      out += (first ? "" : ", ") + variantText(e);
      first = false;
    }
  }
  return out + "]";
}

class Desktop {
 public:
  explicit Desktop(std::string tool) : tool_(std::move(tool)) {}
  std::optional<std::string> get(const Place& p) {
    auto r = runProgram({tool_, "get", p.schema, p.key}, true);
    if (!r.ok() || r->status != 0) return std::nullopt;
    std::string v = r->out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }
  bool set(const Place& p, const std::string& value) {
    auto r = runProgram({tool_, "set", p.schema, p.key, value}, false);
    return r.ok() && r->status == 0;
  }

 private:
  std::string tool_;
};

std::string stateFile(const ProxyChangedSetup& s) { return s.state + "/gnome-proxy.json"; }

std::optional<json::Value> loadState(const ProxyChangedSetup& s) {
  auto text = readWhole(stateFile(s));
  if (!text.ok()) return std::nullopt;
  auto v = json::decode(*text);
  if (!v || !v->isArray()) return std::nullopt;
  return v;
}

}  // namespace

int proxyChanged(const std::string& dir) { return proxyChanged(ProxyChangedSetup::defaults(dir)); }

int proxyChanged(const ProxyChangedSetup& s) {
  Desktop desk(s.gsettings);
  // No tool or no GNOME proxy schema: nothing here follows the record.
  if (!desk.get({kProxy, "mode"})) return 0;
  InternetSettings record = InternetSettings::read(s.users, sidOfUid(s.uid));
  bool on = record.integer(kProxyEnable).value_or(0) != 0;
  auto list = on ? servers(record.text(kProxyServer).value_or("")) : decltype(servers("")){};
  std::optional<json::Value> saved = s.state.empty() ? std::nullopt : loadState(s);

  if (!list.empty()) {
    if (s.state.empty()) return 0;
    if (!saved) {
      // The desktop's own values, before our first change; kept until put back.
      json::Value values = json::Value::array();
      for (const auto& p : touched()) {
        auto v = desk.get(p);
        if (!v) return 0;  // what cannot be saved is not changed
        values.push(json::Array{json::Value(p.schema), json::Value(p.key), json::Value(*v)});
      }
      if (makeFolders(s.state)) return 0;
      ::chmod(s.state.c_str(), 0700);
      if (writeAtomic(stateFile(s), json::encode(values), 0600)) return 0;
    }
    for (const char* proto : {"http", "https", "ftp", "socks"}) {
      HostPort hp;
      for (const auto& [name, server] : list)
        if (name == proto) hp = server;
      std::string schema = std::string(kProxy) + "." + proto;
      desk.set({schema, "host"}, variantText(hp.host));
      desk.set({schema, "port"}, std::to_string(hp.port));
    }
    desk.set({kProxy, "ignore-hosts"}, ignoreHosts(record.text(kProxyOverride)));
    desk.set({kProxy, "mode"}, variantText("manual"));
    return 0;
  }

  if (!saved) return 0;  // never changed by us: the person's own set-up stays
  bool all = true;
  for (const auto& item : saved->items()) {
    if (!item.isArray() || item.size() != 3) continue;
    const auto& t = item.items();
    if (!t[0].isString() || !t[1].isString() || !t[2].isString()) continue;
    all = desk.set({t[0].str(), t[1].str()}, t[2].str()) && all;
  }
  // Kept for the next run when something did not go back.
  if (all) ::unlink(stateFile(s).c_str());
  return 0;
}

}  // namespace kolvd::client
