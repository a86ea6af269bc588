// The real daemon and engine against another local user: silent connections
// to the person's proxy at the file limit, a start that the proxy step would
// refuse, a waiting engine child that was killed. As root the other user is
// uid 65534; otherwise the test's own user plays that part (the front cannot
// tell users apart, and a user's own start is refused the same way).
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

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
  kolvtest::TempDir tmp;
  std::string socket;
  std::unique_ptr<kolvtest::Daemon> daemon;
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
class Silent {
 public:
  Silent(uid_t uid, int port, int n, const std::string& first) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      rlimit r{};
      ::getrlimit(RLIMIT_NOFILE, &r);
      if (::geteuid() == 0) r.rlim_max = std::max<rlim_t>(r.rlim_max, rlim_t(n) + 64);
      r.rlim_cur = r.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur < rlim_t(n) + 64) ::_exit(3);
      if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(4);
      for (int i = 0; i < n; ++i) {
        const int fd = dialWithin(port, 30);
        if (fd < 0) ::_exit(5);
        if (!first.empty()) (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      }
      (void)!::write(ready[1], "r", 1);
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Silent() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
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
