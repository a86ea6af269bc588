// The daemon's guards, each with what would get past it: a stop that reaches
// another person's start, a put-back the disk did not take, an engine child
// that never starts or never ends, a waiting one made for another start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "desktop/child.h"
#include "desktop/listen.h"
#include "desktop/log.h"
#include "desktop/server.h"
#include "desktop/system.h"
#include "desktop/system_linux.h"
#include "desktop/system_settings.h"
#include "harness.h"
#include "support.h"

namespace kolvd {
namespace {

using namespace std::chrono_literals;
using kolvtest::exists;
using kolvtest::readFile;
using kolvtest::writeFile;

const Peer kAnna{"S-1-22-1-1000", false};
const Peer kBoris{"S-1-22-1-1001", false};
const Peer kRoot{"S-1-5-18", true};

const char* const kProxyConfig =
    R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";

// Changes nothing of the computer's.
class QuietSystem final : public System {
 public:
  std::string foreign() override { return ""; }
  NetworkInfo network() override { return {}; }
  Error proxyUp(int, const Peer&) override { return {}; }
  void recover() override {}
  void restore() override {}
  Error tunUp() override { return {}; }
  void tunDown() override {}
};

TEST(Bounds, AreTheOnesTheDaemonKeeps) {
  EXPECT_EQ(kStartBound, 30s) << "a start waits this long for its engine";
  EXPECT_EQ(kStopBound, 8s) << "a stopped child is killed after this";
}

// The engine child never says "up" (the test's own child that misbehaves),
// so a start stays on its way until a stop ends it or its bound passes.
class StartOnItsWay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(openLog(tmp / "kolvd.log"));
    setenv("KOLV_FAKE_MODE", "mute", 1);
  }
  void TearDown() override {
    unsetenv("KOLV_FAKE_MODE");
    (void)openLog("-");
  }
  // Anna's start, and once it is on its way, the stop; Anna's result.
  std::string startThenStop(std::chrono::milliseconds bound, const std::function<void(Server&)>& stop) {
    auto server = std::make_shared<Server>(KOLV_FAKE_CORE, std::make_unique<QuietSystem>(), kBounds, bound);
    auto started = std::async(std::launch::async, [&] { return server->start(kProxyConfig, false, kAnna).text; });
    auto until = std::chrono::steady_clock::now() + 30s;
    while (server->now().state != "connecting" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    EXPECT_EQ(server->now().state, "connecting");
    std::thread stopping([&] { stop(*server); });
    std::string result = started.get();
    stopping.join();
    EXPECT_EQ(server->now().state, "off");
    return result;
  }
  kolvtest::TempDir tmp;
};

// A user's stop ends that user's own start; another user's stop does not
// (any local user could keep the others' tunnels down), root's and the
// daemon's own do.
TEST_F(StartOnItsWay, OnlyItsOwnUserRootOrTheDaemonEndsIt) {
  struct Case {
    const char* who;
    std::function<void(Server&)> stop;
    const char* result;
  };
  const Case cases[] = {
      {"another user", [](Server& s) { EXPECT_FALSE(s.stopFor(kBoris)); }, "the core did not start in time"},
      {"its own user", [](Server& s) { EXPECT_FALSE(s.stopFor(kAnna)); }, kStartStopped},
      {"root", [](Server& s) { EXPECT_FALSE(s.stopFor(kRoot)); }, kStartStopped},
      {"the daemon", [](Server& s) { s.stop(); }, kStartStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    // Long enough that the stop comes well within it.
    EXPECT_EQ(startThenStop(5s, c.stop), c.result);
  }
}

// The free port picked for the front may be taken before the child listens:
// the start picks another and comes up.
TEST_F(StartOnItsWay, AFrontPortTakenMeanwhileIsPickedAgain) {
  setenv("KOLV_FAKE_MODE", "taken-once", 1);
  setenv("KOLV_FAKE_STATE", (tmp / "taken").c_str(), 1);
  auto server = std::make_shared<Server>(KOLV_FAKE_CORE, std::make_unique<QuietSystem>());
  EXPECT_EQ(server->start(kProxyConfig, false, kAnna).text, "");
  EXPECT_TRUE(exists(tmp / "taken")) << "the port was never taken";
  EXPECT_EQ(server->now().state, "on");
  EXPECT_FALSE(server->stopFor(kAnna));
  server.reset();
  unsetenv("KOLV_FAKE_STATE");
}

// ---- the engine child waiting for the next start

// Started ahead for one program and log: a start of another program, or
// with another log, gets a child of its own.
TEST(Spare, OneMadeForAnotherProgramOrLogIsNotUsed) {
  kolvtest::TempDir tmp;
  ASSERT_FALSE(openLog(tmp / "kolvd.log"));
  setenv("KOLV_FAKE_MODE", "chatty", 1);
  const std::string copy = tmp / "other-core";
  std::filesystem::copy_file(KOLV_FAKE_CORE, copy);
  // A child of ours that runs the program.
  auto running = [](const std::string& exe) {
    for (pid_t p : enginetest::childrenOf(::getpid())) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == exe) return true;
    }
    return false;
  };
  for (bool otherLog : {true, false}) {
    SCOPED_TRACE(otherLog ? "another log" : "another program");
    Spare spare(KOLV_FAKE_CORE, kTheLog);
    spare.refill();
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!running(KOLV_FAKE_CORE) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(running(KOLV_FAKE_CORE));
    const std::string logPath = tmp / "own.log";
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Result<std::shared_ptr<core>> started =
        startCore(otherLog ? KOLV_FAKE_CORE : copy, "{}", otherLog ? log : kTheLog, kStartBound, nullptr, nullptr,
                  nullptr, &spare);
    ASSERT_TRUE(started.ok()) << started.error.text;
    if (otherLog)
      EXPECT_EQ(readFile(logPath).substr(0, 7), "line 0 ") << "the start wrote to the spare's log";
    else
      EXPECT_TRUE(running(copy)) << "the spare's program runs the start";
    (*started)->stop();
    ::close(log);
    spare.close();
  }
  unsetenv("KOLV_FAKE_MODE");
  (void)openLog("-");
}

// The daemon's end takes the waiting child with it: none is left when it
// returns, while the server itself is still held.
TEST(Spare, GoesWithTheServersEnd) {
  kolvtest::TempDir tmp;
  ASSERT_FALSE(openLog(tmp / "kolvd.log"));
  auto listened = listen(tmp / "kolvd.sock");
  ASSERT_TRUE(listened.ok()) << listened.error.text;
  std::shared_ptr<Listener> listener = std::move(*listened);
  auto server = std::make_shared<Server>(KOLV_FAKE_CORE, std::make_unique<QuietSystem>());
  std::thread serving([server, listener] { server->serve(*listener); });
  const pid_t spare = enginetest::awaitSpare(::getpid());
  ASSERT_GT(spare, 0) << "no spare was made";
  server->end();
  EXPECT_NE(::kill(spare, 0), 0) << "the spare outlived the end";
  EXPECT_TRUE(enginetest::childrenOf(::getpid()).empty());
  listener->close();
  serving.join();
  server.reset();
  (void)openLog("-");
}

// ---- the engine child's stop bound

TEST(ChildStop, OneThatIgnoresItsInputIsKilledOnceTheBoundIsPast) {
  kolvtest::TempDir tmp;
  ASSERT_FALSE(openLog(tmp / "kolvd.log"));
  setenv("KOLV_FAKE_MODE", "deaf", 1);
  Result<std::shared_ptr<core>> c = startCore(KOLV_FAKE_CORE, "{}", kTheLog);
  unsetenv("KOLV_FAKE_MODE");
  ASSERT_TRUE(c.ok()) << c.error.text;
  (*c)->stop(300ms);
  EXPECT_TRUE((*c)->done());
  EXPECT_EQ((*c)->said(), "signal: killed");
  (void)openLog("-");
}

// ---- the put-back that the disk did not take

// The person's values go back at a stop; until they are on disk,
// leftover.json stays, or the person's proxy would point at a dead port
// with nothing left to put it right.
class PutBack : public ::testing::Test {
 protected:
  void SetUp() override {
    setup = kolvtest::sandboxSetup(tmp);
    ASSERT_FALSE(openLog(tmp / "kolvd.log"));
  }
  void TearDown() override { (void)openLog("-"); }
  std::string record() { return readFile(settingsFile(setup.users, kAnna.user)); }
  kolvtest::TempDir tmp;
  SystemSetup setup;
};

TEST_F(PutBack, AFailedWriteOrSyncKeepsTheLeftoverForTheNextTry) {
  const std::string own = R"({"ProxyEnable":0,"ProxyServer":"proxy.lan:3128"})";
  struct Case {
    const char* step;
    bool soon;  // the stop's put-back, synced on a thread of its own
  };
  const Case cases[] = {{"write", false}, {"sync", false}, {"write", true}, {"sync", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.soon ? ", soon" : ""));
    writeFile(settingsFile(setup.users, kAnna.user), own);
    std::atomic<int> asked{0};
    SystemSetup failing = setup;
    failing.fault = [&, step = std::string(c.step)](std::string_view at) {
      if (at != step) return 0;
      ++asked;
      return EIO;
    };
    auto sys = newSystem(failing);
    ASSERT_FALSE(sys->proxyUp(1080, kAnna));
    const std::string saved = readFile(leftoverFile(setup.dir));
    if (c.soon)
      sys->restoreSoon();
    else
      sys->restore();
    sys.reset();  // every sync on its way has ended
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(readFile(leftoverFile(setup.dir)), saved);
    EXPECT_NE(readFile(tmp / "kolvd.log").find("the proxy settings are not put back yet: "), std::string::npos);
    // The next try, with a disk that takes it, puts them back.
    auto again = newSystem(setup);
    again->restore();
    EXPECT_EQ(record(), own);
    EXPECT_FALSE(exists(leftoverFile(setup.dir)));
  }
}

}  // namespace
}  // namespace kolvd
