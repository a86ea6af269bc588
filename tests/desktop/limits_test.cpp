// What local users may hold in the daemon: the quota itself, and the real
// root daemon against clients of other users.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop/quota.h"
#include "harness.h"

namespace {

using kolvd::Bounds;
using kolvd::Peer;
using kolvd::Quota;
using kolvtest::Client;
using kolvtest::Daemon;
using kolvtest::TempDir;

const Peer kRoot{"S-1-5-18", true};
const Peer kAnn{"S-1-22-1-1000", false};
const Peer kBob{"S-1-22-1-1001", false};

TEST(Quota, BoundsEachUserAndAllTogetherButNotAdministrators) {
  Quota q(Bounds{.connectionsPerUser = 2,
                 .bytesPerUser = 100,
                 .bytesOfUsers = 150,
                 .pingsPerUser = 2,
                 .pingsOfUsers = 3});
  // Connections: the third of a user is refused, logged once per flood.
  EXPECT_EQ(q.connect(kAnn), Quota::Admit::Yes);
  EXPECT_EQ(q.connect(kAnn), Quota::Admit::Yes);
  EXPECT_EQ(q.connect(kAnn), Quota::Admit::No);
  EXPECT_EQ(q.connect(kAnn), Quota::Admit::NoAgain);
  EXPECT_EQ(q.connect(kBob), Quota::Admit::Yes);
  q.disconnect(kAnn);
  EXPECT_EQ(q.connect(kAnn), Quota::Admit::Yes);
  EXPECT_EQ(q.connect(kAnn), Quota::Admit::No);  // a new flood is logged again
  for (int i = 0; i < 100; ++i) EXPECT_EQ(q.connect(kRoot), Quota::Admit::Yes);

  struct Step {
    const Peer& who;
    size_t bytes;
    bool taken;
  } steps[] = {
      {kAnn, 100, true},  // all of Ann's
      {kAnn, 1, false},   // past Ann's
      {kBob, 60, false},  // past all users' together
      {kBob, 50, true},   // exactly all users' together
      {kRoot, 1u << 30, true},
  };
  for (const Step& s : steps)
    EXPECT_EQ(q.takeBytes(s.who, s.bytes), s.taken) << s.who.user << " " << s.bytes;
  q.giveBytes(kAnn, 100);
  EXPECT_TRUE(q.takeBytes(kBob, 50));
  q.giveBytes(kBob, 100);

  // Pings: counted per user and together, and their bytes with the lines'.
  EXPECT_TRUE(q.takePing(kAnn, 10));
  EXPECT_TRUE(q.takePing(kAnn, 10));
  EXPECT_FALSE(q.takePing(kAnn, 10));
  EXPECT_TRUE(q.takePing(kBob, 10));
  EXPECT_FALSE(q.takePing(kBob, 10));  // three wait in all
  EXPECT_TRUE(q.takePing(kRoot, 1u << 30));
  q.givePing(kAnn, 10);
  EXPECT_FALSE(q.takePing(kBob, 200));  // past Bob's bytes
  EXPECT_TRUE(q.takePing(kBob, 10));
}

// The real daemon as root, with clients of other users.
class AgainstUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon and clients of other users";
    ::chmod(tmp.path().c_str(), 0755);
    daemon = Daemon::serve(tmp);
    ASSERT_TRUE(daemon);
  }
  TempDir tmp;
  std::unique_ptr<Daemon> daemon;
};

const std::string kState = R"({"id":1,"method":"state"})";
const std::string kOff = R"({"id":1,"result":{"state":"off","error":null,"since":0,"mode":""}})";

TEST_F(AgainstUsers, ConnectionsOfOneUserAreBounded) {
  const size_t n = kolvd::kBounds.connectionsPerUser;
  auto mine = kolvtest::connectAs(65534, daemon->socket, n + 2);
  ASSERT_EQ(mine.size(), n + 2);
  // Served in the order the daemon took them; every one answers or is refused.
  size_t served = 0, refused = 0;
  const std::string refusal =
      R"({"id":0,"result":null,"error":"refused: too many connections of S-1-22-1-65534"})";
  for (auto& c : mine) {
    c->send(kState + "\n");
    std::string reply = c->line().value_or("<end>");
    if (reply == kOff) {
      ++served;
    } else {
      EXPECT_EQ(reply, refusal);
      EXPECT_EQ(c->line(), std::nullopt);
      ++refused;
    }
  }
  EXPECT_EQ(served, n);
  EXPECT_EQ(refused, 2u);
  // Another user and root are not held back; a freed place is taken again.
  auto theirs = kolvtest::connectAs(54321, daemon->socket, 1);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ((theirs[0]->send(kState + "\n"), theirs[0]->line()), kOff);
  EXPECT_EQ(kolvtest::ask(daemon->socket, kState), kOff);
  for (auto& c : mine) {
    c->send(kState + "\n");
    if (c->line() == kOff) {
      c.reset();
      break;
    }
  }
  // The place is free once the daemon has seen the close, which it may not
  // have yet: a refusal until then.
  std::string reply;
  for (int tries = 0; tries < 200 && reply != kOff; ++tries) {
    auto again = kolvtest::connectAs(65534, daemon->socket, 1);
    ASSERT_EQ(again.size(), 1u);
    again[0]->send(kState + "\n");
    reply = again[0]->line().value_or("<end>");
  }
  EXPECT_EQ(reply, kOff);
  // The two refusals of one flood are one log line.
  ::kill(daemon->pid(), SIGTERM);
  std::string log = daemon->rest();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("refused: too many connections", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(AgainstUsers, UnfinishedHugeLinesStayWithinTheMemoryBound) {
#ifdef KOLV_SANITIZED
  GTEST_SKIP() << "measures memory, which the sanitizers' allocator (" KOLV_SANITIZED ") changes";
#endif
  long idle = kolvtest::rssKiB(daemon->pid());
  ASSERT_GT(idle, 0);
  // A hundred connections of five users, each sending a line just short of
  // the 16 MiB bound and never its end.
  const uid_t users[] = {65534, 54321, 54322, 54323, 54324};
  std::vector<std::unique_ptr<Client>> held;
  for (uid_t u : users) {
    auto mine = kolvtest::connectAs(u, daemon->socket, 20);
    ASSERT_EQ(mine.size(), 20u);
    for (auto& c : mine) held.push_back(std::move(c));
  }
  const std::string chunk = R"({"id":1,"method":"state","params":")" + std::string(1 << 20, 'x');
  const size_t line = 16 * 1024 * 1024 - 1;
  for (auto& c : held) {
    for (size_t sent = 0; sent < line;) {
      size_t n = std::min(chunk.size(), line - sent);
      if (!c->send(chunk.substr(0, n))) break;  // the daemon ended it
      sent += n;
    }
  }
  long holding = kolvtest::rssKiB(daemon->pid());
  const long bound = static_cast<long>(kolvd::kBounds.bytesOfUsers / 1024) + 32 * 1024;
  EXPECT_LT(holding - idle, bound) << "idle " << idle << " KiB, holding " << holding << " KiB";
  // Root is not counted: its own long line is read while they hold theirs.
  Client root(daemon->socket);
  ASSERT_TRUE(root.ok());
  std::string big = R"({"id":1,"method":"state","params":")" + std::string(8 << 20, 'y') + "\"}\n";
  ASSERT_TRUE(root.send(big));
  EXPECT_EQ(root.line(), kOff);
  // When they let go, the daemon gives the memory back.
  held.clear();
  long after = holding;
  for (int i = 0; i < 200 && after - idle > 16 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the trim follows a quiet spell
    after = kolvtest::rssKiB(daemon->pid());
  }
  EXPECT_LT(after - idle, 16 * 1024) << "idle " << idle << " KiB, after " << after << " KiB";
}

TEST_F(AgainstUsers, LongLinesAreDecodedAFewAtATime) {
#ifdef KOLV_SANITIZED
  GTEST_SKIP() << "measures memory, which the sanitizers' allocator (" KOLV_SANITIZED ") changes";
#endif
  // A line of numbers takes about twenty times its size once decoded. Four
  // 8 MiB ones, from two users at once, may cost what 16 MiB of lines take
  // decoded beside their buffers, never all four decoded.
  long idle = kolvtest::peakKiB(daemon->pid());
  std::vector<std::unique_ptr<Client>> clients;
  for (uid_t u : {65534, 54321})
    for (auto& c : kolvtest::connectAs(u, daemon->socket, 2)) clients.push_back(std::move(c));
  ASSERT_EQ(clients.size(), 4u);
  const std::string head = R"({"id":1,"method":"state","params":[0)", tail = "]}\n";
  std::string numbers;
  for (size_t i = 0; i < (8 * 1024 * 1024 - head.size() - tail.size()) / 2; ++i) numbers += ",0";
  const std::string line = head + numbers + tail;
  std::vector<std::thread> senders;
  for (auto& c : clients) senders.emplace_back([&line, &c] { c->send(line); });
  for (auto& t : senders) t.join();
  for (auto& c : clients) EXPECT_EQ(c->line(), kOff);
  long peak = kolvtest::peakKiB(daemon->pid());
  const long decoded = 24 * 16 * 1024, buffers = 4 * 16 * 1024;
  EXPECT_LT(peak - idle, decoded + buffers) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

}  // namespace
