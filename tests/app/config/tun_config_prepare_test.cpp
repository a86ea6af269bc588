// What the application writes must pass the daemon's check, and the daemon
// must change nothing but what it rewrites by rule: the one inbound, the log
// section and the top-level keys it does not keep.
#include <gtest/gtest.h>

#include <string>

#include "app/config/tun_config.h"
#include "desktop/prepare.h"

namespace {

using kolv::json::Array;
using kolv::json::Object;
using kolv::json::Value;

// Throws with the decoder's message and the text itself when a fixture does not parse, so a typo
// there is not taken for a failure of the code under test.
Value J(const std::string& text) {
  std::string error;
  auto v = kolv::json::decode(text, &error);
  if (!v) throw std::runtime_error("bad fixture: " + error + ": " + text);
  return *v;
}

// Three shapes of location: an empty object; a full one with two inbounds, its own dns-out
// outbound and keys that get dropped; and one with a single inbound, a port spelled 443.0, a
// balancer and null DNS servers. The level 12345678901234567890 is above the signed 64-bit
// maximum, so reading it into such an integer would change it.
const char* kLocations[] = {
    "{}",
    R"({"remarks":"Германия","meta":{"id":7},"log":{"loglevel":"debug"},"api":{"tag":"api"},)"
    R"("inbounds":[{"tag":"socks-in","port":10808,"listen":"127.0.0.1","protocol":"socks",)"
    R"("sniffing":{"enabled":true,"destOverride":["http","tls"]}},{"tag":"http-in","port":10809,"protocol":"http"}],)"
    R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"de.example.net",)"
    R"("port":443,"users":[{"id":"u","level":12345678901234567890}]}]}},{"tag":"direct","protocol":"freedom"},)"
    R"({"tag":"dns-out","protocol":"dns"}],)"
    R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[)"
    R"({"type":"field","inboundTag":["socks-in","api","http-in"],"outboundTag":"proxy"},)"
    R"({"type":"field","domain":["domain:ru"],"outboundTag":"direct"},)"
    R"({"type":"field","ip":["10.0.0.0/8"],"outboundTag":"direct","ruleTag":"ru-direct","domain":["ya.ru"]}]},)"
    R"("dns":{"servers":["8.8.8.8"]},"policy":{"levels":{"0":{"handshake":4}}},"stats":{}})",
    R"({"remarks":"Zizuz evirar","inbounds":[{"tag":"s","protocol":"socks","sniffing":{"enabled":false}}],)"
    R"("outbounds":[{"tag":"p","protocol":"trojan","settings":{"servers":[{"address":"1.2.3.4","port":443.0}]}}],)"
    R"("routing":{"balancers":[{"tag":"B","selector":["p"]}],"rules":[{"type":"field","inboundTag":["s"],"balancerTag":"B"}]},)"
    R"("dns":{"servers":null}})",
};

// The daemon's rewrite of a configuration, done by hand from its rules.
Value daemonView(const Value& written, bool proxy) {
  // log is not listed because it is replaced below; remarks, meta and api fall away because they
  // are not listed either.
  static const char* kept[] = {"inbounds",    "outbounds",        "routing", "dns",    "policy",
                               "observatory", "burstObservatory", "stats",   "fakedns"};
  Value v = Value::object();
  for (const auto& [key, value] : written.members()) {
    if (std::find(std::begin(kept), std::end(kept), key) != std::end(kept)) v.set(key, value);
  }
  const Value& in = written.find("inbounds")->items().at(0);
  Value inbound = Object{{"tag", *in.find("tag")}, {"protocol", *in.find("protocol")}};
  // Sniffing can be missing: in proxy mode the empty location gets none, so the pointer is tested
  // before use.
  if (const Value* s = in.find("sniffing"); s && s->isObject()) inbound.set("sniffing", *s);
  if (proxy) {
    inbound.set("listen", "127.0.0.1");
    // Port 1 is what the test's callback hands out; the two must change together.
    inbound.set("port", 1);
    inbound.set("settings", Object{{"auth", "noauth"}, {"udp", true}});
  } else {
    // TUN settings pass through as written; the dereference relies on desktopConfig having put
    // them into the inbound.
    inbound.set("settings", *in.find("settings"));
    inbound.set("port", 0);
  }
  v.set("inbounds", Array{inbound});
  v.set("log", Object{{"loglevel", "warning"}, {"access", "none"}});
  return v;
}

TEST(DesktopConfigPrepare, EveryWrittenConfigurationPassesUnchangedInMeaning) {
  for (const char* location : kLocations) {
    for (bool proxy : {false, true}) {
      for (bool ruDirect : {false, true}) {
        SCOPED_TRACE(std::string(location) + (proxy ? " proxy" : " tun") +
                     (ruDirect ? " ru-direct" : ""));
        Value written = kolv::tun_config::desktopConfig(J(location), proxy, ruDirect);
        // The callback supplies the port, and a fixed 1 makes the result predictable. It shows
        // only in proxy mode, since TUN mode expects port 0.
        auto prepared = kolvd::prepare(kolv::json::encode(written), false,
                                       [] { return kolvd::Result<int>(1); });
        // This has to stop the test on failure, because the lines after it read the prepared
        // result.
        ASSERT_TRUE(prepared.ok()) << prepared.error.text;
        EXPECT_EQ(prepared->mode, proxy ? "proxy" : "tun");
        EXPECT_EQ(prepared->port, proxy ? 1 : 0);
        // Exact text is compared, so layout and the final newline count too.
        EXPECT_EQ(prepared->config, kolv::json::encode(daemonView(written, proxy), true) + "\n");
      }
    }
  }
}

}  // namespace
