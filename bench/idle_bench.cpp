// An idle window idles: the process's CPU time over a fixed wall time with
// the signed-in home page showing (tunnel off, nothing happening) beside the
// consent page, and the frames drawn meanwhile; then the frames and CPU time
// with the window hidden. The window draws with the renderer the host would
// choose on this machine. Run under a display (xvfb-run) with the xcb
// platform; prints one line per measure.
#include <sys/resource.h>

#include <QEventLoop>
#include <QQmlEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>

#include "account_double.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/service/connectivity.h"
#include "harness.h"
#include "host/renderer.h"
#include "screen.h"
#include "support.h"
#include "engine_location.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

constexpr auto kSettle = 3s;
constexpr auto kWall = 10s;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The event loop left to itself for that long: nothing polls.
void idle(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Idle {
  double cpu;  // CPU seconds over kWall
  int frames;
};

Idle measure(QQuickWindow& window) {
  idle(kSettle);
  int frames = 0;
  QObject counter;
  QObject::connect(&window, &QQuickWindow::frameSwapped, &counter, [&] { ++frames; }, Qt::DirectConnection);
  const double before = cpuSeconds();
  idle(kWall);
  return {cpuSeconds() - before, frames};
}

using kolvbench::location;

const char* backend(QQuickWindow& window) {
  return window.rendererInterface()->graphicsApi() == QSGRendererInterface::Software ? "software" : "OpenGL";
}

}  // namespace

// One run of everything (the test harness brings the event loop and the
// private folders); not a test: it only prints.
TEST(IdleBench, HomeBesideConsent) {
  kolv::host::chooseRenderer();
  enginetest::HttpServer page(204);
  DesktopVpn::settings().pingUrl = QStringLiteral("http://127.0.0.1:%1/").arg(page.port());
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  enginetest::ServerEngine server;

  Idle consent{};
  {
    AppWorld world;
    Screen screen(world, QSize(1100, 760));
    world.start();
    ASSERT_TRUE(screen.waitFor("Согласен, дальше", 30s));
    consent = measure(screen.window());
    std::printf("renderer: %s\n", backend(screen.window()));
  }

  AppWorld world;
  const QString link = AppWorld::service().address(0) + "/sub/idle";
  kolv::testing::AccountDouble account(AppWorld::service());
  account.addAccount("idle@example.org",
                     {{"account", QJsonObject{{"name", "Бенч"}}},
                      {"subs", QJsonArray{QJsonObject{{"uuid", "u-idle"}, {"name", ""}, {"status_text", "Активна"},
                                                      {"url", link}, {"ok", true}, {"days", 30}}}}},
                     {}, {}, "s-idle");
  account.link("idle", QJsonArray{location("🇩🇪 Германия", server.vmess), location("🇳🇱 Нидерланды", server.vmess)});
  world.storeSecret("session", "s-idle");
  world.storeText("consent", "2");
  world.storeText("desktop_mode", "proxy");
  Screen screen(world, QSize(1100, 760));
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN", 30s));
  ASSERT_TRUE(waitUntil([&] { return !world.model().pinging && world.model().pingAt.has_value(); }, 30s));
  const Idle home = measure(screen.window());
  // The same page with the desktop's animations turned off: the rings
  // stand still, and what is left is the page's own idling.
  QObject* appearance = screen.engine().singletonInstance<QObject*>(qmlTypeId("Kolv", 1, 0, "Appearance"));
  if (appearance) appearance->setProperty("animations", false);
  const Idle still = measure(screen.window());
  if (appearance) appearance->setProperty("animations", true);
  screen.window().hide();
  const Idle hidden = measure(screen.window());

  const double wall = std::chrono::duration<double>(kWall).count();
  std::printf("idle CPU over %.0f s: home page %.3f s (%.2f%%, %d frames), consent page %.3f s (%.2f%%, %d frames), "
              "ratio %.2fx (goal 1.5x)\n",
              wall, home.cpu, 100 * home.cpu / wall, home.frames, consent.cpu, 100 * consent.cpu / wall,
              consent.frames, home.cpu / consent.cpu);
  std::printf("home page with animations off (rings still): %.3f s (%.2f%%, %d frames), ratio %.2fx\n", still.cpu,
              100 * still.cpu / wall, still.frames, still.cpu / consent.cpu);
  std::printf("home page hidden: %d frames drawn (goal 0), CPU %.3f s (%.2f%%)\n", hidden.frames, hidden.cpu,
              100 * hidden.cpu / wall);
}
