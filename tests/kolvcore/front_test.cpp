// The mixed front alone, its two targets a plain echo server: it relays many
// connections at once, each way at its own pace, keeps a half-closed
// connection answering, and a stop ends every connection it holds; the
// connection it opens to an inbound ahead of the next client of its kind;
// connections that bring nothing in time are ended; the bounds of the person
// and of other accounts (the test's own connections are another account's
// when the front's person is someone else), and the pipes' sizes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolvcore/front.h"
#include "support.h"

namespace {

// A listening loopback socket on a port the kernel picks.
int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 256);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Sends back what it reads until the peer's end, then ends its own.
class Echo {
 public:
  Echo() {
    fd_ = listenLoopback(port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
          }
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// An inbound as the engine's stands behind the front: each connection is
// answered with the inbound's own mark, then echoed. It counts what it
// accepted, the connections that ended, and those that ended before they
// brought a byte; with idleMs, it lets go of one that brought none in that
// time, as the engine does after its handshake time.
class Inbound {
 public:
  explicit Inbound(char mark, int idleMs = -1) : mark_(mark), idleMs_(idleMs) {
    fd_ = listenLoopback(port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++counts_->accepted;
        // Its own share of the counts: it may outlive this.
        std::thread([counts = counts_, mark = mark_, idle = idleMs_, c] {
          pollfd p{c, POLLIN, 0};
          char buf[65536];
          ssize_t n = ::poll(&p, 1, idle) == 1 ? ::recv(c, buf, sizeof buf, 0) : 0;
          const bool spoke = n > 0;
          if (spoke && ::send(c, &mark, 1, MSG_NOSIGNAL) == 1)
            while (n > 0 && ::send(c, buf, size_t(n), MSG_NOSIGNAL) == n) n = ::recv(c, buf, sizeof buf, 0);
          ::close(c);
          // Counted once its end is on the way.
          if (!spoke) ++counts->silent;
          ++counts->ended;
        }).detach();
      }
    });
  }
  ~Inbound() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int accepted() const { return counts_->accepted; }
  int silent() const { return counts_->silent; }
  int ended() const { return counts_->ended; }
  int port = 0;

 private:
  struct Counts {
    std::atomic<int> accepted{0}, silent{0}, ended{0};
  };
  char mark_;
  int idleMs_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  int fd_ = -1;
  std::thread thread_;
};

// Waits up to a minute, looking every few milliseconds.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 12000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // A relay that loses an end leaves the reader waiting: it fails, not hangs.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The byte at position i of connection k: every connection its own stream.
char pattern(int k, size_t i) { return char((i * 131 + size_t(k) * 7 + i / 4093) & 0xff); }

struct Front {
  explicit Front(int target) : Front(target, target) {}
  // person: whose connections are the person's; the test's own by default.
  Front(int socks, int http, std::chrono::milliseconds firstBytesWithin = kolvcore::Front::kFirstBytesWithin,
        uid_t person = ::getuid()) {
    std::string error;
    port = enginetest::freePort();
    front = kolvcore::Front::listen("127.0.0.1", port, socks, http, person, &error, firstBytesWithin);
    EXPECT_TRUE(front) << error;
    if (front) front->serve();
  }
  int port = 0;
  std::unique_ptr<kolvcore::Front> front;
};

}  // namespace

TEST(Front, RelaysManyConnectionsAtOnceEachWayAtItsOwnPaceAndHalfClosed) {
  Echo echo;
  Front f(echo.port);
  ASSERT_TRUE(f.front);
  constexpr int kConnections = 24;
  constexpr size_t kBytes = 16 << 20;  // more than the pipes and socket buffers hold
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kConnections; ++k)
    clients.emplace_back([&, k] {
      int fd = dial(f.port);
      if (fd < 0) return;
      // SOCKS and HTTP clients alike: the first byte picks the target.
      std::thread writer([&, fd, k] {
        std::string block(size_t(64) << 10, '\0');
        size_t sent = 0;
        while (sent < kBytes) {
          size_t n = std::min(block.size(), kBytes - sent);
          for (size_t i = 0; i < n; ++i) block[i] = pattern(k, sent + i);
          if (sent == 0 && k % 2 == 0) block[0] = 5;
          ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += size_t(w);
          // Some writers pause, so each way of the relay waits on its own.
          if (k % 3 == 0 && sent % (1 << 20) < size_t(w)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::shutdown(fd, SHUT_WR);  // half-closed: the answer must still come whole
      });
      size_t got = 0;
      bool same = true, ended = false;
      char buf[65536];
      for (;;) {
        // Some readers are slow, so the relay holds back instead of reading on.
        if (k % 4 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ended = n == 0;  // the echo's own end came back through the front
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && same; ++i) same = buf[i] == pattern(k, got + size_t(i)) || (got + size_t(i) == 0 && k % 2 == 0);
        got += size_t(n);
      }
      writer.join();
      ::close(fd);
      if (same && got == kBytes && ended) ++good;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), kConnections);
}

TEST(Front, ClientsThatGoAtOnceLeaveItServingAndAStopEndsEveryConnection) {
  Echo echo;
  Front f(echo.port);
  ASSERT_TRUE(f.front);
  for (int i = 0; i < 50; ++i) {
    int fd = dial(f.port);
    ASSERT_GE(fd, 0);
    if (i % 2) ::send(fd, "x", 1, MSG_NOSIGNAL);
    ::close(fd);  // before the front has seen a byte, or right after
  }
  std::vector<int> open;
  for (int i = 0; i < 5; ++i) {
    int fd = dial(f.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char buf[4];
    ASSERT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    open.push_back(fd);
  }
  // One that has sent nothing yet is held too.
  int silent = dial(f.port);
  ASSERT_GE(silent, 0);
  open.push_back(silent);
  f.front->stop();
  for (int fd : open) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the connection stays open after the stop";
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_LT(dial(f.port), 0) << "nothing listens after the stop";
}

// One request through the front: the mark of the inbound that answered and
// the echo, or empty.
std::string ask(int port, const std::string& bytes) {
  int fd = dial(port);
  if (fd < 0) return {};
  std::string got(bytes.size() + 1, '\0');
  const bool ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()) &&
                  ::recv(fd, got.data(), got.size(), MSG_WAITALL) == ssize_t(got.size());
  ::close(fd);
  return ok ? got : std::string();
}

// Each client finds a connection to its own inbound opened ahead as the one
// before it came, so a run of clients costs one connection each and one
// more; one not taken is let go within seconds, and one the inbound let go
// first is never handed to a client.
TEST(Front, AConnectionOpenedAheadServesTheNextClientOfItsKindAndIsLetGo) {
  Inbound socks('S'), http('H');
  Front f(socks.port, http.port);
  ASSERT_TRUE(f.front);
  constexpr int kClients = 40;
  for (int i = 0; i < kClients; ++i) {
    const std::string s = std::string("\x05") + "socks" + std::to_string(i);
    const std::string h = "GET /" + std::to_string(i);
    ASSERT_EQ(ask(f.port, s), "S" + s) << i;
    ASSERT_EQ(ask(f.port, h), "H" + h) << i;
  }
  // Without the ones ahead: 2 a client (a connection of its own, and one
  // for the next). A machine so slow that one grew too old between two
  // clients adds a few.
  EXPECT_LE(socks.accepted(), kClients + kClients / 4);
  EXPECT_LE(http.accepted(), kClients + kClients / 4);
  // The one opened ahead after the last client may still be on its way.
  EXPECT_TRUE(eventually([&] { return socks.accepted() > kClients; })) << socks.accepted();
  // Not taken, each goes, having brought nothing.
  EXPECT_TRUE(eventually([&] { return socks.silent() >= 1 && http.silent() >= 1; }));
  EXPECT_EQ(ask(f.port, "\x05" "again"), "S\x05" "again");

  // The inbound lets go of a silent connection at once: the one ahead is
  // gone when the next client comes, which gets a connection of its own.
  Inbound quick('Q', 200);
  Front g(quick.port);
  ASSERT_TRUE(g.front);
  for (int i = 0; i < 5; ++i) {
    const int before = quick.silent();
    ASSERT_EQ(ask(g.port, "\x05x"), "Q\x05x") << i;
    ASSERT_TRUE(eventually([&] { return quick.silent() > before; })) << i;
  }
}

// A client that goes without reading leaves its answer in the front's pipe;
// the pipe goes with it, and the next client hears only its own answer.
TEST(Front, WhatAClientLeftUnreadNeverReachesTheNext) {
  Inbound inbound('S');
  Front f(inbound.port);
  ASSERT_TRUE(f.front);
  for (int i = 0; i < 5; ++i) {
    const int ended = inbound.ended();
    int fd = dial(f.port);
    ASSERT_GE(fd, 0);
    // More than the pipes and socket buffers on the way back hold, unread.
    std::string bulk(size_t(8) << 20, 'x');
    bulk[0] = 5;
    pollfd p{fd, POLLOUT, 0};
    size_t sent = 0;
    while (sent < bulk.size() && ::poll(&p, 1, 2000) == 1) {
      const ssize_t n = ::send(fd, bulk.data() + sent, bulk.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += size_t(n);
    }
    linger hard{1, 0};  // a reset: what is unread is dropped
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return inbound.ended() > ended; })) << i;
    EXPECT_EQ(ask(f.port, "\x05ping"), "S\x05ping") << i;
  }
}

// A connection that brings no byte in time is ended, however many there are;
// one that spoke in time is a relay like any other and stays.
TEST(Front, ConnectionsThatBringNothingInTimeAreEndedAndThoseThatSpokeStay) {
  EXPECT_EQ(kolvcore::Front::kFirstBytesWithin, std::chrono::seconds(4)) << "the engine's own handshake time";
  Inbound socks('S');
  Front f(socks.port, socks.port, std::chrono::milliseconds(500));
  ASSERT_TRUE(f.front);
  const int spoke = dial(f.port);
  ASSERT_GE(spoke, 0);
  ASSERT_EQ(::send(spoke, "\x05hi", 3, MSG_NOSIGNAL), 3);
  char got[4];
  ASSERT_EQ(::recv(spoke, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "S\x05hi");
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(dial(f.port));
    ASSERT_GE(silent.back(), 0);
  }
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "a silent connection stays";
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  // Long past its own deadline, the one that spoke still carries bytes.
  ASSERT_EQ(::send(spoke, "again", 5, MSG_NOSIGNAL), 5);
  ASSERT_EQ(::recv(spoke, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "agai");
  ::close(spoke);
}

namespace {

using namespace std::chrono_literals;

// A uid that is not the test's own: the person of a front for which the
// test's connections are another account's.
uid_t notUs() { return ::geteuid() == 0 ? 65534 : 0; }

// Room for n descriptors in this process, raised as far as it may go; false
// when the system gives less.
bool roomFor(rlim_t n) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (::geteuid() == 0) r.rlim_max = std::max(r.rlim_max, n);
  r.rlim_cur = std::max(r.rlim_cur, std::min(r.rlim_max, n));
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= n;
}

// The front reset the connection: its end comes at once.
bool resetWithin(int fd, int ms = 60000) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, ms) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool quiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

// Past its bound at once, an account's next connection is reset as it comes;
// the ones it holds stay, and once one of them goes another is served.
TEST(Front, AConnectionPastAnAccountsBoundAtOnceIsResetAndTheHeldOnesStay) {
  struct Case {
    const char* name;
    bool person;
    int bound;
  };
  const Case cases[] = {{"the person", true, 4096}, {"another account", false, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test's own ends, the front's, and a few more.
    if (!roomFor(rlim_t(2 * c.bound + 512))) {
      std::printf("skipped %s: this process may not have %d descriptors\n", c.name, 2 * c.bound + 512);
      continue;
    }
    Inbound socks('S');
    Front f(socks.port, socks.port, 60s, c.person ? ::geteuid() : notUs());
    ASSERT_TRUE(f.front);
    std::vector<int> held;
    // In halves a second apart, so that no second of another account's
    // holds more than its bound: only the bound at once counts here.
    for (int half = 0; half < 2; ++half) {
      for (int i = 0; i < c.bound / 2; ++i) {
        held.push_back(dial(f.port));
        ASSERT_GE(held.back(), 0);
      }
      std::this_thread::sleep_for(1100ms);
    }
    const int past = dial(f.port);
    ASSERT_GE(past, 0);
    EXPECT_TRUE(resetWithin(past)) << "one past the bound was kept";
    ::close(past);
    // The front takes them in turn: all before that one were kept.
    int kept = 0;
    for (int fd : held) kept += quiet(fd);
    EXPECT_EQ(kept, c.bound);
    ::close(held.back());
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return ask(f.port, "\x05x") == "S\x05x"; })) << "no room after one went";
    for (int fd : held) ::close(fd);
  }
}

// Another account's connections past 64 in a second are reset as they come,
// however few it holds; a second later it is served again. The person's are
// not counted.
TEST(Front, AnotherAccountsConnectionsPast64InASecondAreReset) {
  struct Case {
    const char* name;
    bool person;
    int answered;  // in a row, within a second
    bool thenReset;
  };
  const Case cases[] = {{"another account", false, 64, true}, {"the person", true, 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inbound socks('S');
    Front f(socks.port, socks.port, kolvcore::Front::kFirstBytesWithin, c.person ? ::geteuid() : notUs());
    ASSERT_TRUE(f.front);
    for (int round = 0;; ++round) {
      // A machine so busy that a round took a second proves nothing: again.
      ASSERT_LT(round, 5) << "no round took less than a second";
      const auto begun = std::chrono::steady_clock::now();
      const int before = socks.ended();
      int answered = 0;
      for (int i = 0; i < c.answered; ++i) answered += ask(f.port, "\x05x") == "S\x05x";
      // Ended, so that they no longer count at once.
      ASSERT_TRUE(eventually([&] { return socks.ended() >= before + answered; }));
      const std::string next = ask(f.port, "\x05y");
      if (std::chrono::steady_clock::now() - begun >= 900ms) {
        std::this_thread::sleep_for(1100ms);
        continue;
      }
      EXPECT_EQ(answered, c.answered);
      EXPECT_EQ(next, c.thenReset ? "" : "S\x05y");
      break;
    }
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(ask(f.port, "\x05z"), "S\x05z") << "not served a second later";
  }
}

namespace {

// The capacities of this process's pipes that are not in skip, by size.
std::map<size_t, int> pipeSizes(const std::set<std::string>& skip = {}) {
  std::map<size_t, int> sizes;
  std::set<std::string> seen = skip;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("pipe:") || !seen.insert(target).second) continue;
    const int size = ::fcntl(std::stoi(e.path().filename().string()), F_GETPIPE_SZ);
    if (size > 0) ++sizes[size_t(size)];
  }
  return sizes;
}

std::set<std::string> pipesNow() {
  std::set<std::string> now;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("pipe:")) now.insert(target);
  }
  return now;
}

int count(const std::map<size_t, int>& sizes) {
  int n = 0;
  for (const auto& [size, k] : sizes) n += k;
  return n;
}

}  // namespace

// The person's connections get 1 MiB pipes while all of them stay within
// 64 MiB (32 connections), then 16 KiB ones; another account's are 16 KiB
// always. What a connection held is given back when it ends.
TEST(Front, OnlyThePersonsConnectionsGetLargePipesAndOnlyWithin64MiB) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: a user's pipes are bounded by the system (fs.pipe-user-pages-soft), root's "
                    "only by the front";
  struct Case {
    const char* name;
    bool person;
    std::map<size_t, int> sizes;  // of the pipes of 33 connections
  };
  const Case cases[] = {
      {"the person", true, {{16 << 10, 2}, {1 << 20, 64}}},
      {"another account", false, {{16 << 10, 66}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = pipesNow();
    Inbound socks('S');
    Front f(socks.port, socks.port, kolvcore::Front::kFirstBytesWithin, c.person ? ::geteuid() : notUs());
    ASSERT_TRUE(f.front);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "fresh pipes" : "the pipes of ended connections");
      std::vector<int> held;
      for (int i = 0; i < 33; ++i) {
        held.push_back(dial(f.port));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(enginetest::sendAll(held.back(), "\x05x"));
        ASSERT_EQ(enginetest::readExact(held.back(), 3), "S\x05x");
      }
      EXPECT_EQ(pipeSizes(before), c.sizes);
      for (int fd : held) ::close(fd);
      // Gone but for the front's spares.
      ASSERT_TRUE(eventually([&] { return count(pipeSizes(before)) <= 32; }));
      // Another account's 33 came within a second: the next second, again.
      std::this_thread::sleep_for(1100ms);
    }
  }
}

namespace {

// Runs f in a child process as uid; whether it said yes.
template <class F>
bool yesAs(uid_t uid, F f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    ::_exit(f() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A front of its own process with room for a few more descriptors than it
// holds at the start; ended with this.
class FrontAtALimit {
 public:
  FrontAtALimit(int inbound, uid_t person, int room) {
    port = enginetest::freePort();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own descriptors: the test's are not its to count.
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != ready[1]) ::close(fd);
      const rlim_t limit = rlim_t(ready[1] + 1 + room);
      rlimit r{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(3);
      std::string error;
      auto f = kolvcore::Front::listen("127.0.0.1", port, inbound, inbound, person, &error, 60s);
      if (!f) ::_exit(4);
      f->serve();
      (void)!::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~FrontAtALimit() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  // Whether every descriptor it may have is taken.
  bool full() const {
    rlimit r{};
    if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &r) != 0) return false;
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
      ++n;
    return n >= r.rlim_cur;
  }
  int port = 0;

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A relay through the front held open; -1 when it was not answered within
// a few seconds.
int relay(int port, const std::string& bytes) {
  const int fd = dial(port);
  if (fd < 0) return -1;
  timeval bound{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (!enginetest::sendAll(fd, bytes) || enginetest::readExact(fd, bytes.size() + 1) != "S" + bytes) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Another account's relays and silent connections take every descriptor of
// the front: the person's next connection is served all the same, as the
// front ends the other account's oldest to make room.
TEST(Front, AtTheDescriptorLimitAnotherAccountsConnectionsMakeRoomForThePersons) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as the person (65534) beside another account";
  Inbound socks('S');
  FrontAtALimit f(socks.port, 65534, 100);
  ASSERT_TRUE(f.ok());
  std::vector<int> held;
  for (int fd; held.size() < 64 && (fd = relay(f.port, "\x05x")) >= 0;) held.push_back(fd);
  ASSERT_LT(held.size(), 64u) << "the limit was never reached";
  // The connection the front opened ahead goes after a second; then the
  // last few descriptors go to connections that bring nothing.
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 16; ++i) {
    const int fd = dial(f.port);
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return f.full(); }));
  EXPECT_TRUE(yesAs(65534, [&] {
    const int fd = relay(f.port, "\x05person");
    return fd >= 0;
  })) << "the person's connection was not served";
  for (int fd : held) ::close(fd);
}
