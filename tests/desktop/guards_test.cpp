// The daemon's guards, each with what would get past it: a stop that reaches
// another person's start, a put-back the disk did not take, an engine child
// that never starts or never ends.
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
#include "desktop/log.h"
#include "desktop/server.h"
#include "desktop/system.h"
#include "desktop/system_linux.h"
#include "desktop/system_settings.h"
#include "harness.h"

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
    setup.dir = tmp / "data";
    setup.users = tmp / "users";
    setup.runUser = tmp / "run";
    setup.netlink = false;
    std::filesystem::create_directories(setup.runUser + "/1000");
    std::filesystem::create_directories(setup.users);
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
