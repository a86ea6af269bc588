// VpnStatus and the state stream against the scripted stand-in relay.
#include <qcoro/qcorotimer.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <vector>

#include "link_testing.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

QJsonValue record(const char* json) { return QJsonDocument::fromJson(json).object(); }

TEST(VpnStatus, FromTheDaemonsRecord) {
  const struct {
    const char* json;
    VpnStatus want;
  } cases[] = {
      {"{}", VpnStatus::off()},
      {R"({"state":"on","error":null,"since":1700000000123.9,"mode":"tun"})",
       {"on", std::nullopt, 1700000000123}},
      {R"({"state":"off","error":"engine: exit 23","since":0,"mode":"","ending":true})",
       {"off", "engine: exit 23", 0}},
      {R"({"state":null,"since":null})", VpnStatus::off()},
  };
  for (const auto& c : cases) EXPECT_EQ(VpnStatus::from(record(c.json)), c.want) << c.json;
}

TEST(VpnStatus, WrongTypesAreProgramFaults) {
  for (const char* json : {R"({"state":1})", R"({"error":false})", R"({"since":"5"})"}) {
    EXPECT_THROW(VpnStatus::from(record(json)), std::invalid_argument) << json;
  }
  EXPECT_THROW(VpnStatus::from(QJsonValue("on")), std::invalid_argument);
}

TEST(VpnStatus, DerivedTests) {
  const struct {
    const char* state;
    bool on, busy, wanted, stopping;
  } cases[] = {
      {"off", false, false, false, false},
      {"connecting", false, true, true, false},
      {"on", true, false, true, false},
      {"stopping", false, false, false, true},
  };
  for (const auto& c : cases) {
    VpnStatus s;
    s.state = c.state;
    EXPECT_EQ(s.on(), c.on) << c.state;
    EXPECT_EQ(s.busy(), c.busy) << c.state;
    EXPECT_EQ(s.wanted(), c.wanted) << c.state;
    EXPECT_EQ(s.stopping(), c.stopping) << c.state;
  }
}

const char* kOn = R"(say {"data":{"state":"on","error":null,"since":17,"mode":"tun"},"event":"state"})";
const char* kConnecting =
    R"(say {"data":{"state":"connecting","error":null,"since":0,"mode":"proxy"},"event":"state"})";
const char* kOff = R"(say {"data":{"state":"off","error":null,"since":0,"mode":""},"event":"state"})";

// The waits the stream asked for; each lasts a millisecond here.
std::vector<std::chrono::milliseconds>& pauses() {
  static std::vector<std::chrono::milliseconds> p;
  return p;
}
QCoro::Task<> recordPause(std::chrono::milliseconds d) {
  pauses().push_back(d);
  co_await QCoro::sleepFor(1ms);
}

// Follows the stream with the recorded pauses, set before the stream starts.
struct RecordedPauses {
  RecordedPauses() { DesktopVpn::settings().pause = &recordPause; }
};
struct Listener : RecordedPauses, Follower {};

// A status reaches its listeners later, never inside the one who posts it,
// in the order posted, and ahead of work posted before it (a redraw, the
// reply of a start that came with it).
TEST(States, APostedStatusComesLaterInOrderAndAheadOfOtherPostedWork) {
  VpnStates source;
  QStringList heard;
  QObject::connect(&source, &VpnStates::status, &source, [&](const VpnStatus& s) { heard << s.state; });
  QMetaObject::invokeMethod(&source, [&] { heard << "other"; }, Qt::QueuedConnection);
  VpnStatus on;
  on.state = "on";
  VpnStatus connecting;
  connecting.state = "connecting";
  source.post(connecting);
  source.post(on);
  EXPECT_TRUE(heard.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard, (QStringList{"connecting", "on", "other"}));
}

TEST(States, FirstStatusIsTheDaemonsCurrent) {
  StandIn daemon;
  daemon.write("relay", QString("read\n%1\nhang\n").arg(kOn));
  Listener l;
  ASSERT_TRUE(waitUntil([&] { return l.statuses.size() == 1; }));
  EXPECT_EQ(l.statuses[0], (VpnStatus{"on", std::nullopt, 17}));
  EXPECT_FALSE(DesktopVpn::interrupted);
  EXPECT_EQ(daemon.requests(), QStringList{R"(< {"method":"subscribe"})"});
}

TEST(States, DaemonEndingWhileOnSetsTheFlagThenOffOnceMore) {
  StandIn daemon;
  daemon.write("relay.1",
               QString("read\n%1\n%2\nexit 0\n")
                   .arg(kOn, R"(say {"data":{"state":"off","error":null,"since":0,"mode":"","ending":true},"event":"state"})"));
  daemon.write("relay", "exit 3\n");
  Listener l;
  ASSERT_TRUE(waitUntil([&] { return pauses().size() >= 4; }));
  EXPECT_EQ(l.states(), QStringList({"on", "off", "off"}));
  EXPECT_EQ(l.flags, std::vector<bool>({true, false}));
}

TEST(States, LossWhileConnectingSetsTheFlag) {
  StandIn daemon;
  daemon.write("relay.1", QString("read\n%1\nexit 0\n").arg(kConnecting));
  daemon.write("relay", "exit 3\n");
  Listener l;
  ASSERT_TRUE(waitUntil([&] { return pauses().size() >= 2; }));
  EXPECT_EQ(l.states(), QStringList({"connecting", "off"}));
  EXPECT_EQ(l.flags, std::vector<bool>({true}));
}

TEST(States, LossWhileOffRepeatsOffAndLeavesTheFlag) {
  StandIn daemon;
  daemon.write("relay.1", QString("read\n%1\nexit 0\n").arg(kOff));
  daemon.write("relay", "exit 3\n");
  Listener l;
  ASSERT_TRUE(waitUntil([&] { return pauses().size() >= 2; }));
  EXPECT_EQ(l.states(), QStringList({"off", "off"}));
  EXPECT_EQ(l.flags, std::vector<bool>({false, false}));
}

TEST(States, BackOffIsTwoSecondsFiveTimesThenFifteenUntilALineComes) {
  StandIn daemon;
  DebugLines debug;
  daemon.write("relay", "exit 3\n");
  // The eighth attempt delivers a line that is no status: the count starts over.
  daemon.write("relay.8", "read\nsay {\"event\":\"other\"}\nexit 0\n");
  Listener l;
  ASSERT_TRUE(waitUntil([&] { return pauses().size() >= 9; }));
  const std::vector<std::chrono::milliseconds> want{2s, 2s, 2s, 2s, 2s, 15s, 15s, 2s, 2s};
  EXPECT_EQ(std::vector(pauses().begin(), pauses().begin() + 9), want);
  // Off once per loss: at the first attempt and after the eighth.
  EXPECT_EQ(l.states(), QStringList({"off", "off"}));
  // A relay that ends cleanly is no failure to write down.
  EXPECT_TRUE(debug.lines().filter("no state").isEmpty()) << debug.lines().join("|");
}

TEST(States, MalformedStatusEndsTheAttemptAndTheStreamGoesOn) {
  StandIn daemon;
  DebugLines debug;
  daemon.write("relay.1", "read\nsay {\"data\":{\"state\":5},\"event\":\"state\"}\nhang\n");
  daemon.write("relay.2", QString("read\n%1\nhang\n").arg(kOn));
  Listener l;
  ASSERT_TRUE(waitUntil([&] { return l.statuses.size() == 2; }));
  EXPECT_EQ(l.states(), QStringList({"off", "on"}));
  EXPECT_EQ(debug.lines().filter(QRegularExpression("^daemon: no state \\(.+\\)$")).size(), 1)
      << debug.lines().join("|");
  // The abandoned relay would have waited for ever.
  EXPECT_TRUE(waitUntil([&] { return gone(daemon.relayPid(1)); }));
}

// The relay's process, ended and not yet reaped: what it wrote is there.
bool ended(qint64 pid) {
  QFile f("/proc/" + QString::number(pid) + "/stat");
  if (!f.open(QIODevice::ReadOnly)) return true;
  const QByteArray stat = f.readAll();
  return stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
}

TEST(States, AStatusIsHeardAheadOfATimerThatFellDueWhileItCame) {
  StandIn daemon;
  daemon.write("relay.1", QString("read\npause 300\n%1\nexit 0\n").arg(kOn));
  daemon.write("relay", "hang\n");
  const RecordedPauses quick;
  QStringList heard;
  QObject here;
  QObject::connect(Vpn::states(), &VpnStates::status, &here,
                   [&](const VpnStatus& s) { heard << s.state; });
  ASSERT_TRUE(waitUntil([&] { return daemon.requests().size() == 1; }));
  QTimer frame;
  frame.setSingleShot(true);
  QObject::connect(&frame, &QTimer::timeout, &here, [&] { heard << "timer"; });
  frame.start(1);
  // The loop held up (a long frame) until the line is in and the timer due.
  QElapsedTimer held;
  held.start();
  while (!ended(daemon.relayPid(1)) && held.elapsed() < 20000) QThread::msleep(5);
  QThread::msleep(5);
  ASSERT_TRUE(waitUntil([&] { return heard.contains("timer") && heard.contains("on"); }));
  EXPECT_EQ(heard.first(), "on") << heard.join(" ").toStdString();
}

TEST(States, CrLfSplitAcrossReadsIsOneLineEnd) {
  StandIn daemon;
  QString on = kOn, connecting = kConnecting;
  on.replace(0, 4, "put ");
  connecting.replace(0, 4, "put ");
  // An empty line between the two would end the attempt with an extra "off".
  daemon.write("relay.1",
               QString("read\n%1\\r\npause 50\nput \\n\n%2\\r\n%3\nhang\n").arg(on, connecting, kOff));
  Listener l;
  ASSERT_TRUE(waitUntil([&] { return l.statuses.size() >= 3; }));
  EXPECT_EQ(l.states(), QStringList({"on", "connecting", "off"}));
  EXPECT_EQ(daemon.relayPid(2), 0);
}

}  // namespace
}  // namespace kolv::test
