// The shop, measured beside references of the same run:
// - a tap on the shop's pay button to the browser being asked to open the
//   payment page (the order made and watched, and xdg-open started for its
//   page: the moment the opener has started it, not its end), beside the
//   double's /buy round trip alone (goal: within 1.2x);
// - the shop page's first frame with 12 periods x 10 device counts x 8
//   methods, beside 1 x 1 x 1 (goal: within 1.5x).
// Both draw with the renderer the host would choose on this machine
// (kolv::host::chooseRenderer: software where the only OpenGL is a
// software one). Run under a display (xvfb-run) with the xcb platform;
// prints one line per measure.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "account_double.h"
#include "bench_support.h"
#include "app/desktop/opener.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "harness.h"
#include "host/renderer.h"
#include "screen.h"
#include "shop_double.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

QJsonObject offer(int periods, int devices, int methods) {
  QJsonArray months;
  QJsonObject prices;
  for (int p = 1; p <= periods; ++p) {
    months.append(p);
    QJsonObject byDevices;
    for (int d = 1; d <= devices; ++d) byDevices[QString::number(d)] = 200 * p + 50 * (d - 1);
    prices[QString::number(p)] = byDevices;
  }
  QJsonArray list;
  for (int m = 1; m <= methods; ++m) list.append(QJsonObject{{"id", m}, {"label", QString("Способ %1").arg(m)}, {"fee", m % 3}});
  return {{"target", QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"days", 12}}},
          {"months", months},
          {"prices", prices},
          {"devices", QJsonObject{{"base", 1}, {"now", 1}, {"max", devices}}},
          {"methods", list}};
}

void signIn(AppWorld& world) {
  kolv::testing::AccountDouble account(AppWorld::service());
  const QJsonObject sub{{"uuid", "u1"}, {"name", "Дом"}, {"ok", true}, {"days", 12},
                        {"url", AppWorld::service().address(0) + "/sub/k1"}};
  account.addAccount("b@example.org", {{"account", QJsonObject{{"email", "b@example.org"}}}, {"subs", QJsonArray{sub}}},
                     {}, {}, "s-1");
  account.link("k1", QJsonArray{kolv::testing::location("🇩🇪 Германия", 1)});
  world.storeSecret("session", "s-1");
  world.storeText("consent", "2");
}

}  // namespace

// Notes when the desktop was asked to open a page (the opener started its
// handler), so the measure ends at the asking and not at the handler's end.
class Browser : public QObject {
  Q_OBJECT
 public:
  qint64 askedAt = 0;
  QElapsedTimer clock;
 public slots:
  void open(const QUrl&) { askedAt = clock.nsecsElapsed(); }
};

namespace {
const char* rendererName(kolv::host::Renderer r) {
  return r == kolv::host::Renderer::software ? "software" : "OpenGL";
}
}  // namespace

TEST(ShopBench, PurchaseToThePaymentPage) {
  const kolv::host::Renderer renderer = kolv::host::chooseRenderer();
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:1/")};
  kolv::testing::ShopDouble shop(AppWorld::service());
  shop.reset();
  shop.offer("u1", offer(1, 1, 1));
  Browser browser;
  browser.clock.start();
  // A recording xdg-open first on PATH; the moment the opener started it
  // is the moment the browser was asked.
  const kolv::testing::Opened handler;
  QObject::connect(&opener::starts(), &opener::Starts::started, &browser, &Browser::open);
  AppWorld world;
  signIn(world);
  Screen screen(world, QSize(1000, 800));
  world.start();
  ASSERT_TRUE(world.waitReady());
  AppModel& model = world.model();
  ASSERT_TRUE(waitUntil([&] { return model.sub() != nullptr && !model.refreshing; }));
  QQuickItem* shell = nullptr;
  for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
    if (i->property("stacks").isValid() && i->metaObject()->indexOfMethod("openShop(QVariant)") >= 0) shell = i;
  ASSERT_TRUE(shell);
  QMetaObject::invokeMethod(shell, "openShop", Q_ARG(QVariant, QStringLiteral("u1")));
  const QString pay = QStringLiteral("Перейти к оплате · ") + kolv::shop_data::rub(200);
  ASSERT_TRUE(screen.waitFor(pay, 20s));
  ASSERT_TRUE(waitUntil([&] {
    for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
      if (i->inherits("QQuickStackView") && i->property("busy").toBool()) return false;
    return true;
  }));
  std::vector<double> taps, trips;
  for (int round = 0; round < 31; ++round) {
    browser.askedAt = 0;
    // Found before the clock starts: the search of the window is the bench's.
    QQuickItem* button = screen.find(pay);
    ASSERT_TRUE(button);
    const QPoint middle = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    const qint64 tapped = browser.clock.nsecsElapsed();
    QTest::mouseClick(&screen.window(), Qt::LeftButton, Qt::NoModifier, middle);
    ASSERT_TRUE(waitUntil([&] { return browser.askedAt != 0; }, 20s));
    taps.push_back((browser.askedAt - tapped) / 1e6);
    ASSERT_TRUE(model.order);
    await(model.dropOrderAsync());
    ASSERT_TRUE(screen.waitFor(pay));
    const QJsonObject body{{"uuid", "u1"}, {"months", 1}, {"devices", 1}, {"method", 1},
                           {"nonce", AppModel::token(16)}};
    QElapsedTimer one;
    one.start();
    await(model.api->call(QStringLiteral("/api/app/buy"), body, 40));
    trips.push_back(one.nsecsElapsed() / 1e6);
  }
  const double tap = kolvbench::median(taps), trip = kolvbench::median(trips);
  std::printf("tap on the pay button to the browser asked to open the payment page: %.2f ms; "
              "/buy round trip alone: %.2f ms; ratio %.2f (goal 1.2); %s renderer\n",
              tap, trip, tap / trip, rendererName(renderer));
}

namespace {

// From the shop's opening to its first frame with the plans drawn (medians
// in ms), and its parts: to the end of the offer's notification (the
// request, and the page's plans built by the QML bindings, which hear the
// notification first), then to the renderer's sync, then to the swap.
struct FirstFrame {
  double total = 0, offer = 0, build = 0, draw = 0;
};

FirstFrame firstFrame(int periods, int devices, int methods) {
  kolv::testing::ShopDouble shop(AppWorld::service());
  shop.reset();
  shop.offer("u1", offer(periods, devices, methods));
  AppWorld world;
  signIn(world);
  Screen screen(world, QSize(1000, 800));
  world.start();
  waitUntil([&] { return world.model().sub() != nullptr && !world.model().refreshing; }, 20s);
  QQuickItem* shell = nullptr;
  for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
    if (i->property("stacks").isValid() && i->metaObject()->indexOfMethod("openShop(QVariant)") >= 0) shell = i;
  AppModel& model = world.model();
  std::vector<double> totals, offers, builds, draws;
  for (int round = 0; round < 11; ++round) {
    // The offer comes; the page builds its plans in that notification, and
    // the first frame synchronised after it is the first one with them. No
    // search of the window's items on the clock: it would grow with the page.
    QElapsedTimer t;
    std::atomic<qint64> offerAt{0}, syncAt{0}, frameAt{0};
    auto came = QObject::connect(&model, &AppModel::changed, [&] {
      if (offerAt == 0 && model.shop) offerAt = t.nsecsElapsed();
    });
    auto sync = QObject::connect(&screen.window(), &QQuickWindow::afterSynchronizing, &screen.window(), [&] {
      if (offerAt != 0 && syncAt == 0) syncAt = t.nsecsElapsed();
    }, Qt::DirectConnection);
    auto drawn = QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, &screen.window(), [&] {
      if (syncAt != 0 && frameAt == 0) frameAt = t.nsecsElapsed();
    }, Qt::DirectConnection);
    t.start();
    QMetaObject::invokeMethod(shell, "openShop", Q_ARG(QVariant, QStringLiteral("u1")));
    waitUntil([&] {
      if (offerAt != 0 && frameAt == 0) screen.window().update();
      return frameAt != 0;
    }, 20s);
    QObject::disconnect(came);
    QObject::disconnect(sync);
    QObject::disconnect(drawn);
    QString mode;
    for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
      if (i->property("mode").isValid() && i->property("monthList").isValid()) mode = i->property("mode").toString();
    EXPECT_EQ(mode, "plans");
    totals.push_back(frameAt / 1e6);
    offers.push_back(offerAt / 1e6);
    builds.push_back((syncAt - offerAt) / 1e6);
    draws.push_back((frameAt - syncAt) / 1e6);
    screen.key(Qt::Key_Escape);
    waitUntil([&] { return !model.shop; }, 5s);
  }
  return {kolvbench::median(totals), kolvbench::median(offers), kolvbench::median(builds),
          kolvbench::median(draws)};
}

}  // namespace

TEST(ShopBench, FirstFrameOfALargeOffer) {
  const kolv::host::Renderer renderer = kolv::host::chooseRenderer();
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:1/")};
  // Each size twice, in both orders, so that a drift of the machine's load
  // falls on both.
  const FirstFrame small1 = firstFrame(1, 1, 1), large1 = firstFrame(12, 10, 8);
  const FirstFrame large2 = firstFrame(12, 10, 8), small2 = firstFrame(1, 1, 1);
  const auto mean = [](const FirstFrame& a, const FirstFrame& b) {
    return FirstFrame{(a.total + b.total) / 2, (a.offer + b.offer) / 2, (a.build + b.build) / 2,
                      (a.draw + b.draw) / 2};
  };
  const FirstFrame small = mean(small1, small2), large = mean(large1, large2);
  std::printf("shop page to its first frame: 12 x 10 x 8 %.2f ms, 1 x 1 x 1 %.2f ms, ratio %.2f (goal 1.5); "
              "offer and its page built %.1f / %.1f ms, then synced %.1f / %.1f ms, then drawn %.1f / %.1f ms; "
              "%s renderer\n",
              large.total, small.total, large.total / small.total, large.offer, small.offer, large.build,
              small.build, large.draw, small.draw, rendererName(renderer));
}

#include "shop_bench.moc"
