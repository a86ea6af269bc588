// The engine child link: the order, the markers, said() and stop(), with the
// real child (kolvd core) and with a fake one that misbehaves on purpose.
#include "desktop/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "desktop/log.h"
#include "desktop/prepare.h"
#include "json/json.h"
#include "kolvcore/proc.h"
#include "support.h"

using namespace std::chrono_literals;
using kolvd::Result;

namespace {

const std::string kLead("\0kolvd:", 7);

struct Ran {
  std::string out;
  std::string state;
};

// Runs the real child with input on its standard input.
Ran runChild(const std::string& input, const std::vector<std::string>& env = {}) {
  kolvcore::Spawn s;
  s.path = KOLV_CORE_CHILD;
  s.args = {"core"};
  s.env = env;
  s.err = kolvcore::Spawn::kNull;
  std::string error;
  auto p = kolvcore::Process::start(s, &error);
  EXPECT_TRUE(p) << error;
  if (!p) return {};
  kolvcore::writeAll(p->in(), input, nullptr);
  p->closeIn();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p->out(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  p->wait();
  return {out, p->state()};
}

std::string proxyConfig(const std::string& extra = "") {
  Result<kolvd::Prepared> p = kolvd::prepare(
      R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom"}])" + extra + "}",
      false, kolvd::localPort);
  EXPECT_TRUE(p.ok()) << p.error.text;
  return p.ok() ? p->config : "";
}

// A log destination the test can read back.
struct LogFile {
  std::string dir = enginetest::tempDir();
  std::string path = dir + "/kolvd.log";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ~LogFile() {
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string text() const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST(ChildSide, AnOrderNeedsItsNewline) {
  Ran r = runChild(R"({"config":"{}"})");
  EXPECT_EQ(r.out, kLead + "error no order\n");
  EXPECT_EQ(r.state, "exit status 2");

  Ran empty = runChild("");
  EXPECT_EQ(empty.out, kLead + "error no order\n");

  Ran bad = runChild("[1,2\n");
  EXPECT_TRUE(bad.out.starts_with(kLead + "error ")) << bad.out;
  EXPECT_EQ(bad.out.find('\n'), bad.out.size() - 1);
  EXPECT_EQ(bad.state, "exit status 2");
}

// The order's person is a uid: 0 to 4294967294 (4294967295 stands for no
// user); with one, the start goes on to the configuration's own fault.
TEST(ChildSide, AnOrdersPersonIsAUserId) {
  const std::string refused = R"({"outbounds":[{"protocol":"nonesuch"}]})";
  struct Case {
    std::string person;
    bool taken;
  };
  const Case cases[] = {{"0", true},     {"4294967294", true}, {"4294967295", false}, {"-1", false},
                        {"1.5", false},  {"\"0\"", false},     {"true", false},       {"null", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.person);
    const std::string order = R"({"config":)" + kolv::json::encode(kolv::json::Value(refused)) +
                              R"(,"person":)" + c.person + "}\n";
    Ran r = runChild(order);
    if (c.taken) {
      EXPECT_NE(r.out.find("unknown config id: nonesuch"), std::string::npos) << r.out;
      EXPECT_EQ(r.state, "exit status 1");
    } else {
      EXPECT_EQ(r.out, kLead + "error the order's person is not a user id\n");
      EXPECT_EQ(r.state, "exit status 2");
    }
  }
}

TEST(ChildSide, AStartFailureIsOneLine) {
  // An engine whose last words span several lines and odd blanks.
  std::string dir = enginetest::tempDir();
  std::string engine = dir + "/v2ray";
  {
    std::ofstream f(engine);
    f << "#!/bin/sh\ncat >/dev/null\nprintf 'panic: first  part\\t\\tsecond\\r\\n' >&2\nexit 2\n";
  }
  chmod(engine.c_str(), 0755);
  std::string order = kolv::json::encode(kolv::json::Value(kolv::json::Object{{"config", proxyConfig()}})) + "\n";
  Ran r = runChild(order, {"KOLV_ENGINE=" + engine});
  EXPECT_EQ(r.out, kLead + "error panic: first part second\n");
  EXPECT_EQ(r.state, "exit status 1");
  unlink(engine.c_str());
  rmdir(dir.c_str());

  // The engine's own refusal comes through word for word.
  std::string bad = kolv::json::encode(kolv::json::Value(
                        kolv::json::Object{{"config", R"({"outbounds":[{"protocol":"nonesuch"}]})"}})) +
                    "\n";
  Ran refused = runChild(bad);
  EXPECT_NE(refused.out.find("unknown config id: nonesuch"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.state, "exit status 1");
}

TEST(ChildSide, Texts) {
  const std::pair<const char*, const char*> lines[] = {
      {"a\n  b\t\tc\r\n", "a b c"}, {"  lead and trail \n", "lead and trail"}, {"", ""}, {"\n\t", ""}, {"one", "one"}};
  for (const auto& [in, out] : lines) EXPECT_EQ(kolvd::oneLine(in), out) << in;

  kolvd::lastWords w;
  EXPECT_EQ(w.Write(std::string(20000, 'a')), 20000u);
  EXPECT_EQ(w.Write("tail"), 4u);
  std::string kept = w.String();
  EXPECT_EQ(kept.size(), 16384u);
  EXPECT_TRUE(kept.ends_with("aaatail"));

  EXPECT_EQ(kolvd::startTrouble("x", w), "x");
  w.Write("wintun: Failed to setup adapter (problem code: 0x1F)\n");
  std::string ru = kolvd::startTrouble("x", w);
  EXPECT_EQ(ru.size(), 251u);
  EXPECT_TRUE(ru.starts_with("Драйвер VPN")) << ru;
}

TEST(DaemonSide, StartsAndStopsTheRealChild) {
  LogFile log;
  // A several-megabyte order: many routing rules.
  std::string rules = R"(,"routing":{"rules":[)";
  for (int i = 0; i < 60000; ++i)
    rules += (i ? "," : "") + std::string(R"({"type":"field","domain":["full:d)") + std::to_string(i) +
             R"(.example"],"outboundTag":"direct"})";
  rules += "]}";
  // Its front's port is picked free, but may be taken before the child
  // listens: picked again, as the daemon's own start does.
  auto start = [&] {
    const std::string config = proxyConfig(rules);
    EXPECT_GT(config.size(), 3u << 20);
    return kolvd::startCore(KOLV_CORE_CHILD, config, log.fd);
  };
  Result<std::shared_ptr<kolvd::core>> c = start();
  for (int attempt = 1; attempt < 3 && !c.ok() && c.error.text.find("address already in use") != std::string::npos;
       ++attempt)
    c = start();
  ASSERT_TRUE(c.ok()) << c.error.text;
  EXPECT_FALSE((*c)->done());
  EXPECT_EQ((*c)->said(), "running");
  (*c)->stop();
  EXPECT_TRUE((*c)->done());
  EXPECT_EQ((*c)->said(), "down");
  (*c)->stop();  // a second stop returns at once
  // The engine's own log reached the daemon's log through the child.
  EXPECT_NE(log.text().find("started"), std::string::npos) << log.text();
}

TEST(DaemonSide, StartErrorsLeaveNoChild) {
  LogFile log;
  Result<std::shared_ptr<kolvd::core>> c =
      kolvd::startCore(KOLV_CORE_CHILD, R"({"outbounds":[{"protocol":"nonesuch"}]})", log.fd);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error.text.find("unknown config id: nonesuch"), std::string::npos) << c.error.text;

  Result<std::shared_ptr<kolvd::core>> missing = kolvd::startCore("/nonexistent/kolvd", "{}", log.fd);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error.text.find("/nonexistent/kolvd"), std::string::npos);
}

class FakeChild : public ::testing::Test {
 protected:
  Result<std::shared_ptr<kolvd::core>> start(const char* mode, std::chrono::milliseconds bound = 30s) {
    setenv("KOLV_FAKE_MODE", mode, 1);
    return kolvd::startCore(KOLV_FAKE_CORE, "{}", log.fd, bound);
  }
  LogFile log;
};

TEST_F(FakeChild, EndsAtOnce) {
  Result<std::shared_ptr<kolvd::core>> c = start("silent");
  EXPECT_EQ(c.error.text, "the core ended at once: exit status 3");
}

TEST_F(FakeChild, ErrorMarker) {
  Result<std::shared_ptr<kolvd::core>> c = start("error");
  EXPECT_EQ(c.error.text, "boom");
}

TEST_F(FakeChild, DiesAfterUp) {
  Result<std::shared_ptr<kolvd::core>> c = start("die");
  ASSERT_TRUE(c.ok()) << c.error.text;
  (*c)->waitDone();
  EXPECT_EQ((*c)->said(), "exit status 7");

  Result<std::shared_ptr<kolvd::core>> d = start("down");
  ASSERT_TRUE(d.ok());
  (*d)->waitDone();
  EXPECT_EQ((*d)->said(), "down");
}

// What is to run once a child has ended runs then, after done, on the
// thread that saw the end; too late, it is refused and the caller runs it.
TEST_F(FakeChild, WhatWaitsForTheEndRunsOnceItCame) {
  Result<std::shared_ptr<kolvd::core>> c = start("plain");
  ASSERT_TRUE(c.ok()) << c.error.text;
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false, doneFirst = false;
  std::thread::id on;
  ASSERT_TRUE((*c)->whenDone([&, h = *c] {
    std::lock_guard g(mu);
    ran = true;
    doneFirst = h->done();
    on = std::this_thread::get_id();
    cv.notify_all();
  }));
  (*c)->stop();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return ran; }));
  EXPECT_TRUE(doneFirst);
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_FALSE((*c)->whenDone([] { FAIL() << "ran for a child that had ended"; }));
}

TEST_F(FakeChild, CarriageReturnsAndLogLines) {
  Result<std::shared_ptr<kolvd::core>> c = start("crlf");
  ASSERT_TRUE(c.ok()) << c.error.text;
  (*c)->stop();
  EXPECT_EQ((*c)->said(), "down");
  EXPECT_EQ(log.text(), "hello\n\npartial");
}

// A child's own log on the daemon's log: read beside its markers, so a
// child that says more than a pipe holds before "up" still comes up, and
// all of it is in the log once the child counts as done.
TEST_F(FakeChild, ItsOwnLogIsReadBesideItsMarkersToTheEnd) {
  ASSERT_FALSE(kolvd::openLog(log.path));
  setenv("KOLV_FAKE_MODE", "chatty", 1);
  Result<std::shared_ptr<kolvd::core>> c = kolvd::startCore(KOLV_FAKE_CORE, "{}", kolvd::kTheLog, 30s);
  ASSERT_TRUE(c.ok()) << c.error.text;
  (*c)->stop();
  ASSERT_TRUE((*c)->done());
  EXPECT_EQ((*c)->said(), "down");
  std::string text = log.text();
  ASSERT_FALSE(kolvd::openLog("-"));
  std::string expected;
  for (int i = 0; i < 8000; ++i) expected += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
  EXPECT_EQ(text, expected + "last words");
}

TEST_F(FakeChild, NoWordInTime) {
  auto t0 = std::chrono::steady_clock::now();
  Result<std::shared_ptr<kolvd::core>> c = start("mute", 300ms);
  EXPECT_EQ(c.error.text, "the core did not start in time");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(FakeChild, OneThatIgnoresItsInputIsKilled) {
  Result<std::shared_ptr<kolvd::core>> c = start("deaf");
  ASSERT_TRUE(c.ok()) << c.error.text;
  auto t0 = std::chrono::steady_clock::now();
  std::thread other([&] { (*c)->stop(); });  // stop from two tasks at once
  (*c)->stop();
  other.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 7s);
  EXPECT_EQ((*c)->said(), "signal: killed");
}

// ---- the engine never outlives its child

using enginetest::childrenOf;

bool isEngine(pid_t pid) {
  const std::string cmd = enginetest::procFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmd.find(std::string("\0-config\0", 9)) != std::string::npos;
}

// kolvd core run by uid, its order sent, up to its "up".
struct CoreAs {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string said;

  CoreAs(const std::string& kolvd, uid_t uid, const std::string& config) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
    std::string order = R"({"config":)" + kolv::json::encode(kolv::json::Value(config)) + "}\n";
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (uid != geteuid() &&
          (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
        _exit(126);
      execl(kolvd.c_str(), kolvd.c_str(), "core", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    kolvcore::writeAll(in, order, nullptr);
    char buf[4096];
    ssize_t n;
    while (said.find(kLead + "up\n") == std::string::npos && said.find(kLead + "error") == std::string::npos &&
           (n = read(out, buf, sizeof buf)) > 0)
      said.append(buf, static_cast<size_t>(n));
  }
  ~CoreAs() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Ends and reaps the orphans that came to us as the subreaper (see below):
// ours now, so their pids cannot have been reused.
void reap(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

TEST(EngineChild, ItsEngineEndsWhenItIsKilledWhoeverRunsIt) {
  // As root, kolvd core runs as root (the engine keeps its parent-death
  // signal, with no guard) and as nobody; else as the user we are, who loses
  // the signal at the engine's exec just the same (the engine file carries a
  // capability on Debian) and gets a guard.
  std::vector<uid_t> uids = geteuid() == 0 ? std::vector<uid_t>{0, 65534} : std::vector<uid_t>{geteuid()};
  // A copy that every user can reach, whatever folder the tree is in.
  std::string dir = enginetest::tempDir();
  chmod(dir.c_str(), 0755);
  std::string kolvd = dir + "/kolvd";
  std::filesystem::copy_file(KOLV_CORE_CHILD, kolvd);
  chmod(kolvd.c_str(), 0755);
  struct Gone {
    std::string dir;
    ~Gone() { std::filesystem::remove_all(dir); }
  } gone{dir};
  // The engine and the guard come to us when their parent dies: we reap them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  for (uid_t uid : uids)
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(std::string(strsignal(sig)) + " as uid " + std::to_string(uid));
    // The free port picked for the front may be taken before it listens, as
    // the daemon's own start knows: another port is picked then.
    std::optional<CoreAs> started;
    for (int attempt = 0; attempt < 3; ++attempt) {
      started.emplace(kolvd, uid, proxyConfig());
      if (started->said.find("address already in use") == std::string::npos) break;
    }
    CoreAs& core = *started;
    ASSERT_NE(core.said.find(kLead + "up\n"), std::string::npos) << core.said;
    std::vector<pid_t> under = childrenOf(core.pid);
    std::vector<pid_t> engines = under;
    std::erase_if(engines, [](pid_t p) { return !isEngine(p); });
    ASSERT_EQ(engines.size(), 1u);
    int engine = static_cast<int>(syscall(SYS_pidfd_open, engines[0], 0));
    ASSERT_GE(engine, 0);

    ASSERT_EQ(kill(core.pid, sig), 0);
    waitpid(core.pid, nullptr, 0);
    core.pid = -1;
    pollfd p{engine, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "the engine outlived its child";
    close(engine);
    reap(under);
  }
}

}  // namespace
