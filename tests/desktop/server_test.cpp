// The control server in this process, on socket pairs.
#include "desktop/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "harness.h"

namespace {

using kolvtest::Client;

// Gives a test one server and as many clients as it asks for. Nothing listens here: a client is
// one end of a socket pair, and the server is handed the other end directly.
class ServerTest : public ::testing::Test {
 protected:
  // A connection that the server serves on a thread of its own.
  std::unique_ptr<Client> connect(int serverBuffer = 0) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A size of 0 leaves the system's default buffer. The option goes on the server's end because
    // it is the server's writes that have to block early.
    if (serverBuffer > 0)
      ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &serverBuffer, sizeof serverBuffer);
    int fd = sv[1];
    // The thread holds its own reference to the server, so a connection still being served when
    // the fixture goes away does not use a freed object.
    EXPECT_FALSE(kolvd::spawn([s = server, fd] { s->handle(fd); }));
    return std::make_unique<Client>(sv[0]);
  }
  // Reading the first line before returning makes sure the subscription is in place, so a status
  // set right afterwards is not missed.
  std::unique_ptr<Client> subscriber(int serverBuffer = 0) {
    auto c = connect(serverBuffer);
    c->send("{\"method\":\"subscribe\"}\n");
    EXPECT_TRUE(c->line());  // the current status
    return c;
  }
  std::shared_ptr<kolvd::Server> server =
      std::make_shared<kolvd::Server>("/nowhere/kolvd", kolvd::newSystem("/nowhere"));
};

// Turns an event line back into a status, leaving since at its default. A line that does not
// decode or has no data, such as the "" passed after a hang-up, gives a default status. A line
// with data must hold state, error and mode, as they are read without a check.
kolvd::Status statusFrom(const std::string& line) {
  auto v = kolv::json::decode(line);
  kolvd::Status s;
  if (!v || !v->find("data")) return s;
  const kolv::json::Value& d = *v->find("data");
  s.state = d.find("state")->str();
  if (d.find("error")->isString()) s.error = d.find("error")->str();
  s.mode = d.find("mode")->str();
  // The presence of the key counts, not its value.
  s.ending = d.has("ending");
  return s;
}

TEST_F(ServerTest, FullQueueMissesStatusesAndSetNeverWaits) {
  auto queue = server->subscribe();
  // Nobody takes from this queue, so a set that waited for room would hang the test here. Of the
  // 20 statuses the first 16 stay, and failures 16 to 19 are dropped.
  for (int i = 0; i < 20; ++i) server->set("off", "", "failure " + std::to_string(i));
  ASSERT_EQ(queue->queue.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(queue->queue[i].error, "failure " + std::to_string(i));
  server->unsubscribe(queue);
  EXPECT_EQ(server->subscribers(), 0u);
}

TEST_F(ServerTest, StuckSubscriberDelaysNoOne) {
  // A client that never reads, behind a small socket buffer so that the
  // server's writes to it block early.
  auto stuck = subscriber(4096);
  auto a = subscriber(), b = subscriber();
  // Far more changes than a queue of 16 and a small socket buffer can hold. The two readers take
  // each status before the next is set, so their own queues do not fill up.
  constexpr int kChanges = 300;
  for (int i = 0; i < kChanges; ++i) {
    const char* state = i % 2 ? "on" : "connecting";
    server->set(state, "proxy", {});
    // Each reader sees each change, in order.
    for (Client* c : {a.get(), b.get()}) {
      kolvd::Status got = statusFrom(c->line().value_or(""));
      ASSERT_EQ(got.state, state) << i;
      EXPECT_EQ(got.mode, "proxy");
    }
  }
  EXPECT_EQ(server->now().state, "on");
  EXPECT_GT(server->now().since, 0);
  // The stuck one got what fitted and missed the rest.
  stuck->shutdownWrite();
  // Counts what had been queued or written for the stuck client, up to the hang-up. The hang-up
  // comes after its removal, so the count of two subscribers below needs no wait.
  int seen = 0;
  while (stuck->line()) ++seen;
  EXPECT_LT(seen, kChanges);
  EXPECT_EQ(server->subscribers(), 2u);
}

TEST_F(ServerTest, SubscriberThatLeavesIsRemoved) {
  auto c = subscriber();
  EXPECT_EQ(server->subscribers(), 1u);
  c->shutdownWrite();
  EXPECT_EQ(c->line(), std::nullopt);  // the server hung up after removing it
  EXPECT_EQ(server->subscribers(), 0u);
  server->set("connecting", "tun", {});  // touches no queue of it
}

TEST_F(ServerTest, EndPublishesOffOnlyWhenNotOff) {
  auto c = subscriber();
  server->set("on", "tun", {});
  // Both calls come before the client reads anything. A second off status would therefore be
  // waiting behind the first and show up in the last check.
  server->end();
  server->end();  // already off: nothing more
  kolvd::Status on = statusFrom(c->line().value_or(""));
  EXPECT_EQ(on.state, "on");
  EXPECT_FALSE(on.ending);
  kolvd::Status last = statusFrom(c->line().value_or(""));
  EXPECT_EQ(last.state, "off");
  EXPECT_EQ(last.error, std::nullopt);
  EXPECT_TRUE(last.ending);
  EXPECT_EQ(server->now().since, 0);
  c->shutdownWrite();  // a queued status would still come before the end
  EXPECT_EQ(c->line(), std::nullopt);
}

TEST_F(ServerTest, PingRunsBesideLaterRequests) {
  auto c = connect();
  c->send("{\"id\":1,\"method\":\"ping\",\"params\":{}}\n{\"id\":2,\"method\":\"state\"}\n");
  // The two replies may arrive in either order, so the ids are collected in a set and not compared
  // one by one.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto v = kolv::json::decode(c->line().value_or(""));
    ASSERT_TRUE(v);
    ids.insert(kolv::json::encode(*v->find("id")));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));
}

TEST_F(ServerTest, QuitIsForAdministratorsWhileOff) {
  // The flag in the peer is what decides about administrator rights. The requests go straight to
  // call, without a connection.
  kolvd::Peer user{"S-1-22-1-1000", false}, root{"S-1-5-18", true};
  EXPECT_EQ(server->call(1, "quit", std::nullopt, user).error.text,
            "only an administrator may end the daemon");
  server->set("connecting", "tun", {});
  EXPECT_EQ(server->call(1, "quit", std::nullopt, root).error.text, "the tunnel is up");
  // The right to quit is checked before the state: the same user gets the same refusal whether the
  // tunnel is off or connecting, and so learns nothing of the tunnel from it.
  EXPECT_EQ(server->call(1, "quit", std::nullopt, user).error.text,
            "only an administrator may end the daemon");
}

TEST_F(ServerTest, RefusesAClientItCannotIdentify) {
  // A TCP connection on loopback has no peer credentials.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  // The port was left at 0, so the system picked one at bind. It is read back here for the client
  // to connect to.
  socklen_t n = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  Client client(c);
  client.send("{\"id\":1,\"method\":\"state\"}\n");
  // Runs on the test's own thread, so it has to return by itself after refusing. The reply carries
  // id 0 although the request waiting in the socket has id 1.
  server->handle(s);
  EXPECT_EQ(client.line().value_or(""), R"({"id":0,"result":null,"error":"refused: not a pipe"})");
  EXPECT_EQ(client.line(), std::nullopt);
}

TEST(ServerLife, OpenConnectionsKeepTheServer) {
  // What the daemon's stop leaves: the listener closed and the server let go,
  // while clients are still connected until the process ends.
  kolvtest::TempDir tmp;
  auto server = std::make_shared<kolvd::Server>("/nowhere/kolvd", kolvd::newSystem("/nowhere"));
  // Watches the server without keeping it alive, so the later check tells whether the connections
  // do.
  std::weak_ptr<kolvd::Server> alive = server;
  std::string path = tmp / "kolvd.sock";
  auto listened = kolvd::listen(path);
  ASSERT_TRUE(listened.ok()) << listened.error.text;
  std::shared_ptr<kolvd::Listener> listener = std::move(*listened);
  std::thread serving([server, listener] { server->serve(*listener); });
  Client requests(path), events(path);
  // A full exchange on both connections shows that they were accepted and are being served.
  // Without it, closing the listener could catch one still waiting to be accepted.
  ASSERT_TRUE(requests.send("{\"id\":1,\"method\":\"state\"}\n"));
  ASSERT_TRUE(requests.line());
  ASSERT_TRUE(events.send("{\"method\":\"subscribe\"}\n"));
  ASSERT_TRUE(events.line());
  listener->close();
  // Closing the listener ends serve. Once the thread is joined its reference to the server is gone
  // too, and after the reset below what remains belongs to the connections.
  serving.join();
  server.reset();
  ASSERT_FALSE(alive.expired());
  ASSERT_TRUE(requests.send("{\"id\":2,\"method\":\"state\"}\n"));
  EXPECT_EQ(requests.line().value_or(""),
            R"({"id":2,"result":{"state":"off","error":null,"since":0,"mode":""}})");
  events.shutdownWrite();
  EXPECT_EQ(events.line(), std::nullopt);
}

}  // namespace
