// The engine's own loopback ports are found free and let go before the engine
// listens on them, so another program may take one in between. A start or a
// latency probe that meets one taken picks again, as often as it tries.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "desktop/prepare.h"
#include "kolvcore/adapt.h"
#include "kolvcore/core.h"
#include "support.h"

using namespace enginetest;

namespace {

// Hands out, for its first `taken` calls, ports of which the first is held
// by a listener of this test; the rest are free.
struct TakenFirst {
  int taken;
  int calls = 0;
  HttpServer squatter;
  explicit TakenFirst(int n) : taken(n) {
    kolvcore::setPortSource([this](size_t count, std::string*) {
      std::vector<int> ports;
      for (size_t i = 0; i < count; ++i) ports.push_back(freePort());
      if (calls++ < taken) ports[0] = squatter.port();
      return ports;
    });
  }
  ~TakenFirst() { kolvcore::setPortSource(nullptr); }
};

constexpr int kTries = 3;  // of a start and of a probe's start

struct Case {
  const char* what;
  int taken;     // calls that give a taken port
  bool started;  // the start comes through
};

TEST(EnginePorts, AStartThatMeetsATakenPortPicksAgain) {
  HttpServer page;
  ServerEngine server;
  const std::string config = R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[)" +
                             vmessOutbound("proxy", server.vmess) + "]}";
  for (const Case& c : {Case{"taken once", 1, true}, Case{"taken but the last time", kTries - 1, true},
                        Case{"taken every time", kTries, false}}) {
    SCOPED_TRACE(c.what);
    kolvd::Result<kolvd::Prepared> p = kolvd::prepare(config, false, kolvd::localPort);
    ASSERT_TRUE(p.ok()) << p.error.text;
    TakenFirst ports(c.taken);
    std::string error = kolvcore::Start(p->config, -1, 0);
    EXPECT_EQ(ports.calls, c.started ? c.taken + 1 : kTries);
    if (!c.started) {
      EXPECT_NE(error.find("address already in use"), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(error, "");
    int s = socksConnect(p->port, page.port());
    ASSERT_GE(s, 0);
    EXPECT_TRUE(roundTrip(s, getRequest(page.port())).starts_with("HTTP/1.1 204"));
    close(s);
    EXPECT_EQ(kolvcore::Stop(), "");
  }
}

TEST(EnginePorts, AProbeThatMeetsATakenPortPicksAgain) {
  HttpServer page;
  ServerEngine server;
  const std::string outbounds = "[" + vmessOutbound("p", server.vmess) + "]";
  const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/";
  for (const Case& c : {Case{"taken once", 1, true}, Case{"taken but the last time", kTries - 1, true},
                        Case{"taken every time", kTries, false}}) {
    SCOPED_TRACE(c.what);
    TakenFirst ports(c.taken);
    kolvcore::PingResult r = kolvcore::Ping(outbounds, 5, url, 1);
    EXPECT_EQ(ports.calls, c.started ? c.taken + 1 : kTries);
    if (c.started) {
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(std::regex_match(r.results, std::regex(R"(\[\d+\])"))) << r.results;
    } else {
      EXPECT_NE(r.error.find("address already in use"), std::string::npos) << r.error;
    }
  }
}

}  // namespace
