// The whole-computer mode end to end: the real kolvd runs in the lab's client
// namespace and is driven over its control socket with the configuration the
// application writes in TUN mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>
#include <iostream>

#include <fstream>
#include <memory>
#include <sstream>

#include "app/config/tun_config.h"
#include "kolvcore/tun_linux.h"
#include "kolvcore/tun_run.h"
#include "support.h"
#include "tun_lab.h"

namespace tun = kolvcore::tun;
using kolv::json::Array;
using kolv::json::Object;
using kolv::json::Value;
using tunlab::Lab;
using tunlab::snapshot;

namespace {

std::string text(const Value* v) { return v && v->isString() ? v->str() : ""; }

using enginetest::childrenOf;

class TunDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    lab_ = std::make_unique<Lab>();
    std::string why;
    // Namespaces, veths and nftables may each be missing here (a container,
    // a kernel without them): then there is no lab to test in.
    if (!lab_->start(why)) GTEST_SKIP() << "the namespace lab cannot be made here: " << why;
    in_ = std::make_unique<tunlab::Enter>(lab_->clientNs());
    ASSERT_TRUE(in_->ok());
    before_ = snapshot();
    daemon_ = std::make_unique<tunlab::Daemon>();
    ASSERT_TRUE(daemon_->start(*lab_, KOLVD, why)) << why;
    socket_ = daemon_->socket();
  }

  void TearDown() override {
    if (daemon_ && HasFailure()) std::cerr << "kolvd log:\n" << daemon_->log();
    daemon_.reset();
    if (in_) tun::cleanup();
    in_.reset();
    lab_.reset();
  }

  // The configuration the application writes for the lab's location in TUN mode.
  static std::string tunMode(const std::string& location = tunlab::locationAddr) {
    return kolv::json::encode(kolv::tun_config::desktopConfig(Lab::locationConfig(location), false, false));
  }

  Value call(const std::string& method, Value params) { return daemon_->call(method, std::move(params)); }
  std::string start(const std::string& location = tunlab::locationAddr) {
    Value r = call("start", Object{{"config", tunMode(location)}});
    return text(r.find("error"));
  }
  Value state() {
    Value r = call("state", Value::object());
    const Value* result = r.find("result");
    return result ? *result : Value();
  }

  void expectThroughTunnel() {
    std::string why;
    EXPECT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 198.51.100.10\n") << why;
  }
  void expectAllGone() {
    EXPECT_THAT(tun::leftovers(), ::testing::IsEmpty());
    EXPECT_EQ(if_nametoindex("KOLV"), 0u);
    EXPECT_EQ(snapshot(), before_);
    std::string why;
    EXPECT_EQ(tunlab::httpGet(tunlab::webAddr, tunlab::webPort, tunlab::webAddr, why), "kolv-web 10.200.0.2\n") << why;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<tunlab::Enter> in_;
  std::string before_, socket_;
  std::unique_ptr<tunlab::Daemon> daemon_;
};

TEST_F(TunDaemon, CarriesTheComputerThroughTheLocationUntilStopped) {
  std::string why;
  tunlab::Control events(socket_);
  ASSERT_TRUE(events.send(Object{{"id", 1}, {"method", "subscribe"}}));
  EXPECT_EQ(text(events.state()->find("state")), "off");

  ASSERT_EQ(start(), "");
  Value s = state();
  EXPECT_EQ(text(s.find("state")), "on");
  EXPECT_EQ(text(s.find("mode")), "tun");
  EXPECT_EQ(text(events.state()->find("state")), "connecting");
  EXPECT_EQ(text(events.state()->find("state")), "on");
  EXPECT_EQ(if_nametoindex("KOLV") != 0, true);

  // By address and by name, both through the location server.
  expectThroughTunnel();
  auto address = tunlab::dnsQuery("172.19.0.2", tunlab::webName, why);
  ASSERT_EQ(address, tunlab::webAddr) << why;
  EXPECT_EQ(tunlab::httpGet(*address, tunlab::webPort, tunlab::webName, why), "kolv-web 198.51.100.10\n") << why;
  EXPECT_TRUE(tunlab::awaitInFile(lab_->accessLog(), "accepted tcp:web.kolv.test:80", 10000));
  EXPECT_TRUE(tunlab::awaitInFile(lab_->accessLog(), "accepted tcp:198.51.100.10:80", 10000));
  // DNS around the tunnel fails; a public server is answered by the tunnel.
  EXPECT_EQ(tunlab::dnsQuery(tunlab::locationAddr, tunlab::webName, why), std::nullopt);
  EXPECT_EQ(tunlab::dnsQuery(tunlab::dnsAddr, tunlab::webName, why), tunlab::webAddr) << why;
  EXPECT_TRUE(tunlab::awaitInFile(lab_->accessLog(), "accepted udp:198.51.100.53:53", 10000));
  // The engine would pass other query types on around the tunnel, where the
  // server answers at once; they must go nowhere.
  EXPECT_FALSE(tunlab::dnsAnswered(tunlab::dnsAddr, tunlab::webName, 16, 1000));

  // Probes leave by the adapter under the tunnel and measure the far server.
  Value ping = call("ping", Object{{"outbounds", kolv::json::encode(Array{Lab::locationOutbound()})},
                                   {"timeout", 5},
                                   {"url", "http://" + std::string(tunlab::webAddr) + ":" + std::to_string(tunlab::slowPort) + "/"},
                                   {"workers", 1}});
  ASSERT_EQ(text(ping.find("error")), "") << kolv::json::encode(ping);
  const Value* results = ping.find("result");
  ASSERT_TRUE(results && results->isArray() && results->size() == 1) << kolv::json::encode(ping);
  EXPECT_GE(results->items()[0].asInt64().value_or(-1), tunlab::slowMs) << kolv::json::encode(ping);

  // A second start replaces the tunnel without going off between.
  ASSERT_EQ(start(), "");
  EXPECT_EQ(text(events.state()->find("state")), "connecting");
  EXPECT_EQ(text(events.state()->find("state")), "on");
  expectThroughTunnel();

  EXPECT_EQ(text(call("stop", Value::object()).find("error")), "");
  Value off = *events.state();
  EXPECT_EQ(text(off.find("state")), "off");
  EXPECT_TRUE(off.find("error")->isNull()) << kolv::json::encode(off);
  expectAllGone();
}

TEST_F(TunDaemon, ReachesALocationGivenByName) {
  // The name is looked up before the capture comes up, which would catch
  // the engine's own lookup (into itself, or into the DNS guard).
  const std::string unknown = "nowhere.kolv.test";
  EXPECT_EQ(start(unknown), "tun: the server name " + unknown + " cannot be resolved: Name or service not known");
  EXPECT_EQ(text(state().find("state")), "off");
  EXPECT_THAT(tun::leftovers(), ::testing::IsEmpty());

  ASSERT_EQ(start(tunlab::locationName), "");
  EXPECT_EQ(text(state().find("state")), "on");
  expectThroughTunnel();
  EXPECT_TRUE(tunlab::awaitInFile(lab_->accessLog(), "accepted tcp:198.51.100.10:80", 10000));

  // While the capture is up, the daemon's own lookup for a probe goes through
  // the tunnel's DNS like every program's, and the probe leaves around it.
  Value ping = call("ping", Object{{"outbounds", kolv::json::encode(Array{Lab::locationOutbound(tunlab::locationName),
                                                                          Lab::locationOutbound(unknown)})},
                                   {"timeout", 5},
                                   {"url", "http://" + std::string(tunlab::webAddr) + ":" + std::to_string(tunlab::slowPort) + "/"},
                                   {"workers", 2}});
  ASSERT_EQ(text(ping.find("error")), "") << kolv::json::encode(ping);
  const Value* results = ping.find("result");
  ASSERT_TRUE(results && results->isArray() && results->size() == 2) << kolv::json::encode(ping);
  EXPECT_GE(results->items()[0].asInt64().value_or(-1), tunlab::slowMs) << kolv::json::encode(ping);
  EXPECT_EQ(results->items()[1].asInt64(), -1) << kolv::json::encode(ping);

  EXPECT_EQ(text(call("stop", Value::object()).find("error")), "");
  expectAllGone();
}

TEST_F(TunDaemon, AKilledEngineGoesOffAndLeavesNothing) {
  ASSERT_EQ(start(), "");
  expectThroughTunnel();
  tunlab::Control events(socket_);
  ASSERT_TRUE(events.send(Object{{"id", 1}, {"method", "subscribe"}}));
  EXPECT_EQ(text(events.state()->find("state")), "on");

  std::vector<pid_t> cores = enginetest::tunnelCores(daemon_->pid());
  ASSERT_EQ(cores.size(), 1u);
  kill(cores[0], SIGKILL);
  Value off = *events.state();
  EXPECT_EQ(text(off.find("state")), "off");
  EXPECT_THAT(text(off.find("error")), ::testing::StartsWith("the core stopped: ")) << kolv::json::encode(off);
  expectAllGone();

  // And up again after that.
  ASSERT_EQ(start(), "");
  expectThroughTunnel();
}

TEST_F(TunDaemon, UninstallClearsWhatAKilledDaemonsTunnelLeft) {
  if (access("/etc/systemd/system/kolvd.service", F_OK) == 0)
    GTEST_SKIP() << "a kolvd service is installed on this computer; uninstall would remove it";
  ASSERT_EQ(start(), "");
  expectThroughTunnel();
  ASSERT_EQ(kill(daemon_->pid(), SIGKILL), 0);
  daemon_.reset();
  // The device went with the engine child; the rules that block stay.
  EXPECT_THAT(tun::leftovers(), ::testing::Not(::testing::IsEmpty()));

  tunlab::Child un = tunlab::spawn({KOLVD, "uninstall"}, lab_->clientNs());
  std::string said;
  un.awaitLine("\x01", 30000, &said);  // no such line: reads to the end
  un.stop();
  // Without systemd there is no service, and the clean-up happens all the same.
  struct stat st {};
  bool systemd = ::stat("/run/systemd/system", &st) == 0;
  EXPECT_EQ(said, systemd ? "" : "uninstall: there is no service to remove: systemd does not run\n");
  EXPECT_THAT(tun::leftovers(), ::testing::IsEmpty());
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(TunDaemon, ADeviceThatCannotBeMadeFailsTheStart) {
  ASSERT_TRUE(tun::detail::run("ip", {"link", "add", "KOLV", "type", "veth", "peer", "name", "kolvpeer"}).ok());
  before_ = snapshot();
  const std::string error = "tun: the device KOLV cannot be made: a network device of that name is there already";
  EXPECT_EQ(start(), error);
  Value s = state();
  EXPECT_EQ(text(s.find("state")), "off");
  EXPECT_EQ(text(s.find("error")), error);
  EXPECT_THAT(enginetest::tunnelCores(daemon_->pid()), ::testing::IsEmpty());
  EXPECT_EQ(snapshot(), before_);
}

}  // namespace
