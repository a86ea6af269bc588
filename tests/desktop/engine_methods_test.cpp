// The engine's methods through the real daemon: check, ping and the
// parameter rules of start, with a server location and a page on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "desktop/quota.h"
#include "harness.h"
#include "json/json.h"
#include "support.h"

namespace {

using kolv::json::decode;
using kolv::json::encode;
using kolv::json::Value;

// Opens a new connection for each request and ends it with the newline that closes a request line.
// With no reply it gives an empty string, so callers fail on a comparison instead of reading a
// missing value.
std::string ask(const std::string& socket, const std::string& line) {
  kolvtest::Client c(socket);
  EXPECT_TRUE(c.ok());
  c.send(line + "\n");
  return c.line().value_or("");
}

// Encoding through Value escapes configurations passed as strings inside params. The newline is
// left to the caller, so several requests can be joined into one send.
std::string request(int id, const std::string& method, const Value& params) {
  Value r = Value::object();
  r.set("id", id);
  r.set("method", method);
  r.set("params", params);
  return encode(r);
}

// Each test gets a fresh daemon in its own folder, so engine state cannot carry over. If it does
// not start, the fatal assertion in SetUp keeps the test body from running.
class EngineMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = kolvtest::Daemon::serve(tmp);
    ASSERT_TRUE(daemon);
  }
  // Declared before the daemon, so it is destroyed after it.
  kolvtest::TempDir tmp;
  std::unique_ptr<kolvtest::Daemon> daemon;
};

TEST_F(EngineMethods, CheckGivesTheFirstProblemAsItsResult) {
  struct Case {
    const char* config;
    const char* reply;
  } cases[] = {
      {R"({"inbounds":[{"tag":"a","protocol":"mixed"},{"tag":"b","protocol":"mixed"}]})",
       R"({"id":2,"result":"config: one inbound is expected, which names the mode"})"},
      {R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})",
       R"({"id":2,"result":null})"},
      // Passes our check, fails the engine's own.
      {R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"x","protocol":"no-such-protocol"}]})",
       nullptr},
  };
  for (const auto& c : cases) {
    Value params = Value::object();
    params.set("config", c.config);
    std::string reply = ask(daemon->socket, request(2, "check", params));
    // A null reply marks a case where the wording is the engine's own, so only its shape is
    // checked: a non-empty string as the result, and no error member.
    if (c.reply) {
      EXPECT_EQ(reply, c.reply) << c.config;
      continue;
    }
    auto v = decode(reply);
    ASSERT_TRUE(v) << reply;
    ASSERT_TRUE(v->find("result") && v->find("result")->isString()) << reply;
    EXPECT_FALSE(v->find("result")->str().empty());
    EXPECT_EQ(v->find("error"), nullptr) << reply;
  }
}

TEST_F(EngineMethods, StartAndCheckWithoutParametersAreDecodingErrors) {
  for (const char* method : {"start", "check", "ping"}) {
    auto v = decode(ask(daemon->socket, R"({"id":4,"method":")" + std::string(method) + R"("})"));
    ASSERT_TRUE(v);
    // Missing parameters give a null result with an error, unlike a failed check, whose problem
    // text is the result itself.
    EXPECT_TRUE(v->find("result")->isNull()) << method;
    ASSERT_TRUE(v->find("error")) << method;
    EXPECT_FALSE(v->find("error")->str().empty());
  }
  // A start whose check fails is answered true with the text, and nothing runs.
  Value params = Value::object();
  params.set("config", "{}");
  EXPECT_EQ(ask(daemon->socket, request(5, "start", params)),
            R"({"id":5,"result":true,"error":"config: one inbound is expected, which names the mode"})");
  // The true result above does not mean that something started; the state must still be off.
  EXPECT_EQ(ask(daemon->socket, R"({"id":6,"method":"state"})"),
            R"({"id":6,"result":{"state":"off","error":null,"since":0,"mode":""}})");
}

TEST_F(EngineMethods, DeeplyNestedConfigurationsAreCheckedWithoutHarm) {
  // As deep as the reader takes, and deep with long keys: the check must
  // neither exhaust its thread's stack nor build a path per level.
  std::string deep = R"({"inbounds":)" + std::string(9990, '[') + std::string(9990, ']') + "}";
  // Each of the 1000 levels adds a key of 1000 characters, about 1 MB of text. Storing the full
  // path of every level would take about 500 MB (1000 * 1000 * 1001 / 2).
  std::string key(1000, 'k');
  std::string wide = "{", close;
  for (int i = 0; i < 1000; ++i) {
    wide += "\"" + key + "\":{";
    close += "}";
  }
  wide += "}" + close;
  for (const std::string& config : {deep, wide}) {
    for (const char* method : {"check", "start"}) {
      Value params = Value::object();
      params.set("config", config);
      auto v = decode(ask(daemon->socket, request(3, method, params)));
      // The verdict on the configuration is left open. What counts is that a reply with the right
      // id arrives, which a crashed daemon could not send.
      ASSERT_TRUE(v) << method;
      EXPECT_EQ(v->find("id")->asInt64(), 3);
    }
  }
  EXPECT_EQ(ask(daemon->socket, R"({"id":6,"method":"state"})"),
            R"({"id":6,"result":{"state":"off","error":null,"since":0,"mode":""}})");
}

TEST_F(EngineMethods, PingMeasuresEachOutboundInItsPlace) {
  enginetest::ServerEngine location;
  enginetest::HttpServer page(204);
  const enginetest::DeadPort closed;
  // One outbound that works, one whose port is dead and one whose settings cannot be read. The
  // list is passed as JSON text, not as an array value.
  std::string outbounds = "[" + enginetest::vmessOutbound("good", location.vmess) + "," +
                          enginetest::vmessOutbound("closed", closed) + "," +
                          R"({"tag":"broken","protocol":"vmess","settings":{"vnext":"nope"}}])";
  Value params = Value::object();
  params.set("outbounds", outbounds);
  params.set("timeout", 5);
  params.set("url", "http://127.0.0.1:" + std::to_string(page.port()) + "/");
  params.set("workers", 3);
  auto v = decode(ask(daemon->socket, request(9, "ping", params)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("id")->asInt64(), 9);
  // Outbounds that fail do not make the whole request fail; each shows as -1 at its own index.
  EXPECT_EQ(v->find("error"), nullptr) << encode(*v);
  const Value* r = v->find("result");
  ASSERT_TRUE(r && r->isArray() && r->size() == 3) << encode(*v);
  // value_or(-1) makes a missing or non-integer entry fail the check as well.
  EXPECT_GE(r->items()[0].asInt64().value_or(-1), 0);  // whole ms: loopback may round to 0
  EXPECT_EQ(r->items()[1].asInt64(), -1);
  EXPECT_EQ(r->items()[2].asInt64(), -1);
  EXPECT_GE(page.requests(), 1);
}

TEST_F(EngineMethods, APingDoesNotHoldBackTheNextRequest) {
  enginetest::HttpServer page(204);
  // An outbound to a closed port keeps its probe busy for a while.
  Value params = Value::object();
  const enginetest::DeadPort closed;
  params.set("outbounds", "[" + enginetest::vmessOutbound("closed", closed) + "]");
  params.set("timeout", 5);
  params.set("url", "http://127.0.0.1:" + std::to_string(page.port()) + "/");
  params.set("workers", 1);
  kolvtest::Client c(daemon->socket);
  ASSERT_TRUE(c.ok());
  // Both requests leave in one send on one connection, with the ping first.
  c.send(request(1, "ping", params) + "\n" + R"({"id":2,"method":"state"})" + "\n");
  // The later request is answered first, so a client has to match replies by id and not by order.
  EXPECT_EQ(c.line(), R"({"id":2,"result":{"state":"off","error":null,"since":0,"mode":""}})");
  EXPECT_EQ(c.line(), R"({"id":1,"result":[-1]})");
}

Value pingParams(const std::string& outbounds, int64_t timeout, int port, int64_t workers) {
  Value params = Value::object();
  params.set("outbounds", outbounds);
  params.set("timeout", timeout);
  params.set("url", "http://127.0.0.1:" + std::to_string(port) + "/");
  params.set("workers", workers);
  return params;
}

// Connects straight to the target without a proxy server, so a ping's outcome depends only on the
// page or port it is sent to.
const std::string kDirect = R"([{"tag":"direct","protocol":"freedom"}])";

TEST_F(EngineMethods, HugeTimeoutsAndWorkerCountsStillMeasure) {
  enginetest::HttpServer page(204);
  // A timeout this large overflows 64 bits as soon as it is scaled to a finer unit or added to a
  // clock value, and no process can start this many workers. Both have to be bounded before use,
  // and the ping must still succeed.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t timeout, workers;
  } cases[] = {{kMax, 1}, {3, kMax}, {kMax, kMax}, {31, 33}};
  for (const auto& c : cases) {
    auto v =
        decode(ask(daemon->socket,
                   request(1, "ping", pingParams(kDirect, c.timeout, page.port(), c.workers))));
    ASSERT_TRUE(v) << c.timeout << " " << c.workers;
    EXPECT_EQ(v->find("error"), nullptr) << encode(*v);
    const Value* r = v->find("result");
    ASSERT_TRUE(r && r->isArray() && r->size() == 1) << encode(*v);
    EXPECT_GE(r->items()[0].asInt64().value_or(-1), 0) << c.timeout << " " << c.workers;
  }
}

// A port that takes connections (the kernel completes them) and never answers.
class SilentPort {
 public:
  // The zeroed address asks the kernel for any free port, and getsockname writes the chosen one
  // back into the same struct. If a step fails, port_ stays 0, which users of the class must check
  // for.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  // Never accepted on, so connections stay in the kernel's queue, which the backlog of 64 leaves
  // room for.
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(EngineMethods, AFloodOfSlowPingsFromOneUserLeavesRootItsTurn) {
  // Only root can open a connection as another user, and the test compares that user's turn with
  // root's.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon and a client of another user";
  ::chmod(tmp.path().c_str(), 0755);
  SilentPort silent;
  enginetest::HttpServer page(204);
  ASSERT_GT(silent.port(), 0);
  auto user = kolvtest::connectAs(65534, daemon->socket, 1);
  ASSERT_EQ(user.size(), 1u);
  // Slow pings: each waits its whole timeout for an answer that never comes.
  const size_t waiting = kolvd::kBounds.pingsPerUser, flood = waiting + 12;
  std::string lines;
  // Sends twelve pings more than one user may have waiting. With a bound of 4, ids 1 to 4 would be
  // held and 5 to 16 refused.
  for (size_t id = 1; id <= flood; ++id)
    lines += request(static_cast<int>(id), "ping", pingParams(kDirect, 4, silent.port(), 1)) + "\n";
  // Sent in one go, so that all of them arrive while the first is still waiting for its timeout.
  // That is also why the refusals can be read before any result.
  ASSERT_TRUE(user[0]->send(lines));
  // Those past the user's bound are refused at once, in order.
  for (size_t id = waiting + 1; id <= flood; ++id)
    EXPECT_EQ(user[0]->line(), R"({"id":)" + std::to_string(id) +
                                   R"(,"result":null,"error":"too many pings are waiting"})");
  // Root's ping comes next after the one that runs, before the user's others.
  kolvtest::Client root(daemon->socket);
  ASSERT_TRUE(root.ok());
  // This ping goes to the page that answers, so its own measurement is quick; its wait is for the
  // user's ping already running.
  ASSERT_TRUE(root.send(request(100, "ping", pingParams(kDirect, 5, page.port(), 1)) + "\n"));
  auto reply = decode(root.line().value_or(""));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("id")->asInt64(), 100);
  const Value* r = reply->find("result");
  ASSERT_TRUE(r && r->isArray() && r->size() == 1) << encode(*reply);
  EXPECT_GE(r->items()[0].asInt64().value_or(-1), 0);
  size_t userReplies = 0;
  // A zero wait takes only replies that have already arrived. One with id 2 would mean that a
  // second ping of the user ran before root's.
  while (auto l = user[0]->lineWithin(std::chrono::milliseconds(0))) {
    EXPECT_EQ(*l, R"({"id":1,"result":[-1]})");
    ++userReplies;
  }
  // The reply to the user's first ping may not have arrived yet, so none is as valid as one.
  EXPECT_LE(userReplies, 1u);
}

TEST_F(EngineMethods, NetworkAndForeignAnswerInTheirShape) {
  auto n = decode(ask(daemon->socket, R"({"id":1,"method":"network"})"));
  ASSERT_TRUE(n);
  const Value* r = n->find("result");
  // Only the member names and their order are checked, since the values depend on the network of
  // the machine running the test.
  ASSERT_TRUE(r && r->isObject() && r->size() == 2);
  EXPECT_EQ(r->members()[0].first, "iface");
  EXPECT_EQ(r->members()[1].first, "type");
  auto f = decode(ask(daemon->socket, R"({"id":1,"method":"foreign"})"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->find("result")->isString());
}

}  // namespace
