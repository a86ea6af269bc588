// The watchdogs that follow a start and the tunnel's statuses, on the manual
// clock: the real model signed in by a subscription link on the service
// double, with the scripted stand-in daemon, which takes every start and
// never reports a tunnel; the statuses come from the test.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

#include <optional>

#include "account_double.h"
#include "app/desktop/channel.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/records/subscription.h"
#include "app/service/connectivity.h"
#include "app_world.h"
#include "harness.h"
#include "link/link_testing.h"

using kolv::AppModel;
using kolv::VpnStatus;
using kolv::test::AppWorld;
using kolv::test::await;
using kolv::test::waitUntil;
using kolv::testing::AccountDouble;
using namespace std::chrono_literals;

namespace {

const QString kNoStart =
    "VPN не запустился. Попробуйте ещё раз; если не поможет, перезагрузите компьютер.";
const QString kCrashed =
    "VPN отключился из-за сбоя. Нажмите на кнопку, чтобы подключиться снова; если повторится, "
    "перезагрузите компьютер.";
const QString kNoTraffic = "Через эту локацию нет связи. Выберите «Авто» или другую страну.";

VpnStatus status(const QString& state, qint64 since = 0, std::optional<QString> error = {}) {
  VpnStatus s;
  s.state = state;
  s.since = since;
  s.error = std::move(error);
  return s;
}

class Watchdogs : public ::testing::Test {
 protected:
  void SetUp() override {
    AccountDouble fake(AppWorld::service());
    fake.clear();
    fake.link("home", QJsonArray{kolv::testing::location("Германия")});
    daemon.write("relay",
                 "on hello {\"id\":$ID,\"result\":{}}\n"
                 "on start {\"id\":$ID,\"result\":true}\n"
                 "on stop {\"id\":$ID,\"result\":true}\n"
                 "on state {\"id\":$ID,\"result\":{\"state\":\"off\"}}\n"
                 "on foreign {\"id\":$ID,\"result\":null}\n"
                 "serve\n");
    checks(false);
  }

  // Signed in by the link, its list loaded; with consent when asked.
  void signedIn(bool consent = false) {
    if (consent) world.storeText("consent", "2");
    world.start();
    ASSERT_TRUE(world.waitReady());
    ASSERT_FALSE(await(model().useLink(AccountDouble(AppWorld::service()).linkUrl(0, "home"))));
    ASSERT_TRUE(model().location());
  }
  // The connectivity check's pages answer, or nothing listens there.
  void checks(bool pass) {
    const QString page = pass ? AppWorld::service().address(0) + "/generate_204"
                              : QStringLiteral("https://127.0.0.1:1/generate_204");
    kolv::connectivity::settings().pages = QStringList{page, page};
  }
  // Moves the manual clock a second at a time until pred holds or limit passes.
  bool within(std::chrono::seconds limit, const std::function<bool()>& pred) {
    for (auto spent = 0s; spent <= limit; spent += 1s) {
      if (waitUntil(pred, 300ms)) return true;
      world.clock.advance(1s);
    }
    return pred();
  }
  // Starts taken by the stand-in so far.
  int starts() { return daemon.requests().filter("\"method\":\"start\"").size(); }
  AppModel& model() { return world.model(); }

  AppWorld world{AppWorld::Options{.daemon = false, .daemonPrefix = {}}};
  kolv::test::StandIn daemon;  // after the world, which points the link at kolvd
};

// In whole-computer mode the question for another VPN leaves with the start,
// ahead of it: the stand-in answers it only once the next request came.
TEST_F(Watchdogs, TheQuestionForAnotherVpnGoesAheadOfTheStartWithoutItsWait) {
  daemon.write("relay",
               "on hello {\"id\":$ID,\"result\":{}}\n"
               "on start {\"id\":$ID,\"result\":true}\n"
               "on state {\"id\":$ID,\"result\":{\"state\":\"off\"}}\n"
               "on foreign {\"id\":$ID,\"result\":\"Other VPN\"}\n"
               "later foreign\n"
               "serve\n");
  signedIn();
  ASSERT_FALSE(model().desktopProxy);
  EXPECT_TRUE(await(model().start(*model().location())));
  EXPECT_EQ(model().note.value_or("none"), AppModel::foreignMessage("Other VPN"));
  const QStringList asked = daemon.requests();
  const auto at = [&](const char* method) {
    for (qsizetype i = 0; i < asked.size(); ++i)
      if (asked[i].contains(QString("\"method\":\"%1\"").arg(method))) return i;
    return qsizetype(-1);
  };
  EXPECT_GE(at("foreign"), 0);
  EXPECT_LT(at("foreign"), at("start")) << asked.join("|").toStdString();
}

TEST_F(Watchdogs, NoTunnel8SecondsAfterAStartTriesOnceMoreThenTells) {
  signedIn();
  await(model().start(*model().location()));
  ASSERT_TRUE(waitUntil([&] { return starts() == 1; }));
  const qint64 seq = model().startSeq;
  world.clock.advance(7999ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(model().startSeq, seq);
  const int timers = world.clock.pending();
  world.clock.advance(1ms);
  EXPECT_EQ(model().startSeq, seq + 1);  // once more, silently
  // Its own watch is armed once the daemon took it.
  ASSERT_TRUE(waitUntil([&] { return starts() == 2 && world.clock.pending() == timers; }));
  EXPECT_FALSE(model().note);
  world.clock.advance(7999ms);
  QCoreApplication::processEvents();
  EXPECT_FALSE(model().note);
  world.clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return model().note.has_value(); }));
  EXPECT_EQ(*model().note, kNoStart);
  EXPECT_EQ(model().startSeq, seq + 1);

  // A tunnel that came within the 8 s is left alone.
  await(model().start(*model().location()));
  const qint64 now = model().startSeq;
  model().onVpn(status("on", world.clock.nowMs()));
  world.clock.advance(9s);
  QCoreApplication::processEvents();
  EXPECT_EQ(model().startSeq, now);
}

TEST_F(Watchdogs, StatusesAndWhatFollowsThem) {
  signedIn();
  const QString crash = "the core stopped (exit 2)";
  struct Step {
    const char* what;
    std::chrono::milliseconds wait;  // before the status
    std::optional<VpnStatus> then;   // none: the daemon's link is lost while on
    bool again;                      // a start follows 3 s later, not before
    std::optional<QString> note;
  } steps[] = {
      {"the link to the daemon lost", 0ms, std::nullopt, true, std::nullopt},
      {"a crash: once silently", 0ms, status("off", 0, crash), true, std::nullopt},
      {"a second crash 120 s after the first: told", 120'000ms - 3s, status("off", 0, crash),
       false, kCrashed},
      {"a third, past the window: silently, and a new window", 0ms, status("off", 0, crash), true,
       std::nullopt},
      {"a fourth 120.001 s after that: silently", 120'001ms - 3s, status("off", 0, crash), true,
       std::nullopt},
      {"an off with a reason", 0ms, status("off", 0, "no route"), false,
       QStringLiteral("Не удалось подключиться: no route")},
  };
  int started = starts();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    model().onVpn(status("on", world.clock.nowMs()));
    world.clock.advance(s.wait);
    QCoreApplication::processEvents();
    const qint64 seq = model().startSeq;
    if (s.then) {
      model().onVpn(*s.then);
    } else {
      kolv::DesktopVpn::interrupted = true;
      model().onVpn(VpnStatus::off());
    }
    world.clock.advance(2999ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(model().startSeq, seq);
    world.clock.advance(1ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(model().startSeq, s.again ? seq + 1 : seq);
    if (s.again) {
      ++started;
      EXPECT_TRUE(waitUntil([&] { return starts() == started; }));
    }
    if (s.note) {
      EXPECT_EQ(model().note.value_or("none"), *s.note);
    } else {
      EXPECT_FALSE(model().note) << model().note->toStdString();
    }
    model().note.reset();
  }
}

// A come-back start whose answer is late while the tunnel crashes again and
// that is told: the start went through, so the crash's line is no failure
// of it and nothing starts once more.
TEST_F(Watchdogs, ACrashToldWhileTheComeBacksStartIsAnsweredEndsTheComeBack) {
  daemon.write("relay",
               "on hello {\"id\":$ID,\"result\":{}}\n"
               "on start {\"id\":$ID,\"result\":true}\n"
               "on state {\"id\":$ID,\"result\":{\"state\":\"off\"}}\n"
               "on foreign {\"id\":$ID,\"result\":null}\n"
               "later start\n"
               "serve\n");
  signedIn();
  const QString crash = "the core stopped (exit 2)";
  model().onVpn(status("on", world.clock.nowMs()));
  model().onVpn(status("off", 0, crash));
  world.clock.advance(3s);
  ASSERT_TRUE(waitUntil([&] { return starts() == 1; }));
  const qint64 seq = model().startSeq;
  // Its answer held back: the tunnel comes, crashes again, and that is told.
  model().onVpn(status("on", world.clock.nowMs()));
  model().onVpn(status("off", 0, crash));
  ASSERT_EQ(model().note.value_or("none"), kCrashed);
  // The next request lets the answer out.
  (void)await(kolv::DesktopVpn::state());
  EXPECT_FALSE(within(10s, [&] { return model().startSeq != seq; }));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(model().note.value_or("none"), kCrashed);
}

TEST_F(Watchdogs, TheTrafficWatchClearsTheNoConnectionLineOnceTrafficPasses) {
  signedIn();
  const qint64 since = world.clock.nowMs();
  model().onVpn(status("on", since));
  // Three rounds a second apart, nothing answers.
  ASSERT_TRUE(within(10s, [&] { return model().note == kNoTraffic; }));
  // Every 15 s the watch asks once; the pages answer from now on.
  checks(true);
  const int before = world.clock.pending();
  ASSERT_GT(before, 0);
  world.clock.advance(14s);
  EXPECT_FALSE(waitUntil([&] { return !model().note; }, 500ms));
  world.clock.advance(1s);
  ASSERT_TRUE(waitUntil([&] { return !model().note; }));
  checks(false);
}

TEST_F(Watchdogs, TrafficThatPassesClearsTheLastFailure) {
  signedIn();
  model().onVpn(status("off", 0, "no route"));
  ASSERT_EQ(model().note.value_or(""), "Не удалось подключиться: no route");
  checks(true);
  model().onVpn(status("on", world.clock.nowMs()));
  ASSERT_TRUE(within(5s, [&] { return !model().note; }));
}

QCoro::Task<> into(QCoro::Task<bool> task, std::optional<bool>* out) { *out = co_await std::move(task); }

// The check tries its pages in turn, one a round: a first page that never
// answers is not the end when the second does.
TEST_F(Watchdogs, TheConnectivityCheckTriesTheSecondPageInTheNextRound) {
  signedIn();
  const QString dead = QStringLiteral("https://127.0.0.1:1/generate_204");
  const QString live = AppWorld::service().address(0) + "/generate_204";
  struct Case {
    QStringList pages;
    int rounds;
    bool online;
  } cases[] = {
      {{dead, live}, 1, false},
      {{dead, live}, 2, true},
      {{dead, dead}, 3, false},
      {{live, dead}, 1, true},
  };
  for (const Case& c : cases) {
    kolv::connectivity::settings().pages = c.pages;
    std::optional<bool> got;
    QCoro::Task<> checking = into(model().online(c.rounds), &got);
    ASSERT_TRUE(within(30s, [&] { return got.has_value(); })) << c.rounds;
    EXPECT_EQ(*got, c.online) << c.pages.join(' ').toStdString() << " in " << c.rounds;
  }
  // In the proxy mode the check follows the person's proxy setting: without
  // one no traffic passes, whatever answers the check goes direct.
  QTemporaryDir users;
  kolv::connectivity::settings().usersDir = users.path();
  kolv::connectivity::settings().pages = {live};
  model().desktopProxy = true;
  model().onVpn(status("on", world.clock.nowMs()));
  std::optional<bool> got;
  QCoro::Task<> checking = into(model().online(1), &got);
  ASSERT_TRUE(within(30s, [&] { return got.has_value(); }));
  EXPECT_FALSE(*got);
  model().onVpn(status("off"));
  kolv::connectivity::settings().usersDir.clear();
  checks(false);
}

// A ping answer that does not have one result a probe cannot be matched to
// the probes: none of its locations gets a latency from it.
class PingAnswers : public Watchdogs {
 protected:
  // Two probes, of two locations or of one location's balancer, and the
  // daemon's answer to them.
  void measuredWith(const QString& results, bool balancer = false) {
    daemon.write("relay",
                 "on hello {\"id\":$ID,\"result\":{}}\n"
                 "on ping {\"id\":$ID,\"result\":" + results + "}\n"
                 "serve\n");
    kolv::testing::AccountDouble fake(AppWorld::service());
    QJsonArray locations{kolv::testing::location("Германия", 1), kolv::testing::location("Польша", 2)};
    if (balancer) {
      const auto outbound = [](const QString& tag, int port) {
        return QJsonObject{{"tag", tag}, {"protocol", "vless"},
                           {"settings", QJsonObject{{"vnext", QJsonArray{QJsonObject{{"address", "198.51.100.7"}, {"port", port}}}}}}};
      };
      const QJsonObject routing{
          {"balancers", QJsonArray{QJsonObject{{"tag", "B"}, {"selector", QJsonArray{"p1", "p2"}}}}},
          {"rules", QJsonArray{QJsonObject{{"balancerTag", "B"}}}}};
      locations = QJsonArray{QJsonObject{{"remarks", "Германия"},
                                         {"outbounds", QJsonArray{outbound("p1", 1), outbound("p2", 2)}},
                                         {"routing", routing}}};
    }
    fake.link("two", locations);
    world.start();
    ASSERT_TRUE(world.waitReady());
    ASSERT_FALSE(await(model().useLink(fake.linkUrl(0, "two"))));
    await(model().measurePingsAsync(true));
    ASSERT_GE(daemon.requests().filter("\"method\":\"ping\"").size(), 1) << daemon.log().join('\n').toStdString();
  }
};

TEST_F(PingAnswers, FewerResultsThanProbesGiveNoLatency) {
  measuredWith("[40]");
  EXPECT_EQ(model().pingMs.value("Германия", -2), -1);
  EXPECT_EQ(model().pingMs.value("Польша", -2), -1);
}

TEST_F(PingAnswers, MoreResultsThanProbesGiveNoLatency) {
  measuredWith("[40,50,60]");
  EXPECT_EQ(model().pingMs.value("Германия", -2), -1);
  EXPECT_EQ(model().pingMs.value("Польша", -2), -1);
}

// A dead probe of a balancer's two leaves the other's latency.
TEST_F(PingAnswers, TheBestOfALocationsProbesIsOneThatAnswered) {
  measuredWith("[-1,40]", true);
  EXPECT_EQ(model().pingMs.value("Германия", -2), 40);
}

// Each gets its own; with every result there, a measure asked within 180 s
// of the last one measures nothing, at 180 s it measures again.
TEST_F(PingAnswers, OneResultEachIsEachLocationsOwnFor180Seconds) {
  measuredWith("[40,55]");
  EXPECT_EQ(model().pingMs.value("Германия", -2), 40);
  EXPECT_EQ(model().pingMs.value("Польша", -2), 55);
  const auto at = model().pingAt;
  ASSERT_TRUE(at);
  world.clock.advance(179999ms);
  await(model().measurePingsAsync());
  EXPECT_EQ(model().pingAt, at);
  world.clock.advance(1ms);
  await(model().measurePingsAsync());
  EXPECT_NE(model().pingAt, at);
}

// A whole-computer start that the daemon cannot make its device for: the
// mode stays, nothing else is started in its place and the line says what
// to do; it goes with the mode or with the next connect, and a mode change
// leaves any other line where it is.
class TunFaults : public Watchdogs, public ::testing::WithParamInterface<int> {};

TEST_P(TunFaults, AWholeComputerFaultStaysInItsModeAndGoesWithIt) {
  const struct {
    const char* daemonSays;
    QString shown;
  } cases[] = {
      {"tun: the device KOLV cannot be made: Operation not permitted",
       "Режиму «Весь компьютер» нужна служба KOLV с правами администратора. Выберите «Системный прокси» "
       "в настройках или запустите службу KOLV от имени администратора."},
      {"tun: the device KOLV cannot be made: /dev/net/tun: No such file or directory",
       "В системе нет устройства TUN для режима «Весь компьютер». Выберите «Системный прокси» в настройках."},
  };
  const auto& c = cases[GetParam()];
  daemon.write("relay",
               "on hello {\"id\":$ID,\"result\":{}}\n"
               "on start {\"id\":$ID,\"result\":null,\"error\":\"" + QString(c.daemonSays) + "\"}\n"
               "on state {\"id\":$ID,\"result\":{\"state\":\"off\"}}\n"
               "on foreign {\"id\":$ID,\"result\":null}\n"
               "serve\n");
  signedIn();
  ASSERT_FALSE(model().desktopProxy);
  await(model().connectAsync());
  EXPECT_EQ(model().note.value_or("none"), c.shown);
  // Past the start watchdog's 8 s: no second start, in no other mode.
  world.clock.advance(9s);
  QCoreApplication::processEvents();
  EXPECT_EQ(starts(), 1);
  EXPECT_FALSE(model().desktopProxy);
  EXPECT_EQ(model().vpnStatus.state, "off");
  EXPECT_EQ(model().note.value_or("none"), c.shown);
  await(model().setDesktopProxyAsync(true));
  EXPECT_FALSE(model().note.has_value()) << model().note->toStdString();
  // Back in the mode, the next connect says it again; a connect clears it first.
  await(model().setDesktopProxyAsync(false));
  await(model().connectAsync());
  EXPECT_EQ(model().note.value_or("none"), c.shown);
  EXPECT_EQ(starts(), 2);
  // Any other line stays through a mode change.
  model().note = QStringLiteral("Не удалось запустить VPN: x");
  await(model().setDesktopProxyAsync(true));
  EXPECT_EQ(model().note.value_or("none"), "Не удалось запустить VPN: x");
}

INSTANTIATE_TEST_SUITE_P(Causes, TunFaults, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == 0 ? "NoRight" : "NoTunDevice");
                         });

// The come-back after an interruption tries five times, 3 s before each;
// the traffic watch checks every 15 s (and pauses 1 s after a failed
// check), forty times. Then both give up.
TEST_F(Watchdogs, TheComeBackAndTheTrafficWatchGiveUpAfterTheirCounts) {
  daemon.write("relay",
               "on hello {\"id\":$ID,\"result\":{}}\n"
               "on start {\"id\":$ID,\"result\":null,\"error\":\"Порт занят.\"}\n"
               "on stop {\"id\":$ID,\"result\":true}\n"
               "on state {\"id\":$ID,\"result\":{\"state\":\"off\"}}\n"
               "on foreign {\"id\":$ID,\"result\":null}\n"
               "serve\n");
  signedIn();
  // No check pages: a check is one failed round, on the clock alone.
  kolv::connectivity::settings().pages = {};
  world.clock.advance(61s);  // the one-shot clean-up of update copies is spent
  const int idle = world.clock.pending();

  // The come-back: each try is a start; the daemon refuses every one.
  model().onVpn(status("on", world.clock.nowMs()));
  kolv::DesktopVpn::interrupted = true;
  model().onVpn(VpnStatus::off());
  const qint64 seq = model().startSeq;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    world.clock.advance(2999ms);
    EXPECT_EQ(model().startSeq, seq + attempt - 1) << attempt;
    world.clock.advance(1ms);
    ASSERT_EQ(model().startSeq, seq + attempt) << attempt;
    ASSERT_TRUE(waitUntil([&] { return starts() == attempt && model().note == "Порт занят."; })) << attempt;
  }
  world.clock.advance(1min);
  QCoreApplication::processEvents();
  EXPECT_EQ(model().startSeq, seq + 5);
  EXPECT_EQ(starts(), 5);
  EXPECT_EQ(world.clock.pending(), idle);

  // The traffic watch: three rounds a second apart, then forty checks.
  model().note.reset();
  model().onVpn(status("on", world.clock.nowMs()));
  world.clock.advance(3s);
  ASSERT_EQ(model().note.value_or(""), kNoTraffic);
  EXPECT_EQ(world.clock.pending(), idle + 1);
  world.clock.advance(40 * 16s - 1ms);
  EXPECT_EQ(world.clock.pending(), idle + 1);  // the last check's pause
  world.clock.advance(1ms);
  EXPECT_EQ(world.clock.pending(), idle);
  EXPECT_EQ(model().note.value_or(""), kNoTraffic);
  model().onVpn(status("off"));
}

TEST_F(Watchdogs, ComingBackAfter30MinutesRefreshesTheList) {
  signedIn(/*consent=*/true);
  ASSERT_TRUE(waitUntil([&] { return !model().refreshRun; }));
  const QDateTime at = model().subData->at;
  model().paused();
  world.clock.set(at.addMSecs(1'800'000));
  model().resumed();
  EXPECT_FALSE(model().refreshRun);
  model().paused();
  world.clock.set(at.addMSecs(1'800'001));
  model().resumed();
  EXPECT_TRUE(model().refreshRun);
  ASSERT_TRUE(waitUntil([&] { return !model().refreshRun && model().newsChain->finished(); }));
}

TEST_F(Watchdogs, TheTraySendsOnlyWhatChanged) {
  QStringList calls;
  kolv::Channel host;
  host.setHandler(kolv::Channel::End::host, [&](QString method, QVariant) -> QCoro::Task<QVariant> {
    calls << method;
    co_return QVariant();
  });
  signedIn();
  ASSERT_TRUE(waitUntil([&] { return calls.count("tray") >= 1; }));
  QCoreApplication::processEvents();
  const int sent = calls.count("tray");
  model().notify();
  model().notify();
  QCoreApplication::processEvents();
  EXPECT_EQ(calls.count("tray"), sent);
  model().onVpn(status("connecting"));
  ASSERT_TRUE(waitUntil([&] { return calls.count("tray") == sent + 1; }));
  model().notify();
  QCoreApplication::processEvents();
  EXPECT_EQ(calls.count("tray"), sent + 1);
}

// Connecting again after a self-update that stopped a wanted tunnel, by the
// age of the stamp the update left.
TEST(UpdateReconnect, OnlyAFreshStampConnectsAgain) {
  struct Row {
    qint64 ageMs;
    bool connects;
  } rows[] = {{5 * 60'000, true}, {11 * 60'000, false}};
  for (const Row& r : rows) {
    AccountDouble fake(AppWorld::service());
    fake.clear();
    fake.link("home", QJsonArray{kolv::testing::location("Германия")});
    AppWorld world(AppWorld::Options{.daemon = false, .daemonPrefix = {}});
    kolv::test::StandIn daemon;
    daemon.write("relay",
                 "on hello {\"id\":$ID,\"result\":{}}\n"
                 "on start {\"id\":$ID,\"result\":true}\n"
                 "on state {\"id\":$ID,\"result\":{\"state\":\"off\"}}\n"
                 "on foreign {\"id\":$ID,\"result\":null}\n"
                 "serve\n");
    const QDateTime now = QDateTime::currentDateTime();
    world.clock.set(now);
    world.storeText("consent", "2");
    world.storeSecret("sub_url", fake.linkUrl(0, "home"));
    world.storeText("update_connected", QString::number(now.toMSecsSinceEpoch() - r.ageMs));
    world.start();
    ASSERT_TRUE(world.waitReady());
    ASSERT_TRUE(waitUntil([&] { return !world.storedText("update_connected"); })) << r.ageMs;
    if (r.connects) {
      EXPECT_TRUE(waitUntil([&] {
        return !daemon.requests().filter("\"method\":\"start\"").isEmpty();
      })) << r.ageMs;
    } else {
      EXPECT_FALSE(waitUntil([&] {
        return !daemon.requests().filter("\"method\":\"start\"").isEmpty();
      }, 1500ms)) << r.ageMs;
    }
    ASSERT_TRUE(waitUntil([&] { return !world.model().refreshRun; }));
  }
}

}  // namespace
