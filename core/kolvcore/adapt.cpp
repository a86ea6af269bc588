#include "kolvcore/adapt.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "kolvcore/front.h"

namespace kolvcore {

namespace json = kolv::json;
using json::Value;

const char* const kNoTunFd = "a TUN descriptor cannot be handed to this engine; the tunnel makes its own device";

namespace {

const char* const kNoFakeDns = "config: fakedns is not supported by this engine";

// Conditions of a routing rule that the engine knows. It skips any other key,
// which would make the rule match more than it says.
const std::set<std::string, std::less<>> kRuleKeys = {
    "type", "domain", "domains", "ip", "port", "sourcePort", "network", "source", "user",
    "inboundTag", "protocol", "attrs", "outboundTag", "balancerTag", "ruleTag"};

std::string quoted(std::string_view s) { return json::quote(s); }

std::string text(const Value* v) { return v && v->isString() ? v->str() : ""; }

Value* object(Value& parent, std::string_view key) {
  Value* v = parent.find(key);
  return v && v->isObject() ? v : nullptr;
}

bool fakeDns(const Value& v) { return v.isString() && v.str().starts_with("fakedns"); }

bool emptySection(const Value* v) { return !v || v->isNull() || ((v->isArray() || v->isObject()) && v->size() == 0); }

struct Ctx {
  Ports ports;
  std::vector<int> pool;
  size_t next = 0;
  std::set<std::string> tags;                              // every inbound tag in use
  std::set<std::string> outboundTags;                      // every outbound tag in use
  std::string refuseTag;                                   // the private blackhole, once made
  std::vector<Value> privateOutbounds;
  std::map<std::string, std::vector<std::string>> extra;   // a tag the rules name -> private tags that stand for it
  std::map<std::string, std::string> loopbackTags;         // loopback inboundTag -> its private inbound's tag
  std::vector<Value> privateInbounds;

  int port() { return ports == Ports::Placeholder || next >= pool.size() ? 1 : pool[next++]; }
  std::string unique(const std::string& base) {
    std::string t = base;
    for (int i = 2; tags.count(t); ++i) t = base + "." + std::to_string(i);
    tags.insert(t);
    return t;
  }
};

Value socksInbound(const std::string& tag, int port, Value settings) {
  Value in = Value::object();
  if (!tag.empty()) in.set("tag", tag);
  in.set("protocol", "socks");
  in.set("listen", "127.0.0.1");
  in.set("port", port);
  in.set("settings", std::move(settings));
  return in;
}

// Sniffing keys the engine would skip; routeOnly only changes the
// destination's form (the outbound is chosen the same way), fakedns it lacks.
// It refuses to start on "quic", which only widens what is sniffed: without
// it QUIC flows are routed by their address.
std::string adaptSniffing(Value& in) {
  Value* sniffing = object(in, "sniffing");
  if (!sniffing) return "";
  sniffing->erase("routeOnly");
  if (Value* over = sniffing->find("destOverride"); over && over->isArray()) {
    for (const Value& d : over->items())
      if (fakeDns(d)) return kNoFakeDns;
    std::erase_if(over->items(), [](const Value& d) { return d.isString() && d.str() == "quic"; });
  }
  return "";
}

// Query types of a DNS rule's "qType": "1,28", 28 or a list of either.
std::set<int64_t> queryTypes(const Value* v) {
  std::set<int64_t> out;
  if (!v) return out;
  auto one = [&](const Value& x) {
    if (x.isNumber()) {
      if (auto n = x.asInt64()) out.insert(*n);
      return;
    }
    if (!x.isString()) return;
    size_t at = 0;
    const std::string& t = x.str();
    while (at <= t.size()) {
      size_t comma = std::min(t.find(',', at), t.size());
      std::string part = t.substr(at, comma - at);
      std::erase_if(part, [](char c) { return c == ' '; });
      if (part.empty() || part.size() > 5 || !std::all_of(part.begin(), part.end(), ::isdigit)) {
        out.insert(-1);  // a form we do not read: no match
      } else {
        out.insert(std::stoll(part));
      }
      at = comma + 1;
    }
  };
  if (v->isArray()) {
    for (const Value& x : v->items()) one(x);
  } else {
    one(*v);
  }
  return out;
}

bool onlyKeys(const Value& v, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : v.members())
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  return true;
}

// The DNS outbound's rules that the builder writes: A and AAAA answered by
// the engine itself, every other query answered without leaving. This engine
// answers A and AAAA itself too, but passes other queries on to where they
// were sent, around the tunnel; chained to a blackhole they go nowhere (no
// answer in place of a refusal).
bool answersAddressesOnly(const Value& rules) {
  if (!rules.isArray() || rules.size() != 2) return false;
  const Value& hijack = rules.items()[0];
  const Value& rest = rules.items()[1];
  if (!hijack.isObject() || !rest.isObject()) return false;
  if (!onlyKeys(hijack, {"action", "qType"}) || text(hijack.find("action")) != "hijack") return false;
  if (queryTypes(hijack.find("qType")) != std::set<int64_t>{1, 28}) return false;
  if (!onlyKeys(rest, {"action", "rCode"})) return false;
  std::string action = text(rest.find("action"));
  return action == "return" || action == "reject" || action == "drop";
}

std::string adaptMixed(Value& in, Ctx& ctx, std::vector<Value>& out, Plan* plan) {
  std::string tag = text(in.find("tag"));
  const Value* listenValue = in.find("listen");
  std::string listen = listenValue && listenValue->isString() ? listenValue->str() : "0.0.0.0";
  in6_addr probe;
  if (inet_pton(AF_INET, listen.c_str(), &probe) != 1 && inet_pton(AF_INET6, listen.c_str(), &probe) != 1)
    return "config: the mixed inbound listens on " + quoted(listen) + ", which is not an address";
  const Value* portValue = in.find("port");
  std::optional<int64_t> port;
  if (portValue && portValue->isNumber()) port = portValue->asInt64();
  if (portValue && portValue->isString() && !portValue->str().empty() &&
      std::all_of(portValue->str().begin(), portValue->str().end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      portValue->str().size() <= 5)
    port = std::stoll(portValue->str());
  if (!port || *port < 1 || *port > 65535) return "config: the mixed inbound needs one port";
  if (std::string e = adaptSniffing(in); !e.empty()) return e;

  const Value* settingsValue = in.find("settings");
  Value settings = settingsValue && settingsValue->isObject() ? *settingsValue : Value::object();
  Value httpSettings = Value::object();
  if (text(settings.find("auth")) == "password")
    if (const Value* accounts = settings.find("accounts")) httpSettings.set("accounts", *accounts);
  if (const Value* level = settings.find("userLevel")) httpSettings.set("userLevel", *level);

  MixedFront front;
  front.listen = listen;
  front.port = static_cast<int>(*port);
  front.socksPort = ctx.port();
  front.httpPort = ctx.port();

  Value socks = socksInbound(tag, front.socksPort, std::move(settings));
  Value http = Value::object();
  std::string httpTag = tag.empty() ? "" : ctx.unique(tag + ".http");
  if (!httpTag.empty()) {
    http.set("tag", httpTag);
    ctx.extra[tag].push_back(httpTag);
  }
  http.set("protocol", "http");
  http.set("listen", "127.0.0.1");
  http.set("port", front.httpPort);
  http.set("settings", std::move(httpSettings));
  if (const Value* sniffing = in.find("sniffing")) {
    socks.set("sniffing", *sniffing);
    http.set("sniffing", *sniffing);
  }
  out.push_back(std::move(socks));
  out.push_back(std::move(http));
  plan->fronts.push_back(front);
  return "";
}

std::string adaptOutbound(Value& o, Ctx* ctx) {
  std::string tag = text(o.find("tag"));
  std::string protocol = text(o.find("protocol"));
  auto refuse = [&](const std::string& what) { return "config: outbound " + quoted(tag) + ": " + what; };

  if (protocol == "loopback") {
    const Value* settings = o.find("settings");
    std::string target = settings ? text(settings->find("inboundTag")) : "";
    if (target.empty()) return refuse("a loopback needs settings.inboundTag");
    if (!ctx) return refuse("a loopback cannot be probed");
    // A hop through a private inbound of the same engine whose tag stands
    // for the loopback's inboundTag in the rules.
    auto [it, fresh] = ctx->loopbackTags.try_emplace(target);
    if (fresh) it->second = ctx->unique(target + ".loop");
    int port = 0;
    for (const Value& in : ctx->privateInbounds)
      if (text(in.find("tag")) == it->second) port = static_cast<int>(*in.find("port")->asInt64());
    if (fresh) {
      port = ctx->port();
      ctx->extra[target].push_back(it->second);
      ctx->privateInbounds.push_back(
          socksInbound(it->second, port, Value(json::Object{{"auth", "noauth"}, {"udp", true}})));
    }
    Value hop = Value::object();
    if (!tag.empty()) hop.set("tag", tag);
    hop.set("protocol", "socks");
    hop.set("settings", Value(json::Object{
                            {"servers", Value(json::Array{Value(json::Object{{"address", "127.0.0.1"}, {"port", port}})})}}));
    o = std::move(hop);
    return "";
  }

  if (Value* stream = object(o, "streamSettings")) {
    std::string security = text(stream->find("security"));
    if (!security.empty() && security != "none" && security != "tls")
      return refuse("security " + quoted(security) + " is not supported by this engine");
    if (Value* sockopt = object(*stream, "sockopt")) {
      // Tying an outbound to an adapter means leaving around the tunnel: the
      // engine mark does that (with no tunnel up it leaves by the main table,
      // which the physical adapter that the daemon names carries).
      if (std::string iface = text(sockopt->find("interface")); !iface.empty()) {
        if (iface.size() >= IF_NAMESIZE || ::if_nametoindex(iface.c_str()) == 0)
          return refuse("sockopt.interface " + quoted(iface) + " names no network interface of this computer");
        sockopt->set("mark", tun::engineMark);
      }
      sockopt->erase("interface");
      std::string via = text(sockopt->find("dialerProxy"));
      sockopt->erase("dialerProxy");
      if (!via.empty()) {
        const Value* proxy = o.find("proxySettings");
        std::string old = proxy && proxy->isObject() ? text(proxy->find("tag")) : "";
        if (!old.empty() && old != via) return refuse("dialerProxy and proxySettings name different outbounds");
        o.set("proxySettings", Value(json::Object{{"tag", via}}));
      }
    }
  }
  // The engine's chain through another outbound skips this outbound's own
  // transport and TLS: only a plain TCP stream keeps its meaning.
  if (const Value* proxy = object(o, "proxySettings"); proxy && !text(proxy->find("tag")).empty()) {
    const Value* stream = o.find("streamSettings");
    if (stream && stream->isObject()) {
      std::string network = text(stream->find("network"));
      std::string security = text(stream->find("security"));
      const Value* tcp = stream->find("tcpSettings");
      const Value* header = tcp && tcp->isObject() ? tcp->find("header") : nullptr;
      std::string headerType = header && header->isObject() ? text(header->find("type")) : "";
      if ((!network.empty() && network != "tcp") || (!security.empty() && security != "none") ||
          (!headerType.empty() && headerType != "none"))
        return refuse("a chain through another outbound carries only plain TCP with this engine");
    }
  }

  if (Value* settings = object(o, "settings")) {
    auto flowOf = [&](const Value& v) -> std::string {
      std::string f = text(v.find("flow"));
      return f == "none" ? "" : f;
    };
    std::string flow = flowOf(*settings);
    if (const Value* vnext = settings->find("vnext"); vnext && vnext->isArray())
      for (const Value& server : vnext->items())
        if (const Value* users = server.find("users"); users && users->isArray())
          for (const Value& user : users->items())
            if (flow.empty()) flow = flowOf(user);
    if (!flow.empty()) return refuse("flow " + quoted(flow) + " is not supported by this engine");
    if (protocol == "dns" && !emptySection(settings->find("rules"))) {
      if (!ctx || !answersAddressesOnly(*settings->find("rules")) || object(o, "proxySettings"))
        return refuse("the rules of a dns outbound are not supported by this engine");
      settings->erase("rules");
      if (ctx->refuseTag.empty()) {
        ctx->refuseTag = tag + ".refuse";
        for (int i = 2; ctx->outboundTags.count(ctx->refuseTag); ++i) ctx->refuseTag = tag + ".refuse." + std::to_string(i);
        ctx->outboundTags.insert(ctx->refuseTag);
        ctx->privateOutbounds.push_back(Value(json::Object{{"tag", ctx->refuseTag}, {"protocol", "blackhole"}}));
      }
      o.set("proxySettings", Value(json::Object{{"tag", ctx->refuseTag}}));
    }
  }
  return "";
}

std::string adaptRouting(Value& routing, const Ctx& ctx, bool watched) {
  if (Value* balancers = routing.find("balancers"); balancers && balancers->isArray()) {
    for (Value& b : balancers->items()) {
      if (!b.isObject()) continue;
      std::string tag = text(b.find("tag"));
      auto refuse = [&](const std::string& what) { return "config: balancer " + quoted(tag) + ": " + what; };
      if (Value* strategy = object(b, "strategy")) {
        // The engine picks at random; round robin picks among the same members.
        std::string type = text(strategy->find("type"));
        if (!type.empty() && type != "random" && type != "roundRobin")
          return refuse("strategy " + quoted(type) + " is not supported by this engine");
      }
      b.erase("strategy");
      // A fallback only takes over when an observatory finds every member
      // dead; without one it is never used.
      if (!text(b.find("fallbackTag")).empty() && watched)
        return refuse("fallbackTag is not supported by this engine");
      b.erase("fallbackTag");
    }
  }
  if (Value* rules = routing.find("rules"); rules && rules->isArray()) {
    for (Value& r : rules->items()) {
      if (!r.isObject()) continue;
      for (const auto& [key, value] : r.members())
        if (!kRuleKeys.count(key)) return "config: routing rule key " + quoted(key) + " is not supported by this engine";
      r.erase("ruleTag");
      // Every rule is a field rule; the engine insists on being told.
      if (!r.has("type")) r.set("type", "field");
      Value* tags = r.find("inboundTag");
      if (!tags || ctx.extra.empty()) continue;
      Value list = tags->isString() ? Value(json::Array{*tags}) : *tags;
      if (!list.isArray()) continue;
      Value grown = Value::array();
      for (const Value& t : list.items()) {
        grown.push(t);
        if (!t.isString()) continue;
        if (auto it = ctx.extra.find(t.str()); it != ctx.extra.end())
          for (const std::string& e : it->second) grown.push(e);
      }
      *tags = std::move(grown);
    }
  }
  return "";
}

std::string adaptDns(Value& dns) {
  // The engine asks for both address kinds; the strategy only limits that.
  dns.erase("queryStrategy");
  if (const Value* servers = dns.find("servers"); servers && servers->isArray())
    for (const Value& s : servers->items())
      if (fakeDns(s) || (s.isObject() && fakeDns(s.find("address") ? *s.find("address") : Value())))
        return kNoFakeDns;
  return "";
}

// A "tun" inbound: the kernel captures what the tunnel's routes send to the
// device and hands it to a transparent inbound of the engine, whose own
// sockets carry the mark that skips the capture.
std::string adaptTun(Value& cfg, Ports ports, Plan* plan) {
  const Value* inbounds = cfg.find("inbounds");
  if (!inbounds || !inbounds->isArray()) return "";
  const Value* settings = nullptr;
  size_t count = 0;
  for (const Value& in : inbounds->items()) {
    if (!in.isObject() || text(in.find("protocol")) != "tun") continue;
    ++count;
    settings = in.find("settings");
  }
  if (count == 0) return "";
  if (count > 1) return "config: only one tun inbound can run";
  std::string error;
  tun::Plan kernel = tun::planFrom(settings ? *settings : Value::object(), error);
  if (!error.empty()) return error;
  int port = 1;
  if (ports == Ports::Free) {
    port = tun::capturePort(error);
    if (port == 0) return error;
  }
  cfg = tun::engineConfig(std::move(cfg), kernel, port);
  plan->tun = std::move(kernel);
  plan->capturePort = port;
  return "";
}

// ---- pinned server names (whole-computer mode)

bool literal(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr raw;
  return inet_pton(AF_INET, host.c_str(), &raw) == 1 || inet_pton(AF_INET6, host.c_str(), &raw) == 1;
}

int64_t portOf(const Value* v) {
  if (!v) return 0;
  if (v->isNumber()) return v->asInt64().value_or(0);
  if (v->isString() && !v->str().empty() && v->str().size() <= 5 &&
      std::all_of(v->str().begin(), v->str().end(), ::isdigit))
    return std::stoll(v->str());
  return 0;
}

bool unset(const Value* v) { return !v || v->isNull() || (v->isString() && v->str().empty()); }

// A server name that an outbound's own dial looks up.
struct Site {
  Value* value;      // the field that holds it
  std::string host;  // the name
  std::string rest;  // freedom's redirect: the ":port" after the name
  int64_t port = 0;
};

std::vector<Site> sitesOf(Value& o) {
  std::vector<Site> out;
  // Through another outbound, the name goes to that server as it is.
  if (const Value* proxy = object(o, "proxySettings"); proxy && !text(proxy->find("tag")).empty()) return out;
  Value* settings = object(o, "settings");
  if (!settings) return out;
  auto add = [&](Value* v, const Value* port) {
    if (v && v->isString() && !v->str().empty() && !literal(v->str())) out.push_back({v, v->str(), "", portOf(port)});
  };
  for (const char* list : {"vnext", "servers"})
    if (Value* servers = settings->find(list); servers && servers->isArray())
      for (Value& server : servers->items())
        if (server.isObject()) add(server.find("address"), server.find("port"));
  std::string protocol = text(o.find("protocol"));
  if (protocol == "dns") add(settings->find("address"), settings->find("port"));
  if (Value* r = settings->find("redirect"); protocol == "freedom" && r && r->isString()) {
    // "host:port", "host" or ":port"; a bare IPv6 address has several colons.
    const std::string& target = r->str();
    size_t colon = target.find(':');
    if (colon == std::string::npos || target.find(':', colon + 1) == std::string::npos) {
      std::string host = target.substr(0, colon);
      Value port = colon == std::string::npos ? Value() : Value(target.substr(colon + 1));
      if (!host.empty() && !literal(host))
        out.push_back({r, host, colon == std::string::npos ? "" : target.substr(colon), portOf(&port)});
    }
  }
  return out;
}

// What of the outbound's stream took the name from the address it dials.
struct NameUse {
  bool tls = false, xtls = false, wsHost = false;
  bool wss = false;
  bool any() const { return tls || xtls || wsHost; }
};

NameUse nameUse(const Value& o) {
  NameUse use;
  const Value* stream = o.find("streamSettings");
  if (!stream || !stream->isObject()) return use;
  auto serverName = [&](const char* key) {
    const Value* s = stream->find(key);
    return s && s->isObject() ? s->find("serverName") : nullptr;
  };
  use.wss = text(stream->find("security")) == "tls";
  use.tls = use.wss && unset(serverName("tlsSettings"));
  const Value* xtls = stream->find("xtlsSettings");
  use.xtls = xtls && xtls->isObject() && unset(serverName("xtlsSettings"));
  std::string network = text(stream->find("network"));
  if (network == "ws" || network == "websocket") {
    use.wsHost = true;
    const Value* ws = stream->find("wsSettings");
    const Value* headers = ws && ws->isObject() ? ws->find("headers") : nullptr;
    if (headers && headers->isObject())
      for (const auto& [key, value] : headers->members())
        if (key.size() == 4 && strncasecmp(key.c_str(), "host", 4) == 0 && !unset(&value)) use.wsHost = false;
  }
  // The HTTP/2 transport sends its own default Host, never the address.
  return use;
}

// The Host header of a WebSocket dial: the port goes with it unless it is
// the scheme's own.
std::string wsHostOf(const Site& s, bool wss) {
  return (wss ? s.port == 443 : s.port == 80) ? s.host : s.host + ":" + std::to_string(s.port);
}

void keepName(Value& o, const NameUse& use, const std::string& name, const std::string& wsHost) {
  Value* stream = object(o, "streamSettings");
  if (!stream) return;
  auto child = [](Value& parent, const char* key) -> Value& {
    Value* v = object(parent, key);
    return v ? *v : parent.set(key, Value::object());
  };
  if (use.tls) child(*stream, "tlsSettings").set("serverName", name);
  if (use.xtls) child(*stream, "xtlsSettings").set("serverName", name);
  if (use.wsHost) {
    Value& headers = child(child(*stream, "wsSettings"), "headers");
    std::string key = "Host";
    for (const auto& [k, v] : headers.members())
      if (k.size() == 4 && strncasecmp(k.c_str(), "host", 4) == 0) key = k;
    headers.set(key, wsHost);
  }
}

std::string pick(const std::vector<std::string>& addresses, std::string_view strategy) {
  bool v4 = strategy == "UseIPv4", v6 = strategy == "UseIPv6";
  for (const std::string& a : addresses)
    if ((v4 && a.find(':') == std::string::npos) || (v6 && a.find(':') != std::string::npos)) return a;
  return addresses.front();
}

struct Answer {
  std::vector<std::string> addresses;
  std::string why;
};

// Each name once, several at a time: a slow resolver costs one wait. The
// whole lookup ends at until: names without an answer by then fail, and
// their lookups finish on their own threads with no one waiting.
std::map<std::string, Answer> resolveAll(const std::set<std::string>& names, const Resolver& resolve,
                                         std::chrono::steady_clock::time_point until) {
  constexpr size_t kAtOnce = 8;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    Resolver resolve;
    std::vector<std::string> names;
    std::vector<Answer> answers;
    std::vector<char> done;
    size_t next = 0, finished = 0;
    bool abandoned = false;
  };
  auto sh = std::make_shared<Shared>();
  sh->resolve = resolve;
  sh->names.assign(names.begin(), names.end());
  sh->answers.resize(names.size());
  sh->done.resize(names.size(), 0);
  auto work = [sh] {
    for (;;) {
      size_t k;
      {
        std::lock_guard g(sh->mu);
        if (sh->abandoned || sh->next >= sh->names.size()) return;
        k = sh->next++;
      }
      Answer a;
      a.addresses = sh->resolve(sh->names[k], &a.why);
      if (a.addresses.empty() && a.why.empty()) a.why = "no address";
      std::lock_guard g(sh->mu);
      sh->answers[k] = std::move(a);
      sh->done[k] = 1;
      ++sh->finished;
      sh->cv.notify_all();
    }
  };
  size_t started = 0;
  for (size_t i = 0; i < std::min(names.size(), kAtOnce); ++i) {
    try {
      std::thread(work).detach();
      ++started;
    } catch (const std::system_error&) {
      break;
    }
  }
  if (started == 0) work();
  std::unique_lock l(sh->mu);
  sh->cv.wait_until(l, until, [&] { return sh->finished == sh->names.size(); });
  sh->abandoned = true;
  std::map<std::string, Answer> answers;
  for (size_t k = 0; k < sh->names.size(); ++k) {
    Answer& a = answers[sh->names[k]];
    if (sh->done[k])
      a = sh->answers[k];
    else
      a.why = "no answer within " + std::to_string(kLookupBound.count()) + " s";
  }
  return answers;
}

}  // namespace

namespace {
std::mutex sourceMu;
PortSource source;  // guarded by sourceMu
}  // namespace

void setPortSource(PortSource s) {
  std::lock_guard g(sourceMu);
  source = std::move(s);
}

std::vector<int> freePorts(size_t count, std::string* error) {
  {
    PortSource s;
    {
      std::lock_guard g(sourceMu);
      s = source;
    }
    if (s) return s(count, error);
  }
  std::vector<int> fds, ports;
  for (size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (error) *error = std::string("listen tcp 127.0.0.1:0: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      for (int f : fds) ::close(f);
      return {};
    }
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int f : fds) ::close(f);
  return ports;
}

std::string adapt(std::string_view input, Ports ports, Plan* plan, const Resolver& resolve) {
  std::string why;
  std::optional<Value> decoded = json::decode(input, &why);
  if (!decoded) return "config: " + why;
  Value cfg = decoded->isNull() ? Value::object() : std::move(*decoded);
  if (!cfg.isObject()) return "config: the configuration is not a JSON object";
  *plan = Plan();

  Ctx ctx;
  ctx.ports = ports;
  if (std::string e = adaptTun(cfg, ports, plan); !e.empty()) return e;
  Value* inbounds = cfg.find("inbounds");
  Value* outbounds = cfg.find("outbounds");
  size_t needed = 0;
  if (inbounds && inbounds->isArray()) {
    for (const Value& in : inbounds->items()) {
      if (!in.isObject()) continue;
      std::string protocol = text(in.find("protocol"));
      if (protocol == "mixed") needed += 2;
      if (std::string t = text(in.find("tag")); !t.empty()) ctx.tags.insert(t);
    }
  }
  if (outbounds && outbounds->isArray()) {
    for (const Value& o : outbounds->items()) {
      if (text(o.find("protocol")) == "loopback") ++needed;
      if (std::string t = text(o.find("tag")); !t.empty()) ctx.outboundTags.insert(t);
    }
  }
  if (ports == Ports::Free && needed > 0) {
    ctx.pool = freePorts(needed, &why);
    if (ctx.pool.empty()) return why;
  }

  // The engine writes its log to its standard output, where we read it; the
  // start line needs the warning level at least.
  Value log = Value::object();
  if (const Value* old = object(cfg, "log")) {
    std::string level = text(old->find("loglevel"));
    if (level == "debug" || level == "info" || level == "warning") log.set("loglevel", level);
  }
  if (!log.has("loglevel")) log.set("loglevel", "warning");
  log.set("access", "none");
  cfg.set("log", std::move(log));

  // Health checks only feed balancer strategies that the engine lacks.
  bool watched = !emptySection(cfg.find("observatory")) || !emptySection(cfg.find("burstObservatory"));
  cfg.erase("observatory");
  cfg.erase("burstObservatory");
  if (!emptySection(cfg.find("fakedns"))) return kNoFakeDns;
  cfg.erase("fakedns");
  // Found again: the changes above may have moved the members.
  inbounds = cfg.find("inbounds");
  outbounds = cfg.find("outbounds");

  if (inbounds && inbounds->isArray()) {
    std::vector<Value> rebuilt;
    for (Value& in : inbounds->items()) {
      if (in.isObject() && text(in.find("protocol")) == "mixed") {
        if (std::string e = adaptMixed(in, ctx, rebuilt, plan); !e.empty()) return e;
        continue;
      }
      if (in.isObject())
        if (std::string e = adaptSniffing(in); !e.empty()) return e;
      rebuilt.push_back(std::move(in));
    }
    inbounds->items() = std::move(rebuilt);
  }
  if (outbounds && outbounds->isArray())
    for (Value& o : outbounds->items())
      if (o.isObject())
        if (std::string e = adaptOutbound(o, &ctx); !e.empty()) return e;
  if (!ctx.privateOutbounds.empty())
    for (Value& o : ctx.privateOutbounds) outbounds->push(std::move(o));
  if (!ctx.privateInbounds.empty()) {
    if (!inbounds || !inbounds->isArray()) {
      cfg.set("inbounds", Value::array());
      inbounds = cfg.find("inbounds");
    }
    for (Value& in : ctx.privateInbounds) inbounds->push(std::move(in));
  }
  if (Value* routing = object(cfg, "routing"))
    if (std::string e = adaptRouting(*routing, ctx, watched); !e.empty()) return e;
  std::string strategy;
  if (Value* dns = object(cfg, "dns")) {
    strategy = text(dns->find("queryStrategy"));
    if (std::string e = adaptDns(*dns); !e.empty()) return e;
  }
  // Last, so that nothing refused is looked up. Found again: inbounds may
  // have been added.
  outbounds = cfg.find("outbounds");
  if (plan->tun && resolve && outbounds && outbounds->isArray()) {
    std::vector<Value*> list;
    for (Value& o : outbounds->items()) list.push_back(&o);
    for (const std::string& e : pinServers(list, strategy, resolve))
      if (!e.empty()) return e;
  }

  // Without a policy the engine waits 60 s for a handshake on the front's
  // inbounds, and a connection that stopped half-way holds the front that
  // long: the engine's own 4 s, its other times as they were. Last, since a
  // new member moves the others.
  if (!plan->fronts.empty() && emptySection(cfg.find("policy"))) {
    Value level = Value::object();
    level.set("handshake", int(std::chrono::duration_cast<std::chrono::seconds>(Front::kFirstBytesWithin).count()));
    level.set("connIdle", 300);
    level.set("uplinkOnly", 1);
    level.set("downlinkOnly", 1);
    Value levels = Value::object();
    levels.set("0", std::move(level));
    Value policy = Value::object();
    policy.set("levels", std::move(levels));
    cfg.set("policy", std::move(policy));
  }
  plan->config = json::encode(cfg);
  return "";
}

std::vector<std::string> pinServers(const std::vector<Value*>& outbounds, std::string_view strategy, const Resolver& resolve,
                                    std::chrono::steady_clock::time_point until) {
  std::vector<std::vector<Site>> sites;
  std::set<std::string> names;
  for (Value* o : outbounds) {
    sites.push_back(o && o->isObject() ? sitesOf(*o) : std::vector<Site>{});
    for (const Site& s : sites.back()) names.insert(s.host);
  }
  std::vector<std::string> errors(outbounds.size());
  if (names.empty()) return errors;
  std::map<std::string, Answer> answers = resolveAll(names, resolve, until);

  for (size_t i = 0; i < outbounds.size(); ++i) {
    if (sites[i].empty()) continue;
    for (const Site& s : sites[i]) {
      const Answer& a = answers[s.host];
      if (a.addresses.empty()) {
        errors[i] = "tun: the server name " + s.host + " cannot be resolved: " + a.why;
        break;
      }
    }
    if (!errors[i].empty()) continue;
    NameUse use = nameUse(*outbounds[i]);
    std::set<std::string> sent;
    for (const Site& s : sites[i]) sent.insert(use.wsHost ? wsHostOf(s, use.wss) : s.host);
    if (use.any() && sent.size() > 1) {
      std::string list;
      for (const std::string& n : sent) list += (list.empty() ? "" : ", ") + n;
      errors[i] = "tun: outbound " + quoted(text(outbounds[i]->find("tag"))) +
                  " has servers of different names, but its TLS or Host header can carry one only: " + list;
      continue;
    }
    for (const Site& s : sites[i]) {
      std::string address = pick(answers[s.host].addresses, strategy);
      bool v6 = address.find(':') != std::string::npos;
      *s.value = Value(!s.rest.empty() && v6 ? "[" + address + "]" + s.rest : address + s.rest);
    }
    if (use.any()) keepName(*outbounds[i], use, sites[i].front().host, wsHostOf(sites[i].front(), use.wss));
  }
  return errors;
}

std::string adaptProbe(Value& outbound) { return adaptOutbound(outbound, nullptr); }

}  // namespace kolvcore
