#include "desktop/prepare.h"

#include "desktop/proto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kolvd {

namespace json = kolv::json;
using json::Value;

namespace {

// Fixed tables of the check; constant data, so they stand before main runs.
constexpr std::array<std::string_view, 9> kKeptTop = {
    "inbounds", "outbounds", "routing", "dns", "policy", "observatory", "burstObservatory", "stats", "fakedns"};
constexpr std::array<std::string_view, 3> kFileKeys = {"masterkeylog", "certificatefile", "keyfile"};
constexpr std::array<std::string_view, 3> kFilePrefixes = {"ext:", "ext-ip:", "ext-domain:"};
constexpr std::array<std::string_view, 4> kSocketKeys = {"address", "listen", "dest", "redirect"};
constexpr std::array<std::string_view, 3> kSocketPrefixes = {"/", "@", "unix:"};
// The engine's transport over a Unix socket, by both of its names, and its settings.
constexpr std::array<std::string_view, 2> kSocketNetworks = {"domainsocket", "ds"};
constexpr std::string_view kSocketSettings = "dssettings";
// Socket options only the daemon sets: the mark decides which routing table a
// socket leaves by, and a transparent socket may send from any address; both
// need privileges the client does not have. An interface becomes the mark of
// the engine's own sockets, so it is the daemon's alone too.
constexpr std::array<std::string_view, 3> kOurSocketOptions = {"mark", "tproxy", "interface"};

enum class Kind { Name, Mtu, Prefixes, Addresses, Strings };
struct TunSetting {
  std::string_view key;
  Kind kind;
};
constexpr std::array<TunSetting, 7> kTunSettings = {{
    {"name", Kind::Name},
    {"mtu", Kind::Mtu},
    {"gateway", Kind::Prefixes},
    {"dns", Kind::Addresses},
    {"autoSystemRoutingTable", Kind::Prefixes},
    {"autoOutboundsInterface", Kind::Name},
    {"autoSystemWfpBlockLeak", Kind::Strings},
}};

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Prefixes are matched in any case.
template <size_t N>
bool startsWithAny(const std::array<std::string_view, N>& prefixes, std::string_view s) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) {
    return s.size() >= p.size() && lower(s.substr(0, p.size())) == p;
  });
}

// The length of the white-space character that s begins with, as the engine's
// language counts white space (ASCII, NEL, no-break and the Unicode spaces).
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The engine reads an address in brackets, with white space around it, as the
// bare address; a socket path hides behind either.
bool localSocket(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  return startsWithAny(kSocketPrefixes, s);
}

// Decimal digits without a sign or leading zeros, at most max.
bool smallNumber(std::string_view s, int max, int* out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  *out = n;
  return true;
}

bool ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t dot = s.find('.');
    int n = 0;
    if (!smallNumber(s.substr(0, dot), 255, &n)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool ipv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos || s.size() > INET6_ADDRSTRLEN) return false;
  in6_addr a;
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

bool address(std::string_view s) { return ipv4(s) || ipv6(s); }

bool prefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view a = s.substr(0, slash);
  int bits = 0;
  if (ipv4(a)) return smallNumber(s.substr(slash + 1), 32, &bits);
  if (ipv6(a)) return smallNumber(s.substr(slash + 1), 128, &bits);
  return false;
}

bool shortName(const Value& v) {
  if (!v.isString()) return false;
  const std::string& s = v.str();
  return s.size() <= 63 && s.find_first_of("/\\\"'\n") == std::string::npos;
}

bool listOf(const Value& v, bool (*each)(const Value&)) {
  if (!v.isArray()) return false;
  return std::all_of(v.items().begin(), v.items().end(), each);
}

bool right(Kind kind, const Value& v) {
  switch (kind) {
    case Kind::Name:
      return shortName(v);
    case Kind::Mtu: {
      auto n = v.asInt64();
      return n && *n >= 576 && *n <= 65535;
    }
    case Kind::Prefixes:
      return listOf(v, [](const Value& e) { return e.isString() && prefix(e.str()); });
    case Kind::Addresses:
      return listOf(v, [](const Value& e) { return e.isString() && address(e.str()); });
    case Kind::Strings:
      return listOf(v, [](const Value& e) { return e.isString() && e.str().size() <= 64; });
  }
  return false;
}

}  // namespace

bool ascii(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Depth first in document order, with an explicit stack and one path that
// grows and shrinks: a client's deeply nested request can neither exhaust the
// thread's stack nor make the paths cost the square of the depth. The engine
// matches keys in any case, so every key is compared in lower case.
Error inspect(const Value& root, const std::string& start) {
  struct Frame {
    const Value* v;
    size_t next;     // the next element or member to look at
    size_t pathLen;  // the path's length at this value
    bool sockopt;    // an object of socket options, or a list of them
  };
  std::string path = start;
  std::vector<Frame> stack;
  auto visit = [&](const Value& v, bool sockopt) -> Error {
    if (v.isString()) {
      if (startsWithAny(kFilePrefixes, v.str())) return Error("config: " + path + " names a file");
    } else if (v.isArray() || v.isObject()) {
      stack.push_back(Frame{&v, 0, path.size(), sockopt});
    }
    return {};
  };
  if (Error e = visit(root, false)) return e;
  while (!stack.empty()) {
    Frame& f = stack.back();
    path.resize(f.pathLen);
    if (f.v->isArray()) {
      if (f.next == f.v->items().size()) {
        stack.pop_back();
        continue;
      }
      const Value& e = f.v->items()[f.next++];
      if (Error err = visit(e, f.sockopt)) return err;
      continue;
    }
    if (f.next == f.v->members().size()) {
      stack.pop_back();
      continue;
    }
    const bool inSockopt = f.sockopt;
    const auto& [key, value] = f.v->members()[f.next++];
    if (!ascii(key)) return Error("config: " + path + quoted(key) + " is not a plain name");
    std::string low = lower(key);
    if (among(kFileKeys, low) || startsWithAny(kFilePrefixes, low)) return Error("config: " + path + key + " names a file");
    if (value.isString() && among(kSocketKeys, low) && localSocket(value.str()))
      return Error("config: " + path + key + " is a socket of this computer");
    // The engine lower-cases a transport name the Unicode way, where the
    // Kelvin sign is a "k" and a dotted capital I an "i": a name that is not
    // plain ASCII names no transport but could name the Unix one.
    if (low == "network" && value.isString() && !ascii(value.str()))
      return Error("config: " + path + key + " is not a plain name");
    if (low == kSocketSettings || (low == "network" && value.isString() && among(kSocketNetworks, lower(value.str()))))
      return Error("config: " + path + key + " is a socket of this computer");
    if (inSockopt && among(kOurSocketOptions, low)) return Error("config: " + path + key + " is set by the daemon alone");
    path += key;
    path += '.';
    if (Error err = visit(value, low == "sockopt")) return err;
  }
  return {};
}

Result<Value> tunInbound(const Value& settings) {
  Value out = Value::object();
  if (!settings.isObject()) return out;
  for (const json::Member& m : settings.members()) {
    const std::string& key = m.first;
    const Value& value = m.second;
    auto row = std::find_if(kTunSettings.begin(), kTunSettings.end(), [&](const TunSetting& t) { return t.key == key; });
    if (row == kTunSettings.end()) return Error("config: tun setting " + quoted(key) + " is not known");
    if (!right(row->kind, value)) return Error("config: tun setting " + quoted(key) + " is not what it should be");
    out.set(key, value);
  }
  return out;
}

Result<Prepared> prepare(std::string_view text, bool verbose, const std::function<Result<int>()>& port) {
  std::string why;
  std::optional<Value> decoded = json::decode(text, &why);
  if (!decoded) return Error("config: " + why);
  if (decoded->isNull()) decoded = Value::object();
  if (!decoded->isObject())
    return Error(std::string("config: the configuration is a JSON ") + json::typeName(decoded->type()) +
                 ", not an object");

  Value cfg = Value::object();
  for (auto& [key, value] : decoded->members())
    if (among(kKeptTop, key)) cfg.set(key, std::move(value));

  if (Error e = inspect(cfg, "")) return e;

  const Value* inbounds = cfg.find("inbounds");
  if (!inbounds || !inbounds->isArray() || inbounds->size() != 1)
    return Error("config: one inbound is expected, which names the mode");
  static const Value kEmpty = Value::object();
  const Value& old = inbounds->items()[0].isObject() ? inbounds->items()[0] : kEmpty;

  const Value* tag = old.find("tag");
  if (!tag || !tag->isString() || tag->str().empty()) return Error("config: the inbound has no tag");
  const Value* protocolValue = old.find("protocol");
  std::string protocol = protocolValue && protocolValue->isString() ? protocolValue->str() : "";

  Value in = Value::object();
  in.set("tag", *tag);
  in.set("protocol", protocol);
  if (const Value* sniffing = old.find("sniffing"); sniffing && sniffing->isObject()) in.set("sniffing", *sniffing);

  Prepared out;
  if (protocol == "tun") {
    out.mode = "tun";
    const Value* settings = old.find("settings");
    Result<Value> checked = tunInbound(settings ? *settings : Value());
    if (!checked.ok()) return checked.error;
    in.set("settings", std::move(*checked));
    in.set("port", 0);
  } else if (protocol == "mixed" || protocol == "socks" || protocol == "http") {
    out.mode = "proxy";
    Result<int> p = port();
    if (!p.ok()) return p.error;
    out.port = *p;
    in.set("listen", "127.0.0.1");
    in.set("port", out.port);
    if (protocol != "http") in.set("settings", Value(json::Object{{"auth", "noauth"}, {"udp", true}}));
  } else {
    return Error("config: inbound " + quoted(protocol) + " is not one the daemon runs");
  }

  cfg.set("inbounds", Value(json::Array{std::move(in)}));
  cfg.set("log", Value(json::Object{{"loglevel", verbose ? "info" : "warning"}, {"access", "none"}}));
  out.config = json::encode(cfg, true) + "\n";
  return out;
}

Result<std::string> bind(std::string_view outbounds, const std::string& adapter) {
  std::string why;
  std::optional<Value> list = json::decode(outbounds, &why);
  if (!list) return Error(why);
  if (!list->isArray())
    return Error(std::string("the outbounds are a JSON ") + json::typeName(list->type()) + ", not a list");
  if (Error e = inspect(*list, "")) return e;
  if (!adapter.empty()) {
    for (Value& o : list->items()) {
      if (!o.isObject()) continue;
      Value* stream = o.find("streamSettings");
      if (!stream || !stream->isObject()) stream = &o.set("streamSettings", Value::object());
      Value* sockopt = stream->find("sockopt");
      if (!sockopt || !sockopt->isObject()) sockopt = &stream->set("sockopt", Value::object());
      sockopt->set("interface", adapter);
    }
  }
  return json::encode(*list);
}

Result<int> localPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("listen tcp 127.0.0.1:0: socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string e = std::string("listen tcp 127.0.0.1:0: ") + std::strerror(errno);
    ::close(fd);
    return Error(e);
  }
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace kolvd
