// How the location list scales: sign-in restored, then the time from the
// app's start until the first location row is on the screen, and the
// resident memory once it settled, with 1,000, 5,000 and 20,000 locations.
// Each figure comes from a fresh process of this program (so no list's
// memory stays for the next), the sizes interleaved over three rounds.
// Goals: each size within 2x of a tenth of it in time, memory linear.
// Run under a display (xvfb-run) with the xcb platform; prints a table.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "bench_world.h"
#include "engine_location.h"
#include "harness.h"
#include "host/renderer.h"
#include "screen.h"

using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

long rssKb() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return 0;
}

// CPU time of the whole process (every thread, the in-process double's too).
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// One size in this process: prints "scale N ms KiB".
TEST(ScaleBench, DISABLED_One) {
  kolv::host::chooseRenderer();
  const int count = qEnvironmentVariableIntValue("KOLV_SCALE_COUNT");
  ASSERT_GT(count, 0);
  QJsonArray list;
  for (int i = 0; i < count; ++i)
    list.append(kolvbench::location(QStringLiteral("🇩🇪 Город %1").arg(i), 1));
  AppWorld world;
  kolvbench::signIn(world, kolvbench::benchLink(), list);
  // The bench's own copy of the list, and what making it and feeding the
  // double left in the heap, are not the app's: at 20,000 they were 64 MiB
  // of the figure before the app had started.
  list = QJsonArray();
  malloc_trim(0);
  world.storeText("desktop_mode", "proxy");
  Screen screen(world, QSize(1100, 760));
  QElapsedTimer t;
  t.start();
  const double cpu0 = cpuMs();
  world.start();
  // The list's view, found once, and its first frame with rows: walking the
  // whole window for a text at every look would cost more than the list.
  QQuickItem* view = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (view = screen.named("locationView")) != nullptr; }, 120s));
  ASSERT_TRUE(waitUntil([&] { return view->property("count").toInt() > 0 && view->isVisible(); }, 120s));
  bool swapped = false;
  QObject watch;
  QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &watch, [&] { swapped = true; });
  screen.window().update();
  ASSERT_TRUE(waitUntil([&] { return swapped; }, 30s));
  const double ms = double(t.nsecsElapsed()) / 1e6;
  const double cpu = cpuMs() - cpu0;
  ASSERT_TRUE(screen.waitFor("Город 0", 30s));
  waitUntil([] { return false; }, 1s);
  std::printf("scale %d %.1f %ld %.1f\n", count, ms, rssKb(), cpu);
}

TEST(ScaleBench, Locations) {
  const int sizes[] = {100, 500, 1000, 2000, 5000, 20000};
  std::map<int, std::vector<double>> ms, kib, cpu;
  for (int round = 0; round < 3; ++round)
    for (int size : sizes) {
      QProcess child;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("KOLV_SCALE_COUNT", QString::number(size));
      child.setProcessEnvironment(env);
      child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      child.start(QCoreApplication::applicationFilePath(),
                  {"--gtest_also_run_disabled_tests", "--gtest_filter=ScaleBench.DISABLED_One"});
      ASSERT_TRUE(child.waitForFinished(300000));
      const QByteArray out = child.readAllStandardOutput();
      if (!out.contains("\nscale ")) std::printf("a run of %d gave no figure:\n%s\n", size, out.constData());
      for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("scale ")) {
          const QList<QByteArray> f = line.split(' ');
          ms[size].push_back(f.value(2).toDouble());
          kib[size].push_back(f.value(3).toDouble());
          cpu[size].push_back(f.value(4).toDouble());
        }
    }
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::string() : QString::asprintf("%.0f/%.0f/%.0f", v.front(), v[v.size() / 2], v.back()).toStdString();
  };
  std::printf("locations: start to the first row on the screen (wall and the process's CPU), and resident memory (median of 3; min/median/max)\n");
  for (int size : sizes)
    std::printf("  %6d: %8.1f ms (%s) cpu %8.1f ms (%s) %8.1f MiB\n", size, median(ms[size]),
                spread(ms[size]).c_str(), median(cpu[size]), spread(cpu[size]).c_str(),
                median(kib[size]) / 1024);
  for (int size : {1000, 5000, 20000}) {
    const int tenth = size / 10;
    std::printf("  %d beside %d: time %.2fx, cpu %.2fx (goal within 2x); memory above the %d list's: %.1f MiB for %d more\n",
                size, tenth, median(ms[size]) / median(ms[tenth]), median(cpu[size]) / median(cpu[tenth]), tenth,
                (median(kib[size]) - median(kib[tenth])) / 1024, size - tenth);
  }
}
