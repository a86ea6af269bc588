// The link against the real daemon on a socket in a temporary folder.
#include <QJsonObject>
#include <QProcess>
#include <qcoro/qcorotimer.h>

#include <vector>

#include "link_testing.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// kolvd on a socket of its own, its log on standard error.
class Daemon {
 public:
  explicit Daemon(const QTemporaryDir& tmp) : socket(tmp.filePath("kolvd.sock")), data_(tmp.filePath("data")) {}
  ~Daemon() { stop(); }

  // Starts it and waits for its start line.
  bool start() {
    err_.clear();
    proc_.start(KOLV_DAEMON, {"-socket", socket, "-dir", data_, "-log", "-", "run"});
    const QByteArray started = ", on " + socket.toUtf8();
    return waitUntil([&] {
      err_ += proc_.readAllStandardError();
      return err_.contains(started) || proc_.state() == QProcess::NotRunning;
    }) && err_.contains(started);
  }

  void stop() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    proc_.waitForFinished(10000);
  }

  const QString socket;

 private:
  const QString data_;
  QProcess proc_;
  QByteArray err_;
};

// The words this needs of kolvd may not be built yet.
bool relayBuilt() {
  QProcess p;
  p.start(KOLV_DAEMON, {"-socket", QDir::temp().filePath("kolv-no-such.sock"), "relay"});
  p.closeWriteChannel();
  p.waitForFinished(10000);
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 3;
}

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!relayBuilt()) GTEST_SKIP() << "kolvd relay is not built";
    DesktopVpn::settings().daemonPath = KOLV_DAEMON;
    DesktopVpn::settings().daemonArgs = {"-socket", daemon.socket};
    DesktopVpn::settings().pause = &shortPause;
  }

  static QCoro::Task<> shortPause(std::chrono::milliseconds) {
    ++pauses();
    co_await QCoro::sleepFor(20ms);
  }
  static int& pauses() {
    static int n = 0;
    return n;
  }

  QTemporaryDir tmp;
  Daemon daemon{tmp};
};

TEST_F(RealDaemon, HelloAndState) {
  ASSERT_TRUE(daemon.start());
  const QJsonObject hello = sync(DesktopVpn::call("hello")).toObject();
  EXPECT_EQ(hello.value("version").toString(), "0.9.8-30");
  EXPECT_EQ(hello.value("protocol"), QJsonValue(1));
  EXPECT_EQ(sync(Vpn::state()), VpnStatus::off());
  // The shipped program's engine is the one the running daemon reports.
  EXPECT_EQ(sync(Vpn::coreVersion()), hello.value("core").toString());
}

TEST_F(RealDaemon, LinkLostWithTheDaemonAndOpenedAgainAfterItsRestart) {
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(sync(Vpn::state()), VpnStatus::off());
  daemon.stop();
  try {
    sync(DesktopVpn::call("state"));
    ADD_FAILURE() << "a call without a daemon";
  } catch (const DesktopError& e) {
    EXPECT_EQ(e.message, "Связь со службой KOLV прервалась");
  }
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(sync(Vpn::state()), VpnStatus::off());
}

TEST_F(RealDaemon, StreamFollowsTheDaemonThroughItsEnd) {
  ASSERT_TRUE(daemon.start());
  std::vector<VpnStatus> statuses;
  QObject listening;
  QObject::connect(DesktopVpn::states(), &VpnStates::status, &listening,
                   [&](const VpnStatus& s) { statuses.push_back(s); });
  ASSERT_TRUE(waitUntil([&] { return statuses.size() == 1; }));
  EXPECT_EQ(statuses[0], VpnStatus::off());

  // The daemon ends: off once more, then quiet retries.
  daemon.stop();
  ASSERT_TRUE(waitUntil([&] { return statuses.size() == 2; }));
  const int before = pauses();
  ASSERT_TRUE(waitUntil([&] { return pauses() >= before + 3; }));
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_FALSE(DesktopVpn::interrupted);  // it was off

  // Back: the next attempt gets the daemon's current status.
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(waitUntil([&] { return statuses.size() == 3; }));
  EXPECT_EQ(statuses[2], VpnStatus::off());
}

TEST_F(RealDaemon, NotRunningFailsTheStartWithOurText) {
  try {
    sync(Vpn::start("{}"));
    ADD_FAILURE() << "a start without a daemon";
  } catch (const DesktopError& e) {
    EXPECT_EQ(e.message,
              "Служба KOLV не запущена. Перезагрузите компьютер; если не поможет, установите "
              "приложение заново.");
  }
}

}  // namespace
}  // namespace kolv::test
