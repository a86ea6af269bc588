// The real daemon and engine against another local user: silent connections
// to the person's proxy at the file limit, a start that the proxy step would
// refuse, a waiting engine child that was killed; another user's tunnels and
// churn through the person's proxy; the front at the file limit at rest. As
// root the other user is uid 65534; otherwise the test's own user plays that
// part where it can (its connections are then the person's own, and a user's
// own start is refused the same way).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "json/json.h"
#include "support.h"

namespace {

using kolvtest::field;
using kolvtest::startRequest;
using namespace std::chrono_literals;

const char* const kProxyConfig =
    R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";

bool root() { return ::geteuid() == 0; }
uid_t otherUid() { return root() ? 65534 : ::geteuid(); }
std::string sidOf(uid_t uid) { return uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid); }

// The daemon on a socket in a folder other users may enter, its login
// sessions under tmp/run; limit, when given, is its file limit (and so its
// children's).
struct Lab {
  explicit Lab(rlim_t limit = 0) {
    ::chmod(tmp.path().c_str(), 0755);
    std::filesystem::create_directories(tmp / "run");
    socket = tmp / "sock/kolvd.sock";
    auto lower = [limit] {
      if (limit == 0) return;
      rlimit r{limit, limit};
      ::setrlimit(RLIMIT_NOFILE, &r);
    };
    daemon = std::make_unique<kolvtest::Daemon>(
        std::vector<std::string>{"-socket", socket, "-dir", tmp / "data", "-log", "-", "run"},
        std::vector<std::string>{"KOLV_RUN_USER_ROOT=" + (tmp / "run")}, "", lower);
  }
  bool up() { return daemon->lineWith(", on " + socket).has_value(); }
  void logOn(uid_t uid) { std::filesystem::create_directories(tmp / ("run/" + std::to_string(uid))); }
  // A start as the test's own user (logged on first unless root).
  std::string start() {
    if (!root()) logOn(::geteuid());
    return kolvtest::ask(socket, startRequest(1, kProxyConfig));
  }
  // The tunnel's port from the starter's settings record.
  int port() {
    auto record = kolv::json::decode(kolvtest::readFile(tmp / ("data-users/" + sidOf(::geteuid()) + ".json")));
    if (!record || !record->find("ProxyServer")) return -1;
    const std::string server = record->find("ProxyServer")->str();
    return std::stoi(server.substr(server.rfind(':') + 1));
  }
  // Up with the test's proxy started: its port and its engine child.
  bool running() {
    if (!up() || start() != R"({"id":1,"result":true})") return false;
    proxy = port();
    const std::vector<pid_t> cores = enginetest::tunnelCores(daemon->pid());
    core = cores.size() == 1 ? cores[0] : -1;
    return proxy > 0 && core > 0;
  }
  kolvtest::TempDir tmp;
  std::string socket;
  std::unique_ptr<kolvtest::Daemon> daemon;
  int proxy = -1;
  pid_t core = -1;
};

int dialWithin(int port, int seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// n connections to the port that send first (or nothing) and then nothing
// more, held by a process of uid until this goes.
class Silent : public enginetest::AsUser {
 public:
  Silent(uid_t uid, int port, int n, const std::string& first)
      : AsUser(uid, rlim_t(n) + 64, [=](const std::function<void()>& ready) {
          for (int i = 0; i < n; ++i) {
            const int fd = dialWithin(port, 30);
            if (fd < 0) ::_exit(5);
            if (!first.empty()) (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
          }
          ready();
        }) {}
};

constexpr rlim_t kLimit = 256;

void silentAtTheLimit(const std::string& first, int n) {
  Lab lab(kLimit);
  ASSERT_TRUE(lab.up());
  ASSERT_EQ(lab.start(), R"({"id":1,"result":true})");
  const int port = lab.port();
  ASSERT_GT(port, 0);
  enginetest::HttpServer page(204);

  int kept = enginetest::httpConnect(port, page.port());
  ASSERT_GE(kept, 0);
  timeval limit{30, 0};
  ::setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_NE(enginetest::roundTrip(kept, enginetest::getRequest(page.port())).find(" 204 "), std::string::npos);

  Silent flood(otherUid(), port, n, first);
  ASSERT_TRUE(flood.ok()) << "the silent connections could not be made";
  EXPECT_NE(enginetest::roundTrip(kept, enginetest::getRequest(page.port())).find(" 204 "), std::string::npos)
      << "an open connection stopped at the file limit";
  ::close(kept);

  // Waits behind the silent ones in the backlog until their time is up; one
  // that the front takes while it has no room for the engine's end is
  // dropped, and the person asks again.
  bool through = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !through && std::chrono::steady_clock::now() < until;) {
    const int fresh = dialWithin(port, 30);
    if (fresh < 0) break;
    const std::string head = enginetest::roundTrip(fresh, enginetest::getRequest(page.port(), true));
    through = head.find(" 204 ") != std::string::npos;
    ::close(fresh);
    if (!through) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(through) << "the person's request did not go through";
  EXPECT_EQ(kolvtest::ask(lab.socket, R"({"id":2,"method":"stop"})"), R"({"id":2,"result":true})");
}

// Another user fills the front's descriptors with connections that never
// speak, or that stop after their first bytes: the front ends the first after
// the engine's handshake time, and the others soon after the engine has let
// them go; it serves the connections it holds meanwhile, and the person's
// next request goes through.
TEST(Hostile, SilentConnectionsAtTheFileLimitDoNotKeepThePersonsProxyDown) {
  struct Case {
    const char* name;
    std::string first;
    int n;  // past the limit: one descriptor each, or a whole relay's
  };
  const Case cases[] = {
      {"nothing", "", int(kLimit) + 200},
      {"one SOCKS byte", "\x05", int(kLimit) / 4},
      {"half an HTTP line", "GET", int(kLimit) / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    silentAtTheLimit(c.first, c.n);
  }
}

// The proxy step refuses a user without a login session; the start ends as
// that step's failure does, but before any engine runs: the engine child
// waiting for the next start is never used and no engine runs as root for it.
TEST(Hostile, AStartOfAUserWithoutALoginSessionRunsNoEngine) {
  Lab lab;
  ASSERT_TRUE(lab.up());
  const pid_t spare = enginetest::awaitSpare(lab.daemon->pid());
  ASSERT_GT(spare, 0);
  kolvtest::Client events(lab.socket);
  ASSERT_TRUE(events.send(R"({"id":1,"method":"subscribe"})" "\n"));
  ASSERT_TRUE(events.line());
  std::vector<std::unique_ptr<kolvtest::Client>> user;
  if (root())
    user = kolvtest::connectAs(otherUid(), lab.socket, 1);
  else
    user.push_back(std::make_unique<kolvtest::Client>(lab.socket));
  ASSERT_EQ(user.size(), 1u);
  ASSERT_TRUE(user[0]->send(startRequest(1, kProxyConfig) + "\n"));
  const std::string reply = user[0]->line().value_or("");
  const std::string why = "the settings of " + sidOf(otherUid()) + " cannot be opened: the user is not logged on";
  EXPECT_EQ(field(reply, "error"), why);
  EXPECT_EQ(enginetest::spareCores(lab.daemon->pid()), std::vector<pid_t>{spare}) << "an engine child was used";
  EXPECT_TRUE(enginetest::tunnelCores(lab.daemon->pid()).empty());
  EXPECT_EQ(field(kolvtest::nextState(events, "connecting"), "mode"), "proxy");
  EXPECT_EQ(field(kolvtest::nextState(events, "off"), "error"), why);
  EXPECT_EQ(field(kolvtest::ask(lab.socket, R"({"id":2,"method":"state"})"), "error"), why);
  // The engine's first words go to the daemon's log.
  ::kill(lab.daemon->pid(), SIGTERM);
  const std::string log = lab.daemon->rest();
  EXPECT_EQ(log.find("V2Ray"), std::string::npos) << log;
}

// A waiting engine child killed a moment ago is passed over: the start gets
// a fresh one and comes up.
TEST(Hostile, ASpareThatEndedIsNotUsed) {
  Lab lab;
  ASSERT_TRUE(lab.up());
  const pid_t spare = enginetest::awaitSpare(lab.daemon->pid());
  ASSERT_GT(spare, 0);
  ASSERT_EQ(::kill(spare, SIGKILL), 0);
  // Dead: a zombie until the daemon's reader reaps it, or gone.
  for (;;) {
    const std::string stat = enginetest::procFile("/proc/" + std::to_string(spare) + "/stat");
    const size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0)) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(lab.start(), R"({"id":1,"result":true})");
  EXPECT_EQ(field(kolvtest::ask(lab.socket, R"({"id":2,"method":"state"})"), "state"), "on");
  EXPECT_EQ(kolvtest::ask(lab.socket, R"({"id":3,"method":"stop"})"), R"({"id":3,"result":true})");
}

}  // namespace

namespace {

// Sends bytes to each connection it takes (as fast as the connection takes
// them), then holds it until its peer's end.
class Feed {
 public:
  explicit Feed(size_t bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, bytes] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        {
          std::lock_guard g(mu_);
          open_.push_back(c);
        }
        conns_.emplace_back([c, bytes] {
          const std::string block(64 << 10, 'f');
          for (size_t sent = 0; sent < bytes;) {
            const ssize_t n = ::send(c, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
          }
          char buf[4096];
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
        });
      }
    });
  }
  ~Feed() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard g(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;  // the accepting thread's own
};

std::string connectTo(int port) {
  const std::string at = "127.0.0.1:" + std::to_string(port);
  return "CONNECT " + at + " HTTP/1.1\r\nHost: " + at + "\r\n\r\n";
}

// A process of uid that opens a connection to port, sends first and closes
// it, again and again until this goes; ok once it has done so a thousand
// times.
class Churn : public enginetest::AsUser {
 public:
  Churn(uid_t uid, int port, const std::string& first)
      : AsUser(uid, 64, [=](const std::function<void()>& ready) {
          for (long i = 1;; ++i) {
            const int fd = dialWithin(port, 5);
            if (fd >= 0) {
              (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
              ::close(fd);
            }
            if (i == 1000) ready();
          }
        }) {}
};

// What the pipes of a process hold now, and may hold, in bytes.
struct Pipes {
  long held = 0, capacity = 0;
  int count = 0;
};

Pipes pipesOf(pid_t pid) {
  Pipes p;
  std::set<std::string> seen;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code rc;
    const std::string target = std::filesystem::read_symlink(e.path(), rc).string();
    if (rc || !target.starts_with("pipe:") || !seen.insert(target).second) continue;
    // The same pipe, opened through the process's own end.
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    int held = 0;
    if (::ioctl(fd, FIONREAD, &held) == 0) p.held += held;
    p.capacity += std::max(::fcntl(fd, F_GETPIPE_SZ), 0);
    ++p.count;
    ::close(fd);
  }
  return p;
}

// The person's request through the proxy, on a fresh connection.
bool answered(int port, int pagePort) {
  const int fd = dialWithin(port, 10);
  if (fd < 0) return false;
  const bool ok = enginetest::roundTrip(fd, enginetest::getRequest(pagePort, true)).find(" 204 ") != std::string::npos;
  ::close(fd);
  return ok;
}


// The thread of pid named name, or -1.
pid_t threadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm = enginetest::procFile(e.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// Nanoseconds a thread ran, and waited to run, so far.
std::pair<double, double> schedOf(pid_t pid, pid_t tid) {
  std::istringstream in(
      enginetest::procFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat"));
  double ran = -1, waited = -1;
  in >> ran >> waited;
  return {ran, waited};
}

// Waits up to a minute, looking every few milliseconds.
template <class F>
bool eventually(F f) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms))
    if (f()) return true;
  return f();
}

size_t descriptorsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace

// Another user holds 3,000 tunnels through the person's proxy, each fed more
// than it reads, and churns connections besides, at a low file limit: the
// person's new requests are answered all the while (the front makes room by
// ending the other user's), and the pipes of root's engine child hold
// little.
TEST(Hostile, AnotherUsersTunnelsAndChurnLeaveThePersonServedAndRootsPipesSmall) {
  if (!root()) GTEST_SKIP() << "needs root to run the other user's programs as uid 65534";
  Lab lab(kLimit);
  ASSERT_TRUE(lab.running());
  const int port = lab.proxy;
  enginetest::HttpServer page(204);
  Feed feed(size_t(8) << 20);
  const std::string tunnel = connectTo(feed.port);

  Silent tunnels(65534, port, 3000, tunnel);
  ASSERT_TRUE(tunnels.ok()) << "the other user's tunnels could not be made";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answered(port, page.port())) << "while the tunnels are held, " << i;
  const Pipes held = pipesOf(lab.core);
  Churn churn(65534, port, tunnel);
  ASSERT_TRUE(churn.ok()) << "the other user's churn did not run";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answered(port, page.port())) << "while the churn runs, " << i;

  // Without the bounds the tunnels held a pipe of 1 MiB each, full.
  EXPECT_GT(held.count, 0);
  EXPECT_LE(held.held, 4l << 20) << held.count << " pipes";
  EXPECT_LE(pipesOf(lab.core).held, 4l << 20);
  EXPECT_EQ(kolvtest::ask(lab.socket, R"({"id":2,"method":"stop"})"), R"({"id":2,"result":true})");
}

// The person's own tunnels and silent connections take every descriptor of
// the engine child and more wait: the front rests meanwhile. Its thread
// runs under 100 ms a second, and is not even waiting to run for half of
// it, however busy the machine (a front that tried again at once would be
// runnable all the time).
TEST(Hostile, AtTheFileLimitTheFrontRests) {
  Lab lab(kLimit);
  ASSERT_TRUE(lab.running());
  const int port = lab.proxy;
  const pid_t front = threadNamed(lab.core, "kolv-front");
  ASSERT_GT(front, 0);
  Feed hold(0);
  Silent tunnels(::geteuid(), port, int(kLimit) / 4, connectTo(hold.port));
  ASSERT_TRUE(tunnels.ok());
  Silent waiting(::geteuid(), port, int(kLimit) * 2, "");
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE(eventually([&] { return descriptorsOf(lab.core) >= kLimit; }));

  const auto [ran0, waited0] = schedOf(lab.core, front);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // the span measured
  const auto [ran1, waited1] = schedOf(lab.core, front);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_GE(ran0, 0);
  ASSERT_GE(ran1, 0);
  const double ranMs = (ran1 - ran0) / 1e6 / seconds, runnableMs = ranMs + (waited1 - waited0) / 1e6 / seconds;
  EXPECT_LT(ranMs, 100) << "ms of processor a second";
  EXPECT_LT(runnableMs, 500) << "ms running or waiting to run a second";
  EXPECT_GE(descriptorsOf(lab.core), kLimit - 8) << "no longer at the limit: the span proves nothing";
}
