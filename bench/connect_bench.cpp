// Connecting and the location list, measured beside references of the same
// run: a press of the connect button until the page is redrawn "on" (the
// first frame swapped after the model went "on") beside `kolvd
// call start` of the same configuration to the same daemon, and beside that
// daemon's own start of it (no program started: the request on its socket
// until its "on" event); a keystroke in the location search with 5,000
// locations beside 50, until the next frame; the app's resident memory with
// 5,000 locations on the screen, drawn with the renderer the host would
// choose on this machine. Run under a display (xvfb-run) with the
// xcb platform; prints one line per measure.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "account_double.h"
#include "bench_support.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/records/subscription.h"
#include "app/config/tun_config.h"
#include "host/renderer.h"
#include "harness.h"
#include "screen.h"
#include "support.h"
#include "engine_location.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

using kolvbench::location;

void signIn(AppWorld& world, const QString& key, const QJsonArray& locations) {
  const QString link = AppWorld::service().address(0) + "/sub/" + key;
  kolv::testing::AccountDouble account(AppWorld::service());
  account.addAccount(key + "@example.org",
                     {{"account", QJsonObject{{"name", "Бенч"}}},
                      {"subs", QJsonArray{QJsonObject{{"uuid", "u-" + key}, {"name", ""},
                                                      {"status_text", "Активна"}, {"url", link},
                                                      {"ok", true}, {"days", 30}}}}},
                     {}, {}, "s-" + key);
  account.link(key, locations);
  world.storeSecret("session", "s-" + key);
  world.storeText("consent", "2");
  world.storeText("desktop_mode", "proxy");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rssKb() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return 0;
}

// The daemon's own start of the configuration, with no program started
// for it: the start request on one connection to its socket, until the
// "on" event on another that subscribed first (the app's end, too). Its
// reply is read after. Milliseconds, or -1 when the daemon was not heard.
double daemonAlone(const std::string& socket, const std::string& request) {
  const int events = kolvbench::connectTo(socket);
  const int calls = kolvbench::connectTo(socket);
  double ms = -1;
  if (events >= 0 && calls >= 0 && kolvbench::sendAll(events, "{\"method\":\"subscribe\"}\n")) {
    // The current state first: the subscription stands once it is read.
    kolvbench::readLine(events, 10000);
    const long long t = kolvbench::nowNs();
    if (kolvbench::sendAll(calls, request)) {
      for (;;) {
        const std::string line = kolvbench::readLine(events, 30000);
        if (line.empty()) break;
        if (line.find("\"state\":\"on\"") != std::string::npos) {
          ms = (kolvbench::nowNs() - t) / 1e6;
          break;
        }
      }
      kolvbench::readLine(calls, 30000);
    }
  }
  if (calls >= 0) {
    kolvbench::sendAll(calls, "{\"id\":2,\"method\":\"stop\",\"params\":{}}\n");
    kolvbench::readLine(calls, 30000);
    ::close(calls);
  }
  if (events >= 0) ::close(events);
  return ms;
}

// Counts the window's frames: which animation step each synchronised frame
// follows, and the last such frame swapped. Each handler has the watch as its
// context; the render thread's ones run there, on atomics.
struct FrameWatch : QObject {
  explicit FrameWatch(QQuickWindow& window) {
    connect(&window, &QQuickWindow::afterAnimating, this, [this] { ++animated; },
            Qt::DirectConnection);
    connect(&window, &QQuickWindow::beforeSynchronizing, this,
            [this] { synced = animated.load(); }, Qt::DirectConnection);
    connect(&window, &QQuickWindow::frameSwapped, this, [this] { swapped = synced.load(); },
            Qt::DirectConnection);
  }
  std::atomic<int> animated{0};
  std::atomic<int> synced{-1};
  std::atomic<int> swapped{-1};
};

// A press of the home page's connect button until the page is redrawn "on", the
// daemon's own start of the same configuration, and `kolvd call start` of
// it, in turn, seven of each, on one daemon.
void connectTimes(enginetest::ServerEngine& server) {
  AppWorld world;
  signIn(world, "c", {location("🇩🇪 Германия", server.vmess)});
  // The "on" event as it reaches the app's listeners (this one first, the
  // model after it), and the model "on" with its screens redrawn for it (QML
  // hears a change before any other listener); as they happen, not when a
  // wait looks next.
  QElapsedTimer clock;
  clock.start();
  qint64 onAt = 0, shownAt = 0;
  // The first frame swapped whose scene was taken after the model went "on":
  // the page as the person sees it "on".
  std::atomic<qint64> redrawnAt{0}, syncedAt{0};
  std::atomic<int> redrawAfter{-1};
  QObject::connect(Vpn::states(), &VpnStates::status, Vpn::states(), [&](const VpnStatus& s) {
    if (onAt == 0 && s.on()) onAt = clock.nsecsElapsed();
  });
  AppModel& model = world.model();
  Screen screen(world, QSize(1100, 760));
  world.start();
  world.waitReady();
  waitUntil([&] { return model.subData != nullptr; });
  screen.waitFor("Подключить VPN", 30s);
  // The configuration the model sends: the same builder, location and settings.
  const std::optional<Location> where = model.location();
  if (!where || !model.desktopProxy) {
    std::printf("connect press to on: no location or not the proxy mode\n");
    return;
  }
  const json::Value config = tun_config::desktopConfig(where->config(), model.desktopProxy, model.ruDirect, true);
  const std::string text = json::encode(config);
  QTemporaryDir dir;
  const QString file = dir.filePath("config.json");
  QFile out(file);
  out.open(QIODevice::WriteOnly);
  out.write(QByteArray::fromStdString(text));
  out.close();
  const QStringList daemon = DesktopVpn::settings().daemonArgs;
  const std::string socket = daemon.value(daemon.indexOf("-socket") + 1).toStdString();
  json::Value request = json::Value::object();
  request.set("id", 1);
  request.set("method", "start");
  json::Value params = json::Value::object();
  params.set("config", json::Value(text));
  params.set("verbose", json::Value(false));
  request.set("params", std::move(params));
  const std::string line = json::encode(request) + "\n";

  FrameWatch frames(screen.window());
  QObject::connect(&model, &AppModel::changed, &model, [&] {
    if (shownAt == 0 && model.vpnStatus.on()) {
      shownAt = clock.nsecsElapsed();
      redrawAfter = frames.animated.load() + 1;
      screen.window().update();
    }
  });
  QObject::connect(&screen.window(), &QQuickWindow::beforeSynchronizing, &frames, [&] {
    const int after = redrawAfter.load();
    if (after >= 0 && syncedAt.load() == 0 && frames.animated.load() >= after) syncedAt = clock.nsecsElapsed();
  }, Qt::DirectConnection);
  QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &frames, [&] {
    const int after = redrawAfter.load();
    if (after >= 0 && redrawnAt.load() == 0 && frames.swapped.load() >= after) redrawnAt = clock.nsecsElapsed();
  }, Qt::DirectConnection);
  // Every state the app heard, so a run it did not start has been heard to
  // its end before the next press (a late "on" would end that press's measure).
  int ons = 0;
  QString last;
  QObject::connect(Vpn::states(), &VpnStates::status, &model, [&](const VpnStatus& s) {
    if (s.on()) ++ons;
    last = s.state;
  });
  const auto heardToItsEnd = [&](int before) {
    waitUntil([&] { return ons > before && last == "off" && model.vpnStatus.state == "off"; }, 30s);
  };

  QQuickItem* button = screen.find("Подключить VPN");
  const QPoint middle = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
  std::vector<double> app, model_, shown, alone, bare, toSync, toSwap;
  const double loadBefore = kolvbench::loadAverage();
  // KOLV_CONNECT_ROUNDS sets the rounds: a loaded machine needs more.
  const int rounds = qEnvironmentVariableIsEmpty("KOLV_CONNECT_ROUNDS") ? 7 : qEnvironmentVariableIntValue("KOLV_CONNECT_ROUNDS");
  for (int i = 0; i < rounds; ++i) {
    screen.waitFor("Подключить VPN", 30s);
    onAt = shownAt = 0;
    redrawnAt = 0;
    syncedAt = 0;
    redrawAfter = -1;
    const qint64 pressed = clock.nsecsElapsed();
    QTest::mouseClick(&screen.window(), Qt::LeftButton, Qt::NoModifier, middle);
    waitUntil([&] { return redrawnAt.load() != 0; }, 60s);
    app.push_back((onAt - pressed) / 1e6);
    model_.push_back((shownAt - pressed) / 1e6);
    shown.push_back((redrawnAt.load() - pressed) / 1e6);
    toSync.push_back((syncedAt.load() - shownAt) / 1e6);
    toSwap.push_back((redrawnAt.load() - syncedAt.load()) / 1e6);
    await(model.disconnectAsync());
    waitUntil([&] { return model.vpnStatus.state == "off"; }, 30s);

    int before = ons;
    alone.push_back(daemonAlone(socket, line));
    heardToItsEnd(before);

    before = ons;
    QProcess call;
    QElapsedTimer t;
    t.start();
    call.start(DesktopVpn::daemonPath(),
               daemon + QStringList{"call", "start", "config=@" + file, "verbose=false"});
    call.waitForFinished(60000);
    bare.push_back(t.nsecsElapsed() / 1e6);
    QProcess stop;
    stop.start(DesktopVpn::daemonPath(), daemon + QStringList{"call", "stop"});
    stop.waitForFinished(30000);
    heardToItsEnd(before);
  }
  const double a = median(app), m = median(model_), r = median(shown), b = median(bare), d = median(alone);
  using kolvbench::minMedianMax;
  std::printf("connect press (min/median/max of %d): the \"on\" event heard %s ms (%.2fx the daemon alone), the model "
              "\"on\" %s ms (%.2fx); kolvd call start (a program started, then the request) %s ms, the page "
              "redrawn \"on\" %.2fx of it\n",
              rounds, minMedianMax(app, "%.1f").c_str(), a / d, minMedianMax(model_, "%.1f").c_str(), m / d,
              minMedianMax(bare, "%.1f").c_str(), r / b);
  std::printf("after the model \"on\": to its frame's scene taken %s ms, then drawn and swapped %s ms\n",
              minMedianMax(toSync, "%.1f").c_str(), minMedianMax(toSwap, "%.1f").c_str());
  // The reference is the daemon's own start of the same configuration: a
  // process started for the call is no part of what the app must beat.
  std::printf("goal: press to the page redrawn \"on\" within 1.2x of the daemon alone (its socket, to its \"on\" "
              "event), load %.0f to %.0f: app %s ms, daemon alone %s ms (min/median/max of %d), ratio %.2f\n",
              loadBefore, kolvbench::loadAverage(), minMedianMax(shown, "%.1f").c_str(),
              minMedianMax(alone, "%.1f").c_str(), rounds, r / d);
}

// The location names hold one of three words in turn, so each query below
// leaves at least a third of the list: 16 rows of 50 fill the view as 1,666
// of 5,000 do.
QString cityName(int i) {
  static const char* const words[] = {"альфа", "бета", "гамма"};
  return QStringLiteral("🇩🇪 Город %1 %2").arg(i).arg(QString::fromUtf8(words[i % 3]));
}

struct Keystrokes {
  double ms;
  std::vector<double> times;
  int fewestRows;
  int viewRows;  // rows the view has room for
};

// Sets the search text a character at a time and waits for the first frame
// drawn after each: one whose animation step came after the change, so a
// frame already on its way cannot end the measurement.
Keystrokes keystrokeMs(int count, const QString& key, int port) {
  AppWorld world;
  QJsonArray list;
  for (int i = 0; i < count; ++i) list.append(location(cityName(i), port));
  signIn(world, key, list);
  Screen screen(world, QSize(1100, 760));
  world.start();
  screen.waitFor("Город 0 альфа", 60s);
  QQuickItem* search = screen.named("locationSearch");
  QQuickItem* view = screen.named("locationView");
  if (!search || !view) return {-1, {}, 0, 0};
  search->forceActiveFocus();
  waitUntil([&] { return !world.model().pinging && world.model().pingAt.has_value(); }, 30s);
  waitUntil([] { return false; }, 500ms);
  std::printf("resident memory with %d locations shown: %.1f MiB (goal under 150 with 5,000)\n",
              count, rssKb() / 1024.0);
  FrameWatch watch(screen.window());
  std::vector<double> times;
  int fewest = count;
  int room = 0;
  const QString typed[] = {"а", "ал", "аль", "ал", "а", "", "б", "бе", "", "г", "га", ""};
  for (int round = 0; round < 4; ++round)
    for (const QString& text : typed) {
      const int after = watch.animated.load() + 1;
      QElapsedTimer t;
      t.start();
      search->setProperty("text", text);
      screen.window().update();
      waitUntil([&] { return watch.swapped.load() >= after; }, 5s);
      times.push_back(t.nsecsElapsed() / 1e6);
      fewest = std::min(fewest, view->property("count").toInt());
      const QQuickItem* first = view->property("currentItem").value<QQuickItem*>();
      if (first && first->height() > 0)
        room = std::max(room, int(view->height() / (first->height() + 2)));
    }
  return {median(times), times, fewest, room};
}

}  // namespace

// Not tests: they only print (the test harness brings the event loop and
// the private folders). Each runs alone with --gtest_filter.
namespace {

// The probe pages on loopback, for the daemon's pings and the app's check.
struct Pages {
  Pages() {
    DesktopVpn::settings().pingUrl = QStringLiteral("http://127.0.0.1:%1/").arg(page.port());
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  }
  enginetest::HttpServer page{204};
};

void renderer() {
  const bool software = kolv::host::chooseRenderer() == kolv::host::Renderer::software;
  std::printf("renderer: %s\n", software ? "software" : "OpenGL");
}

}  // namespace

TEST(ConnectBench, PressToOn) {
  renderer();
  const Pages pages;
  enginetest::ServerEngine server;
  connectTimes(server);
}

TEST(ConnectBench, SearchAndMemory) {
  renderer();
  const Pages pages;
  enginetest::ServerEngine server;
  const double loadBefore = kolvbench::loadAverage();
  const Keystrokes small = keystrokeMs(50, "k50", server.vmess);
  const Keystrokes large = keystrokeMs(5000, "k5000", server.vmess);
  std::printf("search rows: fewest after a query %d of 50, %d of 5,000; the view has room for %d\n",
              small.fewestRows, large.fewestRows, std::max(small.viewRows, large.viewRows));
  std::printf("goal: a search keystroke to the next frame with 5,000 locations within 2x of 50, load %.0f to %.0f: "
              "5,000 %s ms, 50 %s ms (min/median/max of %zu), ratio %.2f\n",
              loadBefore, kolvbench::loadAverage(), kolvbench::minMedianMax(large.times, "%.2f").c_str(),
              kolvbench::minMedianMax(small.times, "%.2f").c_str(), large.times.size(), large.ms / small.ms);
}
