// A support ticket's thread of 2,000 messages opened beside one of 20, in the
// same run: from the tap on the ticket (the support page's open) until the
// first frame swapped with the thread's newest message on it (the thread
// opens at its end). Only the messages in view are made,
// so the two should be close (goal within 2x). Run under a display
// (xvfb-run) with the xcb platform; prints one line.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench_support.h"
#include "bench_world.h"
#include "app/service/connectivity.h"
#include "app/model/model.h"
#include "harness.h"
#include "marker_watch.h"
#include "screen.h"
#include "support.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

QString messageText(int i) {
  return QStringLiteral("Сообщение %1: не подключается с утра, пробовали Авто и Германию").arg(i);
}

QJsonObject ticket(int id, int count) {
  QJsonArray msgs;
  for (int i = 0; i < count; ++i)
    msgs.append(QJsonObject{{"who", i % 2 ? "staff" : "user"},
                            {"text", messageText(i)},
                            {"report", i % 10 == 0 ? "KOLV 1.0 (1)\nСеть: Wi‑Fi" : ""},
                            {"ts", 1'700'000'000 + i * 60},
                            {"files", i % 7 == 0 ? 2 : 0}});
  return {{"id", id}, {"topic_title", QStringLiteral("Тема %1").arg(id)}, {"status", "answered"},
          {"status_text", "Есть ответ"}, {"ts", 1'700'000'000}, {"msgs", msgs}};
}

}  // namespace

TEST(SupportBench, LongThread) {
  enginetest::HttpServer page(204);
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
  AppWorld::service().control("POST", "/support/reset", {});
  AppWorld world;
  kolvbench::signIn(world, kolvbench::benchLink(), QJsonArray{});
  AppWorld::service().control("POST", "/support/tickets",
                              {{"email", "bench@example.org"}, {"tickets", QJsonArray{ticket(42, 2000), ticket(43, 20)}}});
  Screen screen(world, QSize(1100, 760));
  world.model().target = QStringLiteral("support");
  world.start();
  ASSERT_TRUE(screen.waitFor("Новое обращение", 30s));
  QQuickItem* support = screen.named("supportScreen");
  ASSERT_TRUE(support);

  // One open: the tap, then the first frame with the newest message on it,
  // found with no walk of the items while the clock runs.
  auto openMs = [&](int id) {
    const QString title = QStringLiteral("Обращение №%1").arg(id);
    const QString newest = messageText(id == 42 ? 1999 : 19);
    QElapsedTimer t;
    std::optional<kolvbench::MarkerWatch> watch;
    watch.emplace(screen.window(), newest, t);
    t.start();
    QMetaObject::invokeMethod(support, "open", Q_ARG(QVariant, id));
    if (!waitUntil([&] { return watch->drawn() >= 0; }, 30s)) return -1.0;
    const double ms = watch->drawn() / 1e6;
    watch.reset();
    if (!screen.shows(newest)) return -1.0;
    screen.key(Qt::Key_Escape);
    waitUntil([&] { return !screen.shows(title) && screen.shows("Новое обращение"); }, 10s);
    return ms;
  };
  std::vector<double> large, small;
  const double loadBefore = kolvbench::loadAverage();
  for (int round = 0; round < 9; ++round) {
    small.push_back(openMs(43));
    large.push_back(openMs(42));
  }
  const double l = kolvbench::median(large), s = kolvbench::median(small);
  std::printf("goal: a support thread opened to the frame with its newest message, 2,000 messages within 2x of 20, "
              "load %.0f to %.0f: 2,000 %s ms, 20 %s ms (min/median/max of 9), ratio %.2f\n",
              loadBefore, kolvbench::loadAverage(), kolvbench::minMedianMax(large, "%.1f").c_str(),
              kolvbench::minMedianMax(small, "%.1f").c_str(), l / s);
}
