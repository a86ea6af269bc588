/*
 * Checks how a location's JSON is turned into the configuration for TUN or proxy mode, and how the
 * IPv4 routes for the TUN adapter are computed. Most tests decode a fixture, run it through
 * desktopConfig and compare the encoded result as exact text, so key order counts as well as
 * values. The constants at the top are pieces of expected output that several tests join together,
 * so changing one moves many expectations at once. The later tests cover ru-direct rules, the
 * errors for wrongly typed input, and the route arithmetic on its own.
 */
#include "json_fixture.h"
#include "app/config/tun_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolv::tun_config {
namespace {

using json::Value;

using kolv::test::J;

const std::vector<std::string> kExcluded = {"0.0.0.0/8",     "10.0.0.0/8",     "127.0.0.0/8",
                                            "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                            "224.0.0.0/3"};

const char* kPublic =
    R"("1.0.0.0/8","2.0.0.0/7","4.0.0.0/6","8.0.0.0/7","11.0.0.0/8","12.0.0.0/6","16.0.0.0/4",)"
    R"("32.0.0.0/3","64.0.0.0/3","96.0.0.0/4","112.0.0.0/5","120.0.0.0/6","124.0.0.0/7",)"
    R"("126.0.0.0/8","128.0.0.0/3","160.0.0.0/5","168.0.0.0/8","169.0.0.0/9","169.128.0.0/10",)"
    R"("169.192.0.0/11","169.224.0.0/12","169.240.0.0/13","169.248.0.0/14","169.252.0.0/15",)"
    R"("169.255.0.0/16","170.0.0.0/7","172.0.0.0/12","172.32.0.0/11","172.64.0.0/10",)"
    R"("172.128.0.0/9","173.0.0.0/8","174.0.0.0/7","176.0.0.0/4","192.0.0.0/9","192.128.0.0/11",)"
    R"("192.160.0.0/13","192.169.0.0/16","192.170.0.0/15","192.172.0.0/14","192.176.0.0/12",)"
    R"("192.192.0.0/10","193.0.0.0/8","194.0.0.0/7","196.0.0.0/6","200.0.0.0/5","208.0.0.0/4")";

std::string windowsSettings() {
  return std::string(
             R"({"name":"KOLV","mtu":1500,"gateway":["172.19.0.1/30","fd19:6b6f:6c76::1/126"],)") +
         R"("dns":["172.19.0.2"],"autoSystemRoutingTable":[)" + kPublic +
         R"(,"::/0"],"autoOutboundsInterface":"auto","autoSystemWfpBlockLeak":["dns","misconfigtun"]})";
}

// Added after the location's own outbounds in TUN mode, unless the location already brings a
// dns-out.
const char* kDnsOut =
    R"({"tag":"dns-out","protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28"},)"
    R"({"action":"return","rCode":5}]}})";
// Expected at index 0 of the rules in TUN mode, ahead of those of the location, so tests that look
// for a location's first rule there must use index 1.
const char* kDnsRule =
    R"({"type":"field","inboundTag":["tun-in"],"port":"53","outboundTag":"dns-out"})";
// Replaces whatever log section the location has; the fixture's debug level must not survive.
const char* kLog = R"({"loglevel":"warning","access":"none"})";

// A location as the service writes it: two inbounds, a catch-all rule tied to
// them, a ru-direct rule, its own DNS, and a number past 64 bits.
const char* kLocation =
    R"({"remarks":"Германия","meta":{"id":7},"log":{"loglevel":"debug"},)"
    R"("inbounds":[{"tag":"socks-in","port":10808,"listen":"127.0.0.1","protocol":"socks",)"
    R"("sniffing":{"enabled":true,"destOverride":["http","tls"]}},{"tag":"http-in","port":10809,"protocol":"http"}],)"
    R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"de.example.net",)"
    R"("port":443,"users":[{"id":"u","level":12345678901234567890}]}]}},{"tag":"direct","protocol":"freedom"}],)"
    R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[)"
    R"({"type":"field","inboundTag":["socks-in","api","http-in","socks-in"],"outboundTag":"proxy"},)"
    R"({"type":"field","domain":["domain:ru"],"outboundTag":"direct"},)"
    R"({"type":"field","ip":["10.0.0.0/8"],"outboundTag":"direct"}]},)"
    R"("dns":{"servers":["8.8.8.8"],"hosts":{"a.example":"10.0.0.1"}},"policy":{"levels":{"0":{"handshake":4}}}})";

// The closing bracket is left off on purpose: the TUN test appends kDnsOut before closing the
// list, while the proxy test closes it at once.
const char* kOutbounds =
    R"([{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"de.example.net",)"
    R"("port":443,"users":[{"id":"u","level":12345678901234567890}]}]}},{"tag":"direct","protocol":"freedom"})";

TEST(DesktopConfig, TunModeWritesTheWholeConfiguration) {
  const Value location = J(kLocation);
  // Encoded before the call so that the last check can show the input was not edited in place.
  const std::string before = json::encode(location);
  // remarks and meta are gone, and so is the domain:ru rule, because the ru-direct switch is off.
  // The inboundTag list keeps its repeated socks-in, since only proxy mode retags. The location's
  // DNS servers and hosts stay, and queryStrategy is added after them.
  std::string want =
      std::string(R"({"log":)") + kLog +
      R"(,"inbounds":[{"tag":"tun-in","port":0,"protocol":"tun","settings":)" + windowsSettings() +
      R"(,"sniffing":{"enabled":true,"destOverride":["http","tls"]}}],"outbounds":)" + kOutbounds +
      "," + kDnsOut + R"(],"routing":{"domainStrategy":"IPIfNonMatch","rules":[)" + kDnsRule +
      R"(,{"type":"field","inboundTag":["socks-in","api","http-in","socks-in"],"outboundTag":"proxy"},)"
      R"({"type":"field","ip":["10.0.0.0/8"],"outboundTag":"direct"}]},)"
      R"("dns":{"servers":["8.8.8.8"],"hosts":{"a.example":"10.0.0.1"},"queryStrategy":"UseIPv4"},)"
      R"("policy":{"levels":{"0":{"handshake":4}}}})";
  EXPECT_EQ(json::encode(desktopConfig(location, false, false)), want);
  EXPECT_EQ(json::encode(location), before) << "the location's own object must not change";
}

TEST(DesktopConfig, ProxyModeWritesTheWholeConfiguration) {
  const Value location = J(kLocation);
  // The inbound has no port, listen or settings here; the daemon fills those in later. The list
  // socks-in, api, http-in, socks-in becomes proxy-in, api: three entries turn into the same tag
  // and only the first is kept. The domain:ru rule stays because the switch is on, and neither a
  // DNS outbound nor queryStrategy is added.
  std::string want =
      std::string(R"({"log":)") + kLog +
      R"(,"inbounds":[{"tag":"proxy-in","protocol":"mixed","sniffing":{"enabled":true,"destOverride":["http","tls"]}}],)"
      R"("outbounds":)" +
      kOutbounds +
      R"(],"routing":{"domainStrategy":"IPIfNonMatch","rules":[)"
      R"({"type":"field","inboundTag":["proxy-in","api"],"outboundTag":"proxy"},)"
      R"({"type":"field","domain":["domain:ru"],"outboundTag":"direct"},)"
      R"({"type":"field","ip":["10.0.0.0/8"],"outboundTag":"direct"}]},)"
      R"("dns":{"servers":["8.8.8.8"],"hosts":{"a.example":"10.0.0.1"}},"policy":{"levels":{"0":{"handshake":4}}}})";
  EXPECT_EQ(json::encode(desktopConfig(location, true, true)), want);
}

// With nothing to carry over, missing sections are appended in a fixed order, which the exact text
// pins down. TUN mode needs outbounds, a routing rule and DNS servers of its own; proxy mode adds
// only the inbound, an empty rule list and the log.
TEST(DesktopConfig, EmptyLocationGetsTheConstantPieces) {
  const Value empty = J("{}");
  EXPECT_EQ(
      json::encode(desktopConfig(empty, false, false)),
      std::string(R"({"inbounds":[{"tag":"tun-in","port":0,"protocol":"tun","settings":)") +
          windowsSettings() +
          R"(,"sniffing":{"enabled":true,"routeOnly":false,"destOverride":["http","tls","quic"]}}],)"
          R"("outbounds":[)" +
          kDnsOut + R"(],"routing":{"rules":[)" + kDnsRule +
          R"(]},"dns":{"servers":["1.1.1.1","1.0.0.1"],"queryStrategy":"UseIPv4"},"log":)" + kLog +
          "}");
  EXPECT_EQ(
      json::encode(desktopConfig(empty, true, false)),
      std::string(
          R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"routing":{"rules":[]},"log":)") +
          kLog + "}");
  // The settings from tunnelConfig hold just a name and an MTU, with none of the gateway, DNS or
  // route entries that desktopConfig writes.
  EXPECT_EQ(
      json::encode(
          tunnelConfig(empty, false).find("inbounds")->items()[0].find("settings")->members()),
      R"({"name":"kolv0","mtu":1500})");
}

TEST(DesktopConfig, OtherSystemsGetTheirOwnAdapterSettings) {
  // The fourth argument set to false selects this variant: no name, no dns, no IPv6 gateway and no
  // autoSystemWfpBlockLeak, but the same routes, including ::/0.
  Value out = desktopConfig(J("{}"), false, false, false);
  const Value& s = *out.find("inbounds")->items()[0].find("settings");
  EXPECT_EQ(json::encode(s),
            std::string(R"({"mtu":1500,"gateway":["172.19.0.1/30"],"autoSystemRoutingTable":[)") +
                kPublic + R"(,"::/0"],"autoOutboundsInterface":"auto"})");
}

struct SniffCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // JSON text pasted in as the value of inbounds, so it may also be null.
  const char* inbounds;
  const char* tun;    // the TUN inbound's sniffing
  const char* proxy;  // the proxy inbound's, or "" for none
};

class Sniffing : public testing::TestWithParam<SniffCase> {};

TEST_P(Sniffing, ComesFromTheFirstSocksInbound) {
  const SniffCase& c = GetParam();
  Value location = J(std::string(R"({"inbounds":)") + c.inbounds + "}");
  Value tun = desktopConfig(location, false, true);
  EXPECT_EQ(json::encode(*tun.find("inbounds")->items()[0].find("sniffing")), c.tun);
  Value proxy = desktopConfig(location, true, true);
  const Value* s = proxy.find("inbounds")->items()[0].find("sniffing");
  // A missing sniffing key gives a null pointer, which is mapped to the empty text the cases use
  // for "none".
  EXPECT_EQ(s ? json::encode(*s) : "", c.proxy);
}

// Used in TUN mode only, when the first socks inbound offers no sniffing; proxy mode leaves the
// key out instead.
const char* kDefaultSniffing =
    R"({"enabled":true,"routeOnly":false,"destOverride":["http","tls","quic"]})";

// A null sniffing counts as missing, while {"enabled":false} is a real value and is copied. The
// search ends at the first socks inbound even if it has no sniffing, so a second one is not
// consulted. Entries that are not objects, such as the bare text "socks", and other protocols are
// passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sniffing,
    testing::Values(
        SniffCase{"NoInbounds", "null", kDefaultSniffing, ""},
        SniffCase{"AnEmptyList", "[]", kDefaultSniffing, ""},
        SniffCase{"SocksSniffingOff", R"([{"protocol":"socks","sniffing":{"enabled":false}}])",
                  R"({"enabled":false})", R"({"enabled":false})"},
        SniffCase{"SocksSniffingNull", R"([{"protocol":"socks","sniffing":null}])", kDefaultSniffing, ""},
        SniffCase{"OnlyTheFirstSocksCounts",
                  R"([{"protocol":"socks"},{"protocol":"socks","sniffing":{"enabled":false}}])", kDefaultSniffing,
                  ""},
        SniffCase{
            "OtherInboundsAreSkipped",
            R"(["socks",{"protocol":"http","sniffing":{"a":1}},{"protocol":"socks","sniffing":{"b":2}}])",
            R"({"b":2})", R"({"b":2})"}),
    [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

TEST(DesktopConfig, ExistingDnsOutboundIsNotAddedTwice) {
  Value location = J(
      R"({"outbounds":[{"tag":"dns-out","protocol":"dns","settings":{"x":1}},{"tag":"p","protocol":"trojan"}]})");
  Value out = desktopConfig(location, false, true);
  // The location's own dns-out keeps its settings and its place in the list; only the routing rule
  // is still put in front.
  EXPECT_EQ(json::encode(*out.find("outbounds")), json::encode(*location.find("outbounds")));
  EXPECT_EQ(json::encode(out.find("routing")->find("rules")->items()[0]), kDnsRule);
}

TEST(DesktopConfig, DnsDefaultsFillOnlyWhatIsMissing) {
  struct Case {
    // Also serves as the expected proxy output, so it must be spelled just as the encoder writes
    // it, without spaces.
    const char* dns;
    const char* want;
  } cases[] = {
      {R"({"servers":["9.9.9.9",{"address":"8.8.4.4","port":53}]})",
       R"({"servers":["9.9.9.9",{"address":"8.8.4.4","port":53}],"queryStrategy":"UseIPv4"})"},
      {R"({"queryStrategy":"UseIP","servers":null,"tag":"d"})",
       R"({"queryStrategy":"UseIPv4","servers":["1.1.1.1","1.0.0.1"],"tag":"d"})"},
      {"null", R"({"servers":["1.1.1.1","1.0.0.1"],"queryStrategy":"UseIPv4"})"},
  };
  // Servers are filled in only when missing or null, but queryStrategy is forced: UseIP becomes
  // UseIPv4 and keeps its position as the first key. A null dns becomes a full section in TUN mode
  // and stays null in proxy mode.
  for (const Case& c : cases) {
    Value out = desktopConfig(J(std::string(R"({"dns":)") + c.dns + "}"), false, true);
    EXPECT_EQ(json::encode(*out.find("dns")), c.want) << c.dns;
    Value proxy = desktopConfig(J(std::string(R"({"dns":)") + c.dns + "}"), true, true);
    EXPECT_EQ(json::encode(*proxy.find("dns")), c.dns) << "proxy mode leaves dns alone";
  }
}

TEST(DesktopConfig, ProxyModeRetagsInboundsWithoutRepeats) {
  // Inbound tags A and B are replaced by proxy-in. In the second rule, C, 7, B, C, A turns into C,
  // 7, proxy-in, C, proxy-in, and dropping repeats leaves C, 7, proxy-in. The numeric tag 7 is not
  // treated as an inbound's tag, and a plain text inboundTag, a rule that is not an object and a
  // rule without tags pass through untouched.
  Value location =
      J(R"({"inbounds":[{"tag":"A","protocol":"socks"},{"tag":"B","protocol":"http"},{"tag":7}],)"
        R"("routing":{"rules":[{"inboundTag":["A","B","C"],"outboundTag":"p"},)"
        R"({"inboundTag":["C",7,"B","C","A"]},{"inboundTag":"A"},"text",{"outboundTag":"x"}]}})");
  Value out = desktopConfig(location, true, true);
  EXPECT_EQ(
      json::encode(*out.find("routing")->find("rules")),
      R"([{"inboundTag":["proxy-in","C"],"outboundTag":"p"},{"inboundTag":["C",7,"proxy-in"]},)"
      R"({"inboundTag":"A"},"text",{"outboundTag":"x"}])");
  // TUN mode keeps the lists as they are.
  Value tun = desktopConfig(location, false, true);
  // Index 1, because the DNS rule takes index 0.
  EXPECT_EQ(json::encode(tun.find("routing")->find("rules")->items()[1]),
            R"({"inboundTag":["A","B","C"],"outboundTag":"p"})");
}

struct RuCase {
  const char* name;
  const char* rule;
  bool ruDirect;  // the rule is one of the ru-direct rules
};

class RuDirectRule : public testing::TestWithParam<RuCase> {};

// Each case is checked three ways: on the rule alone, on a location holding it, and by whether
// desktopConfig drops it in both modes.
TEST_P(RuDirectRule, IsRemovedOnlyWhenTheSwitchIsOff) {
  const RuCase& c = GetParam();
  Value rule = J(c.rule);
  EXPECT_EQ(isRuDirectRule(rule), c.ruDirect);
  // A direct rule by address, which is not ru-direct and must survive every setting. It also keeps
  // the list from being empty when back() is called.
  Value other = J(R"({"type":"field","ip":["1.2.3.4"],"outboundTag":"direct"})");
  // The rule under test goes last, so back() finds it even after TUN mode puts its DNS rule in
  // front.
  Value location =
      Value(json::Object{{"routing", json::Object{{"rules", json::Array{other, rule}}}}});
  EXPECT_EQ(hasRuDirect(location), c.ruDirect);
  for (bool proxy : {false, true}) {
    Value off = desktopConfig(location, proxy, false);
    const json::Array& rules = off.find("routing")->find("rules")->items();
    // The last rule is still the tested one exactly when it is not ru-direct; otherwise the list
    // ends with the other rule.
    EXPECT_EQ(rules.back() == rule, !c.ruDirect) << "proxy " << proxy;
    EXPECT_TRUE(std::find(rules.begin(), rules.end(), other) != rules.end());
    Value on = desktopConfig(location, proxy, true);
    EXPECT_EQ(on.find("routing")->find("rules")->items().back(), rule);
  }
  // A location whose name carries the mark keeps every rule.
  location.set("remarks", "Москва Zizuz evirar");
  // The mark is found although other text comes before it, and it overrides the switch: the rule
  // stays even with ru-direct off.
  EXPECT_FALSE(hasRuDirect(location));
  EXPECT_EQ(desktopConfig(location, false, false).find("routing")->find("rules")->items().back(),
            rule);
}

// Without a tag, a rule qualifies when it goes to direct and has a domain list, even an empty one,
// but no ip. The ruleTag ru-direct makes the ip acceptable, yet an outbound other than direct
// still disqualifies the rule. A domain given as plain text does not qualify.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuDirectRule,
    testing::Values(
        RuCase{"TheRuleItself", R"({"type":"field","domain":["domain:ru"],"outboundTag":"direct"})", true},
        RuCase{"NoTypeAndAnEmptyDomainList", R"({"domain":[],"outboundTag":"direct"})", true},
        RuCase{"WithAddresses",
               R"({"type":"field","domain":["domain:ru"],"ip":["1.1.1.1"],"outboundTag":"direct"})", false},
        RuCase{
            "TaggedWithAddresses",
            R"({"type":"field","domain":["domain:ru"],"ip":["1.1.1.1"],"outboundTag":"direct","ruleTag":"ru-direct"})",
            true},
        RuCase{
            "TaggedThroughTheProxy",
            R"({"type":"field","domain":["domain:ru"],"outboundTag":"proxy","ruleTag":"ru-direct"})",
            false},
        RuCase{"DomainNotAList", R"({"type":"field","domain":"domain:ru","outboundTag":"direct"})", false},
        RuCase{
            "AnotherTagAndKey",
            R"({"type":"field","domain":["domain:ru"],"outboundTag":"direct","ruleTag":"other","x":1})",
            false}),
    [](const testing::TestParamInfo<RuCase>& info) { return std::string(info.param.name); });

TEST(DesktopConfig, WrongTypesAreTypeErrors) {
  struct Case {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"inbounds":{}})", "inbounds is an object, not a list"},
      {R"({"outbounds":"x"})", "outbounds is a text, not a list"},
      {R"({"routing":[]})", "routing is a list, not an object"},
      {R"({"routing":{"rules":{}}})", "routing.rules is an object, not a list"},
      {R"({"dns":["1.1.1.1"]})", "dns is a list, not an object"},
      {R"({"remarks":5,"routing":{"rules":[]}})", "remarks is a number, not a text"},
      {R"([])", "the configuration is array, not an object"},
  };
  // Both modes must reject each input, including a dns list, although proxy mode otherwise passes
  // dns through unchanged.
  for (const Case& c : cases) {
    for (bool proxy : {false, true}) {
      try {
        desktopConfig(J(c.config), proxy, false);
        // Reached only if nothing was thrown; it records the failure and lets the remaining cases
        // run.
        ADD_FAILURE() << c.config << " proxy " << proxy;
      } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

// Quotes each entry and puts commas between them, so an empty list gives an empty text, which is
// how "no routes left" is checked below.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + ("\"" + s + "\"");
  return out;
}

TEST(PublicRoutes, CoverEverythingOutsideTheExcludedRanges) {
  EXPECT_EQ(joined(publicRoutes(kExcluded)), kPublic);
  EXPECT_EQ(publicRoutes(kExcluded).size(), 46u);
  const std::string ten =
      R"("0.0.0.0/5","8.0.0.0/7","11.0.0.0/8","12.0.0.0/6","16.0.0.0/4","32.0.0.0/3","64.0.0.0/2","128.0.0.0/1")";
  EXPECT_EQ(joined(publicRoutes({"10.0.0.0/8"})), ten);
  EXPECT_EQ(joined(publicRoutes({"10.1.2.3/8"})), ten) << "host bits count as the network";
  EXPECT_EQ(joined(publicRoutes({})), R"("0.0.0.0/0")");
  EXPECT_EQ(joined(publicRoutes({"0.0.0.0/0"})), "");
  // A range nested in another excluded one must not bring any addresses back.
  EXPECT_EQ(joined(publicRoutes({"0.0.0.0/0", "10.0.0.0/8"})), "");
  std::vector<std::string> last = publicRoutes({"255.255.255.255"});
  ASSERT_EQ(last.size(), 32u);
  EXPECT_EQ(last.front(), "0.0.0.0/1");
  EXPECT_EQ(last.back(), "255.255.255.254/32");
  EXPECT_EQ(joined(publicRoutes({"128.0.0.0/1", "0.0.0.0/2", "64.0.0.0/3"})), R"("96.0.0.0/3")");
}

TEST(PublicRoutes, BadPrefixesAreFormatErrors) {
  for (const char* bad :
       {"300.0.0.0/8", "10.0.0/8", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0.0/8", "-1.0.0.0/8"}) {
    try {
      // A valid prefix comes first, so the message has to name the entry that is wrong and not
      // simply the first one.
      publicRoutes({"1.0.0.0/8", bad});
      ADD_FAILURE() << bad;
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("not a network: ") + bad);
    }
  }
  // For these only the error type is checked, not the message. They cover stray letters, empty
  // parts, an empty text and a number too large for a 64-bit integer.
  for (const char* bad :
       {"10.x.0.0/8", "10.0.0.0/", "10..0.0/8", "", "10.0.0.0/8a", "99999999999999999999.0.0.0"})
    EXPECT_THROW(publicRoutes({bad}), FormatError) << bad;
}

}  // namespace
}  // namespace kolv::tun_config
