/*
 * Rebuilds a location's configuration around a single inbound, either a TUN adapter or a local
 * proxy. Kinds are checked and the pieces read or copied first; then a skeleton of the output
 * fixes the order of its keys, and the finished pieces are moved into the positions it returned.
 * The adapter's route list comes from splitting the IPv4 space around the excluded ranges. Fixed
 * pieces are function statics, built on first use and copied into each output.
 */
#include "tun_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace kolv::tun_config {

namespace {

using json::Array;
using json::Object;
using json::Type;
using json::Value;

constexpr const char* kDirectOutbound = "direct";
constexpr const char* kRuDirectTag = "ru-direct";
constexpr const char* kNoRuDirectMark = "Zizuz evirar";

// Private and special-use IPv4 ranges that stay outside the tunnel.
const std::vector<std::string>& excludedRanges() {
  static const std::vector<std::string> ranges = {
      "0.0.0.0/8",      "10.0.0.0/8",     "127.0.0.0/8", "172.16.0.0/12",
      "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/3",
  };
  return ranges;
}

// The constant pieces are built once; each output gets a copy.
const Value& defaultSniffing() {
  static const Value v = Object{
      {"enabled", true}, {"routeOnly", false}, {"destOverride", Array{"http", "tls", "quic"}}};
  return v;
}

// A/AAAA queries are answered by the engine, every other type is refused.
const Value& dnsOutbound() {
  // The tag ties three places together: dnsRule() routes to it, and tunnel() looks for it before
  // adding this outbound. A change has to reach all of them.
  static const Value v =
      Object{{"tag", "dns-out"},
             {"protocol", "dns"},
             {"settings", Object{{"rules", Array{Object{{"action", "hijack"}, {"qType", "1,28"}},
                                                 Object{{"action", "return"}, {"rCode", 5}}}}}}};
  return v;
}

const Value& dnsRule() {
  // The inbound tag has to equal the one tunnel() gives its inbound, or DNS traffic would miss
  // this rule.
  static const Value v = Object{{"type", "field"},
                                {"inboundTag", Array{"tun-in"}},
                                {"port", "53"},
                                {"outboundTag", "dns-out"}};
  return v;
}

// The daemon writes its own log section; this one keeps the engine quiet if not.
const Value& logSection() {
  static const Value v = Object{{"loglevel", "warning"}, {"access", "none"}};
  return v;
}

const Value& basicSettings() {
  static const Value v = Object{{"name", "kolv0"}, {"mtu", 1500}};
  return v;
}

// The public IPv4 routes and the whole IPv6 space; the same for every location.
Array routingTable() {
  Array t;
  // The excluded ranges are already known to parse, so no FormatError arises from this call.
  for (auto& r : publicRoutes(excludedRanges())) t.emplace_back(std::move(r));
  t.emplace_back("::/0");
  return t;
}

const Value& adapterSettings(bool windows) {
  static const Value other = Object{{"mtu", 1500},
                                    {"gateway", Array{"172.19.0.1/30"}},
                                    {"autoSystemRoutingTable", routingTable()},
                                    {"autoOutboundsInterface", "auto"}};
  static const Value win = Object{{"name", "KOLV"},
                                  {"mtu", 1500},
                                  {"gateway", Array{"172.19.0.1/30", "fd19:6b6f:6c76::1/126"}},
                                  {"dns", Array{"172.19.0.2"}},
                                  {"autoSystemRoutingTable", routingTable()},
                                  {"autoOutboundsInterface", "auto"},
                                  {"autoSystemWfpBlockLeak", Array{"dns", "misconfigtun"}}};
  return windows ? win : other;
}

// Hands back its argument, so the check can stand inside a call.
const Value& requireObject(const Value& config) {
  if (!config.isObject()) {
    throw TypeError(std::string("the configuration is ") + json::typeName(config.type()) +
                    ", not an object");
  }
  return config;
}

struct Inbounds {
  // Points into the configuration, so it must be copied before that goes away.
  const Value* sniffing = nullptr;  // of the first socks inbound; null counts as none
  std::vector<std::string> tags;
};

Inbounds inboundsOf(const Value& config) {
  Inbounds in;
  const Value* list = conf::optional(config, "inbounds", Type::Array);
  if (!list) return in;
  bool socksSeen = false;
  for (const Value& e : list->items()) {
    if (!e.isObject()) continue;
    if (!socksSeen && conf::textIs(e, "protocol", "socks")) {
      // Set even when this inbound has no sniffing, so a second socks inbound is not asked for it.
      socksSeen = true;
      const Value* s = e.find("sniffing");
      if (s && !s->isNull()) in.sniffing = s;
    }
    // Tags are gathered from inbounds of every protocol, because retag() must recognise each name
    // that the output no longer has.
    if (const std::string* tag = conf::text(e, "tag")) in.tags.push_back(*tag);
  }
  return in;
}

// The location's routing rules, without the ru-direct ones when the person
// turned ru-direct off and the location lets the switch act.
Array rules(const Value& config, bool ruDirect) {
  const Value* routing = conf::optional(config, "routing", Type::Object);
  const Value* list =
      routing ? conf::optional(*routing, "rules", Type::Array, "routing.") : nullptr;
  if (!list) return {};
  // Returns a copy in the location's order, which the callers are free to change and move from.
  if (ruDirect || !hasRuDirect(config)) return list->items();
  Array kept;
  for (const Value& r : list->items())
    if (!isRuDirectRule(r)) kept.push_back(r);
  return kept;
}

// A rule that names inbounds of the location names the one proxy inbound instead.
void retag(Value& rule, const std::vector<std::string>& oldTags) {
  // A rule without a list here is left as it is and stays independent of the inbound.
  Value* tags = rule.find("inboundTag");
  if (!tags || !tags->isArray()) return;
  Array list;
  for (Value& t : tags->items()) {
    bool old = t.isString() && std::find(oldTags.begin(), oldTags.end(), t.str()) != oldTags.end();
    Value v = old ? Value("proxy-in") : std::move(t);
    // Several old names collapse into one. With socks and http as old tags, [socks, http, x]
    // becomes [proxy-in, x].
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
  }
  *tags = std::move(list);
}

// The output's top level: the location's members in their order without
// "remarks" and "meta", each key of `built` left empty in its place for the
// caller to fill, and those the location lacks appended in the given order.
// Copies nothing that is about to be replaced.
template <size_t N>
std::array<size_t, N> skeleton(const Value& config, const std::array<std::string_view, N>& built,
                               Value& out) {
  // Positions in the output, in the order of `built`; SIZE_MAX means not placed yet. For the keys
  // remarks, log, outbounds and built = {inbounds, routing, log} the output is log, outbounds,
  // inbounds, routing and the result is {2, 3, 0}. Callers must fill these before they add or
  // remove members.
  std::array<size_t, N> at;
  at.fill(SIZE_MAX);
  Object& om = out.members();
  om.reserve(config.members().size() + N);
  for (const json::Member& m : config.members()) {
    if (m.first == "remarks" || m.first == "meta") continue;
    auto k = std::find(built.begin(), built.end(), m.first);
    if (k == built.end()) {
      om.push_back(m);
    } else if (at[k - built.begin()] == SIZE_MAX) {
      at[k - built.begin()] = om.size();
      om.emplace_back(m.first, Value());
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (at[i] != SIZE_MAX) continue;
    at[i] = om.size();
    om.emplace_back(std::string(built[i]), Value());
  }
  return at;
}

// A copy of the location's routing object (absent: empty) with rules in the
// place of its own.
Value routingWith(const Value& config, Array rules) {
  Value out = Value::object();
  Object& om = out.members();
  bool placed = false;
  const Value* routing = config.find("routing");
  // A null routing ends up here as an empty object. Other wrong kinds have been refused by the
  // callers' checks.
  if (routing && routing->isObject()) {
    om.reserve(routing->members().size() + 1);
    for (const json::Member& m : routing->members()) {
      if (m.first != "rules") {
        // The flag keeps the rules from being moved out twice if the key is repeated; the later
        // copies are dropped.
        om.push_back(m);
      } else if (!placed) {
        om.emplace_back("rules", std::move(rules));
        placed = true;
      }
    }
  }
  if (!placed) om.emplace_back("rules", std::move(rules));
  return out;
}

Value proxyConfig(const Value& config, bool ruDirect) {
  // Outbounds and DNS pass as they are, but must still be of their kinds.
  conf::optional(config, "outbounds", Type::Array);
  // Called for the exception alone; the results are not needed.
  conf::optional(config, "dns", Type::Object);
  conf::optional(config, "routing", Type::Object);
  Inbounds in = inboundsOf(config);
  Array rs = rules(config, ruDirect);
  // Works on the copied rules, so the location keeps its own tags.
  for (Value& r : rs) retag(r, in.tags);

  Value out = Value::object();
  // The positions in `at` follow this list, so the numbers used below change with its order.
  auto at = skeleton<3>(config, {"inbounds", "routing", "log"}, out);
  Object& om = out.members();
  Value inbound = Object{{"tag", "proxy-in"}, {"protocol", "mixed"}};
  // Without sniffing in the location the key is left out; the default applies to the tunnel alone.
  if (in.sniffing) inbound.set("sniffing", *in.sniffing);
  // Makes one slot and moves the inbound in, where an initializer list would copy it.
  om[at[0]].second = Array(1);
  om[at[0]].second.items().front() = std::move(inbound);
  om[at[1]].second = routingWith(config, std::move(rs));
  om[at[2]].second = logSection();
  return out;
}

// Reads a decimal integer as the address parser does; anything else is a
// format error of its own.
int64_t decimal(std::string_view part, const std::string& prefix) {
  std::string_view digits = part;
  bool negative = false;
  // One sign is taken off here, and from_chars accepts none for an unsigned type, so "--1" fails.
  // "+8" gives 8, and "-1" gives -1, which rangeOf() then refuses as out of range.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // An empty part, leftover characters and a number beyond int64_t all end in the same error.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
      v > static_cast<uint64_t>(INT64_MAX)) {
    throw FormatError("not a number: \"" + std::string(part) + "\" in " + prefix);
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

struct Range {
  uint64_t start, end;  // end is one past the last address
};

Range rangeOf(const std::string& prefix) {
  std::string_view text = prefix;
  size_t slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  // An address without a slash is a single host, so its range has the size 1.
  int64_t length = 32;
  if (slash != std::string_view::npos) {
    std::string_view rest = text.substr(slash + 1);
    length = decimal(rest.substr(0, rest.find('/')), prefix);
  }
  std::vector<int64_t> parts;
  for (size_t from = 0;;) {
    size_t dot = address.find('.', from);
    parts.push_back(decimal(address.substr(from, dot - from), prefix));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // Checked before the shifts below, which rely on a length of 0 to 32 and on parts that fit in a
  // byte.
  bool ok = parts.size() == 4 && length >= 0 && length <= 32 &&
            std::all_of(parts.begin(), parts.end(), [](int64_t p) { return p >= 0 && p <= 255; });
  if (!ok) throw FormatError("not a network: " + prefix);
  uint64_t addr = 0;
  for (int64_t p : parts) addr = addr << 8 | static_cast<uint64_t>(p);
  uint64_t size = uint64_t{1} << (32 - length);
  uint64_t start = addr & ~(size - 1);
  return {start, start + size};
}

std::string prefixText(uint64_t p, int n) {
  return std::to_string(p >> 24 & 255) + "." + std::to_string(p >> 16 & 255) + "." +
         std::to_string(p >> 8 & 255) + "." + std::to_string(p & 255) + "/" + std::to_string(n);
}

void walk(uint64_t p, int n, const std::vector<Range>& excluded, std::vector<std::string>& out) {
  const uint64_t b = uint64_t{1} << (32 - n);
  bool overlaps = false;
  for (const Range& r : excluded) {
    // Looks at one range at a time. A block covered by two ranges together is split until each
    // piece lies inside one of them.
    if (r.start <= p && r.end >= p + b) return;
    if (r.start < p + b && p < r.end) overlaps = true;
  }
  if (!overlaps) {
    out.push_back(prefixText(p, n));
    return;
  }
  // The lower half goes first, which gives the ascending order.
  walk(p, n + 1, excluded, out);
  walk(p + b / 2, n + 1, excluded, out);
}

// The TUN configuration with the given adapter settings.
Value tunnel(const Value& config, bool ruDirect, const Value& settings) {
  // Comes first because the steps below look up keys and walk the members.
  requireObject(config);
  conf::optional(config, "routing", Type::Object);
  Inbounds in = inboundsOf(config);
  // Outbounds and DNS are copied because both may be extended below, while the location stays as
  // it is.
  Value outbounds = conf::copyOr(config, "outbounds", Type::Array);
  Value dns = conf::copyOr(config, "dns", Type::Object);
  Array rs = rules(config, ruDirect);

  Value out = Value::object();
  auto at = skeleton<5>(config, {"inbounds", "outbounds", "routing", "dns", "log"}, out);
  Object& om = out.members();
  // Built member by member: an initializer list would copy the long settings.
  Value inbound = Value::object();
  Object& im = inbound.members();
  im.reserve(5);
  im.emplace_back("tag", "tun-in");
  im.emplace_back("port", 0);
  im.emplace_back("protocol", "tun");
  im.emplace_back("settings", settings);
  im.emplace_back("sniffing", in.sniffing ? *in.sniffing : defaultSniffing());
  om[at[0]].second = Array(1);
  om[at[0]].second.items().front() = std::move(inbound);

  bool hasDnsOut = std::any_of(outbounds.items().begin(), outbounds.items().end(),
                               [](const Value& o) { return conf::textIs(o, "tag", "dns-out"); });
  // A location that brings its own outbound with this tag keeps it, and the DNS rule then leads
  // there.
  if (!hasDnsOut) outbounds.push(dnsOutbound());
  om[at[1]].second = std::move(outbounds);

  Array routed;
  routed.reserve(rs.size() + 1);
  // Placed ahead of the location's rules so that none of them can claim port 53 first.
  routed.push_back(dnsRule());
  for (Value& r : rs) routed.push_back(std::move(r));
  om[at[2]].second = routingWith(config, std::move(routed));

  const Value* servers = dns.find("servers");
  // Fills in for missing or null servers. An empty list counts as the location's choice and stays.
  if (!servers || servers->isNull()) dns.set("servers", Array{"1.1.1.1", "1.0.0.1"});
  // Replaces any strategy the location has set.
  dns.set("queryStrategy", "UseIPv4");
  om[at[3]].second = std::move(dns);

  om[at[4]].second = logSection();
  return out;
}

}  // namespace

json::Value desktopConfig(const json::Value& config, bool proxy, bool ruDirect, bool windows) {
  // The windows flag has no effect in this mode, which has no adapter.
  if (proxy) return proxyConfig(requireObject(config), ruDirect);
  return tunnel(config, ruDirect, adapterSettings(windows));
}

json::Value tunnelConfig(const json::Value& config, bool ruDirect) {
  return tunnel(config, ruDirect, basicSettings());
}

std::vector<std::string> publicRoutes(const std::vector<std::string>& excluded) {
  std::vector<Range> ranges;
  ranges.reserve(excluded.size());
  for (const std::string& e : excluded) ranges.push_back(rangeOf(e));
  std::vector<std::string> out;
  walk(0, 0, ranges, out);
  return out;
}

bool hasRuDirect(const json::Value& config) {
  if (const Value* remarks = conf::optional(config, "remarks", Type::String)) {
    // The mark in the remarks outweighs the rules: rules() then keeps them all, whatever the
    // switch says.
    if (remarks->str().find(kNoRuDirectMark) != std::string::npos) return false;
  }
  const Value* routing = conf::optional(config, "routing", Type::Object);
  const Value* list =
      routing ? conf::optional(*routing, "rules", Type::Array, "routing.") : nullptr;
  if (!list) return false;
  return std::any_of(list->items().begin(), list->items().end(), isRuDirectRule);
}

bool isRuDirectRule(const json::Value& rule) {
  if (!rule.isObject() || !conf::textIs(rule, "outboundTag", kDirectOutbound)) return false;
  const Value* domain = rule.find("domain");
  if (!domain || !domain->isArray()) return false;
  // A rule with this tag counts whatever other keys it has.
  if (conf::textIs(rule, "ruleTag", kRuDirectTag)) return true;
  // Without the tag, a rule counts only if the domain list is its sole condition. With "type",
  // "domain" and "outboundTag" it does; one more key, such as "port", makes it an ordinary rule
  // that the switch leaves in place.
  return std::all_of(rule.members().begin(), rule.members().end(), [](const json::Member& m) {
    return m.first == "type" || m.first == "domain" || m.first == "outboundTag";
  });
}

}  // namespace kolv::tun_config
