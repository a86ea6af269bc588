/*
 * Tests the tunnel library in three layers: reading settings into a plan, rewriting an engine
 * configuration around that plan, and bringing the tunnel up in network namespaces. The first two
 * only compare values. The third needs root and the namespace lab, and skips itself without them.
 * There the fixture builds the lab, moves the test thread into the client namespace, picks a
 * capture port, starts the engine on it and takes a snapshot, in that order. The network tests
 * then change the namespace and compare it with a snapshot to show that nothing stays behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "kolvcore/tun_linux.h"
#include "kolvcore/tun_run.h"
#include "tun_lab.h"

namespace tun = kolvcore::tun;
using kolv::json::Array;
using kolv::json::Object;
using kolv::json::Value;
using tunlab::Lab;
using tunlab::snapshot;

namespace {

// Changes a single key of the lab's working settings, so that any difference in the resulting plan
// or error comes from that key.
Value settingsWith(const char* key, Value v) {
  Value s = Lab::tunSettings();
  s.set(key, std::move(v));
  return s;
}

// ---- the plan

TEST(TunPlan, TakesWhatTheBuilderWrites) {
  std::string error;
  tun::Plan plan = tun::planFrom(Lab::tunSettings(), error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(plan.name, "KOLV");
  EXPECT_EQ(plan.mtu, 1500);
  EXPECT_EQ(plan.gateways, (std::vector<tun::Prefix>{{false, "172.19.0.1", 30}, {true, "fd19:6b6f:6c76::1", 126}}));
  EXPECT_EQ(plan.dns, std::vector<std::string>{"172.19.0.2"});
  // An ASSERT, because front() and back() below need a list that is not empty.
  ASSERT_EQ(plan.routes.size(), 47u);
  EXPECT_EQ(plan.routes.front().text(), "1.0.0.0/8");
  EXPECT_EQ(plan.routes.back().text(), "::/0");
  EXPECT_TRUE(plan.blockDnsLeak);
  EXPECT_TRUE(plan.blockMisconfig);
  EXPECT_TRUE(plan.ipv6);
}

TEST(TunPlan, RoutesAreNetworksWithoutRepeats) {
  std::string error;
  auto plan = tun::planFrom(settingsWith("autoSystemRoutingTable", Array{"10.1.2.3/8", "10.0.0.0/8", "2001:db8::1/32"}), error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(plan.routes.size(), 2u);
  EXPECT_EQ(plan.routes[0].text(), "10.0.0.0/8");
  EXPECT_EQ(plan.routes[1].text(), "2001:db8::/32");
}

TEST(TunPlan, LeakFlagsAreEachTheirOwn) {
  std::string error;
  // The list replaces the lab's own, so a name that is left out turns its flag off; the empty list
  // below turns off both.
  auto plan = tun::planFrom(settingsWith("autoSystemWfpBlockLeak", Array{"misconfigtun"}), error);
  EXPECT_FALSE(plan.blockDnsLeak);
  EXPECT_TRUE(plan.blockMisconfig);
  plan = tun::planFrom(settingsWith("autoSystemWfpBlockLeak", Array{}), error);
  EXPECT_FALSE(plan.blockDnsLeak || plan.blockMisconfig);
}

TEST(TunPlan, RefusesWhatThisComputerCannotDo) {
  struct Case {
    const char* key;
    Value value;
    const char* error;
  };
  // Linux device names hold at most 15 characters, as IFNAMSIZ (16) counts the closing null; the
  // first name has 17. The mtu of 1200 is refused because the lab's settings also hold an IPv6
  // gateway. An IPv4 prefix ends at 32 bits, so /33 fails, while dns takes bare addresses and
  // refuses even a /32.
  const Case cases[] = {
      {"name", "a-name-of-16-byte", "tun: \"a-name-of-16-byte\" cannot name a network device on this computer"},
      {"name", "", "tun: \"\" cannot name a network device on this computer"},
      {"name", "kolv 0", "tun: \"kolv 0\" cannot name a network device on this computer"},
      {"name", "kolv:0", "tun: \"kolv:0\" cannot name a network device on this computer"},
      {"autoOutboundsInterface", "eth0", "tun: autoOutboundsInterface \"eth0\" is not supported here, only \"auto\""},
      {"mtu", Value::number("1200"), "tun: an mtu of 1200 cannot carry IPv6, which needs 1280"},
      {"gateway", Array{"172.19.0.1/33"}, "tun: gateway holds \"172.19.0.1/33\", which is not a prefix"},
      {"dns", Array{"172.19.0.2/32"}, "tun: dns holds \"172.19.0.2/32\", which is not an address"},
  };
  for (const Case& c : cases) {
    std::string error;
    tun::planFrom(settingsWith(c.key, c.value), error);
    EXPECT_EQ(error, c.error) << c.key;
  }
  // Without IPv6 in the plan a small MTU is fine.
  Value v4 = Object{{"mtu", Value::number("576")}, {"gateway", Array{"172.19.0.1/30"}}};
  std::string error;
  // Only mtu and gateway are given here, so this also shows that a plan can be made with the other
  // keys absent.
  auto plan = tun::planFrom(v4, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(plan.mtu, 576);
  EXPECT_FALSE(plan.ipv6);
}

// ---- what the engine runs

TEST(TunEngineConfig, TunInboundBecomesTheTransparentInbound) {
  std::string error;
  auto plan = tun::planFrom(Lab::tunSettings(), error);
  // The expected inbound names no target address: with followRedirect and tproxy, dokodemo-door
  // takes the destination from the captured connection itself. The port passed here must come back
  // as the inbound's port.
  Value config = tun::engineConfig(Lab::tunConfig(), plan, 40123);
  const Value& in = config.find("inbounds")->items().at(0);
  Value want = Object{
      {"tag", "tun-in"},
      {"protocol", "dokodemo-door"},
      {"listen", "::"},
      {"port", 40123},
      {"settings", Object{{"network", "tcp,udp"}, {"followRedirect", true}}},
      {"streamSettings", Object{{"sockopt", Object{{"tproxy", "tproxy"}, {"mark", tun::engineMark}}}}},
      {"sniffing", *Lab::tunConfig().find("inbounds")->items()[0].find("sniffing")},
  };
  EXPECT_EQ(kolv::json::encode(in), kolv::json::encode(want));
  // The rest of the configuration, routing and DNS included, is as it was.
  for (const char* key : {"routing", "dns", "log"})
    EXPECT_EQ(*config.find(key), *Lab::tunConfig().find(key)) << key;
}

TEST(TunEngineConfig, EveryOutboundCarriesTheEngineMark) {
  Value config = Object{
      {"inbounds", Array{Object{{"tag", "socks-in"}, {"protocol", "socks"}}}},
      {"outbounds", Array{Object{{"tag", "a"}, {"protocol", "freedom"}},
                          Object{{"tag", "b"},
                                 {"protocol", "vmess"},
                                 {"streamSettings", Object{{"network", "ws"}, {"sockopt", Object{{"mark", 7}, {"tcpFastOpen", true}}}}}},
                          Object{{"tag", "c"}, {"protocol", "dns"}, {"streamSettings", "odd"}},
                          "not an outbound"}},
  };
  // The outbounds cover the shapes a location may send: "a" has no streamSettings, "b" has a mark
  // of 7 that must be overwritten, "c" has a string where an object belongs, and the last is no
  // object at all. The empty plan and port 1 do not matter, as there is no "tun" inbound to
  // rewrite.
  Value out = tun::engineConfig(config, tun::Plan{}, 1);
  const auto& obs = out.find("outbounds")->items();
  for (int i : {0, 1, 2}) {
    const Value* mark = obs[i].find("streamSettings")->find("sockopt")->find("mark");
    ASSERT_NE(mark, nullptr) << i;
    EXPECT_EQ(mark->asInt64(), tun::engineMark) << i;
  }
  // What the location set beside the mark stays.
  EXPECT_EQ(*obs[1].find("streamSettings")->find("network"), Value("ws"));
  EXPECT_EQ(*obs[1].find("streamSettings")->find("sockopt")->find("tcpFastOpen"), Value(true));
  EXPECT_EQ(obs[3], Value("not an outbound"));
  // An inbound that is not "tun" is left alone.
  EXPECT_EQ(*out.find("inbounds"), *config.find("inbounds"));
}

// ---- in network namespaces

class TunLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    lab_ = std::make_unique<Lab>();
    std::string why;
    // Namespaces, veths and nftables may each be missing here (a container,
    // a kernel without them): then there is no lab to test in.
    if (!lab_->start(why)) GTEST_SKIP() << "the namespace lab cannot be made here: " << why;
    std::string error;
    plan_ = tun::planFrom(Lab::tunSettings(), error);
    ASSERT_EQ(error, "");
    in_ = std::make_unique<tunlab::Enter>(lab_->clientNs());
    ASSERT_TRUE(in_->ok());
    // Asked for only after entering the client namespace, since each network namespace has its own
    // ports. The engine configuration below needs the number, and 0 means that none was found.
    port_ = tun::capturePort(error);
    ASSERT_NE(port_, 0) << error;
    auto engine = lab_->startEngine(tun::engineConfig(lab_->tunConfig(), plan_, port_), "engine", why);
    ASSERT_TRUE(engine) << why;
    engine_ = std::move(*engine);
    // Taken with the engine running and the tunnel still down; this is the state that down() and
    // cleanup() must restore.
    before_ = snapshot();
  }
  // GoogleTest calls this after a skipped or failed SetUp() too. While in_ is unset the thread is
  // still in the computer's own namespace, and cleanup() would act on that network. The thread
  // leaves the client namespace before the lab that made it is destroyed.
  void TearDown() override {
    if (in_) tun::cleanup();
    engine_.stop();
    in_.reset();
    lab_.reset();
  }

  // Through the tunnel the web server sees the location's side of the
  // internet namespace; directly it sees the client's link address.
  void expectThroughTunnel() {
    std::string why;
    EXPECT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 198.51.100.10\n") << why;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<tunlab::Enter> in_;
  tun::Plan plan_;
  int port_ = 0;
  tunlab::Child engine_;
  std::string before_;
};

TEST_F(TunLab, CarriesEveryFlowThroughTheLocationAndDownRemovesAll) {
  std::string why, error;
  // The link's own DNS answers before: the leak check below means something.
  ASSERT_EQ(tunlab::dnsQuery(tunlab::locationAddr, tunlab::webName, why), tunlab::webAddr) << why;
  ASSERT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 10.200.0.2\n") << why;

  tun::Session s = tun::up(plan_, port_, error);
  ASSERT_TRUE(s.isUp()) << error;
  EXPECT_EQ(s.device(), "KOLV");

  expectThroughTunnel();
  EXPECT_EQ(tunlab::httpGet(tunlab::webAddr6, tunlab::webPort, "[2001:db8:100::10]", why), "kolv-web 2001:db8:100::10\n") << why;
  auto address = tunlab::dnsQuery("172.19.0.2", tunlab::webName, why);
  ASSERT_EQ(address, tunlab::webAddr) << why;
  EXPECT_EQ(tunlab::httpGet(*address, tunlab::webPort, tunlab::webName, why), "kolv-web 198.51.100.10\n") << why;
  // The client dialled a bare address and gave the name only in its Host header, so a name in the
  // log shows that the engine worked it out.
  EXPECT_TRUE(tunlab::awaitInFile(lab_->accessLog(), "accepted tcp:web.kolv.test:80", 10000));
  EXPECT_TRUE(tunlab::awaitInFile(lab_->accessLog(), "accepted tcp:[2001:db8:100::10]:80", 10000));

  // DNS around the tunnel fails; the capture port serves captured packets only.
  EXPECT_EQ(tunlab::dnsQuery(tunlab::locationAddr, tunlab::webName, why), std::nullopt);
  int direct = tunlab::connectTo("127.0.0.1", port_, why);
  EXPECT_LT(direct, 0);
  if (direct >= 0) close(direct);

  // A second start while up is refused and leaves the first as it was.
  tun::Session second = tun::up(plan_, port_, error);
  EXPECT_FALSE(second.isUp());
  EXPECT_EQ(error, "tun: already up");
  expectThroughTunnel();

  s.down();
  EXPECT_THAT(tun::leftovers(), ::testing::IsEmpty());
  // leftovers() is the library's own account, while snapshot() is the lab's separate view and can
  // also show changes the library does not list.
  EXPECT_EQ(snapshot(), before_);
  EXPECT_EQ(tunlab::dnsQuery(tunlab::locationAddr, tunlab::webName, why), tunlab::webAddr) << why;
  EXPECT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 10.200.0.2\n") << why;

  // And up again after down.
  tun::Session again = tun::up(plan_, port_, error);
  ASSERT_TRUE(again.isUp()) << error;
  expectThroughTunnel();
}

TEST_F(TunLab, EngineChildDeathLeavesNoWayAroundAndCleanupRemovesAll) {
  // A separate process brings the tunnel up, so that SIGKILL can end it with no chance to clean up
  // while the test and engine_ live on.
  auto holder = tunlab::spawn({KOLV_TUN_HOLDER, kolv::json::encode(Lab::tunSettings()), std::to_string(port_)},
                              lab_->clientNs(), true);
  std::string seen, why;
  ASSERT_TRUE(holder.awaitLine("up", 10000, &seen)) << seen;
  expectThroughTunnel();

  holder.kill(SIGKILL);
  // Waits for the process to end; until its descriptors are closed the device could still be there
  // for the next check.
  holder.stop();
  // The device went with its process; what is left blocks instead of going direct.
  EXPECT_EQ(if_nametoindex("KOLV"), 0u);
  EXPECT_EQ(tunlab::connectTo(tunlab::webAddr, tunlab::webPort, why), -1);
  EXPECT_EQ(why, "connect: No route to host");
  EXPECT_EQ(tunlab::httpGet(tunlab::webAddr6, tunlab::webPort, "[2001:db8:100::10]", why), std::nullopt);
  EXPECT_THAT(tun::leftovers(), ::testing::Not(::testing::IsEmpty()));

  tun::cleanup();
  EXPECT_THAT(tun::leftovers(), ::testing::IsEmpty());
  EXPECT_EQ(snapshot(), before_);
  // Cleaning up with nothing left must change nothing, as TearDown() calls cleanup() after every
  // network test, including those that already removed everything.
  tun::cleanup();
  EXPECT_EQ(snapshot(), before_);
  EXPECT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 10.200.0.2\n") << why;
}

TEST_F(TunLab, UpAfterACrashTakesOverItsLeftovers) {
  auto holder = tunlab::spawn({KOLV_TUN_HOLDER, kolv::json::encode(Lab::tunSettings()), std::to_string(port_)},
                              lab_->clientNs(), true);
  std::string seen, error;
  ASSERT_TRUE(holder.awaitLine("up", 10000, &seen)) << seen;
  holder.kill(SIGKILL);
  holder.stop();

  // No cleanup() comes first: up() itself has to cope with what the killed holder left. The
  // snapshot compared below dates from before the holder started, so down() must leave nothing of
  // either tunnel.
  tun::Session s = tun::up(plan_, port_, error);
  ASSERT_TRUE(s.isUp()) << error;
  expectThroughTunnel();
  s.down();
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(TunLab, ADeviceThatCannotBeMadeLeavesNothing) {
  ASSERT_TRUE(kolvcore::tun::detail::run("ip", {"link", "add", "KOLV", "type", "veth", "peer", "name", "kolvpeer"}).ok());
  // Taken after the veth was added, unlike before_, so the comparison expects the foreign device
  // to remain.
  std::string before = snapshot(), error;
  tun::Session s = tun::up(plan_, port_, error);
  EXPECT_FALSE(s.isUp());
  EXPECT_EQ(error, "tun: the device KOLV cannot be made: a network device of that name is there already");
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(if_nametoindex("KOLV"), 0u);  // someone else's device is not ours to remove
}

}  // namespace
