// Connecting and the location list, measured beside references of the same
// run: a press of connect until "on" in the app beside `kolvd call start` of
// the same configuration; a keystroke in the location search with 5,000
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
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "account_double.h"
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

// Connect to "on" in the app, and the daemon's own start of the same
// configuration, alternating, five of each.
void connectTimes(enginetest::ServerEngine& server) {
  AppWorld world;
  signIn(world, "c", {location("🇩🇪 Германия", server.vmess)});
  world.start();
  world.waitReady();
  waitUntil([&] { return world.model().subData != nullptr; });
  const std::optional<Location> where = world.model().location();
  const json::Value config = tun_config::desktopConfig(where->config(), true, true, true);
  QTemporaryDir dir;
  const QString file = dir.filePath("config.json");
  QFile out(file);
  out.open(QIODevice::WriteOnly);
  out.write(QByteArray::fromStdString(json::encode(config)));
  out.close();
  const QStringList daemon = DesktopVpn::settings().daemonArgs;

  std::vector<double> app, bare;
  for (int i = 0; i < 5; ++i) {
    QElapsedTimer t;
    t.start();
    QCoro::Task<> pressing = world.model().connectAsync();
    waitUntil([&] { return world.model().vpnStatus.on(); }, 60s);
    app.push_back(t.nsecsElapsed() / 1e6);
    await(world.model().disconnectAsync());
    waitUntil([&] { return world.model().vpnStatus.state == "off"; }, 30s);

    QProcess call;
    t.restart();
    call.start(DesktopVpn::daemonPath(), daemon + QStringList{"call", "start", "config=@" + file});
    call.waitForFinished(60000);
    bare.push_back(t.nsecsElapsed() / 1e6);
    QProcess stop;
    stop.start(DesktopVpn::daemonPath(), daemon + QStringList{"call", "stop"});
    stop.waitForFinished(30000);
    waitUntil([&] { return world.model().vpnStatus.state == "off"; }, 30s);
  }
  std::printf("connect press to on: app %.1f ms, kolvd call start %.1f ms, ratio %.2f (goal 1.2)\n",
              median(app), median(bare), median(app) / median(bare));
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

// The location names hold one of three words in turn, so each query below
// leaves at least a third of the list: 16 rows of 50 fill the view as 1,666
// of 5,000 do.
QString cityName(int i) {
  static const char* const words[] = {"альфа", "бета", "гамма"};
  return QStringLiteral("🇩🇪 Город %1 %2").arg(i).arg(QString::fromUtf8(words[i % 3]));
}

struct Keystrokes {
  double ms;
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
  if (!search || !view) return {-1, 0, 0};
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
  return {median(times), fewest, room};
}

}  // namespace

// One run of everything (the test harness brings the event loop and the
// private folders); not a test: it only prints.
TEST(ConnectBench, Measures) {
  const bool software = kolv::host::chooseRenderer() == kolv::host::Renderer::software;
  std::printf("renderer: %s\n", software ? "software" : "OpenGL");
  enginetest::HttpServer page(204);
  DesktopVpn::settings().pingUrl = QStringLiteral("http://127.0.0.1:%1/").arg(page.port());
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  enginetest::ServerEngine server;
  connectTimes(server);
  const Keystrokes small = keystrokeMs(50, "k50", server.vmess);
  const Keystrokes large = keystrokeMs(5000, "k5000", server.vmess);
  std::printf("search rows: fewest after a query %d of 50, %d of 5,000; the view has room for %d\n",
              small.fewestRows, large.fewestRows, std::max(small.viewRows, large.viewRows));
  std::printf("search keystroke to next frame: 5,000 locations %.2f ms, 50 locations %.2f ms, ratio %.2f (goal 2)\n",
              large.ms, small.ms, large.ms / small.ms);
}
