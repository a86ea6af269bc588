// An idle window idles: the process's CPU time over a fixed wall time with
// the signed-in home page showing (tunnel off, nothing happening) beside the
// consent page and beside a minimal Qt Quick window that breathes two rings
// of the same size at the same rate, and the frames drawn meanwhile, with
// the X server's CPU time beside each; then the frames and CPU time with the
// window hidden. The home page and the rings' window take turns, three
// rounds, each with the pointer away from the window and resting over it
// (over the location list, where rows take hover). Then, in a test of its
// own, the connected home page (proxy mode, the real daemon and engine)
// beside a minimal window that steps the same three spreading rings and disc
// at the same rate, each with the pointer away and resting over it, a minute
// each, and beside the same page disconnected. The windows draw
// with the renderer the host would choose on this machine (QSG_RHI_BACKEND=
// opengl or QT_QUICK_BACKEND=software chooses instead). Run under a display
// (tests/display.sh) with the xcb platform; prints one line per measure and
// the goal lines with the load; --gtest_filter='*Connected*' runs only the
// connected measures.
#include <sys/resource.h>

#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QQmlEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQuickItem>

#include <algorithm>
#include <vector>
#include <cstdio>
#include <unistd.h>

#include "account_double.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/service/connectivity.h"
#include "bench_support.h"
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
// Connected, the app's own timers (the traffic, the checks) come round less
// often than the rings' steps: a minute holds several of each.
constexpr auto kConnectedWall = 60s;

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

// Every process on the machine: its pid and its folder's name in /proc.
std::vector<std::pair<pid_t, QString>> processes() {
  std::vector<std::pair<pid_t, QString>> out;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
    bool isPid = false;
    const pid_t pid = entry.toInt(&isPid);
    if (isPid) out.emplace_back(pid, entry);
  }
  return out;
}

// The X server of this display, or 0: its CPU time is part of what a
// frame costs. The process that holds the display's listening socket
// (/tmp/.X11-unix/X<n>, or its abstract twin): an Xvfb started with
// -displayfd (tests/display.sh) leaves no lock file, and the bench's parent
// need not be the server's.
pid_t findXServer() {
  const QByteArray display = qgetenv("DISPLAY");
  if (!display.startsWith(':')) return 0;
  const QByteArray path = "/tmp/.X11-unix/X" + display.mid(1).split('.').first();
  QFile table("/proc/net/unix");
  if (!table.open(QIODevice::ReadOnly)) return 0;
  QList<QByteArray> inodes;
  for (const QByteArray& line : table.readAll().split('\n')) {
    // Num RefCount Protocol Flags Type St Inode Path; 00010000: listening.
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() >= 8 && f[3] == "00010000" && (f[7] == path || f[7] == "@" + path))
      inodes << "socket:[" + f[6] + "]";
  }
  if (inodes.isEmpty()) return 0;
  for (const auto& [pid, entry] : processes()) {
    const QString fds = "/proc/" + entry + "/fd";
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
      char link[64];
      const ssize_t n = ::readlink(QFile::encodeName(fds + "/" + fd).constData(), link, sizeof link);
      if (n > 0 && inodes.contains(QByteArray(link, int(n)))) return pid;
    }
  }
  return 0;
}

pid_t xServer() {
  static const pid_t found = findXServer();
  return found;
}

// A process's CPU seconds from /proc/<pid>/stat, or 0.
double processCpu(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (pid <= 0 || !f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray stat = f.readAll();
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return 0;
  return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The X server's CPU seconds from the scheduler's count (its ticks of 10 ms
// are as long as its whole share of a 10 s measure), or 0.
double serverCpu(pid_t pid) { return pid > 0 ? std::max(0.0, kolvbench::threadsCpuMs(pid) / 1000) : 0; }

struct Idle {
  double cpu;  // CPU seconds over kWall
  int frames;
  double server;  // the X server's CPU seconds over the same time
};

enum class Pointer { away, over };

// The pointer put where a person leaves it (the X server moves it, so the
// window gets the crossing and motion events of a real one): off the window,
// or resting at the same place of either window, over the home page's
// location list.
void place(QQuickWindow& window, Pointer pointer) {
  const QRect screen = window.screen()->geometry();
  const QRect frame = window.geometry();
  QPoint at = frame.topLeft() + QPoint(frame.width() * 78 / 100, frame.height() * 55 / 100);
  if (pointer == Pointer::away) {
    at = screen.bottomRight() - QPoint(2, 2);
    if (frame.contains(at)) at = screen.topLeft() + QPoint(frame.right() + 20, 2);
  }
  QCursor::setPos(window.screen(), at);
}

Idle measure(QQuickWindow& window, Pointer pointer = Pointer::away, std::chrono::milliseconds wall = kWall) {
  place(window, pointer);
  idle(kSettle);
  int frames = 0;
  QObject counter;
  QObject::connect(&window, &QQuickWindow::frameSwapped, &counter, [&] { ++frames; }, Qt::DirectConnection);
  const pid_t server = xServer();
  const double before = cpuSeconds(), serverBefore = serverCpu(server);
  idle(wall);
  return {cpuSeconds() - before, frames, serverCpu(server) - serverBefore};
}

// The reference: a bare window of the same size with the home page's two
// resting rings (the same sizes, strokes, breath and 50 ms step), nothing else.
constexpr char kRings[] = R"(import QtQuick
Rectangle {
    id: page
    anchors.fill: parent
    color: "#F5F5F7"
    property real t: 0
    readonly property real c: (1 - Math.cos(2 * Math.PI * t)) / 2
    Timer {
        interval: 100; repeat: true; running: true
        property double from: Date.now()
        onTriggered: page.t = ((Date.now() - from) % 2800) / 2800
    }
    Item {
        width: 240; height: 240
        anchors.centerIn: parent
        Repeater {
            model: 2
            delegate: Rectangle {
                required property int index
                readonly property real rest: 80 + (0.32 + 0.36 * index) * 38
                anchors.centerIn: parent
                width: 2 * rest + 1.5; height: width; radius: width / 2
                color: "transparent"; border.width: 1.5; antialiasing: true
                scale: (rest + (4 + 3 * index) * page.c) / rest
                opacity: 0.65 + 0.35 * page.c
                border.color: Qt.alpha("#C4C6CF", 0.9 - 0.35 * index)
            }
        }
    }
}
)";

// The connected reference: the home page's three rings spreading outward
// and fading over a faint disc, stepped as the page steps them (70 ms),
// nothing else.
constexpr char kConnectedRings[] = R"(import QtQuick
Rectangle {
    id: page
    anchors.fill: parent
    color: "#F5F5F7"
    property real t: 0
    Timer {
        interval: 70; repeat: true; running: true
        property double from: Date.now()
        onTriggered: page.t = ((Date.now() - from) % 2800) / 2800
    }
    Item {
        width: 240; height: 240
        anchors.centerIn: parent
        Repeater {
            model: 3
            delegate: Rectangle {
                required property int index
                readonly property real m: (index / 3 + page.t) % 1
                readonly property real r: 80 + (240 / 2 - 82) * m
                anchors.centerIn: parent
                width: 2 * r + 2.2; height: width; radius: width / 2
                color: "transparent"; border.width: 2.2; antialiasing: true
                border.color: Qt.alpha("#3F5AA9", 0.6 * (1 - m))
            }
        }
        Rectangle {
            anchors.centerIn: parent
            width: 168; height: 168; radius: 84
            color: Qt.alpha("#3F5AA9", 0.12)
            antialiasing: true
        }
    }
}
)";

struct RingsWindow {
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;
  explicit RingsWindow(const char* qml = kRings) {
    window.resize(1100, 760);
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (root) root->setParentItem(window.contentItem());
  }
};

// Min, median and max of three.
struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

using kolvbench::location;

const char* backend(QQuickWindow& window) {
  return window.rendererInterface()->graphicsApi() == QSGRendererInterface::Software ? "software" : "OpenGL";
}

// The processes a person's connected app adds beside the window's own:
// the daemon started for this process and what it started (the engine).
std::vector<pid_t> daemonTree() {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : processes()) {
    QFile stat("/proc/" + entry + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2) continue;
    const pid_t parent = fields[1].toInt();
    all.push_back({pid, parent});
    const QByteArray name = text.mid(text.indexOf('(') + 1, text.lastIndexOf(')') - text.indexOf('(') - 1);
    if (parent == getpid() && name == "kolvd") out.push_back(pid);
  }
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, parent] : all)
      if (parent == out[i]) out.push_back(pid);
  return out;
}

double treeCpu(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += processCpu(pid);
  return sum;
}

// The renderer the host would choose, chosen once, before the first window.
void chooseRendererOnce() {
  static const bool chosen = (kolv::host::chooseRenderer(), true);
  (void)chosen;
}

// A signed-in account with two locations on the local engine, the tunnel
// in proxy mode.
void signIn(AppWorld& world, const enginetest::ServerEngine& server) {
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
}

// What each measure starts from: the load, the renderer chosen, a 204 page
// for the app's checks and a location on loopback.
struct Start {
  Start() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    chooseRendererOnce();
    DesktopVpn::settings().pingUrl = QStringLiteral("http://127.0.0.1:%1/").arg(page.port());
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  }
  const double loadBefore = kolvbench::loadAverage();
  enginetest::HttpServer page{204};
  enginetest::ServerEngine server;
};

}  // namespace

// The disconnected measures (the test harness brings the event loop and
// the private folders); not a test: it only prints.
TEST(IdleBench, HomeBesideConsent) {
  Start start;
  const double loadBefore = start.loadBefore;
  enginetest::ServerEngine& server = start.server;

  Idle consent{};
  {
    AppWorld world;
    Screen screen(world, QSize(1100, 760));
    world.start();
    ASSERT_TRUE(screen.waitFor("Согласен, дальше", 30s));
    consent = measure(screen.window());
    std::printf("renderer: %s; the X server of %s: pid %d\n", backend(screen.window()), qgetenv("DISPLAY").constData(),
                int(xServer()));
  }

  AppWorld world;
  signIn(world, server);
  Screen screen(world, QSize(1100, 760));
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN", 30s));
  ASSERT_TRUE(waitUntil([&] { return !world.model().pinging && world.model().pingAt.has_value(); }, 30s));
  // The two windows take turns, one shown at a time (a hidden window draws
  // nothing, as measured below).
  RingsWindow rings;
  if (!rings.root) FAIL() << "the rings' window did not build";
  constexpr int kRounds = 3;
  std::vector<double> ratio[2], total[2];
  Idle home[2]{}, ref[2]{};
  const char* where[2] = {"pointer away", "pointer resting over the window"};
  for (int round = 0; round < kRounds; ++round) {
    for (int p = 0; p < 2; ++p) {
      const Pointer pointer = p == 0 ? Pointer::away : Pointer::over;
      screen.window().show();
      home[p] = measure(screen.window(), pointer);
      screen.window().hide();
      rings.window.show();
      ref[p] = measure(rings.window, pointer);
      rings.window.hide();
      ratio[p].push_back(home[p].cpu / ref[p].cpu);
      total[p].push_back((home[p].cpu + home[p].server) / (ref[p].cpu + ref[p].server));
      std::printf("round %d, %s: home page %.3f s CPU + X server %.3f s (%d frames); rings' window %.3f s + %.3f s "
                  "(%d frames); client %.2fx, with the server %.2fx\n",
                  round + 1, where[p], home[p].cpu, home[p].server, home[p].frames, ref[p].cpu, ref[p].server,
                  ref[p].frames, ratio[p].back(), total[p].back());
    }
  }
  screen.window().show();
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
              "ratio %.2fx\n",
              wall, home[0].cpu, 100 * home[0].cpu / wall, home[0].frames, consent.cpu, 100 * consent.cpu / wall,
              consent.frames, home[0].cpu / consent.cpu);
  if (!xServer()) std::printf("the X server of %s was not found: its time counts as 0\n", qgetenv("DISPLAY").constData());
  for (int p = 0; p < 2; ++p) {
    const Spread c = spread(ratio[p]), t = spread(total[p]);
    std::printf("home page beside the rings' window (CPU time), %s, %d rounds: client %.2f/%.2f/%.2fx, client and X "
                "server %.2f/%.2f/%.2fx (min/median/max; goal 1.5x)\n",
                where[p], kRounds, c.min, c.median, c.max, t.min, t.median, t.max);
  }
  std::printf("home page with animations off (rings still): %.3f s (%.2f%%, %d frames), ratio %.2fx\n", still.cpu,
              100 * still.cpu / wall, still.frames, still.cpu / consent.cpu);
  std::printf("home page hidden: %d frames drawn (goal 0), CPU %.3f s (%.2f%%)\n", hidden.frames, hidden.cpu,
              100 * hidden.cpu / wall);

  const double loadAfter = kolvbench::loadAverage();
  for (int p = 0; p < 2; ++p) {
    const Spread c = spread(ratio[p]);
    std::printf("goal: the idle home page, off, %s, within 1.5x of its rings alone (CPU time), %s renderer, load %.0f "
                "to %.0f: %.2f/%.2f/%.2fx (min/median/max of %d)\n",
                where[p], backend(screen.window()), loadBefore, loadAfter, c.min, c.median, c.max, kRounds);
  }
}

// Connected: the same page with the tunnel on (proxy mode, the real daemon
// and engine) beside a window with its rings alone, and beside itself
// disconnected. Each round measures the page off, then on with the pointer
// away and resting over it, then the rings' window the same two ways, one
// window shown at a time, each over a minute (KOLV_IDLE_ROUNDS rounds, 3
// unless set).
TEST(IdleBench, ConnectedBesideItsRingsAndOff) {
  Start start;
  const double loadBefore = start.loadBefore;
  enginetest::ServerEngine& server = start.server;
  AppWorld world;
  signIn(world, server);
  Screen screen(world, QSize(1100, 760));
  world.start();
  ASSERT_TRUE(screen.waitFor("Подключить VPN", 30s));
  ASSERT_TRUE(waitUntil([&] { return !world.model().pinging && world.model().pingAt.has_value(); }, 30s));
  RingsWindow on(kConnectedRings);
  if (!on.root) FAIL() << "the connected rings' window did not build";
  const std::vector<pid_t> daemon = daemonTree();
  const int rounds = qEnvironmentVariableIsEmpty("KOLV_IDLE_ROUNDS") ? 3 : qEnvironmentVariableIntValue("KOLV_IDLE_ROUNDS");
  const char* where[2] = {"pointer away", "pointer resting over the window"};
  std::vector<double> onRatio[2], withServer[2], onHome[2], onRef[2], appRatio, allRatio;
  for (int round = 0; round < rounds; ++round) {
    screen.window().show();
    double daemonBefore = treeCpu(daemonTree());
    const Idle off = measure(screen.window(), Pointer::away, kConnectedWall);
    const double offDaemon = treeCpu(daemonTree()) - daemonBefore;
    world.model().toggle();
    ASSERT_TRUE(waitUntil([&] { return world.model().vpnStatus.on(); }, 60s)) << "the tunnel did not come on";
    Idle h[2], r[2];
    double onDaemon = 0;
    for (int p = 0; p < 2; ++p) {
      daemonBefore = treeCpu(daemonTree());
      h[p] = measure(screen.window(), p == 0 ? Pointer::away : Pointer::over, kConnectedWall);
      if (p == 0) onDaemon = treeCpu(daemonTree()) - daemonBefore;
    }
    screen.window().hide();
    on.window.show();
    for (int p = 0; p < 2; ++p) r[p] = measure(on.window, p == 0 ? Pointer::away : Pointer::over, kConnectedWall);
    on.window.hide();
    await(world.model().disconnectAsync());
    ASSERT_TRUE(waitUntil([&] { return !world.model().vpnStatus.on(); }, 60s)) << "the tunnel did not go off";
    for (int p = 0; p < 2; ++p) {
      onHome[p].push_back(h[p].cpu);
      onRef[p].push_back(r[p].cpu);
      onRatio[p].push_back(h[p].cpu / r[p].cpu);
      withServer[p].push_back((h[p].cpu + h[p].server) / (r[p].cpu + r[p].server));
      std::printf("round %d, %s: connected %.3f s CPU + X server %.3f s (%d frames); rings' window %.3f s + %.3f s "
                  "(%d frames); beside the rings %.2fx, with the server %.2fx\n",
                  round + 1, where[p], h[p].cpu, h[p].server, h[p].frames, r[p].cpu, r[p].server, r[p].frames,
                  onRatio[p].back(), withServer[p].back());
    }
    appRatio.push_back(h[0].cpu / off.cpu);
    allRatio.push_back((h[0].cpu + onDaemon) / (off.cpu + offDaemon));
    std::printf("round %d: off %.3f s CPU (%d frames), daemon and engine %.3f s; connected, pointer away, daemon and "
                "engine %.3f s; beside off %.2fx\n",
                round + 1, off.cpu, off.frames, offDaemon, onDaemon, appRatio.back());
  }
  if (daemon.empty()) std::printf("the daemon was not found: its time counts as 0\n");
  else std::printf("the daemon and what it started: %zu processes before the first connect\n", daemon.size());
  if (!xServer()) std::printf("the X server of %s was not found: its time counts as 0\n", qgetenv("DISPLAY").constData());
  const double loadAfter = kolvbench::loadAverage();
  const double wall = std::chrono::duration<double>(kConnectedWall).count();
  for (int p = 0; p < 2; ++p) {
    const Spread c = spread(onRatio[p]), t = spread(withServer[p]), h = spread(onHome[p]), r = spread(onRef[p]);
    std::printf("goal: the idle home page, connected, %s, within 1.5x of its rings alone (CPU time), %s renderer, "
                "load %.0f to %.0f: home %.3f/%.3f/%.3f s, rings %.3f/%.3f/%.3f s over %.0f s, ratio "
                "%.2f/%.2f/%.2fx, with the X server %.2f/%.2f/%.2fx (min/median/max of %d)\n",
                where[p], backend(screen.window()), loadBefore, loadAfter, h.min, h.median, h.max, r.min, r.median,
                r.max, wall, c.min, c.median, c.max, t.min, t.median, t.max, rounds);
  }
  const Spread a = spread(appRatio), all = spread(allRatio);
  std::printf("goal: the idle app, connected, within 2x of itself disconnected (CPU time), %s renderer, load %.0f to "
              "%.0f: the app %.2f/%.2f/%.2fx, with the daemon and engine %.2f/%.2f/%.2fx (min/median/max of %d)\n",
              backend(screen.window()), loadBefore, loadAfter, a.min, a.median, a.max, all.min, all.median, all.max,
              rounds);
}
