// The translation into what the engine runs: each key that decides a route is
// carried over or refused, never dropped.
#include "kolvcore/adapt.h"

#include <gtest/gtest.h>

#include <set>

using kolvcore::adapt;
using kolvcore::Plan;
using kolvcore::Ports;

namespace {

// Folds both outcomes into one string, so a table of cases needs a single comparison: the
// translated configuration on success, or "error: " and adapt's text on a refusal.
std::string translated(const std::string& in, Plan* plan = nullptr) {
  Plan p;
  // With Ports::Placeholder every private port in the expected texts is 1, so the result is the
  // same on each run and can be compared whole. Ports::Free picks real ports, and the tests that
  // use it check relations between them instead.
  std::string e = adapt(in, Ports::Placeholder, &p);
  // The plan is copied out before the error is looked at, so after a refusal the caller gets
  // whatever adapt had put in it by then.
  if (plan) *plan = p;
  // An empty string from adapt means success; only then is p.config read.
  return e.empty() ? p.config : "error: " + e;
}

// The log section expected where the input has none, and also where its level is "none":
// {"loglevel":"none","error":"/tmp/e"} turns into exactly this, losing the error file. A level
// such as "info" is kept and only gains "access":"none".
constexpr const char* kLog = R"("log":{"loglevel":"warning","access":"none"})";
// Kept as decimal text because it is spliced between raw string pieces of the expected JSON. The
// value comes from the engine's own constant, so a change of the mark needs no edit here.
const std::string kMark = std::to_string(kolvcore::tun::engineMark);
// What a configuration with the front gets without a policy of its own: the
// engine's 4 s for a handshake on the front's inbounds, its other times as
// they are without one.
constexpr const char* kHandshake =
    R"("policy":{"levels":{"0":{"handshake":4,"connIdle":300,"uplinkOnly":1,"downlinkOnly":1}}})";

// The whole encoded text is compared, so key order counts as well as content. Keys that were there
// keep their place and added ones go to the end: the second rule of the first case gains "type"
// after "outboundTag", and the loopback case gets "log" and then "inbounds" after "routing". The
// tun inbound is the exception: it is written anew, with its tag first.
TEST(Adapt, TranslatesWhatTheEngineLacks) {
  struct Case {
    const char* name;
    // These are std::string and not const char* because several expected texts are joined at run
    // time from kLog, kHandshake and kMark.
    std::string in, out;
  } cases[] = {
      {"mixed becomes our front over a socks and an http inbound; rules follow both",
       R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed","listen":"127.0.0.1","port":1080,)"
       R"("settings":{"auth":"noauth","udp":true},"sniffing":{"enabled":true,"routeOnly":false}}],)"
       R"("routing":{"rules":[{"type":"field","inboundTag":["proxy-in","other"],"outboundTag":"p"},)"
       R"({"inboundTag":"proxy-in","outboundTag":"q"}]}})",
       R"({"inbounds":[{"tag":"proxy-in","protocol":"socks","listen":"127.0.0.1","port":1,)"
       R"("settings":{"auth":"noauth","udp":true},"sniffing":{"enabled":true}},)"
       R"({"tag":"proxy-in.http","protocol":"http","listen":"127.0.0.1","port":1,"settings":{},"sniffing":{"enabled":true}}],)"
       R"("routing":{"rules":[{"type":"field","inboundTag":["proxy-in","proxy-in.http","other"],"outboundTag":"p"},)"
       R"({"inboundTag":["proxy-in","proxy-in.http"],"outboundTag":"q","type":"field"}]},)" +
           std::string(kLog) + "," + kHandshake + "}"},
      {"a policy of the configuration's own stays as it is",
       R"({"inbounds":[{"tag":"m","protocol":"mixed","port":1080}],"policy":{"levels":{"0":{"handshake":9}}}})",
       R"({"inbounds":[{"tag":"m","protocol":"socks","listen":"127.0.0.1","port":1,"settings":{}},)"
       R"({"tag":"m.http","protocol":"http","listen":"127.0.0.1","port":1,"settings":{}}],)"
       R"("policy":{"levels":{"0":{"handshake":9}}},)" + std::string(kLog) + "}"},
      {"loopback becomes a hop through a private inbound that stands for its tag",
       R"({"outbounds":[{"tag":"lb","protocol":"loopback","settings":{"inboundTag":"re"}},{"tag":"lb2","protocol":"loopback","settings":{"inboundTag":"re"}}],)"
       R"("routing":{"rules":[{"type":"field","inboundTag":["re"],"outboundTag":"p"}]}})",
       R"({"outbounds":[{"tag":"lb","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1}]}},)"
       R"({"tag":"lb2","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1}]}}],)"
       R"("routing":{"rules":[{"type":"field","inboundTag":["re","re.loop"],"outboundTag":"p"}]},)" +
           std::string(kLog) +
           R"(,"inbounds":[{"tag":"re.loop","protocol":"socks","listen":"127.0.0.1","port":1,"settings":{"auth":"noauth","udp":true}}]})"},
      {"dialerProxy becomes a chain through that outbound",
       R"({"outbounds":[{"tag":"a","protocol":"vmess","streamSettings":{"network":"tcp","sockopt":{"dialerProxy":"b","mark":3}}}]})",
       R"({"outbounds":[{"tag":"a","protocol":"vmess","streamSettings":{"network":"tcp","sockopt":{"mark":3}},)"
       R"("proxySettings":{"tag":"b"}}],)" +
           std::string(kLog) + "}"},
      {"health checks go; fallbacks without them are never used; round robin picks among the same members",
       R"({"observatory":null,"burstObservatory":{},"routing":{"balancers":[{"tag":"b","selector":["p"],"fallbackTag":"f","strategy":{"type":"roundRobin"}}]}})",
       R"({"routing":{"balancers":[{"tag":"b","selector":["p"]}]},)" + std::string(kLog) + "}"},
      {"the strategy of the dns answers and routeOnly only shape addresses",
       R"({"dns":{"servers":["1.1.1.1"],"queryStrategy":"UseIPv4"},"log":{"loglevel":"none","error":"/tmp/e"},)"
       R"("inbounds":[{"tag":"s","protocol":"socks","sniffing":{"routeOnly":true}}]})",
       R"({"dns":{"servers":["1.1.1.1"]},"log":{"loglevel":"warning","access":"none"},)"
       R"("inbounds":[{"tag":"s","protocol":"socks","sniffing":{}}]})"},
      {"tun becomes the transparent inbound of the kernel capture; every outbound leaves marked; the builder's dns "
       "rules become a chain into a blackhole; quic sniffing goes",
       R"({"inbounds":[{"port":0,"protocol":"tun","settings":{"gateway":["172.19.0.1/30"],"mtu":1500,"name":"KOLV"},)"
       R"("sniffing":{"destOverride":["http","tls","quic"],"enabled":true,"routeOnly":false},"tag":"tun-in"}],)"
       R"("outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28"},)"
       R"({"action":"return","rCode":5}]},"tag":"dns-out"}]})",
       R"({"inbounds":[{"tag":"tun-in","protocol":"dokodemo-door","listen":"127.0.0.1","port":1,)"
       R"("settings":{"network":"tcp,udp","followRedirect":true},"streamSettings":{"sockopt":{"tproxy":"tproxy","mark":)" +
           kMark + R"(}},"sniffing":{"destOverride":["http","tls"],"enabled":true}}],)"
           R"("outbounds":[{"protocol":"vless","tag":"proxy","streamSettings":{"sockopt":{"mark":)" +
           kMark + R"(}}},{"protocol":"dns","settings":{},"tag":"dns-out","streamSettings":{"sockopt":{"mark":)" + kMark +
           R"(}},"proxySettings":{"tag":"dns-out.refuse"}},{"tag":"dns-out.refuse","protocol":"blackhole"}],)" + kLog + "}"},
      {"an interface of this computer becomes the mark that leaves around the tunnel",
       R"({"outbounds":[{"tag":"a","streamSettings":{"sockopt":{"interface":"lo","mark":3}}}]})",
       R"({"outbounds":[{"tag":"a","streamSettings":{"sockopt":{"mark":)" + kMark + "}}}]," + kLog + "}"},
      {"numbers keep their digits", R"({"log":{"loglevel":"info"},"policy":{"levels":{"0":{"handshake":12345678901234567890}}}})",
       R"({"log":{"loglevel":"info","access":"none"},"policy":{"levels":{"0":{"handshake":12345678901234567890}}}})"},
  };
  // EXPECT and not ASSERT, so one failing case doesn't hide the ones after it; the name tells
  // which row differed.
  for (const auto& c : cases) EXPECT_EQ(translated(c.in), c.out) << c.name;
}

// Several rows are near twins of inputs accepted above, and mark where the line runs. Query types
// "1,28" followed by a return are translated, while "1,28,16" is refused. A fallbackTag is dropped
// when the observatory is null or empty, but refused once a subjectSelector watches outbounds,
// because then the fallback could really be taken.
TEST(Adapt, RefusesWhatWouldChangeTheRoute) {
  struct Case {
    const char* name;
    // Each input holds little more than the keys in question. The chain rows don't even give the
    // outbound a protocol, so these refusals must not depend on one being there.
    const char* in;
    // The text without the "error: " that translated() puts in front; the comparison below adds
    // it.
    std::string error;
  } cases[] = {
      {"two tuns", R"({"inbounds":[{"tag":"t","protocol":"tun"},{"tag":"u","protocol":"tun"}]})",
       "config: only one tun inbound can run"},
      {"tun device name", R"({"inbounds":[{"tag":"t","protocol":"tun","settings":{"name":"a-name-of-16-byte"}}]})",
       R"(tun: "a-name-of-16-byte" cannot name a network device on this computer)"},
      {"interface", R"({"outbounds":[{"tag":"a","streamSettings":{"sockopt":{"interface":"kolv-none0"}}}]})",
       R"(config: outbound "a": sockopt.interface "kolv-none0" names no network interface of this computer)"},
      {"reality", R"({"outbounds":[{"tag":"a","protocol":"vless","streamSettings":{"security":"reality"}}]})",
       R"(config: outbound "a": security "reality" is not supported by this engine)"},
      {"flow", R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[{"users":[{"id":"x","flow":"xtls-rprx-vision"}]}]}}]})",
       R"(config: outbound "a": flow "xtls-rprx-vision" is not supported by this engine)"},
      {"dns rules", R"({"outbounds":[{"tag":"dns-out","protocol":"dns","settings":{"rules":[{"action":"hijack"}]}}]})",
       R"(config: outbound "dns-out": the rules of a dns outbound are not supported by this engine)"},
      {"dns rules that pass more than addresses on",
       R"({"outbounds":[{"tag":"d","protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28,16"},{"action":"return","rCode":5}]}}]})",
       R"(config: outbound "d": the rules of a dns outbound are not supported by this engine)"},
      {"dns rules that send the rest on",
       R"({"outbounds":[{"tag":"d","protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28"},{"action":"direct"}]}}]})",
       R"(config: outbound "d": the rules of a dns outbound are not supported by this engine)"},
      {"dns rules for some names only",
       R"({"outbounds":[{"tag":"d","protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28","domain":["x"]},{"action":"return","rCode":5}]}}]})",
       R"(config: outbound "d": the rules of a dns outbound are not supported by this engine)"},
      {"loopback without a tag", R"({"outbounds":[{"tag":"l","protocol":"loopback"}]})",
       R"(config: outbound "l": a loopback needs settings.inboundTag)"},
      {"chain over a transport", R"({"outbounds":[{"tag":"a","streamSettings":{"network":"ws","sockopt":{"dialerProxy":"b"}}}]})",
       R"(config: outbound "a": a chain through another outbound carries only plain TCP with this engine)"},
      {"chain over tls", R"({"outbounds":[{"tag":"a","proxySettings":{"tag":"b"},"streamSettings":{"security":"tls"}}]})",
       R"(config: outbound "a": a chain through another outbound carries only plain TCP with this engine)"},
      {"two chains", R"({"outbounds":[{"tag":"a","proxySettings":{"tag":"c"},"streamSettings":{"sockopt":{"dialerProxy":"b"}}}]})",
       R"(config: outbound "a": dialerProxy and proxySettings name different outbounds)"},
      {"least load", R"({"routing":{"balancers":[{"tag":"b","strategy":{"type":"leastLoad","settings":{"costs":[]}}}]}})",
       R"(config: balancer "b": strategy "leastLoad" is not supported by this engine)"},
      {"watched fallback", R"({"observatory":{"subjectSelector":["p"]},"routing":{"balancers":[{"tag":"b","fallbackTag":"f"}]}})",
       R"(config: balancer "b": fallbackTag is not supported by this engine)"},
      {"rule condition the engine skips", R"({"routing":{"rules":[{"type":"field","process":["x"],"outboundTag":"d"}]}})",
       R"(config: routing rule key "process" is not supported by this engine)"},
      {"fakedns section", R"({"fakedns":[{"ipPool":"198.18.0.0/15"}]})", "config: fakedns is not supported by this engine"},
      {"fakedns server", R"({"dns":{"servers":[{"address":"fakedns"}]}})", "config: fakedns is not supported by this engine"},
      {"fakedns sniffing", R"({"inbounds":[{"tag":"m","protocol":"mixed","port":1,"sniffing":{"destOverride":["fakedns+others"]}}]})",
       "config: fakedns is not supported by this engine"},
      {"mixed on a name", R"({"inbounds":[{"tag":"m","protocol":"mixed","listen":"localhost","port":1}]})",
       R"(config: the mixed inbound listens on "localhost", which is not an address)"},
      {"mixed on a range", R"({"inbounds":[{"tag":"m","protocol":"mixed","port":"1000-2000"}]})",
       "config: the mixed inbound needs one port"},
  };
  // The message is compared in full, so its wording is fixed too: the quoted tag, key and value
  // tell the user which part of the configuration to change.
  for (const auto& c : cases) EXPECT_EQ(translated(c.in), "error: " + c.error) << c.name;
}

// With real ports the text differs from run to run, so this checks what must hold between the
// ports. The mixed inbound and the loopback share the tag "m" on purpose: the engine's socks
// inbound already takes "m", which leaves the loopback's private inbound to take another.
TEST(Adapt, PlansTheFrontOnFreePrivatePorts) {
  Plan p;
  ASSERT_EQ(adapt(R"({"inbounds":[{"tag":"m","protocol":"mixed","listen":"127.0.0.1","port":2080}],)"
                  R"("outbounds":[{"tag":"l","protocol":"loopback","settings":{"inboundTag":"m"}}]})",
                  Ports::Free, &p),
            "");
  // ASSERT, because the lines below index fronts[0] and would read past an empty vector.
  ASSERT_EQ(p.fronts.size(), 1u);
  // The front keeps the address and port the configuration asked for, since clients connect there;
  // the engine's socks and http inbounds move to private ports behind it.
  EXPECT_EQ(p.fronts[0].listen, "127.0.0.1");
  EXPECT_EQ(p.fronts[0].port, 2080);
  // A set drops duplicates, so its size shows whether the two ports differ: two equal ports would
  // leave one element.
  std::set<int> ports = {p.fronts[0].socksPort, p.fronts[0].httpPort};
  // The loopback's private inbound: a third port, and a tag of its own.
  EXPECT_NE(p.config.find(R"("tag":"m.loop")"), std::string::npos) << p.config;
  // The socks and http inbounds listen on the same address, so with one port for both the second
  // could not bind.
  EXPECT_EQ(ports.size(), 2u);
  // Nor may either private port be the front's own 2080, which the front itself has to bind.
  EXPECT_EQ(ports.count(2080), 0u);
}

// The settings of the tun inbound are split: the device name and the dns addresses are handed over
// in the plan, while the engine's configuration gets an inbound on the capture port.
TEST(Adapt, PlansTheTunnelOnAFreeCapturePort) {
  Plan p;
  ASSERT_EQ(adapt(R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"KOLV","dns":["172.19.0.2"]}}],)"
                  R"("outbounds":[{"protocol":"freedom"}]})",
                  Ports::Free, &p),
            "");
  // Guards the dereferences below, as p.tun is empty when no tunnel is planned.
  ASSERT_TRUE(p.tun);
  EXPECT_EQ(p.tun->name, "KOLV");
  EXPECT_EQ(p.tun->dns, std::vector<std::string>{"172.19.0.2"});
  // Above 1 rules out both an unset 0 and the placeholder port 1, so a real port was picked.
  EXPECT_GT(p.capturePort, 1);
  // The plan and the engine's configuration must name the same port, or captured traffic would go
  // where nothing listens. The comma after the number stops a longer one from matching: 4100 must
  // not be found in "port":41000.
  EXPECT_NE(p.config.find(R"("port":)" + std::to_string(p.capturePort) + ","), std::string::npos) << p.config;
  // Proxy mode plans no tunnel.
  ASSERT_EQ(adapt(R"({"inbounds":[{"tag":"s","protocol":"socks","port":1}]})", Ports::Free, &p), "");
  // p still held the tunnel of the first call, so this also shows that adapt clears an old plan
  // instead of adding to it.
  EXPECT_FALSE(p.tun);
}

// adaptProbe rewrites one outbound in place and returns an error text, empty on success. A single
// outbound has no room for helpers: in a full configuration a loopback needs a private inbound and
// dns rules need a second, blackhole outbound, so both are refused here.
TEST(Adapt, ProbesStandAlone) {
  // The result of decode is dereferenced unchecked here and below, which holds only while these
  // literals are valid JSON.
  kolv::json::Value lb = *kolv::json::decode(R"({"tag":"ping-0","protocol":"loopback","settings":{"inboundTag":"x"}})");
  EXPECT_EQ(kolvcore::adaptProbe(lb), R"(config: outbound "ping-0": a loopback cannot be probed)");
  // No outbound "gone" exists anywhere in this test. The chain is translated by name alone, so
  // whoever builds the probe's configuration has to supply that outbound.
  kolv::json::Value chained =
      *kolv::json::decode(R"({"tag":"ping-1","protocol":"vmess","streamSettings":{"sockopt":{"dialerProxy":"gone"}}})");
  EXPECT_EQ(kolvcore::adaptProbe(chained), "");
  // Taking dialerProxy out leaves an empty sockopt in place; the object is not removed.
  EXPECT_EQ(kolv::json::encode(chained),
            R"({"tag":"ping-1","protocol":"vmess","streamSettings":{"sockopt":{}},"proxySettings":{"tag":"gone"}})");
  // A probe tied to the physical adapter while the tunnel is up leaves marked.
  kolv::json::Value bound = *kolv::json::decode(R"({"tag":"ping-2","protocol":"vmess","streamSettings":{"sockopt":{"interface":"lo"}}})");
  EXPECT_EQ(kolvcore::adaptProbe(bound), "");
  // The interface key is replaced by the mark, just as in a full configuration. "lo" is used
  // because the name must belong to an interface of the computer running the test.
  EXPECT_EQ(kolv::json::encode(bound), R"({"tag":"ping-2","protocol":"vmess","streamSettings":{"sockopt":{"mark":)" + kMark + "}}}");
  kolv::json::Value dns = *kolv::json::decode(
      R"({"tag":"ping-3","protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28"},{"action":"return","rCode":5}]}})");
  // The very rules that the tun case above accepts, so the refusal comes from probing alone and
  // not from their content.
  EXPECT_EQ(kolvcore::adaptProbe(dns), R"(config: outbound "ping-3": the rules of a dns outbound are not supported by this engine)");
}

}  // namespace
