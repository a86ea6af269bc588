// A support ticket's thread of 2,000 messages opened beside one of 20, in the
// same run: from the tap on the ticket (the support page's open) until the
// thread's first frame is on the screen. Only the messages in view are made,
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
#include <vector>

#include "bench_support.h"
#include "bench_world.h"
#include "app/service/connectivity.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"
#include "support.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

QJsonObject ticket(int id, int count) {
  QJsonArray msgs;
  for (int i = 0; i < count; ++i)
    msgs.append(QJsonObject{{"who", i % 2 ? "staff" : "user"},
                            {"text", QStringLiteral("Сообщение %1: не подключается с утра, пробовали Авто и Германию").arg(i)},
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

  // One open: the tap, then the first frame with the thread on it.
  auto openMs = [&](int id) {
    QElapsedTimer t;
    t.start();
    QMetaObject::invokeMethod(support, "open", Q_ARG(QVariant, id));
    const QString title = QStringLiteral("Обращение №%1").arg(id);
    if (!waitUntil([&] { return screen.shows(title); }, 30s)) return -1.0;
    screen.frame();
    const double ms = t.nsecsElapsed() / 1e6;
    screen.key(Qt::Key_Escape);
    waitUntil([&] { return !screen.shows(title) && screen.shows("Новое обращение"); }, 10s);
    return ms;
  };
  std::vector<double> large, small;
  for (int round = 0; round < 9; ++round) {
    small.push_back(openMs(43));
    large.push_back(openMs(42));
  }
  const double l = kolvbench::median(large), s = kolvbench::median(small);
  std::printf("support thread opened to its first frame: 2,000 messages %.1f ms, 20 messages %.1f ms, ratio %.2f (goal 2)\n",
              l, s, l / s);
}
