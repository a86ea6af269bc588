// From TUN settings to a plan, and from a prepared "tun" configuration to what
// the engine runs. No side effects here.
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "tun_linux.h"

namespace kolvcore::tun {

using kolv::json::Object;
using kolv::json::Value;

namespace {

// An address, or an address/length; bare addresses are host prefixes.
std::optional<Prefix> parsePrefix(const std::string& text, bool network) {
  std::string addr = text;
  int length = -1;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    addr = text.substr(0, slash);
    std::string len = text.substr(slash + 1);
    if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), ::isdigit)) return std::nullopt;
    length = std::stoi(len);
  }
  unsigned char raw[16] = {};
  Prefix p;
  if (inet_pton(AF_INET, addr.c_str(), raw) == 1) {
    p.v6 = false;
  } else if (inet_pton(AF_INET6, addr.c_str(), raw) == 1) {
    p.v6 = true;
  } else {
    return std::nullopt;
  }
  int bits = p.v6 ? 128 : 32;
  if (length < 0) length = bits;
  // The limit depends on the family, so it waits until the address is parsed: /64 is fine for IPv6
  // and refused for IPv4.
  if (length > bits) return std::nullopt;
  p.length = length;
  if (network) {
    for (int i = 0; i < bits / 8; ++i) {
      int keep = std::clamp(length - i * 8, 0, 8);
      raw[i] &= static_cast<unsigned char>(0xff00 >> keep);
    }
  }
  char buf[INET6_ADDRSTRLEN] = {};
  // Writing the address back from its bytes gives one spelling for each address, so "FD00:0::1"
  // and "fd00::1" compare equal in the duplicate checks of planFrom().
  inet_ntop(p.v6 ? AF_INET6 : AF_INET, raw, buf, sizeof buf);
  p.address = buf;
  return p;
}

// Linux takes at most 15 bytes, and neither '/', ':' nor white space; nft
// needs the name inside double quotes.
bool deviceName(const std::string& name) {
  // IFNAMSIZ is 16 and counts the terminating zero, hence >= and not >.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '/' && c != ':' && c != '"' && c != '\\' && c != '\'';
  });
}

// The kernel provides this file only while its IPv6 stack is active, so the same settings can give
// different plans on two machines.
bool kernelIpv6() { return access("/proc/net/if_inet6", F_OK) == 0; }

std::string quoted(const std::string& s) { return kolv::json::quote(s); }

}  // namespace

// A non-empty error is the only sign of failure. The plan returned with it is partly filled, so
// callers must test error before using it. Settings that are no object give the default plan
// without an error.
Plan planFrom(const Value& settings, std::string& error) {
  error.clear();
  Plan plan;
  if (!settings.isObject()) return plan;

  // Reads one list of prefixes. A missing key or a value that is no array leaves the list empty
  // without an error; the first bad item ends the list, and an error already set by an earlier
  // list is kept.
  auto prefixes = [&](const char* key, bool network, std::vector<Prefix>& into) {
    const Value* v = settings.find(key);
    if (!v || !v->isArray()) return;
    for (const Value& item : v->items()) {
      auto p = item.isString() ? parsePrefix(item.str(), network) : std::nullopt;
      if (!p) {
        if (error.empty()) error = std::string("tun: ") + key + " holds " + kolv::json::encode(item) + ", which is not a prefix";
        return;
      }
      if (std::find(into.begin(), into.end(), *p) == into.end()) into.push_back(*p);
    }
  };

  if (const Value* v = settings.find("name"); v && v->isString()) plan.name = v->str();
  if (!deviceName(plan.name)) {
    error = "tun: " + quoted(plan.name) + " cannot name a network device on this computer";
    return plan;
  }
  // Without the key the default of 1500 stays; a value that is present but unusable is an error
  // and is not replaced by the default.
  if (const Value* v = settings.find("mtu")) {
    auto mtu = v->asInt64();
    if (!mtu || *mtu < 576 || *mtu > 65535) {
      error = "tun: mtu " + kolv::json::encode(*v) + " is not usable";
      return plan;
    }
    plan.mtu = static_cast<int>(*mtu);
  }
  prefixes("gateway", false, plan.gateways);
  prefixes("autoSystemRoutingTable", true, plan.routes);
  if (const Value* v = settings.find("dns"); v && v->isArray()) {
    for (const Value& item : v->items()) {
      auto p = item.isString() ? parsePrefix(item.str(), false) : std::nullopt;
      if (!p || item.str().find('/') != std::string::npos) {
        if (error.empty()) error = "tun: dns holds " + kolv::json::encode(item) + ", which is not an address";
        break;
      }
      if (std::find(plan.dns.begin(), plan.dns.end(), p->address) == plan.dns.end()) plan.dns.push_back(p->address);
    }
  }
  // The three lists above share one error, tested here once, so the text names the first bad entry
  // in reading order.
  if (!error.empty()) return plan;

  // The engine's sockets leave by the main routing table, which is "auto":
  // the default route's interface. Naming another one cannot be honoured.
  if (const Value* v = settings.find("autoOutboundsInterface"); v && v->isString()) {
    if (!v->str().empty() && v->str() != "auto") {
      error = "tun: autoOutboundsInterface " + quoted(v->str()) + " is not supported here, only \"auto\"";
      return plan;
    }
  }
  // Words other than these two, and items that are no strings, are passed over without an error.
  if (const Value* v = settings.find("autoSystemWfpBlockLeak"); v && v->isArray()) {
    for (const Value& item : v->items()) {
      if (!item.isString()) continue;
      if (item.str() == "dns") plan.blockDnsLeak = true;
      if (item.str() == "misconfigtun") plan.blockMisconfig = true;
    }
  }

  auto isV6 = [](const Prefix& p) { return p.v6; };
  // DNS entries are kept as text without a family flag. A colon tells them apart, because IPv4
  // text has none.
  bool wantsV6 = std::any_of(plan.gateways.begin(), plan.gateways.end(), isV6) ||
                 std::any_of(plan.routes.begin(), plan.routes.end(), isV6) ||
                 std::any_of(plan.dns.begin(), plan.dns.end(), [](const std::string& a) { return a.find(':') != std::string::npos; });
  // This must come before the MTU check: with IPv6 entries removed, an mtu of 1000 is accepted on
  // a kernel without IPv6, while the same settings fail where IPv6 is present.
  if (!kernelIpv6()) {
    // No IPv6 in this kernel: nothing of it can leak either.
    std::erase_if(plan.gateways, isV6);
    std::erase_if(plan.routes, isV6);
    std::erase_if(plan.dns, [](const std::string& a) { return a.find(':') != std::string::npos; });
    wantsV6 = false;
  }
  if (wantsV6 && plan.mtu < 1280) {
    error = "tun: an mtu of " + std::to_string(plan.mtu) + " cannot carry IPv6, which needs 1280";
    return plan;
  }
  // False also when the kernel has IPv6 but no gateway, route or DNS address uses it;
  // engineConfig() then listens on IPv4 loopback alone.
  plan.ipv6 = wantsV6;
  return plan;
}

// The port must be the one later given to up(), since the nftables rules send captured packets
// there.
Value engineConfig(Value config, const Plan& plan, int port) {
  if (Value* inbounds = config.find("inbounds"); inbounds && inbounds->isArray()) {
    for (Value& in : inbounds->items()) {
      const Value* protocol = in.find("protocol");
      if (!protocol || !protocol->isString() || protocol->str() != "tun") continue;
      // The inbound is rebuilt from nothing, so settings that only the "tun" protocol understands
      // cannot reach the engine. Tag and sniffing are copied over, and routing rules that name the
      // tag still match.
      Value out = Value::object();
      if (const Value* tag = in.find("tag")) out.set("tag", *tag);
      out.set("protocol", "dokodemo-door");
      // One dual-stack socket takes both IPv4 and IPv6 TPROXY; only
      // captured packets reach it (the nftables guard drops the rest).
      out.set("listen", plan.ipv6 ? "::" : "127.0.0.1");
      out.set("port", port);
      // followRedirect makes the inbound use each connection's original destination in place of a
      // fixed target address.
      out.set("settings", Object{{"network", "tcp,udp"}, {"followRedirect", true}});
      // tproxy lets the listener take traffic for addresses that are not its own. The mark keeps
      // its own packets from being captured again.
      out.set("streamSettings", Object{{"sockopt", Object{{"tproxy", "tproxy"}, {"mark", engineMark}}}});
      if (const Value* sniffing = in.find("sniffing")) out.set("sniffing", *sniffing);
      in = std::move(out);
    }
  }
  if (Value* outbounds = config.find("outbounds"); outbounds && outbounds->isArray()) {
    for (Value& out : outbounds->items()) {
      if (!out.isObject()) continue;
      Value* stream = out.find("streamSettings");
      // Existing objects are extended in place, so other stream and socket options survive; a
      // missing value, or one of another type, is replaced by an empty object first.
      if (!stream || !stream->isObject()) stream = &out.set("streamSettings", Value::object());
      Value* sockopt = stream->find("sockopt");
      if (!sockopt || !sockopt->isObject()) sockopt = &stream->set("sockopt", Value::object());
      sockopt->set("mark", engineMark);
    }
  }
  return config;
}

}  // namespace kolvcore::tun
