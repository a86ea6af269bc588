// Connecting from the model end to end: the real model, the service double,
// the real kolvd on a socket of its own and v2ray locations on loopback; the
// check pages and the daemon's probe page are a local 204 page.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <signal.h>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/service/store.h"
#include "app/records/subscription.h"
#include "app_world.h"
#include "harness.h"
#include "support.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// Tests compare the model's note with these texts character by character, so a change of wording
// in the app has to be made here too.
const QString kNoTraffic =
    QStringLiteral("Через эту локацию нет связи. Выберите «Авто» или другую страну.");
const QString kCrashed = QStringLiteral(
    "VPN отключился из-за сбоя. Нажмите на кнопку, чтобы подключиться снова; если повторится, "
    "перезагрузите компьютер.");

// Text that is not a JSON object gives an empty object and no error, so a malformed outbound would
// only show up later, as a location that does not work.
QJsonObject objectOf(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// A location whose one way out is the VMess server at port.
QJsonObject location(const QString& remarks, int port, const QString& tag = "proxy") {
  // The rule list is empty, so v2ray sends everything through the first outbound. The order
  // matters: with "direct" first, traffic would pass without the server and a dead location would
  // look alive.
  return {{"remarks", remarks},
          {"outbounds", QJsonArray{objectOf(enginetest::vmessOutbound(tag.toStdString(), port)),
                                   QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}}}},
          {"routing", QJsonObject{{"domainStrategy", "AsIs"}, {"rules", QJsonArray{}}}}};
}

// kolvd's engines: v2ray processes below the world's daemon.
QList<pid_t> engines(const QString& socket) {
  // Works in two passes over /proc: the first notes each process's command line and parent and
  // picks out the daemons, the second keeps the v2ray processes that have one of those daemons as
  // an ancestor. Engines of other daemons on the machine are left alone, which matters because the
  // caller kills what is returned.
  QList<pid_t> daemons, out;
  const QStringList pids = QDir("/proc").entryList(QDir::Dirs);
  QHash<pid_t, pid_t> parent;
  QHash<pid_t, QByteArray> cmd;
  for (const QString& p : pids) {
    bool ok = false;
    const pid_t pid = p.toInt(&ok);
    // Entries of /proc whose names are not numbers are not processes.
    if (!ok) continue;
    QFile c("/proc/" + p + "/cmdline");
    // A process can end between the listing and this open, so a failure just skips it.
    if (!c.open(QIODevice::ReadOnly)) continue;
    cmd[pid] = c.readAll();
    QFile s("/proc/" + p + "/stat");
    if (!s.open(QIODevice::ReadOnly)) continue;
    const QByteArray stat = s.readAll();
    // The process name stands in parentheses and may itself hold spaces or brackets, so fields are
    // counted from the last ")". For "12 (v2ray) S 7 ..." the rest is "S 7 ...", and field 1 is
    // the parent, 7.
    parent[pid] = stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toInt();
    // The socket path belongs to this world alone, so it tells its daemon from any other; "run"
    // must be in the command line as well.
    if (cmd[pid].contains(socket.toUtf8()) && cmd[pid].contains(QByteArray("run"))) daemons << pid;
  }
  for (auto it = cmd.begin(); it != cmd.end(); ++it) {
    if (!it.value().contains("v2ray")) continue;
    // Climbs through all ancestors, since an engine need not be a direct child of the daemon. An
    // unknown parent reads as 0, which ends the climb just as process 1 does.
    for (pid_t up = parent.value(it.key()); up > 1; up = parent.value(up))
      if (daemons.contains(up)) {
        out << it.key();
        break;
      }
  }
  return out;
}

// Fixture for tests that connect through a real daemon. A test describes the account with
// signedIn(), then calls start(), then drives the model; untilTicking() is used where progress
// also depends on the world's clock. Nothing is torn down by hand: members are destroyed in
// reverse order, so the world goes first and the local page outlives everything that may still ask
// it.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_unique<AppWorld>();
    // These settings are shared by the whole process, so each test sets them again before the
    // model starts; one test points the check pages elsewhere and relies on this to undo it.
    DesktopVpn::settings().pingUrl = QStringLiteral("http://127.0.0.1:%1/").arg(page.port());
    // Two addresses on the same server, so a check that tries several pages still stays on this
    // machine.
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/a").arg(page.port()),
                                      QStringLiteral("http://127.0.0.1:%1/b").arg(page.port())};
    connectivity::settings().usersDir.clear();
  }

  testing::AccountDouble account() { return testing::AccountDouble(AppWorld::service()); }

  // A signed-in account with one subscription whose link serves locations.
  void signedIn(const QJsonArray& locations, bool proxyMode = true, bool ok = true) {
    // The account's subscription url and the double's link "k1" must name the same thing: the
    // model follows this address to get its locations.
    const QString link = AppWorld::service().address(0) + "/sub/k1";
    // With ok false the subscription also has 0 days left, which is how a test gets an expired
    // one.
    const QJsonObject me{
        {"account", QJsonObject{{"name", "Аня"}, {"email", "a@example.org"}}},
        {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", ""}, {"status_text", "Активна"},
                                        {"url", link}, {"ok", ok}, {"days", ok ? 30 : 0},
                                        {"direct", true}}}}};
    account().addAccount("a@example.org", me, {}, {}, "s-1");
    account().link("k1", locations);
    // Stored before start(), and equal to the session given to addAccount; otherwise the model
    // would not come up signed in.
    world->storeSecret("session", "s-1");
    world->storeText("consent", "2");
    // The system proxy mode needs no TUN device, and so no administrator rights for making one.
    if (proxyMode) world->storeText("desktop_mode", "proxy");
  }

  AppModel& model() { return world->model(); }

  bool start() {
    world->start();
    // Being ready is not enough: the locations come with the first refresh, and subData stays null
    // until then. A false return means that one of the two waits ran out.
    return world->waitReady() && waitUntil([&] { return model().subData != nullptr; });
  }

  // Counts the requests the double received on a path, so a test can tell that a change really
  // went out.
  int asked(const QString& path) {
    return AppWorld::service()
        .control("GET", "/connect/asked?path=" + path)
        .value("count")
        .toInt();
  }

  // Declared before world so that it is destroyed after it. Each request gets an empty 204 answer,
  // and the server counts them.
  enginetest::HttpServer page{204};
  std::unique_ptr<AppWorld> world;
};

TEST_F(Connect, ProxyModeCarriesTrafficAndStopsAgain) {
  enginetest::ServerEngine server;
  signedIn({location("🇩🇪 Германия", server.vmess)});
  ASSERT_TRUE(start());
  // The task starts at once and is kept in a variable, not awaited, so that untilTicking() below
  // can move the clock while the connect is still under way.
  QCoro::Task<> connecting = model().connectAsync();
  ASSERT_TRUE(world->untilTicking([&] { return model().vpnStatus.on(); }));
  // The check went through the proxy the daemon set for the person.
  const auto proxy = connectivity::personProxy();
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(proxy->hostName(), "127.0.0.1");
  // The tunnel being on does not yet mean that traffic passes; the event comes later, after the
  // check, and needs its own wait.
  ASSERT_TRUE(world->untilTicking([&] { return AppWorld::events().contains("connect"); }));
  // An exact comparison, so a failed attempt before the good one would show as an extra event.
  EXPECT_EQ(AppWorld::events(), (QStringList{"launch", "connect"}));
  EXPECT_FALSE(model().note.has_value());
  EXPECT_GE(page.requests(), 1);
  // A page through the tunnel, as a browser that follows the setting gets it.
  const int status = await(connectivity::get(connectivity::settings().pages[0], 6s, proxy));
  EXPECT_EQ(status, 204);

  await(model().disconnectAsync());
  ASSERT_TRUE(world->untilTicking([&] { return model().vpnStatus.state == "off"; }));
  // Disconnecting must also take back the system proxy, or programs would go on using a port where
  // nobody listens.
  EXPECT_FALSE(connectivity::personProxy().has_value());
  EXPECT_FALSE(model().note.has_value());
}

TEST_F(Connect, ADeadLocationIsSeenAsDeadAndALiveChoiceClearsTheMessage) {
  enginetest::ServerEngine server;
  const enginetest::DeadPort dead;
  signedIn({location("🇳🇱 Нидерланды", dead), location("🇩🇪 Германия", server.vmess)});
  // The chosen location is stored before the start, so the first connect goes to the dead one and
  // not to an automatic choice.
  world->storeText("location", "🇳🇱 Нидерланды");
  ASSERT_TRUE(start());
  QCoro::Task<> connecting = model().connectAsync();
  ASSERT_TRUE(world->untilTicking([&] { return model().note == kNoTraffic; }));
  // The tunnel stays on: the engine runs, and only the check found that nothing gets through.
  EXPECT_TRUE(model().vpnStatus.on());
  ASSERT_TRUE(world->untilTicking([&] { return AppWorld::events().contains("connect_fail"); }));

  QCoro::Task<> choosing = model().chooseLocationAsync("🇩🇪 Германия");
  // The first attempt recorded only connect_fail, so "connect" can come only from the newly chosen
  // location.
  ASSERT_TRUE(world->untilTicking([&] { return AppWorld::events().contains("connect"); }));
  EXPECT_TRUE(model().vpnStatus.on());
  EXPECT_FALSE(model().note.has_value());
}

TEST_F(Connect, AModeChangeRestartsAndTheOldMessageGoesWhenTrafficPasses) {
  // The no-connection message of the first tunnel, then a restart that the
  // settings make without clearing the line: the passing check clears it.
  enginetest::ServerEngine server;
  signedIn({location("🇩🇪 Германия", server.vmess)});
  ASSERT_TRUE(start());
  const enginetest::DeadPort dead;
  // The server works and only the check page is dead, so the message appears without any fault in
  // the location. That lets the same location pass later.
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(dead.port())};
  QCoro::Task<> connecting = model().connectAsync();
  ASSERT_TRUE(world->untilTicking([&] { return model().note == kNoTraffic; }));
  // The start time tells one tunnel from the next; the state alone would not show a restart that
  // was over between two looks.
  const qint64 since = model().vpnStatus.since;
  // The page has to be alive again before the setting changes, because the restarted tunnel runs
  // its check against it.
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  await(model().setRuDirectAsync(false));
  ASSERT_TRUE(world->untilTicking([&] { return model().vpnStatus.on() && model().vpnStatus.since != since; }));
  ASSERT_TRUE(world->untilTicking([&] { return !model().note.has_value(); }));
  // The change went to the service and was confirmed there.
  ASSERT_TRUE(world->untilTicking([&] { return !model().ruDirectPending(); }));
  // The choice is stored on this computer as well as sent to the service, so both sides are
  // checked.
  EXPECT_EQ(world->storedText("ru_direct"), QString("off"));
  EXPECT_GE(asked("/api/app/direct"), 1);
}

TEST_F(Connect, AnEngineCrashRestartsOnceSilentlyThenTellsWithin120Seconds) {
  enginetest::ServerEngine server;
  signedIn({location("🇩🇪 Германия", server.vmess)});
  ASSERT_TRUE(start());
  QCoro::Task<> connecting = model().connectAsync();
  ASSERT_TRUE(world->untilTicking([&] { return AppWorld::events().contains("connect"); }));
  const QString socket = world->dir.filePath("kolvd.sock");

  for (int crash = 1; crash <= 2; ++crash) {
    const qint64 since = model().vpnStatus.since;
    QList<pid_t> running;
    // After a restart the state can be on before the new engine is visible in /proc, so the list
    // is read until it has something in it.
    ASSERT_TRUE(waitUntil([&] { return !(running = engines(socket)).isEmpty(); }));
    // SIGKILL cannot be caught, so the engine has no chance to end in an orderly way and the
    // daemon sees a crash.
    for (pid_t pid : running) ::kill(pid, SIGKILL);
    if (crash == 1) {
      ASSERT_TRUE(world->untilTicking([&] { return model().vpnStatus.on() && model().vpnStatus.since != since; }));
      // The first crash is repaired without a word to the person.
      EXPECT_FALSE(model().note.has_value());
      // Puts 60 s between the crashes, inside the 120 s window, so the second one must be reported
      // and not silently repaired.
      world->clock.advance(60s);
    } else {
      ASSERT_TRUE(world->untilTicking([&] { return model().note == kCrashed; }));
      EXPECT_EQ(model().vpnStatus.state, "off");
    }
  }
}

TEST_F(Connect, OnePressWhileTheFirstRefreshRunsIsOneConnect) {
  enginetest::ServerEngine server;
  signedIn({location("🇩🇪 Германия", server.vmess)});
  // The fixture's start() would wait for subData, and this test needs the presses to come before
  // it.
  world->start();
  ASSERT_TRUE(world->waitReady());
  // Both before any server data: the first waits for the refresh.
  QCoro::Task<> first = model().connectAsync();
  QCoro::Task<> second = model().connectAsync();
  ASSERT_TRUE(world->untilTicking([&] { return AppWorld::events().contains("connect"); }));
  // Moves the clock past any delayed second connect, then lets the event loop run for 300 ms of
  // real time. The condition is never true, so the wait always lasts its full length.
  world->clock.advance(20s);
  waitUntil([] { return false; }, 300ms);
  EXPECT_EQ(AppWorld::events().count("connect"), 1);
  EXPECT_TRUE(model().vpnStatus.on());
}

TEST_F(Connect, BlockedOrWithoutLocationsNothingStarts) {
  // Port 1 has no server, and none is needed, since the attempt has to stop before any engine
  // starts.
  signedIn({location("🇩🇪 Германия", 1)}, true, /*ok=*/false);
  ASSERT_TRUE(start());
  await(model().connectAsync());
  EXPECT_EQ(model().note, QString("Подписка закончилась"));
  EXPECT_EQ(model().vpnStatus.state, "off");
  // Still 0 means that no start was even tried; a state of off alone could also follow a failed
  // start.
  EXPECT_EQ(model().startSeq, 0);
}

TEST_F(Connect, LatencyForALiveLocationADeadPortAndASharedOutbound) {
  enginetest::ServerEngine server;
  const enginetest::DeadPort dead;
  // The first two locations differ in name and tag but lead to the same server, so they share one
  // measurement.
  signedIn({location("🇩🇪 Германия", server.vmess, "de"), location("🇩🇪 Берлин", server.vmess, "berlin"),
            location("🇳🇱 Нидерланды", dead)});
  ASSERT_TRUE(start());
  await(model().measurePingsAsync());
  ASSERT_EQ(model().pingMs.size(), 3);
  EXPECT_GE(model().pingMs.value("🇩🇪 Германия"), 0);
  // Two separate measurements would seldom agree to the millisecond, so equal values show that one
  // result was given to both names.
  EXPECT_EQ(model().pingMs.value("🇩🇪 Берлин"), model().pingMs.value("🇩🇪 Германия"));
  // A location that did not answer is stored as -1 and still counts as a result, so it does not
  // cause a new measurement on the next call.
  EXPECT_EQ(model().pingMs.value("🇳🇱 Нидерланды"), -1);
  EXPECT_TRUE(model().pingAt.has_value());
  EXPECT_FALSE(model().pinging);
  // Within 180 s with every result there, nothing is measured again.
  const auto at = model().pingAt;
  // 100 s is inside the 180 s limit, so the plain call keeps the old time. The forced call after
  // it gets a new one, which differs because the clock has moved.
  world->clock.advance(100s);
  await(model().measurePingsAsync());
  EXPECT_EQ(model().pingAt, at);
  await(model().measurePingsAsync(true));
  EXPECT_NE(model().pingAt, at);
}

TEST_F(Connect, TheLaterLocationOfANameIsTheOneMeasured) {
  enginetest::ServerEngine server;
  const enginetest::DeadPort dead;
  // Two entries have the same name, the dead one first. Results are kept by name, so three
  // locations give two results, and a value of 0 or more proves that the later entry was used.
  signedIn({location("🇩🇪 Германия", dead), location("🇳🇱 Нидерланды", dead, "nl"),
            location("🇩🇪 Германия", server.vmess, "de")});
  ASSERT_TRUE(start());
  await(model().measurePingsAsync());
  ASSERT_EQ(model().pingMs.size(), 2);
  EXPECT_GE(model().pingMs.value("🇩🇪 Германия"), 0);
  EXPECT_EQ(model().pingMs.value("🇳🇱 Нидерланды"), -1);
}

TEST_F(Connect, ALocationThatCannotBePlannedMeasuresNothing) {
  QJsonObject broken = location("🇳🇱 Нидерланды", 1);
  // The rules must be a list, so a number here makes this location impossible to plan.
  broken["routing"] = QJsonObject{{"rules", 5}};
  signedIn({location("🇩🇪 Германия", 1), broken});
  ASSERT_TRUE(start());
  await(model().measurePingsAsync());
  // The other location is well formed and still gets no result: one bad entry stops the whole
  // round. pingAt stays empty too, so nothing marks the round as fresh.
  EXPECT_TRUE(model().pingMs.isEmpty());
  EXPECT_FALSE(model().pingAt);
  EXPECT_FALSE(model().pinging);
}

TEST_F(Connect, ALinkSignInTakesTheServicesBypassExceptRightAfterThePersonsChange) {
  const QString link = AppWorld::service().address(0) + "/sub/k2";
  account().link("k2", {location("🇩🇪 Германия", 1)});
  // The service holds "off" for this link before the model starts, so the model's change to false
  // can only come from there.
  AppWorld::service().control("POST", "/connect/direct", {{"sub", link}, {"direct", false}});
  // This is a sign-in by link: no session is stored, only the subscription's address.
  world->storeSecret("sub_url", link);
  world->storeText("consent", "2");
  ASSERT_TRUE(start());
  // The first refresh asked the service and took its value.
  ASSERT_TRUE(waitUntil([&] { return !model().ruDirect; }));
  EXPECT_EQ(world->storedText("ru_direct"), QString("off"));
  EXPECT_FALSE(model().ruDirectPending());

  // The person turns it on; the service confirms it, so nothing stays pending.
  await(model().setRuDirectAsync(true));
  EXPECT_TRUE(model().ruDirect);
  EXPECT_FALSE(model().ruDirectPending());
  // A value that crosses the person's change within 20 s is ignored; later it counts.
  world->clock.advance(5s);
  // 5 s after the person's change this is inside the 20 s guard and is ignored. The next one comes
  // at 35 s, outside the guard, and is taken.
  await(model().takeRuDirect(false));
  EXPECT_TRUE(model().ruDirect);
  world->clock.advance(30s);
  await(model().takeRuDirect(false));
  EXPECT_FALSE(model().ruDirect);
}

TEST_F(Connect, AFailedBypassCallStaysPendingAndGoesWithTheNextRefresh) {
  enginetest::ServerEngine server;
  signedIn({location("🇩🇪 Германия", server.vmess)});
  ASSERT_TRUE(start());
  // The failure covers one call only: the change below gets the 500, and the refresh after it goes
  // through.
  AppWorld::service().control("POST", "/connect/fail", {{"path", "/api/app/direct"}, {"status", 500}, {"error", "panel"}});
  await(model().setRuDirectAsync(false));
  EXPECT_TRUE(model().ruDirectPending());
  EXPECT_EQ(model().vpnStatus.state, "off");  // off: only stored, nothing started
  EXPECT_EQ(model().startSeq, 0);
  // The refresh sends the pending value again, so the person does not have to repeat the change.
  await(model().refreshAsync());
  EXPECT_FALSE(model().ruDirectPending());
  const QJsonArray bodies = AppWorld::service()
                                .control("GET", "/connect/asked?path=/api/app/direct")
                                .value("bodies")
                                .toArray();
  // Exactly two: the call that failed and its repeat. The second must still carry the person's
  // value, false, and name the subscription by its link.
  ASSERT_EQ(bodies.size(), 2);
  EXPECT_EQ(bodies[1].toObject().value("on"), QJsonValue(false));
  EXPECT_TRUE(bodies[1].toObject().value("sub").toString().endsWith("/sub/k1"));
}

TEST(ConnectTexts, StartProblems) {
  // A daemon text that starts with a Russian letter is already written for the person and stands
  // as it is; others get the lead-in. "Ёлка" gets it too, because Ё lies outside the run from А to
  // я in Unicode. With daemon false, even a Russian text gets the lead-in.
  const struct {
    QString text;
    bool daemon;
    QString note;
  } cases[] = {
      {"Служба KOLV не запущена. Перезагрузите компьютер; если не поможет, установите приложение "
       "заново.",
       true,
       "Служба KOLV не запущена. Перезагрузите компьютер; если не поможет, установите приложение "
       "заново."},
      {"config: the inbound has no tag", true, "Не удалось запустить VPN: config: the inbound has no tag"},
      {"Ёлка", true, "Не удалось запустить VPN: Ёлка"},
      {"Ящик", true, "Ящик"},
      {"Ящик", false, "Не удалось запустить VPN: Ящик"},
      {"", true, "Не удалось запустить VPN: "},
      // The daemon's own Russian text for the driver fault stands as it is.
      {"Драйвер VPN в Windows не запустился, так бывает после обновления. Перезагрузите компьютер. "
       "До перезагрузки работает режим «Системный прокси».",
       true,
       "Драйвер VPN в Windows не запустился, так бывает после обновления. Перезагрузите компьютер. "
       "До перезагрузки работает режим «Системный прокси»."},
      {"tun: the device KOLV cannot be made: x", false, "Не удалось запустить VPN: tun: the device KOLV cannot be made: x"},
      {"tun: the server name a.example cannot be resolved: x", true,
       "Не удалось запустить VPN: tun: the server name a.example cannot be resolved: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppModel::startProblem(c.text, c.daemon), c.note) << c.text.toStdString();
  EXPECT_EQ(AppModel::foreignMessage("WG"),
            "Похоже, на компьютере работает другой VPN («WG») — он может забирать трафик себе. "
            "Если сайты не открываются, отключите его или выберите режим «Системный прокси» на "
            "главном экране.");
}

// What the daemon writes when the whole-computer device cannot be made, by
// cause, and what the person reads for a refused start and for a tunnel that
// went off with it.
TEST(ConnectTexts, TunDeviceFaultsByCause) {
  const QString rights =
      "Режиму «Весь компьютер» нужна служба KOLV с правами администратора. Выберите «Системный прокси» "
      "в настройках или запустите службу KOLV от имени администратора.";
  const QString noTun =
      "В системе нет устройства TUN для режима «Весь компьютер». Выберите «Системный прокси» в настройках.";
  // Both the words about making the device and the cause at the end have to match. "Operation not
  // permitted" after "config:" or in the capture error is therefore no rights problem, and a busy
  // device has no text of its own.
  const struct {
    QString daemon;
    std::optional<QString> shown;  // none: the lead-ins of any other error
  } cases[] = {
      {"tun: the device KOLV cannot be made: Operation not permitted", rights},         // no CAP_NET_ADMIN
      {"tun: the device KOLV cannot be made: /dev/net/tun: Permission denied", rights}, // node root's only
      {"tun: the device KOLV cannot be made: /dev/net/tun: Operation not permitted", rights},  // device cgroup
      {"tun: the device KOLV cannot be made: /dev/net/tun: No such file or directory", noTun},
      {"tun: the device KOLV cannot be made: /dev/net/tun: No such device", noTun},
      {"tun: the device KOLV cannot be made: /dev/net/tun: No such device or address", noTun},
      {"tun: the device KOLV cannot be made: a network device of that name is there already", std::nullopt},
      {"tun: the device KOLV cannot be made: Device or resource busy", std::nullopt},
      {"tun: the device KOLV and its routes cannot be set up: exit status 2", std::nullopt},
      {"tun: the capture into the engine cannot be set up: Operation not permitted", std::nullopt},
      {"config: Operation not permitted", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon.toStdString());
    EXPECT_EQ(AppModel::tunProblem(c.daemon), c.shown);
    // tunProblem is tried for daemon errors, and where it knows no text the usual lead-in goes
    // before the daemon's own words.
    EXPECT_EQ(AppModel::startProblem(c.daemon, true), c.shown.value_or("Не удалось запустить VPN: " + c.daemon));
    // An app-side failure is never the daemon's device.
    EXPECT_EQ(AppModel::startProblem(c.daemon, false), "Не удалось запустить VPN: " + c.daemon);
  }
}

TEST(ConnectTexts, TrayLines) {
  // Only the state is set; the other fields keep their defaults, since the tray texts are made
  // from the state, the name and the sign-in.
  auto status = [](const char* state) {
    VpnStatus s;
    s.state = state;
    return s;
  };
  // Connecting and stopping share the word "busy" but offer opposite actions. The name is added
  // only when signed in and not empty, and an unknown state such as "strange" reads as off while
  // keeping its name.
  const struct {
    const char* state;
    QString name;
    bool signedIn;
    QString word, line, action;
  } cases[] = {
      {"on", "🇩🇪 Германия", true, "on", "Подключено · 🇩🇪 Германия", "Отключить"},
      {"connecting", "NL", true, "busy", "Подключение… · NL", "Отключить"},
      {"connecting", "NL", false, "busy", "Подключение…", "Отключить"},
      {"stopping", "", true, "busy", "Отключение…", "Подключить"},
      {"off", "", true, "off", "VPN выключен", "Подключить"},
      {"strange", "X", true, "off", "VPN выключен · X", "Подключить"},
  };
  for (const auto& c : cases) {
    const AppModel::TrayTexts t = AppModel::trayTexts(status(c.state), c.name, c.signedIn);
    EXPECT_EQ(t.state, c.word) << c.state;
    EXPECT_EQ(t.line, c.line) << c.state;
    EXPECT_EQ(t.action, c.action) << c.state;
  }
}

TEST(ConnectProxyRecord, TheDaemonsFormsAndOthers) {
  // Port 0 in a row means that no proxy is expected. With several entries https wins over http
  // wherever it stands, ftp is passed over, and brackets come off an IPv6 host. A record without
  // ProxyEnable counts as switched off, and 70000 is rejected because ports end at 65535.
  const struct {
    const char* record;
    QString host;
    int port;
  } cases[] = {
      {R"({"ProxyEnable":1,"ProxyServer":"127.0.0.1:40123"})", "127.0.0.1", 40123},
      {R"({"ProxyEnable":1,"ProxyServer":"http=127.0.0.1:1;https=127.0.0.1:2"})", "127.0.0.1", 2},
      {R"({"ProxyEnable":1,"ProxyServer":"ftp=h:1;http=127.0.0.1:3"})", "127.0.0.1", 3},
      {R"({"ProxyEnable":1,"ProxyServer":"[::1]:8080"})", "::1", 8080},
      {R"({"ProxyEnable":0,"ProxyServer":"127.0.0.1:40123"})", "", 0},
      {R"({"ProxyServer":"127.0.0.1:40123"})", "", 0},
      {R"({"ProxyEnable":1,"ProxyServer":"nothing"})", "", 0},
      {R"({"ProxyEnable":1,"ProxyServer":"h:70000"})", "", 0},
      {"not json", "", 0},
  };
  for (const auto& c : cases) {
    const auto p = connectivity::proxyOfRecord(c.record);
    EXPECT_EQ(p.has_value(), c.port != 0) << c.record;
    // Host and port are read only when there is a proxy, so a row that wrongly gives none fails
    // above without touching an empty optional.
    if (p) {
      EXPECT_EQ(p->hostName(), c.host) << c.record;
      EXPECT_EQ(p->port(), c.port) << c.record;
    }
  }
}

}  // namespace
}  // namespace kolv::test
