// The link against the real daemon on a socket in a temporary folder.
#include <QJsonObject>
#include <QProcess>
#include <qcoro/qcorotimer.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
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

// Whether a relay's output pipe can be asked for its size while the relay
// waits for the daemon. QProcess asks (FIONREAD) whenever the pipe turns
// readable; a relay that waits inside splice() holds the pipe's lock, and the
// app's event loop would stop until the daemon writes again.
bool relayOutputAnswers(const QString& socket) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const QByteArray path = KOLV_DAEMON, sock = socket.toUtf8();
  char* argv[] = {const_cast<char*>(path.data()), const_cast<char*>("-socket"),
                  const_cast<char*>(sock.data()), const_cast<char*>("relay"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.data(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  bool answers = false;
  if (rc == 0) {
    const char hello[] = "{\"id\":1,\"method\":\"hello\",\"params\":{}}\n";
    (void)!::write(in[1], hello, sizeof hello - 1);
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
      auto size = std::async(std::launch::async, [fd = out[0]] {
        int n = 0;
        ::ioctl(fd, FIONREAD, &n);
        return n;
      });
      answers = size.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      ::kill(pid, SIGKILL);  // also lets a blocked ask return
      size.wait();
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(in[1]);
  ::close(out[0]);
  return answers;
}

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!relayBuilt()) GTEST_SKIP() << "kolvd relay is not built";
    DesktopVpn::settings().daemonPath = KOLV_DAEMON;
    DesktopVpn::settings().daemonArgs = {"-socket", daemon.socket};
    DesktopVpn::settings().pause = &shortPause;
    // The daemon and proxy-changed keep the person's proxy settings here,
    // and touch no desktop.
    qputenv("KOLV_DATA_ROOT", tmp.path().toUtf8());
    qputenv("KOLV_USERS_DIR", tmp.filePath("data-users").toUtf8());
    qputenv("KOLV_GSETTINGS", tmp.filePath("no-gsettings").toUtf8());
    // The person's login session, which a user other than root needs for
    // their settings to be opened, whether or not this run has one.
    QDir(tmp.path()).mkpath("sessions/" + QString::number(::geteuid()));
    qputenv("KOLV_RUN_USER_ROOT", tmp.filePath("sessions").toUtf8());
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

// Else the app would freeze inside QProcess, and every test below would hang.
TEST_F(RealDaemon, RelayOutputCanBeAskedForItsSizeWhileTheRelayWaits) {
  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(relayOutputAnswers(daemon.socket));
}

TEST_F(RealDaemon, HelloAndState) {
  ASSERT_TRUE(daemon.start());
  const QJsonObject hello = await(DesktopVpn::call("hello")).toObject();
  EXPECT_EQ(hello.value("version").toString(), "0.9.8-30");
  EXPECT_EQ(hello.value("protocol"), QJsonValue(1));
  EXPECT_EQ(await(Vpn::state()), VpnStatus::off());
  // The shipped program's engine is the one the running daemon reports.
  EXPECT_EQ(await(Vpn::coreVersion()), hello.value("core").toString());
}

TEST_F(RealDaemon, LinkLostWithTheDaemonAndOpenedAgainAfterItsRestart) {
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(await(Vpn::state()), VpnStatus::off());
  daemon.stop();
  try {
    await(DesktopVpn::call("state"));
    ADD_FAILURE() << "a call without a daemon";
  } catch (const DesktopError& e) {
    EXPECT_EQ(e.message, "Связь со службой KOLV прервалась");
  }
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(await(Vpn::state()), VpnStatus::off());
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

// A proxy-mode tunnel on loopback: the engine's own "freedom" outbound.
const char* kProxyConfig =
    R"({"inbounds":[{"tag":"in","protocol":"socks"}],"outbounds":[{"protocol":"freedom","tag":"direct"}]})";

TEST_F(RealDaemon, StreamFollowsAStartAndAStop) {
  ASSERT_TRUE(daemon.start());
  Follower f;
  ASSERT_TRUE(waitUntil([&] { return f.statuses.size() == 1; }));
  EXPECT_TRUE(await(Vpn::start(kProxyConfig)));
  const VpnStatus on = await(Vpn::state());
  EXPECT_TRUE(on.on());
  EXPECT_GT(on.since, 0);
  EXPECT_EQ(on.error, std::nullopt);
  await(Vpn::stop());
  ASSERT_TRUE(waitUntil([&] { return f.statuses.size() == 4; }));
  EXPECT_EQ(f.states(), QStringList({"off", "connecting", "on", "off"}));
  EXPECT_EQ(f.statuses[2], on);
  EXPECT_EQ(f.flags, std::vector<bool>({false, false}));  // a stop that was asked for
}

TEST_F(RealDaemon, DaemonEndingWhileOnSetsTheFlagOnce) {
  ASSERT_TRUE(daemon.start());
  Follower f;
  ASSERT_TRUE(waitUntil([&] { return f.statuses.size() == 1; }));
  EXPECT_TRUE(await(Vpn::start(kProxyConfig)));
  ASSERT_TRUE(waitUntil([&] { return f.states().contains("on"); }));
  const int before = pauses();
  daemon.stop();
  ASSERT_TRUE(waitUntil([&] { return pauses() >= before + 2; }));
  // Its last status ends the tunnel (kolvd may end before that status
  // reaches the relay), then the link is lost: the flag is set once either way.
  const QStringList states = f.states();
  EXPECT_TRUE(states == QStringList({"off", "connecting", "on", "off", "off"}) ||
              states == QStringList({"off", "connecting", "on", "off"}))
      << states.join(" ");
  ASSERT_GE(f.flags.size(), 2u);
  EXPECT_TRUE(f.flags[1]);
  EXPECT_EQ(std::count(f.flags.begin(), f.flags.end(), true), 1);
}

TEST_F(RealDaemon, NotRunningFailsTheStartWithOurText) {
  try {
    await(Vpn::start("{}"));
    ADD_FAILURE() << "a start without a daemon";
  } catch (const DesktopError& e) {
    EXPECT_EQ(e.message,
              "Служба KOLV не запущена. Перезагрузите компьютер; если не поможет, установите "
              "приложение заново.");
  }
}

}  // namespace
}  // namespace kolv::test
