// Whole-computer starts whose server names a DNS server never answers, by
// uid 65534, against a root daemon in network and mount namespaces of its
// own: root's stop and the daemon's own stop are not held behind them, and
// what another person sees of a failed start is the daemon's own words.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "harness.h"
#include "json/json.h"

namespace {

using kolv::json::Value;
using kolvtest::field;
using kolvtest::nextState;

constexpr const char* kDnsAddress = "10.53.0.1";

// In the daemon's child before its exec: a network of its own whose only
// name server, on loopback, reads nothing and answers nothing. The server's
// socket stays open in the daemon.
void silentNetwork(const std::string& resolvConf) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(120);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
  if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::strcpy(r.ifr_name, "lo");
  r.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  if (::ioctl(s, SIOCSIFFLAGS, &r) != 0) ::_exit(123);
  // A second address: the resolver asks only for kinds of address that this
  // computer has beside loopback's own.
  ifreq alias{};
  std::strcpy(alias.ifr_name, "lo:1");
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, kDnsAddress, &in->sin_addr);
  if (::ioctl(s, SIOCSIFADDR, &alias) != 0) ::_exit(124);
  ::close(s);
  int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, kDnsAddress, &at.sin_addr);
  if (::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(125);
}

// A whole-computer configuration with n outbounds, each on a name of its own.
std::string silentConfig(int n) {
  Value outbounds = Value::array();
  for (int i = 1; i <= n; ++i) {
    Value user = Value::object();
    user.set("id", "b831381d-6324-4d53-ad4f-8cda48b30811");
    Value server = Value::object();
    server.set("address", "silent-" + std::to_string(i) + ".test");
    server.set("port", 443);
    server.set("users", Value(kolv::json::Array{user}));
    Value settings = Value::object();
    settings.set("vnext", Value(kolv::json::Array{server}));
    Value o = Value::object();
    o.set("tag", "o" + std::to_string(i));
    o.set("protocol", "vmess");
    o.set("settings", settings);
    outbounds.push(o);
  }
  Value in = Value::object();
  in.set("tag", "tun-in");
  in.set("protocol", "tun");
  in.set("settings", Value::object());
  Value cfg = Value::object();
  cfg.set("inbounds", Value(kolv::json::Array{in}));
  cfg.set("outbounds", outbounds);
  return kolv::json::encode(cfg);
}



class SilentLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own and a user of its own";
    ::chmod(tmp.path().c_str(), 0755);
    std::string conf = tmp / "resolv.conf";
    // The resolver's own give-up (its longest: 30 s, twice) lies well past
    // the daemon's bound, so the bound is what ends a lookup here.
    kolvtest::writeFile(conf, std::string("nameserver ") + kDnsAddress + "\noptions timeout:30 attempts:2\n");
    socket = tmp / "run/kolvd.sock";
    daemon = std::make_unique<kolvtest::Daemon>(
        std::vector<std::string>{"-socket", socket, "-dir", tmp / "data", "-log", "-", "run"},
        std::vector<std::string>{"KOLV_RUN_USER_ROOT=" + tmp.path()}, "", [conf] { silentNetwork(conf); });
    if (!daemon->lineWith(", on " + socket)) {
      int code = daemon->wait();
      if (code >= 120 && code <= 125) GTEST_SKIP() << "namespaces cannot be made here (step " << code - 120 << ")";
      FAIL() << "the daemon did not start: " << code;
    }
  }
  kolvtest::TempDir tmp;
  std::string socket;
  std::unique_ptr<kolvtest::Daemon> daemon;
};

TEST_F(SilentLookups, RootsStopAndTheDaemonsStopGoBeforeUsersStarts) {
  kolvtest::Client events(socket);
  ASSERT_TRUE(events.send(R"({"id":1,"method":"subscribe"})" "\n"));
  ASSERT_TRUE(events.line());  // the status now
  auto users = kolvtest::connectAs(65534, socket, 8);
  ASSERT_EQ(users.size(), 8u);
  const std::string config = silentConfig(40);
  for (size_t i = 0; i < users.size(); ++i) ASSERT_TRUE(users[i]->send(kolvtest::startRequest(static_cast<int>(i + 1), config) + "\n"));
  ASSERT_NE(nextState(events, "connecting"), "");  // one start looks its 40 names up now

  // Answered before the lookup's bound: no start has come to its end.
  EXPECT_EQ(kolvtest::ask(socket, R"({"id":9,"method":"stop"})"), R"({"id":9,"result":true})");
  // An ended start answers on its own connection, maybe just after the
  // stop's answer: the first such answer is awaited.
  std::vector<pollfd> ready;
  for (auto& u : users) ready.push_back({u->fd(), POLLIN, 0});
  ASSERT_GT(::poll(ready.data(), ready.size(), 10000), 0);
  int stopped = 0;
  for (size_t i = 0; i < users.size(); ++i) {
    auto wait = std::chrono::milliseconds((ready[i].revents & POLLIN) ? 5000 : 0);
    while (auto l = users[i]->lineWithin(wait)) {
      EXPECT_EQ(field(*l, "error"), "the start was ended by a stop") << *l;
      ++stopped;
      wait = std::chrono::milliseconds(0);
    }
  }
  EXPECT_GE(stopped, 1);

  // Starts that waited gave way; a new one looks up again, and the daemon's
  // own stop ends it too.
  auto late = kolvtest::connectAs(65534, socket, 1);
  ASSERT_EQ(late.size(), 1u);
  ASSERT_TRUE(late[0]->send(kolvtest::startRequest(20, config) + "\n"));
  users.push_back(std::move(late[0]));
  ASSERT_NE(nextState(events, "connecting"), "");
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  EXPECT_TRUE(daemon->lineWith("kolvd ends"));
  EXPECT_EQ(daemon->wait(), 0);
  for (auto& u : users)
    while (auto l = u->lineWithin(std::chrono::milliseconds(0)))
      EXPECT_EQ(field(*l, "error"), "the start was ended by a stop") << *l;
}

// The names of a user's configuration are that user's text: the person who
// started sees them, everyone else only what kind of fault it was.
TEST_F(SilentLookups, ALookupWithoutAnswerEndsAtTheBoundAndOthersSeeOnlyItsKind) {
  std::filesystem::create_directories(tmp / "65534");  // the user is logged on
  kolvtest::Client events(socket);
  ASSERT_TRUE(events.send(R"({"id":1,"method":"subscribe"})" "\n"));
  ASSERT_TRUE(events.line());
  auto user = kolvtest::connectAs(65534, socket, 2);
  ASSERT_EQ(user.size(), 2u);
  ASSERT_TRUE(user[1]->send(R"({"id":1,"method":"subscribe"})" "\n"));
  ASSERT_TRUE(user[1]->line());
  ASSERT_TRUE(user[0]->send(kolvtest::startRequest(1, silentConfig(1)) + "\n"));
  auto reply = user[0]->line();
  ASSERT_TRUE(reply);
  const std::string full = "tun: the server name silent-1.test cannot be resolved: no answer within 10 s";
  const std::string kind = "tun: a server name of the configuration cannot be resolved";
  EXPECT_EQ(field(*reply, "error"), full);
  EXPECT_EQ(field(nextState(events, "off"), "error"), kind);
  EXPECT_EQ(field(nextState(*user[1], "off"), "error"), full);
  EXPECT_EQ(field(kolvtest::ask(socket, R"({"id":2,"method":"state"})"), "error"), kind);
  auto again = kolvtest::connectAs(65534, socket, 1);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0]->send(R"({"id":3,"method":"state"})" "\n"));
  EXPECT_EQ(field(again[0]->line().value_or(""), "error"), full);
}

}  // namespace
