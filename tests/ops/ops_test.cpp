// The daemon's tunnel operations end to end: the real kolvd on a socket in a
// temporary folder, its engine child running v2ray, a VMess location and a
// web server on loopback, and the person's settings record on disk.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "harness.h"
#include "ops_support.h"
#include "support.h"

namespace {

using kolvtest::Daemon;
using kolvtest::exists;
using kolvtest::Ran;
using kolvtest::readFile;
using kolvtest::writeFile;
using opstest::Event;
using opstest::Values;
using opstest::Watcher;

constexpr uid_t kUserA = 54321, kUserB = 54322;

// A process held by a pidfd, so that a reused pid cannot pass for it.
class Held {
 public:
  explicit Held(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool ended() const { return awaitEnd(0); }
  // Ended within bound ms; reaped when it came to us as an orphan.
  bool awaitEnd(int bound) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, bound) != 1) return false;
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
    return true;
  }

 private:
  int fd_;
};

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users reach the socket and read the configuration below here.
    ::chmod(tmp.path().c_str(), 0755);
    std::filesystem::create_directories(sessions);
    std::filesystem::create_directories(users);
    ::chmod(users.c_str(), 0755);
    logOn(::geteuid());
    writeFile(config, opstest::proxyConfig(location->vmess));
  }

  std::unique_ptr<Daemon> daemon(const std::string& seenBefore = "") {
    auto d = opstest::startDaemon(tmp, env(), seenBefore);
    if (!d) ADD_FAILURE() << "kolvd did not start";
    return d;
  }
  std::vector<std::string> env() const {
    return {"KOLV_USERS_DIR=" + users, "KOLV_RUN_USER_ROOT=" + sessions};
  }
  std::string socket() const { return tmp / "run/kolvd.sock"; }

  Ran call(const std::vector<std::string>& words) {
    std::vector<std::string> args{"-socket", socket(), "call"};
    args.insert(args.end(), words.begin(), words.end());
    return kolvtest::runKolvd(args, env());
  }
  Ran callAs(uid_t uid, const std::vector<std::string>& words) {
    std::vector<std::string> args{"-socket", socket(), "call"};
    args.insert(args.end(), words.begin(), words.end());
    return opstest::runAs(uid, args);
  }
  Ran start() {
    Ran r = call({"start", "config=@" + config});
    if (r.code != 0) ADD_FAILURE() << "start: " << r.err;
    return r;
  }

  void logOn(uid_t uid) {
    std::filesystem::create_directories(sessions + "/" + std::to_string(uid));
  }
  void logOff(uid_t uid) { std::filesystem::remove(sessions + "/" + std::to_string(uid)); }

  std::optional<Values> recordOf(uid_t uid) const {
    return opstest::record(users, opstest::sidOf(uid));
  }
  void setRecord(uid_t uid, const std::string& text) const {
    writeFile(opstest::recordFile(users, opstest::sidOf(uid)), text);
  }
  std::string leftover() const { return tmp / "data/leftover.json"; }
  // After a stop the leftover goes once the settings put back are on disk,
  // a moment after the reply.
  bool leftoverGone() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (exists(leftover())) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The loopback port the person's settings point at; -1 unless they point
  // at the tunnel exactly as the daemon sets them.
  int proxyPort(uid_t uid) const {
    auto r = recordOf(uid);
    if (!r || (*r)["ProxyEnable"] != "1" ||
        (*r)["ProxyOverride"] != std::string("\"") + opstest::kBypass + "\"")
      return -1;
    const std::string& server = (*r)["ProxyServer"];
    const std::string lead = "\"127.0.0.1:";
    if (!server.starts_with(lead)) return -1;
    return std::stoi(server.substr(lead.size()));
  }

  // A request to the web server through the proxy at port, as HTTP CONNECT,
  // SOCKS5 and a plain proxied GET; the answers' first lines.
  std::vector<std::string> fetch(int port) {
    auto first = [](const std::string& head) { return head.substr(0, head.find("\r\n")); };
    std::vector<std::string> out;
    for (int (*connect)(int, int) : {enginetest::httpConnect, enginetest::socksConnect}) {
      int fd = connect(port, web.port());
      out.push_back(fd < 0 ? "no tunnel"
                           : first(enginetest::roundTrip(fd, enginetest::getRequest(web.port()))));
      if (fd >= 0) ::close(fd);
    }
    int fd = enginetest::dialLoopback(port);
    out.push_back(fd < 0
                      ? "no proxy"
                      : first(enginetest::roundTrip(fd, enginetest::getRequest(web.port(), true))));
    if (fd >= 0) ::close(fd);
    return out;
  }
  const std::vector<std::string> reached{"HTTP/1.1 204 Whatever", "HTTP/1.1 204 Whatever",
                                         "HTTP/1.1 204 Whatever"};

  kolvtest::TempDir tmp;
  std::string sessions = tmp / "sessions", users = tmp / "users", config = tmp / "tunnel.json";
  std::optional<enginetest::ServerEngine> location{std::in_place};
  enginetest::HttpServer web{204};
};

void expectEvent(const std::optional<Event>& e, const std::string& state, const std::string& mode,
                 const std::optional<std::string>& error = std::nullopt) {
  ASSERT_TRUE(e) << "no event where " << state << " was due";
  EXPECT_EQ(e->state, state);
  EXPECT_EQ(e->mode, mode);
  EXPECT_EQ(e->error, error);
  EXPECT_FALSE(e->ending);
  if (state == "on")
    EXPECT_GT(e->since, 0);
  else
    EXPECT_EQ(e->since, 0);
}

TEST_F(Ops, AProxyTunnelCarriesTrafficThroughTheLocationAndPutsTheSettingsBack) {
  auto d = daemon();
  ASSERT_TRUE(d);
  uid_t me = ::geteuid();
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the record's text; none: no record
    Values after;
  } cases[] = {
      {"every value",
       R"({"ProxyEnable":0,"ProxyServer":"proxy.corp.example:3128","ProxyOverride":"*.corp.example"})",
       {{"ProxyEnable", "0"},
        {"ProxyServer", "\"proxy.corp.example:3128\""},
        {"ProxyOverride", "\"*.corp.example\""}}},
      // Missing texts stay missing; a missing ProxyEnable comes back as 0.
      {"no record", std::nullopt, {{"ProxyEnable", "0"}}},
      {"enabled, no bypass",
       R"({"ProxyEnable":1,"ProxyServer":"10.0.0.1:8080"})",
       {{"ProxyEnable", "1"}, {"ProxyServer", "\"10.0.0.1:8080\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(opstest::recordFile(users, opstest::sidOf(me)));
    if (c.before) setRecord(me, *c.before);
    Watcher w(socket());
    expectEvent(w.next(), "off", "");

    Ran r = start();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
    expectEvent(w.next(), "connecting", "proxy");
    expectEvent(w.next(), "on", "proxy");
    int port = proxyPort(me);
    ASSERT_GT(port, 0) << readFile(opstest::recordFile(users, opstest::sidOf(me)));
    EXPECT_TRUE(exists(leftover()));
    EXPECT_EQ(fetch(port), reached);

    r = call({"stop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
    expectEvent(w.next(), "off", "");
    EXPECT_EQ(recordOf(me), c.after);
    EXPECT_TRUE(leftoverGone());
    EXPECT_TRUE(d->lineWith("system: the proxy settings put back"));
  }

  // The location is the only way out: without it nothing reaches the page.
  ASSERT_EQ(start().code, 0);
  int port = proxyPort(me);
  ASSERT_EQ(fetch(port), reached);
  int before = web.requests();
  location.reset();
  // (one way only: the engine tries the location for about two seconds)
  int fd = enginetest::socksConnect(port, web.port());
  if (fd >= 0) {
    EXPECT_EQ(enginetest::roundTrip(fd, enginetest::getRequest(web.port())), "");
    ::close(fd);
  }
  EXPECT_EQ(web.requests(), before);
}

TEST_F(Ops, ABrokenStartWhileOnLeavesTheTunnelOnAndPublishesNothing) {
  auto d = daemon();
  ASSERT_TRUE(d);
  uid_t me = ::geteuid();
  ASSERT_EQ(start().code, 0);
  int port = proxyPort(me);
  ASSERT_GT(port, 0);
  std::string leftoverBefore = readFile(leftover());
  Watcher w(socket());
  expectEvent(w.next(), "on", "proxy");

  const char* broken[] = {
      "{\"inbounds\":",
      "[]",
      R"({"inbounds":[]})",
      R"({"inbounds":[{"tag":"proxy-in","protocol":"dokodemo-door"}]})",
      R"({"inbounds":[{"protocol":"mixed"}]})",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    writeFile(tmp / "broken.json", text);
    Ran r = call({"start", "config=@" + tmp / "broken.json"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("config: ")) << r.err;
    r = call({"state"});
    ASSERT_EQ(r.code, 0);
    auto s = opstest::eventOf(r.out);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, "on");
    EXPECT_EQ(proxyPort(me), port);
    EXPECT_EQ(readFile(leftover()), leftoverBefore);
  }
  EXPECT_EQ(fetch(port), reached);

  // The stop's "off" is the first thing the subscriber sees after "on".
  ASSERT_EQ(call({"stop"}).code, 0);
  expectEvent(w.next(), "off", "");
}

TEST_F(Ops, ASecondStartWhileOnGoesThroughConnectingOnlyAndKeepsTheFirstLeftover) {
  auto d = daemon();
  ASSERT_TRUE(d);
  uid_t me = ::geteuid();
  setRecord(
      me, R"({"ProxyServer":"proxy.corp.example:3128","ProxyEnable":1,"ProxyOverride":"<local>"})");
  Values original = *recordOf(me);
  ASSERT_EQ(start().code, 0);
  int first = proxyPort(me);
  ASSERT_GT(first, 0);
  Watcher w(socket());
  expectEvent(w.next(), "on", "proxy");

  for (int round = 0; round < 2; ++round) {
    // The running engine child and its engine, held so no reused pid passes for them.
    std::vector<pid_t> cores = enginetest::tunnelCores(d->pid());
    ASSERT_EQ(cores.size(), 1u);
    std::vector<pid_t> engines = opstest::enginesUnder(cores[0]);
    ASSERT_EQ(engines.size(), 1u);
    Held oldCore(cores[0]), oldEngine(engines[0]);
    ASSERT_TRUE(oldCore.ok() && oldEngine.ok());

    Ran r = start();
    ASSERT_EQ(r.code, 0) << r.err;
    expectEvent(w.next(), "connecting", "proxy");
    expectEvent(w.next(), "on", "proxy");
    EXPECT_TRUE(oldEngine.ended());
    EXPECT_TRUE(oldCore.awaitEnd(10000));
    EXPECT_EQ(enginetest::tunnelCores(d->pid()).size(), 1u);
    int port = proxyPort(me);
    ASSERT_GT(port, 0);
    EXPECT_EQ(fetch(port), reached);
  }

  ASSERT_EQ(call({"stop"}).code, 0);
  expectEvent(w.next(), "off", "");
  EXPECT_EQ(recordOf(me), original);
}

TEST_F(Ops, AnEngineThatDiesWhileOnTurnsTheTunnelOffAndPutsTheSettingsBack) {
  auto d = daemon();
  ASSERT_TRUE(d);
  uid_t me = ::geteuid();
  setRecord(me, R"({"ProxyEnable":0,"ProxyServer":"proxy.corp.example:3128"})");
  Values original = *recordOf(me);
  Watcher w(socket());
  expectEvent(w.next(), "off", "");
  // The engine child (kolvd core), then the engine it runs.
  for (int depth : {1, 2}) {
    SCOPED_TRACE(depth == 1 ? "kolvd core" : "v2ray");
    ASSERT_EQ(start().code, 0);
    expectEvent(w.next(), "connecting", "proxy");
    expectEvent(w.next(), "on", "proxy");

    std::vector<pid_t> under = enginetest::tunnelCores(d->pid());
    ASSERT_EQ(under.size(), 1u);
    ASSERT_NE(opstest::commandOf(under[0]).find(" core"), std::string::npos)
        << opstest::commandOf(under[0]);
    if (depth == 2) {
      under = opstest::enginesUnder(under[0]);
      ASSERT_EQ(under.size(), 1u);
    }
    ASSERT_EQ(::kill(under[0], SIGKILL), 0);

    auto off = w.next();
    ASSERT_TRUE(off);
    EXPECT_EQ(off->state, "off");
    ASSERT_TRUE(off->error);
    EXPECT_TRUE(off->error->starts_with("the core stopped: ")) << *off->error;
    EXPECT_EQ(recordOf(me), original);
    EXPECT_FALSE(exists(leftover()));
  }
}

// The person's values are saved while the engine child starts; a start that
// never came up takes that record away again and leaves the settings alone.
TEST_F(Ops, AProxyStartWhoseEngineFailsLeavesTheSettingsAsTheyWere) {
  std::vector<std::string> failing = env();
  failing.push_back("KOLV_ENGINE=/bin/false");
  auto d = opstest::startDaemon(tmp, failing);
  ASSERT_TRUE(d);
  uid_t me = ::geteuid();
  setRecord(me, R"({"ProxyEnable":0,"ProxyServer":"proxy.corp.example:3128"})");
  Values original = *recordOf(me);
  Watcher w(socket());
  expectEvent(w.next(), "off", "");
  Ran r = call({"start", "config=@" + config});
  EXPECT_NE(r.code, 0);
  expectEvent(w.next(), "connecting", "proxy");
  auto off = w.next();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, "off");
  EXPECT_TRUE(off->error);
  EXPECT_EQ(recordOf(me), original);
  EXPECT_FALSE(exists(leftover()));
  ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
  EXPECT_EQ(d->rest().find("system: the proxy settings put back"), std::string::npos)
      << "nothing was changed to put back";
}

TEST_F(Ops, StopWhileOffSaysTrueAndNeitherPublishesNorLogs) {
  auto d = daemon();
  ASSERT_TRUE(d);
  Watcher w(socket());
  expectEvent(w.next(), "off", "");
  Ran r = call({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");
  EXPECT_FALSE(recordOf(::geteuid()));

  // What follows the stop in the stream and in the log is the next start.
  ASSERT_EQ(start().code, 0);
  expectEvent(w.next(), "connecting", "proxy");
  auto line = d->lineWith("kolvd: state: ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("kolvd: state: connecting proxy")) << *line;
}

TEST_F(Ops, TheDaemonsEndWhileOnPublishesALastOffWithEnding) {
  auto d = daemon();
  ASSERT_TRUE(d);
  uid_t me = ::geteuid();
  setRecord(
      me, R"({"ProxyEnable":1,"ProxyServer":"proxy.corp.example:3128","ProxyOverride":"<local>"})");
  Values original = *recordOf(me);
  ASSERT_EQ(start().code, 0);
  Watcher w(socket());
  expectEvent(w.next(), "on", "proxy");
  ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
  auto last = w.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, "off");
  EXPECT_EQ(last->error, std::nullopt);
  EXPECT_TRUE(last->ending);
  EXPECT_FALSE(w.next()) << "nothing after the last status";
  EXPECT_EQ(d->wait(), 0);
  EXPECT_EQ(recordOf(me), original);
  EXPECT_FALSE(exists(leftover()));

  // Ending while off: the stream just ends.
  d = daemon();
  ASSERT_TRUE(d);
  Watcher idle(socket());
  expectEvent(idle.next(), "off", "");
  ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
  EXPECT_FALSE(idle.next());
  EXPECT_EQ(d->wait(), 0);
}

TEST_F(Ops, AKilledDaemonsChangeIsPutBackExactlyAtTheNextStart) {
  uid_t me = ::geteuid();
  // No ProxyOverride: it must be missing again afterwards, not empty.
  setRecord(me, R"({"ProxyEnable":1,"ProxyServer":"proxy.corp.example:3128"})");
  Values original = *recordOf(me);
  auto d = daemon();
  ASSERT_TRUE(d);
  ASSERT_EQ(start().code, 0);
  ASSERT_GT(proxyPort(me), 0);
  // The engine child and its engine go with the daemon, and so does the
  // child that waits for the next start. Orphans come to us.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<pid_t> cores = enginetest::tunnelCores(d->pid());
  ASSERT_EQ(cores.size(), 1u);
  std::vector<pid_t> under = opstest::childrenOf(cores[0]);
  ASSERT_EQ(opstest::enginesUnder(cores[0]).size(), 1u);
  pid_t spare = enginetest::awaitSpare(d->pid());
  ASSERT_GT(spare, 0) << "no engine child waits for the next start";
  std::vector<std::unique_ptr<Held>> held;
  for (pid_t p : under) held.push_back(std::make_unique<Held>(p));
  held.push_back(std::make_unique<Held>(cores[0]));
  held.push_back(std::make_unique<Held>(spare));
  ASSERT_EQ(::kill(d->pid(), SIGKILL), 0);
  d->wait();
  for (const auto& h : held) EXPECT_TRUE(h->awaitEnd(10000));
  EXPECT_GT(proxyPort(me), 0) << "nobody put the settings back yet";
  EXPECT_TRUE(exists(leftover()));

  d = daemon("system: the proxy settings put back");
  ASSERT_TRUE(d);
  EXPECT_EQ(recordOf(me), original);
  EXPECT_FALSE(exists(leftover()));
  Ran r = call({"state"});
  auto s = opstest::eventOf(r.out);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "off");
}

// A process's file as a text, or its status line that begins with name.
std::string procText(pid_t pid, const std::string& file) {
  return enginetest::procFile("/proc/" + std::to_string(pid) + "/" + file);
}
std::string statusLine(pid_t pid, const std::string& name) {
  std::istringstream status(procText(pid, "status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name)) return line;
  return "";
}
// What the process holds open besides its three streams: every link but
// the first three, and how many sockets among all of them.
std::vector<std::string> openBeyondStreams(pid_t pid, int* sockets) {
  std::vector<std::string> out;
  *sockets = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:")) ++*sockets;
    if (std::stoi(e.path().filename().string()) > 2) out.push_back(target);
  }
  return out;
}

// Polls until what() holds, up to 20 s.
template <typename F>
bool eventually(F what) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!what()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(Ops, TheNextStartsEngineChildWaitsAheadAsAFreshOneWouldAndEndsWithTheDaemon) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come to us
  auto d = daemon();
  ASSERT_TRUE(d);
  pid_t spare = enginetest::awaitSpare(d->pid());
  ASSERT_GT(spare, 0) << "no engine child waits for the first start";
  EXPECT_NE(opstest::commandOf(spare).find(" core"), std::string::npos) << opstest::commandOf(spare);
  // What a child started now would get: the daemon's environment, its user and groups.
  EXPECT_EQ(procText(spare, "environ"), procText(d->pid(), "environ"));
  for (const char* field : {"Uid:", "Gid:", "Groups:", "CapEff:"})
    EXPECT_EQ(statusLine(spare, field), statusLine(d->pid(), field)) << field;
  // Its order's socket and the watch for its engine's end, no port, no
  // record, no engine.
  int sockets = 0;
  std::vector<std::string> open;
  // The watch is made as the child starts, a moment after it exists.
  eventually([&] { return !(open = openBeyondStreams(spare, &sockets)).empty(); });
  EXPECT_EQ(sockets, 1) << "only its standard input";
  EXPECT_EQ(open, std::vector<std::string>{"anon_inode:[eventfd]"});
  EXPECT_TRUE(opstest::childrenOf(spare).empty());

  // Each start takes the waiting one; another waits once it is up, and no
  // more than one stays when the tunnel is off.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Held waiting(spare);
    ASSERT_EQ(start().code, 0);
    EXPECT_EQ(enginetest::tunnelCores(d->pid()), std::vector<pid_t>{spare});
    EXPECT_EQ(fetch(proxyPort(::geteuid())), reached);
    pid_t next = enginetest::awaitSpare(d->pid());
    ASSERT_GT(next, 0);
    EXPECT_NE(next, spare);
    ASSERT_EQ(call({"stop"}).code, 0);
    EXPECT_TRUE(waiting.awaitEnd(10000));
    EXPECT_TRUE(eventually([&] { return opstest::childrenOf(d->pid()) == std::vector<pid_t>{next}; }))
        << "the idle daemon keeps one engine child";
    spare = next;
  }

  // A daemon killed while one waits takes it along.
  Held waiting(spare);
  ASSERT_EQ(::kill(d->pid(), SIGKILL), 0);
  d->wait();
  EXPECT_TRUE(waiting.awaitEnd(10000)) << "the waiting engine child outlived its daemon";
}

// The threads of a process now.
size_t threadsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

TEST_F(Ops, ManyStartsAndStopsLeaveTheDaemonAsFewThreadsAsTheFirst) {
  auto d = daemon();
  ASSERT_TRUE(d);
  {
    kolvtest::Client c(socket());
    ASSERT_TRUE(c.ok());
    const std::string text = readFile(config);
    for (int i = 0; i < 60; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(c.send(kolvtest::startRequest(2 * i, text) + "\n"));
      ASSERT_NE(c.line().value_or("").find("\"result\":true"), std::string::npos);
      ASSERT_TRUE(c.send("{\"id\":" + std::to_string(2 * i + 1) + ",\"method\":\"stop\"}\n"));
      ASSERT_NE(c.line().value_or("").find("\"result\":true"), std::string::npos);
    }
  }
  // The main thread, the listener, the process keeper, the waiting engine
  // child's reader and at most four task threads that wait for the next
  // task (well within their idle time, after which they end).
  EXPECT_TRUE(eventually([&] { return threadsOf(d->pid()) <= 8; })) << threadsOf(d->pid()) << " threads";
}

TEST_F(Ops, AReplacedProgramFileGetsAFreshEngineChild) {
  const std::string bin = tmp / "bin", program = bin + "/kolvd";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(KOLVD_PATH, program);
  auto d = opstest::startDaemon(tmp, env(), "", program);
  ASSERT_TRUE(d);
  pid_t old = enginetest::awaitSpare(d->pid());
  ASSERT_GT(old, 0);
  Held waiting(old);
  // An update puts a new file in its place, as a package manager does.
  std::filesystem::copy_file(KOLVD_PATH, program + ".new");
  std::filesystem::rename(program + ".new", program);

  ASSERT_EQ(start().code, 0);
  std::vector<pid_t> cores = enginetest::tunnelCores(d->pid());
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_NE(cores[0], old);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(cores[0]) + "/exe", ec).string(), program);
  EXPECT_TRUE(waiting.awaitEnd(10000)) << "the one from the old file still waits";
  ASSERT_EQ(call({"stop"}).code, 0);
}

// A stop's reply comes before its sync: a daemon killed right after it
// leaves the settings as they were, and the next start keeps them so.
TEST_F(Ops, ADaemonKilledRightAfterAStopLeavesTheSettingsAsTheyWere) {
  uid_t me = ::geteuid();
  setRecord(me, R"({"ProxyEnable":1,"ProxyServer":"proxy.corp.example:3128"})");
  Values original = *recordOf(me);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto d = daemon();
    ASSERT_TRUE(d);
    ASSERT_EQ(start().code, 0);
    ASSERT_GT(proxyPort(me), 0);
    ASSERT_EQ(call({"stop"}).code, 0);
    ASSERT_EQ(::kill(d->pid(), SIGKILL), 0);
    d->wait();
    EXPECT_EQ(recordOf(me), original);
    d = daemon();
    ASSERT_TRUE(d);
    EXPECT_EQ(recordOf(me), original);
    EXPECT_TRUE(leftoverGone());
    // A start right after a stop, before the leftover has gone, saves the
    // settings as they are then.
    ASSERT_EQ(start().code, 0);
    ASSERT_EQ(call({"stop"}).code, 0);
    setRecord(me, R"({"ProxyEnable":0,"ProxyServer":"changed.example:8080"})");
    ASSERT_EQ(start().code, 0);
    ASSERT_EQ(call({"stop"}).code, 0);
    EXPECT_EQ((*recordOf(me))["ProxyServer"], "\"changed.example:8080\"");
    setRecord(me, R"({"ProxyEnable":1,"ProxyServer":"proxy.corp.example:3128"})");
    EXPECT_TRUE(leftoverGone());
  }
}

// The other-user rule with real users: the clients switch to two uids
// that no one else uses.
class OtherUser : public Ops {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    Ops::SetUp();
    logOn(kUserA);
    logOn(kUserB);
  }
};

TEST_F(OtherUser, ALoggedOnOwnerKeepsTheTunnelUntilTheyLogOff) {
  auto d = daemon();
  ASSERT_TRUE(d);
  setRecord(kUserA, R"({"ProxyEnable":0,"ProxyServer":"a.example:8080"})");
  setRecord(kUserB,
            R"({"ProxyEnable":0,"ProxyServer":"b.example:8080","ProxyOverride":"*.b.example"})");
  Values originalB = *recordOf(kUserB);
  Watcher w(socket());
  expectEvent(w.next(), "off", "");

  Ran r = callAs(kUserA, {"start", "config=@" + config});
  ASSERT_EQ(r.code, 0) << r.err;
  expectEvent(w.next(), "connecting", "proxy");
  expectEvent(w.next(), "on", "proxy");
  int portA = proxyPort(kUserA);
  ASSERT_GT(portA, 0);

  for (const char* word : {"start", "stop"}) {
    SCOPED_TRACE(word);
    r = callAs(kUserB, {word, "config=@" + config});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(opstest::kOtherPerson) + "\n");
  }
  EXPECT_EQ(fetch(portA), reached);
  EXPECT_EQ(recordOf(kUserB), originalB);

  // A logs off: B may take the tunnel over and becomes its owner.
  logOff(kUserA);
  r = callAs(kUserB, {"start", "config=@" + config});
  ASSERT_EQ(r.code, 0) << r.err;
  expectEvent(w.next(), "connecting", "proxy");
  expectEvent(w.next(), "on", "proxy");
  int portB = proxyPort(kUserB);
  ASSERT_GT(portB, 0);
  EXPECT_EQ(fetch(portB), reached);
  // A's values could not be put back while A is away; B's leftover replaced A's.
  EXPECT_NE(readFile(leftover()).find(opstest::sidOf(kUserB)), std::string::npos)
      << readFile(leftover());

  logOn(kUserA);
  r = callAs(kUserA, {"stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(opstest::kOtherPerson) + "\n");

  // Root stops anybody's tunnel.
  r = call({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  expectEvent(w.next(), "off", "");
  EXPECT_EQ(recordOf(kUserB), originalB);
  EXPECT_TRUE(leftoverGone());
}

TEST_F(OtherUser, ALoggedOffPersonsLeftoverWaitsAndTheirNextStartKeepsIt) {
  setRecord(kUserA,
            R"({"ProxyEnable":1,"ProxyServer":"a.example:8080","ProxyOverride":"<local>"})");
  Values original = *recordOf(kUserA);
  auto d = daemon();
  ASSERT_TRUE(d);
  ASSERT_EQ(callAs(kUserA, {"start", "config=@" + config}).code, 0);
  ASSERT_GT(proxyPort(kUserA), 0);
  ASSERT_EQ(::kill(d->pid(), SIGKILL), 0);
  d->wait();
  std::string saved = readFile(leftover());
  ASSERT_NE(saved.find(opstest::sidOf(kUserA)), std::string::npos) << saved;

  // Started while A is away, the daemon cannot put A's values back yet.
  logOff(kUserA);
  d = daemon("system: the proxy settings are not put back yet: ");
  ASSERT_TRUE(d);
  EXPECT_EQ(readFile(leftover()), saved);

  // A's next start keeps the values from before the first one.
  logOn(kUserA);
  Ran r = callAs(kUserA, {"start", "config=@" + config});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(leftover()), saved);
  ASSERT_EQ(callAs(kUserA, {"stop"}).code, 0);
  EXPECT_EQ(recordOf(kUserA), original);
  EXPECT_TRUE(leftoverGone());
}

TEST_F(OtherUser, AStartWhoseSettingsCannotBeChangedEndsOffWithTheError) {
  auto d = daemon();
  ASSERT_TRUE(d);
  logOff(kUserB);
  Watcher w(socket());
  expectEvent(w.next(), "off", "");
  Ran r = callAs(kUserB, {"start", "config=@" + config});
  EXPECT_EQ(r.code, 1);
  const std::string why =
      "the settings of " + opstest::sidOf(kUserB) + " cannot be opened: the user is not logged on";
  EXPECT_EQ(r.err, why + "\n");
  expectEvent(w.next(), "connecting", "proxy");
  expectEvent(w.next(), "off", "", why);
  EXPECT_TRUE(enginetest::tunnelCores(d->pid()).empty()) << "the engine child was not stopped";
  EXPECT_FALSE(exists(leftover()));
  EXPECT_FALSE(recordOf(kUserB));
  // The error stays until the next change.
  auto s = opstest::eventOf(call({"state"}).out);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error, why);
}

}  // namespace
