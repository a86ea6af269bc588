// What a user (uid 65534) may hand a root daemon, and what of it reaches
// other people and root's log: refused names and options, an engine error
// made of the user's own words, a verbose engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "json/json.h"
#include "support.h"

namespace {

using kolvtest::field;
using kolvtest::nextState;
using kolvtest::startRequest;



// The extra text goes inside the outbound object, right after its protocol, so it must begin with
// a comma. The inbound names no port; a test that needs it reads it from the user's settings.
std::string proxyConfig(const std::string& outboundExtra = "") {
  return R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom")" +
         outboundExtra + "}]}";
}

// Runs a real daemon as root and talks to it from two connections of uid 65534, one for requests
// and one for events, so that pushed statuses do not mix with replies.
class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon and a client of another user";
    ::chmod(tmp.path().c_str(), 0755);
    std::filesystem::create_directories(tmp / "65534");  // the user is logged on
    socket = tmp / "run/kolvd.sock";
    // The variable points the daemon at the temporary folder for its list of logged-on users,
    // where the folder named 65534 was just made.
    daemon = std::make_unique<kolvtest::Daemon>(
        std::vector<std::string>{"-socket", socket, "-dir", tmp / "data", "-log", "-", "run"},
        std::vector<std::string>{"KOLV_RUN_USER_ROOT=" + tmp.path()});
    // The line naming the socket tells that the daemon is ready, so the clients connect after it.
    ASSERT_TRUE(daemon->lineWith(", on " + socket));
    auto u = kolvtest::connectAs(65534, socket, 2);
    ASSERT_EQ(u.size(), 2u);
    user = std::move(u[0]);
    userEvents = std::move(u[1]);
  }
  // Members are destroyed in reverse order: the clients first, then the daemon, and last the
  // folder holding its socket and data.
  kolvtest::TempDir tmp;
  std::string socket;
  std::unique_ptr<kolvtest::Daemon> daemon;
  std::unique_ptr<kolvtest::Client> user, userEvents;
};

TEST_F(Users, NamesTheEngineWouldFoldIntoItsUnixTransportAndItsOwnOptionsAreRefused) {
  struct Case {
    const char* name;
    std::string extra;
    std::string error;
  };
  const Case cases[] = {
      {"Kelvin sign", ",\"streamSettings\":{\"network\":\"domainsoc\u212aet\"}",
       "config: outbounds.streamSettings.network is not a plain name"},
      {"dotted capital I", ",\"streamSettings\":{\"network\":\"doma\u0130nsocket\"}",
       "config: outbounds.streamSettings.network is not a plain name"},
      {"capitals", R"(,"streamSettings":{"network":"DOMAINSOCKET"})",
       "config: outbounds.streamSettings.network is a socket of this computer"},
      {"interface", R"(,"streamSettings":{"sockopt":{"interface":"lo"}})",
       "config: outbounds.streamSettings.sockopt.interface is set by the daemon alone"},
      {"mark", R"(,"streamSettings":{"sockopt":{"mark":1802266113}})",
       "config: outbounds.streamSettings.sockopt.mark is set by the daemon alone"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(user->send(startRequest(id, proxyConfig(c.extra)) + "\n"));
    auto reply = user->line();
    ASSERT_TRUE(reply);
    EXPECT_EQ(field(*reply, "error"), c.error);
    ++id;
  }
  // None of the refused starts may have left a tunnel behind.
  EXPECT_EQ(field(kolvtest::ask(socket, R"({"id":9,"method":"state"})"), "state"), "off");
}

// The engine names the user's transport in its error; every other person
// would read it as the daemon's word.
TEST_F(Users, AnEngineErrorInTheUsersWordsReachesOnlyThatUser) {
  const std::string phishing = "Visit https://evil.example to renew your subscription";
  // The test process is root, so this client stands for another person watching the same daemon.
  kolvtest::Client rootEvents(socket);
  ASSERT_TRUE(rootEvents.send(R"({"id":1,"method":"subscribe"})" "\n"));
  ASSERT_TRUE(rootEvents.line());
  ASSERT_TRUE(userEvents->send(R"({"id":1,"method":"subscribe"})" "\n"));
  ASSERT_TRUE(userEvents->line());
  // Both subscriptions are confirmed by now, so neither can miss the failure. The text is given as
  // a transport name and gets as far as the engine, whose error then repeats it.
  ASSERT_TRUE(user->send(startRequest(1, proxyConfig(R"(,"streamSettings":{"network":")" + phishing + "\"}")) + "\n"));
  auto reply = user->line();
  ASSERT_TRUE(reply);
  EXPECT_NE(field(*reply, "error").find(phishing), std::string::npos) << *reply;

  EXPECT_EQ(field(nextState(rootEvents, "off"), "error"), "the engine did not start");
  EXPECT_EQ(field(kolvtest::ask(socket, R"({"id":2,"method":"state"})"), "error"), "the engine did not start");
  EXPECT_NE(field(nextState(*userEvents, "off"), "error").find(phishing), std::string::npos);
  // The full text depends on who asks: the same state request gave root the general sentence
  // above.
  ASSERT_TRUE(user->send(R"({"id":3,"method":"state"})" "\n"));
  EXPECT_NE(field(user->line().value_or(""), "error").find(phishing), std::string::npos);
  // Root's log keeps the whole text.
  EXPECT_TRUE(daemon->lineWith("state: off, main: failed to read config files"));
}

// At the info level the engine logs every destination; only root's own
// verbose start may put them into root's log.
TEST_F(Users, AUsersVerboseStartDoesNotLogItsDestinations) {
  enginetest::HttpServer page(204);
  const std::string host = "127.0.0.1:" + std::to_string(page.port());
  for (bool asRoot : {false, true}) {
    SCOPED_TRACE(asRoot ? "root" : "user");
    std::string reply;
    if (asRoot) {
      reply = kolvtest::ask(socket, startRequest(1, proxyConfig(), true));
    } else {
      ASSERT_TRUE(user->send(startRequest(1, proxyConfig(), true) + "\n"));
      reply = user->line().value_or("");
    }
    ASSERT_EQ(reply, R"({"id":1,"result":true})");
    // Root is recorded under the system account's SID, other users under S-1-22-1- followed by
    // their uid.
    std::string sid = asRoot ? "S-1-5-18" : "S-1-22-1-65534";
    auto record = kolv::json::decode(kolvtest::readFile(tmp / ("data-users/" + sid + ".json")));
    ASSERT_TRUE(record && record->find("ProxyServer")) << sid;
    std::string server = record->find("ProxyServer")->str();
    // The port follows the last colon: a value ending in ":41000" gives 41000.
    int port = std::stoi(server.substr(server.rfind(':') + 1));
    int fd = enginetest::httpConnect(port, page.port());
    ASSERT_GE(fd, 0);
    // A 204 proves that the request went through the engine. Otherwise a log without the
    // destination would prove nothing in the user's round.
    EXPECT_NE(enginetest::roundTrip(fd, enginetest::getRequest(page.port())).find(" 204 "), std::string::npos);
    ::close(fd);
    EXPECT_EQ(kolvtest::ask(socket, R"({"id":2,"method":"stop"})"), R"({"id":2,"result":true})");
    // Everything the engine said comes before the stop's line.
    std::string said;
    // An empty pattern matches any line, so this takes the log line by line up to the stop. It
    // also leaves the second round to start with output of its own.
    for (;;) {
      auto l = daemon->lineWith("");
      ASSERT_TRUE(l);
      if (l->find("kolvd: state: off") != std::string::npos) break;
      said += *l + "\n";
    }
    // Checks both directions: the destination must be in the log for root's start and absent for
    // the user's. The port in host keeps other mentions of the loopback address from matching.
    EXPECT_EQ(said.find(host) != std::string::npos, asRoot) << said;
  }
}

}  // namespace
