// The daemon's configuration check: refusal texts word for word, the
// rewritten form, numbers and characters as received.
#include "desktop/prepare.h"

#include <gtest/gtest.h>

#include <string>

using kolvd::Prepared;
using kolvd::Result;
namespace json = kolv::json;

namespace {

// Feeds configuration texts to kolvd::prepare and kolvd::bind and compares the refusal or the
// rewritten JSON with what is expected, mostly character by character. The port source is handed
// to prepare as a function. This one gives a fixed 1080, so that expected texts can contain it,
// while other tests pass a lambda to see whether a port is asked for or to make the source fail.
// Both functions return a result that holds either a value or an error text. The tables and
// literals therefore fix the wording, the key order and the spelling of numbers.
Result<int> port1080() { return 1080; }

// One configuration and its refusal. An error of just "config: " asks for that prefix with some
// text after it, because the rest is the JSON decoder's own message.
struct Case {
  const char* name;
  std::string config;
  std::string error;  // "" when it passes
};

// Folds the result into one string, empty for success, so that passing and refused rows share one
// table and one comparison.
std::string prepareError(const std::string& config) {
  Result<Prepared> p = kolvd::prepare(config, false, port1080);
  return p.ok() ? "" : p.error.text;
}

// The settings go in as raw JSON, not as a quoted string, so a caller can also pass something that
// is not an object, such as 7.
std::string tun(const std::string& settings) {
  return R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":)" + settings + "}]}";
}

TEST(Prepare, RefusesWithTheExactText) {
  // The two sides of the limit on a tun name: 63 bytes pass and 64 are refused.
  const std::string name63(63, 'n'), name64(64, 'n');
  // The rows also fix the order of checks. Forbidden keys and values are looked for before the
  // inbound is: the "ext domain list" row has an empty inbound list, yet its error is about the
  // file. In the path of an error a list adds no index, and a string inside a list adds an empty
  // name, hence the final dot in "routing.rules.domain.". Keys are matched in any case but shown
  // as they were written.
  const Case cases[] = {
      {"not json", "{", "config: "},  // decoder message follows
      {"two inbounds", R"({"inbounds":[{"tag":"a","protocol":"mixed"},{"tag":"b","protocol":"mixed"}]})",
       "config: one inbound is expected, which names the mode"},
      {"no inbound", R"({"inbounds":[]})", "config: one inbound is expected, which names the mode"},
      {"inbounds not a list", R"({"inbounds":{"tag":"a"}})", "config: one inbound is expected, which names the mode"},
      {"null config", "null", "config: one inbound is expected, which names the mode"},
      {"empty tag", R"({"inbounds":[{"tag":"","protocol":"mixed"}]})", "config: the inbound has no tag"},
      {"number tag", R"({"inbounds":[{"tag":7,"protocol":"mixed"}]})", "config: the inbound has no tag"},
      {"inbound not an object", R"({"inbounds":[5]})", "config: the inbound has no tag"},
      {"transparent proxy", R"({"inbounds":[{"tag":"t","protocol":"dokodemo-door"}]})",
       R"(config: inbound "dokodemo-door" is not one the daemon runs)"},
      {"protocol not a string", R"({"inbounds":[{"tag":"t","protocol":5}]})",
       R"(config: inbound "" is not one the daemon runs)"},
      {"mtu 575", tun(R"({"mtu":575})"), R"(config: tun setting "mtu" is not what it should be)"},
      {"mtu 65536", tun(R"({"mtu":65536})"), R"(config: tun setting "mtu" is not what it should be)"},
      {"mtu 1500.0", tun(R"({"mtu":1500.0})"), R"(config: tun setting "mtu" is not what it should be)"},
      {"mtu as text", tun(R"({"mtu":"1500"})"), R"(config: tun setting "mtu" is not what it should be)"},
      {"stack choice", tun(R"({"stack":"gvisor"})"), R"(config: tun setting "stack" is not known)"},
      {"name of 64 bytes", tun(R"({"name":")" + name64 + "\"}"), R"(config: tun setting "name" is not what it should be)"},
      {"name with a slash", tun(R"({"name":"a/b"})"), R"(config: tun setting "name" is not what it should be)"},
      {"name with a quote", tun(R"({"name":"a'b"})"), R"(config: tun setting "name" is not what it should be)"},
      {"gateway without length", tun(R"({"gateway":["172.19.0.1"]})"),
       R"(config: tun setting "gateway" is not what it should be)"},
      {"route with length 33", tun(R"({"autoSystemRoutingTable":["1.0.0.0/33"]})"),
       R"(config: tun setting "autoSystemRoutingTable" is not what it should be)"},
      {"dns as a prefix", tun(R"({"dns":["172.19.0.2/32"]})"), R"(config: tun setting "dns" is not what it should be)"},
      {"leak block of 65 bytes", tun(R"({"autoSystemWfpBlockLeak":[")" + std::string(65, 'x') + "\"]}"),
       R"(config: tun setting "autoSystemWfpBlockLeak" is not what it should be)"},
      {"ext domain list", R"({"routing":{"rules":[{"domain":["ext:x.dat:ru"]}]},"inbounds":[]})",
       "config: routing.rules.domain. names a file"},
      {"certificate file", R"({"outbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"certificateFile":"/x"}]}}}]})",
       "config: outbounds.streamSettings.tlsSettings.certificates.certificateFile names a file"},
      {"key log", R"({"outbounds":[{"MasterKeyLog":"k"}]})", "config: outbounds.MasterKeyLog names a file"},
      {"abstract socket", R"({"outbounds":[{"settings":{"address":"@sock"}}]})",
       "config: outbounds.settings.address is a socket of this computer"},
      {"socket path", R"({"inbounds":[{"tag":"a","protocol":"mixed","listen":"/run/x.sock"}]})",
       "config: inbounds.listen is a socket of this computer"},
      {"unix socket", R"({"outbounds":[{"settings":{"Dest":"unix:/x"}}]})",
       "config: outbounds.settings.Dest is a socket of this computer"},
      {"file in a key", R"({"dns":{"hosts":{"ext:../../etc/shadow:x":"1.1.1.1"}}})", "config: dns.hosts.ext:../../etc/shadow:x names a file"},
      {"file in a key of any case", R"({"dns":{"hosts":{"Ext-Domain:f:x":"1.1.1.1"}}})", "config: dns.hosts.Ext-Domain:f:x names a file"},
      {"file in a value of any case", R"({"routing":{"rules":[{"ip":["EXT-IP:f:x"]}]}})", "config: routing.rules.ip. names a file"},
      {"file in a host value", R"({"dns":{"hosts":{"a.example":"ext:f:x"}}})", "config: dns.hosts.a.example. names a file"},
      {"key file", R"({"outbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"KEYFILE":"/k"}]}}}]})",
       "config: outbounds.streamSettings.tlsSettings.certificates.KEYFILE names a file"},
      {"domain socket transport", R"({"outbounds":[{"streamSettings":{"network":"domainsocket"}}]})",
       "config: outbounds.streamSettings.network is a socket of this computer"},
      {"domain socket by its short name", R"({"outbounds":[{"streamSettings":{"Network":"DS"}}]})",
       "config: outbounds.streamSettings.Network is a socket of this computer"},
      {"domain socket settings alone", R"({"outbounds":[{"streamSettings":{"dsSettings":{"path":"k","abstract":true}}}]})",
       "config: outbounds.streamSettings.dsSettings is a socket of this computer"},
      {"domain socket settings in any case", R"({"outbounds":[{"streamSettings":{"DSSETTINGS":{}}}]})",
       "config: outbounds.streamSettings.DSSETTINGS is a socket of this computer"},
      {"socket path in brackets", R"({"outbounds":[{"settings":{"servers":[{"address":"[/run/kolv/kolvd.sock]"}]}}]})",
       "config: outbounds.settings.servers.address is a socket of this computer"},
      {"socket path after white space", R"({"outbounds":[{"settings":{"address":" \t/run/x"}}]})",
       "config: outbounds.settings.address is a socket of this computer"},
      {"socket path after a no-break space", R"({"outbounds":[{"settings":{"redirect":"\u00a0\u3000@x"}}]})",
       "config: outbounds.settings.redirect is a socket of this computer"},
      {"unix form in capitals", R"({"outbounds":[{"settings":{"address":"UNIX:/x"}}]})",
       "config: outbounds.settings.address is a socket of this computer"},
      // The engine lower-cases the Unicode way: the Kelvin sign is a "k", a
      // dotted capital I an "i"; no transport name needs more than ASCII.
      {"domain socket with a Kelvin sign", "{\"outbounds\":[{\"streamSettings\":{\"network\":\"domainsoc\u212aet\"}}]}",
       "config: outbounds.streamSettings.network is not a plain name"},
      {"domain socket with a dotted capital I", "{\"outbounds\":[{\"streamSettings\":{\"network\":\"doma\u0130nsocket\"}}]}",
       "config: outbounds.streamSettings.network is not a plain name"},
      {"a transport in Cyrillic", R"({"outbounds":[{"streamSettings":{"network":"тцп"}}]})",
       "config: outbounds.streamSettings.network is not a plain name"},
      {"domain socket in mixed case", R"({"outbounds":[{"streamSettings":{"network":"DomainSocket"}}]})",
       "config: outbounds.streamSettings.network is a socket of this computer"},
      {"interface", R"({"outbounds":[{"streamSettings":{"sockopt":{"interface":"lo"}}}]})",
       "config: outbounds.streamSettings.sockopt.interface is set by the daemon alone"},
      {"interface in any case", R"({"outbounds":[{"streamSettings":{"sockopt":{"Interface":"eth0"}}}]})",
       "config: outbounds.streamSettings.sockopt.Interface is set by the daemon alone"},
      {"mark", R"({"outbounds":[{"streamSettings":{"sockopt":{"mark":255}}}]})",
       "config: outbounds.streamSettings.sockopt.mark is set by the daemon alone"},
      {"mark in any case", R"({"outbounds":[{"streamSettings":{"SockOpt":{"Mark":1}}}]})",
       "config: outbounds.streamSettings.SockOpt.Mark is set by the daemon alone"},
      {"transparent socket", R"({"outbounds":[{"streamSettings":{"sockopt":{"tproxy":"tproxy"}}}]})",
       "config: outbounds.streamSettings.sockopt.tproxy is set by the daemon alone"},
      {"cyrillic key", R"({"outbounds":[{"tag":"a","ключ":1}]})", R"(config: outbounds."ключ" is not a plain name)"},
      {"dropped section is not looked at", R"({"log":{"error":"/var/log/x"},"remarks":{"ключ":"ext:"}})",
       "config: one inbound is expected, which names the mode"},
      {"a mark outside socket options is a plain key", R"({"inbounds":[{"tag":"a","protocol":"mixed","settings":{"mark":1}}]})", ""},
      {"other transports and their paths",
       R"({"inbounds":[{"tag":"a","protocol":"mixed"}],"outbounds":[{"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"},)"
       R"("sockopt":{"tcpFastOpen":true}}},{"settings":{"address":"https://1.1.1.1/dns-query"}}],)"
       R"("routing":{"rules":[{"ip":["geoip:private"],"domain":["geosite:category-ads","domain:ext.example"],"network":"tcp,udp"}]}})",
       ""},
      {"name of 63 bytes", tun(R"({"name":")" + name63 + "\"}"), ""},
      {"listen on all addresses", R"({"inbounds":[{"tag":"a","protocol":"mixed","listen":"0.0.0.0","port":1080}]})", ""},
      {"full windows tun settings",
       tun(R"({"name":"KOLV","mtu":1500,"gateway":["172.19.0.1/30","fd19:6b6f:6c76::1/126"],"dns":["172.19.0.2"],)"
           R"("autoSystemRoutingTable":["1.0.0.0/8","::/0"],"autoOutboundsInterface":"auto",)"
           R"("autoSystemWfpBlockLeak":["dns","misconfigtun"]})"),
       ""},
      {"empty lists", tun(R"({"gateway":[],"dns":[],"autoSystemWfpBlockLeak":[]})"), ""},
  };
  for (const Case& c : cases) {
    std::string got = prepareError(c.config);
    // The bare prefix marks the row whose ending is not fixed. It is 8 characters long, so a size
    // above 8 shows that a message follows it.
    if (c.error == "config: ") {
      EXPECT_TRUE(got.starts_with("config: ") && got.size() > 8) << c.name << ": " << got;
    } else {
      // The whole text is compared, so a changed word in a refusal fails here, and a row with an
      // empty error fails on any refusal.
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

TEST(Prepare, RewritesIntoTheDaemonsForm) {
  // Each odd value has a purpose: "remarks", "api" and "extra" are to be dropped, "listen", "auth"
  // and "loglevel" to be replaced, and the numbers and the characters <, > and & to come through
  // as written.
  const std::string in =
      R"({"remarks":"x","api":{"tag":"api"},"log":{"loglevel":"debug"},"stats":{},)"
      R"("inbounds":[{"tag":"proxy-in","protocol":"mixed","listen":"0.0.0.0","port":1080,"extra":1,)"
      R"("settings":{"auth":"password"},"sniffing":{"enabled":true}}],)"
      R"("outbounds":[{"tag":"p","big":12345678901234567890,"f":1.50,"e":1e5,"s":"a<b>&c"}]})";
  // The second argument shows in the log level: true gives "info" here, and false gives "warning"
  // in the next test. The "debug" of the input counts in neither way.
  Result<Prepared> p = kolvd::prepare(in, true, port1080);
  ASSERT_TRUE(p.ok()) << p.error.text;
  EXPECT_EQ(p->mode, "proxy");
  EXPECT_EQ(p->port, 1080);
  EXPECT_EQ(p->config,
            R"({"inbounds":[{"listen":"127.0.0.1","port":1080,"protocol":"mixed","settings":{"auth":"noauth","udp":true},)"
            R"("sniffing":{"enabled":true},"tag":"proxy-in"}],"log":{"access":"none","loglevel":"info"},)"
            R"("outbounds":[{"big":12345678901234567890,"e":1e5,"f":1.50,"s":"a<b>&c","tag":"p"}],"stats":{}})"
            "\n");
}

TEST(Prepare, ModesAndPorts) {
  // http gets no settings; sniffing that is not an object is dropped.
  Result<Prepared> http = kolvd::prepare(R"({"inbounds":[{"tag":"h","protocol":"http","sniffing":true}]})", false, port1080);
  ASSERT_TRUE(http.ok());
  // The input has no log section and no port, and both are filled in: the log with access "none"
  // and level "warning", the port from the source.
  EXPECT_EQ(http->config,
            R"({"inbounds":[{"listen":"127.0.0.1","port":1080,"protocol":"http","tag":"h"}],)"
            R"("log":{"access":"none","loglevel":"warning"}})"
            "\n");

  // TUN: no port is asked for; the settings come through unchanged.
  bool asked = false;
  // The lambda records the call and returns 1, so a port asked for by mistake would show in the
  // flag and also, if it were used, in the port checks below.
  Result<Prepared> t = kolvd::prepare(tun(R"({"mtu":1500,"name":"KOLV"})"), false, [&]() -> Result<int> {
    asked = true;
    return 1;
  });
  ASSERT_TRUE(t.ok()) << t.error.text;
  EXPECT_FALSE(asked);
  EXPECT_EQ(t->mode, "tun");
  // With no local port to listen on, 0 stands in the result and in the written inbound alike.
  EXPECT_EQ(t->port, 0);
  // Only this stretch is searched for, because the check is about the port and the settings next
  // to it and not about the rest of the text.
  EXPECT_NE(t->config.find(R"("port":0,"protocol":"tun","settings":{"mtu":1500,"name":"KOLV"})"), std::string::npos)
      << t->config;

  // A settings value that is not an object counts as empty.
  Result<Prepared> bare = kolvd::prepare(tun("7"), false, port1080);
  ASSERT_TRUE(bare.ok());
  // The 7 is replaced by an empty object and not refused, while a wrong value inside an object,
  // such as an mtu of "1500", is an error.
  EXPECT_NE(bare->config.find(R"("settings":{})"), std::string::npos);

  // The port source's error comes back as it is.
  Result<Prepared> noPort =
      kolvd::prepare(R"({"inbounds":[{"tag":"s","protocol":"socks"}]})", false, [] { return Result<int>(kolvd::Error("no port")); });
  // The text has no "config: " prefix, since the failure lies with the port source and not with
  // the configuration.
  EXPECT_EQ(noPort.error.text, "no port");
}

TEST(Bind, ChecksAndTiesOutboundsToTheAdapter) {
  // The list mixes what bind has to cope with: entries that are not objects, an outbound without
  // stream settings, and a sockopt that is a number.
  Result<std::string> tied = kolvd::bind(R"(["x",{"tag":"a"},{"streamSettings":{"sockopt":5,"network":"ws"}},7])", "eth0");
  ASSERT_TRUE(tied.ok()) << tied.error.text;
  // "x" and 7 pass through, missing objects are added and the 5 gives way to an object with the
  // interface. Unlike prepare, bind does not sort: "tag" stays ahead of "streamSettings" and
  // "sockopt" ahead of "network".
  EXPECT_EQ(*tied,
            R"(["x",{"tag":"a","streamSettings":{"sockopt":{"interface":"eth0"}}},)"
            R"({"streamSettings":{"sockopt":{"interface":"eth0"},"network":"ws"}},7])");

  // An empty adapter name ties nothing, so no stream settings are added, and 1.0 keeps its
  // spelling.
  Result<std::string> untouched = kolvd::bind(R"([{"tag":"a","n":1.0}])", "");
  EXPECT_EQ(*untouched, R"([{"tag":"a","n":1.0}])");

  // The checks run even when there is no adapter to tie to. The path starts at "settings", without
  // "outbounds" in front, because the list itself is the root here.
  EXPECT_EQ(kolvd::bind(R"([{"settings":{"address":"/tmp/s"}}])", "").error.text,
            "config: settings.address is a socket of this computer");
  // A mark set by the caller is refused and not overwritten, although bind adds the interface to
  // the same sockopt object itself.
  EXPECT_EQ(kolvd::bind(R"([{"streamSettings":{"sockopt":{"mark":7}}}])", "eth0").error.text,
            "config: streamSettings.sockopt.mark is set by the daemon alone");
  // Both "network" and "dsSettings" would be refused on their own; the error names the one that
  // comes first in the text.
  EXPECT_EQ(kolvd::bind(R"([{"streamSettings":{"network":"domainsocket","dsSettings":{"path":"/run/kolv/kolvd.sock"}}}])", "")
                .error.text,
            "config: streamSettings.network is a socket of this computer");
  Result<std::string> bad = kolvd::bind("[1,", "");
  ASSERT_FALSE(bad.ok());
  // A text that cannot be decoded gives an error without the "config: " prefix, whereas prepare
  // puts it in front of the decoder's message.
  EXPECT_FALSE(bad.error.text.starts_with("config: "));
}

TEST(Prepare, LocalPortIsFree) {
  Result<int> p = kolvd::localPort();
  ASSERT_TRUE(p.ok()) << p.error.text;
  // The port has to lie between 1 and 65535. A 0 would tell a later bind to pick a port itself,
  // and the number given out would then not be the one in use.
  EXPECT_GT(*p, 0);
  EXPECT_LT(*p, 65536);
}

}  // namespace
