// Real engine runs on loopback: a server location, a local page that answers
// 204, and the daemon's prepared configurations carried through our front.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "desktop/child.h"
#include "desktop/methods_engine.h"
#include "desktop/prepare.h"
#include "kolvcore/adapt.h"
#include "kolvcore/core.h"
#include "support.h"

using namespace enginetest;
using kolvd::Result;
namespace json = kolv::json;

namespace {

// A location's configuration in proxy mode as the application writes it.
std::string location(const std::string& outbounds, const std::string& routing = "") {
  // The inbound names no port: prepared() has one picked, and callers read it from the result. The
  // routing argument is a whole "routing":{...} member, so only a comma is put before it, and an
  // empty one leaves the section out.
  return R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed","sniffing":{"enabled":false}}],"outbounds":[)" + outbounds +
         "]" + (routing.empty() ? "" : "," + routing) + "}";
}

// A helper that returns a value can't use ASSERT, so a failed prepare is recorded as a test
// failure and an empty Prepared goes back to the caller.
kolvd::Prepared prepared(const std::string& config) {
  Result<kolvd::Prepared> p = kolvd::prepare(config, false, kolvd::localPort);
  EXPECT_TRUE(p.ok()) << p.error.text;
  return p.ok() ? *p : kolvd::Prepared{};
}

// Everything a client of the system proxy does, through the front at port.
void expectTraffic(int port, HttpServer& page, UdpEcho* echo) {
  // The page counts over its whole life, so only the difference from here on belongs to this call.
  int before = page.requests();
  int s = socksConnect(port, page.port());
  // ASSERT leaves this helper only; the calling test goes on to its next line.
  ASSERT_GE(s, 0) << "socks connect";
  EXPECT_TRUE(roundTrip(s, getRequest(page.port())).starts_with("HTTP/1.1 204")) << "socks";
  // The second request goes over the same socket, so the tunnel has to survive the first exchange.
  EXPECT_TRUE(roundTrip(s, getRequest(page.port())).starts_with("HTTP/1.1 204")) << "socks, kept";
  close(s);

  int h = httpConnect(port, page.port());
  ASSERT_GE(h, 0) << "http connect";
  EXPECT_TRUE(roundTrip(h, getRequest(page.port())).starts_with("HTTP/1.1 204")) << "http connect";
  close(h);

  // Same port, but no CONNECT: the request is written straight to the front, which must tell the
  // protocols apart by what the client sends.
  int plain = dialLoopback(port);
  EXPECT_TRUE(roundTrip(plain, getRequest(page.port(), true)).starts_with("HTTP/1.1 204")) << "plain http";
  close(plain);
  // Two requests over socks, one through CONNECT and one plain. Counting at the page shows that
  // the answers came from there.
  EXPECT_EQ(page.requests() - before, 4);

  // A null echo skips the UDP part.
  if (echo) {
    EXPECT_EQ(socksUdpEcho(port, echo->port(), "ping over udp"), "ping over udp");
  }
}

TEST(Engine, MixedProxyThroughTheChildCarriesSocksAndHttp) {
  HttpServer page;
  UdpEcho echo;
  ServerEngine server;
  // The front's port is picked free, but another program may take it before
  // the child listens: picked again, as the daemon's own start does.
  kolvd::Prepared p;
  // p is assigned anew on each attempt, so after the loop p.port is the port of the start that
  // succeeded.
  auto start = [&] {
    p = prepared(location(vmessOutbound("proxy", server.vmess)));
    return kolvd::startCore(KOLV_CORE_CHILD, p.config, STDERR_FILENO);
  };
  Result<std::shared_ptr<kolvd::core>> c = start();
  // At most three starts in all, and only for a taken port; any other error ends the loop at once
  // and is shown by the ASSERT.
  for (int attempt = 1; attempt < 3 && !c.ok() && c.error.text.find("address already in use") != std::string::npos;
       ++attempt)
    c = start();
  ASSERT_TRUE(c.ok()) << c.error.text;
  expectTraffic(p.port, page, &echo);
  (*c)->stop();
  EXPECT_EQ((*c)->said(), "down");
  // The front went with the engine.
  EXPECT_LT(dialLoopback(p.port), 0);
}

// The last rule sends everything else out directly, so the page could answer even if the loopback
// or the chain were lost. The first half therefore proves little by itself; the second, with a
// dead hop, shows that no direct route is taken.
TEST(Engine, LoopbackAndDialerProxyKeepTheirRoutes) {
  HttpServer page;
  ServerEngine server;
  // proxy-in -> loopback "again" -> rule for "again" -> vmess, dialled
  // through the hop (the server's SOCKS inbound).
  auto config = [&](int hopPort) {
    return location(
        vmessOutbound("ws", server.vmess, R"(,"streamSettings":{"sockopt":{"dialerProxy":"hop"}})") +
            R"(,{"tag":"hop","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
            std::to_string(hopPort) + R"(}]}},{"tag":"lb","protocol":"loopback","settings":{"inboundTag":"again"}},)"
            R"({"tag":"direct","protocol":"freedom"})",
        R"("routing":{"rules":[{"type":"field","inboundTag":["proxy-in"],"outboundTag":"lb"},)"
        R"({"type":"field","inboundTag":["again"],"outboundTag":"ws"},{"type":"field","network":"tcp,udp","outboundTag":"direct"}]})");
  };
  kolvd::Prepared p;
  std::string started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    p = prepared(config(server.socks));
    // This engine runs inside the test process, so each test that starts one has to stop it again
    // before the next.
    started = kolvcore::Start(p.config, -1, 0);
    if (started.find("address already in use") == std::string::npos) break;
  }
  ASSERT_EQ(started, "");
  int s = socksConnect(p.port, page.port());
  ASSERT_GE(s, 0);
  EXPECT_TRUE(roundTrip(s, getRequest(page.port())).starts_with("HTTP/1.1 204"));
  close(s);
  EXPECT_EQ(kolvcore::Start(p.config, -1, 0), "already running");
  // The running one is untouched.
  int again = httpConnect(p.port, page.port());
  EXPECT_GE(again, 0);
  close(again);
  EXPECT_EQ(kolvcore::Stop(), "");
  // Stopping when nothing runs is no error.
  EXPECT_EQ(kolvcore::Stop(), "");

  // With the hop dead the page is out of reach: the chain is really taken.
  const DeadPort dead;
  kolvd::Prepared broken = prepared(config(dead));
  // The start succeeds with a dead hop, because an outbound is dialled only when traffic needs it.
  ASSERT_EQ(kolvcore::Start(broken.config, -1, 0), "");
  int b = socksConnect(broken.port, page.port());
  // The front may accept the SOCKS request before the route behind it is dialled, so a connection
  // alone means nothing. Either outcome passes as long as no answer arrives.
  if (b >= 0) {
    EXPECT_EQ(roundTrip(b, getRequest(page.port())), "");
    close(b);
  }
  EXPECT_EQ(kolvcore::Stop(), "");
}

TEST(Engine, StartRefusesWhatItCannotRun) {
  // Any descriptor but -1 would hand over a tunnel; 3 is refused with the fixed text before the
  // engine starts.
  EXPECT_EQ(kolvcore::Start(R"({"outbounds":[{"protocol":"freedom"}]})", 3, 0), kolvcore::kNoTunFd);
  std::string e = kolvcore::Start(R"({"outbounds":[{"protocol":"nonesuch"}]})", -1, 0);
  EXPECT_NE(e.find("unknown config id: nonesuch"), std::string::npos) << e;
  // The user's port is taken: our front says so.
  HttpServer squatter;
  std::string taken = R"({"inbounds":[{"tag":"m","protocol":"mixed","listen":"127.0.0.1","port":)" +
                      std::to_string(squatter.port()) + R"(}],"outbounds":[{"protocol":"freedom"}]})";
  EXPECT_EQ(kolvcore::Start(taken, -1, 0), "listen tcp 127.0.0.1:" + std::to_string(squatter.port()) + ": address already in use");
  // None of the refused starts left an engine behind that would make this stop fail.
  EXPECT_EQ(kolvcore::Stop(), "");
}

// checkMethod has two levels of failure. A refused configuration is a successful call whose result
// is the reason as a string, with null for an accepted one; only unusable parameters make the call
// itself fail, as at the end of this test.
TEST(Engine, CheckMethod) {
  ServerEngine server;
  auto check = [](const std::string& config) {
    json::Value params(json::Object{{"config", config}});
    Result<json::Value> r = kolvd::checkMethod(&params);
    EXPECT_TRUE(r.ok()) << r.error.text;
    return r.ok() ? (r->isNull() ? std::string("null") : r->str()) : "";
  };
  EXPECT_EQ(check(location(vmessOutbound("proxy", server.vmess))), "null");
  EXPECT_EQ(check(R"({"inbounds":[{"tag":"a","protocol":"mixed"},{"tag":"b","protocol":"mixed"}]})"),
            "config: one inbound is expected, which names the mode");
  // An outbound without a tag is named by an empty pair of quotes.
  EXPECT_EQ(check(location(R"({"protocol":"vless","settings":{"vnext":[]},"streamSettings":{"security":"reality"}})")),
            R"(config: outbound "": security "reality" is not supported by this engine)");
  EXPECT_NE(check(location(R"({"protocol":"nonesuch"})")).find("unknown config id: nonesuch"), std::string::npos);
  // A tunnel is checked without touching this computer's network.
  EXPECT_EQ(check(R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"mtu":1500,"name":"KOLV"},)"
                  R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}],"outbounds":[{"protocol":"freedom"}]})"),
            "null");
  EXPECT_EQ(check(R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"kolv 0"}}]})"),
            R"(tun: "kolv 0" cannot name a network device on this computer)");

  // A number where text is expected, and then no parameters at all: both must be errors of the
  // call and not a reason string.
  json::Value wrong(json::Object{{"config", 5}});
  EXPECT_FALSE(kolvd::checkMethod(&wrong).ok());
  EXPECT_FALSE(kolvd::checkMethod(nullptr).ok());
}

// Both pages are built with 5, the floor that the measured times are held to below.
TEST(Engine, PingMeasuresEachOutboundThroughTheEngine) {
  HttpServer page(204, 5);
  HttpServer missing(404, 5);
  ServerEngine server;
  const DeadPort closed;
  // Six entries, of which only the first and the last can be measured. Between them are a closed
  // port, a vmess without servers, a loopback and an entry that is not an object; none of these
  // may fail the whole call.
  std::string outbounds = "[" + vmessOutbound("proxy", server.vmess) + "," + vmessOutbound("closed", closed) +
                          R"(,{"tag":"unbuilt","protocol":"vmess","settings":{"vnext":[]}},)" +
                          R"({"protocol":"loopback","settings":{"inboundTag":"x"}},"not an object",)" +
                          vmessOutbound("proxy", server.vmess) + "]";
  kolvcore::PingResult r =
      kolvcore::Ping(outbounds, 3, "http://127.0.0.1:" + std::to_string(page.port()) + "/generate_204", 32);
  ASSERT_EQ(r.error, "");
  std::optional<json::Value> got = json::decode(r.results);
  // One number for each entry, in input order, so a failed outbound keeps its place.
  ASSERT_TRUE(got && got->isArray() && got->size() == 6) << r.results;
  // The same outbound twice, under two probe tags: both measured.
  EXPECT_GE(*got->items()[0].asInt64(), 5) << r.results;
  EXPECT_GE(*got->items()[5].asInt64(), 5) << r.results;
  // Cutting at the first comma drops the first time, which varies, and the last is put back from
  // the parsed value: [7,-1,-1,-1,-1,9] is compared as ",-1,-1,-1,-1,9]".
  EXPECT_EQ(r.results.substr(r.results.find(',')), ",-1,-1,-1,-1," + std::to_string(*got->items()[5].asInt64()) + "]");
  // Four requests for each measured outbound: the warm-up and three counted.
  EXPECT_EQ(page.requests(), 8);

  // Any HTTP answer counts.
  kolvcore::PingResult notFound =
      kolvcore::Ping("[" + vmessOutbound("p", server.vmess) + "]", 3, "http://127.0.0.1:" + std::to_string(missing.port()) + "/", 1);
  // The pattern takes exactly one number of 5 or more, so the -1 of a failed measurement cannot
  // match.
  EXPECT_TRUE(std::regex_match(notFound.results, std::regex(R"(\[([5-9]|\d\d+)\])"))) << notFound.results;

  // Through the pipe method, the outbounds pass the daemon's check first.
  json::Value params(json::Object{{"outbounds", "[" + vmessOutbound("p", server.vmess) + "]"},
                                  {"timeout", 3},
                                  {"url", "http://127.0.0.1:" + std::to_string(page.port()) + "/generate_204"},
                                  {"workers", 32}});
  Result<json::Value> viaPipe = kolvd::pingMethod(&params, "");
  ASSERT_TRUE(viaPipe.ok()) << viaPipe.error.text;
  EXPECT_GE(*viaPipe->items()[0].asInt64(), 5);
  // Replaces only the outbounds; the other parameters stay valid, so the error can come from
  // nothing but the check.
  params.set("outbounds", R"([{"settings":{"address":"@x"}}])");
  EXPECT_EQ(kolvd::pingMethod(&params, "").error.text, "config: settings.address is a socket of this computer");
}

TEST(Engine, PingEdges) {
  // An empty list is answered before the other arguments are looked at, so a zero timeout, zero
  // workers and an empty address pass here, while the next two lines show each zero refused.
  EXPECT_EQ(kolvcore::Ping("[]", 0, "", 0).results, "[]");
  EXPECT_EQ(kolvcore::Ping("[{}]", 0, "http://127.0.0.1/", 1).error, "timeout and workers must be positive");
  EXPECT_EQ(kolvcore::Ping("[{}]", 1, "http://127.0.0.1/", 0).error, "timeout and workers must be positive");
  EXPECT_FALSE(kolvcore::Ping("{", 1, "", 1).error.empty());
  // None builds: all -1, and nothing to start.
  EXPECT_EQ(kolvcore::Ping(R"([{"protocol":"nonesuch"},{"protocol":"vmess","settings":{"vnext":[]}}])", 1, "http://127.0.0.1/", 4).results,
            "[-1,-1]");
}

// regex_match must cover the whole string, so a prefix such as "v" or any suffix would fail.
TEST(Engine, Version) { EXPECT_TRUE(std::regex_match(kolvcore::Version(), std::regex(R"(\d+\.\d+\.\d+)"))) << kolvcore::Version(); }

}  // namespace
