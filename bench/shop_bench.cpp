// The shop, measured beside references of the same run:
// - a purchase from the pay button's call to the browser being asked to
//   open the payment page (the order made, stored, watched and its page
//   handed to the desktop), beside the double's /buy round trip alone
//   (goal: within 1.2x);
// - the shop page's first frame with 12 periods x 10 device counts x 8
//   methods, beside 1 x 1 x 1 (goal: within 1.5x).
// Run under a display (xvfb-run) with the xcb platform; prints one line per
// measure.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "account_double.h"
#include "app/model/model.h"
#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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

TEST(ShopBench, PurchaseToThePaymentPage) {
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:1/")};
  kolv::testing::Opened opened;
  kolv::testing::ShopDouble shop(AppWorld::service());
  shop.reset();
  AppWorld world;
  signIn(world);
  world.start();
  ASSERT_TRUE(world.waitReady());
  AppModel& model = world.model();
  ASSERT_TRUE(waitUntil([&] { return model.sub() != nullptr && !model.refreshing; }));
  await(model.loadShopAsync(QStringLiteral("u1")));
  std::vector<double> buys, trips, launches;
  for (int round = 0; round < 15; ++round) {
    QElapsedTimer t;
    t.start();
    await(model.buyAsync(1, 1, 1 + round % 3, false, QStringLiteral("u1")));
    buys.push_back(t.nsecsElapsed() / 1e6);
    EXPECT_TRUE(model.order);
    await(model.dropOrderAsync());
    const QJsonObject body{{"uuid", "u1"}, {"months", 1}, {"devices", 1}, {"method", 1},
                           {"nonce", AppModel::token(16)}};
    QElapsedTimer one;
    one.start();
    await(model.api->call(QStringLiteral("/api/app/buy"), body, 40));
    trips.push_back(one.nsecsElapsed() / 1e6);
    // The desktop's own handing over of a page (xdg-open started), alone.
    QElapsedTimer open;
    open.start();
    model.launch(QStringLiteral("https://kolv.example/pay/1"));
    launches.push_back(open.nsecsElapsed() / 1e6);
  }
  const double buy = median(buys), trip = median(trips), launch = median(launches);
  std::printf("purchase to the payment page asked to open: %.2f ms (of which the desktop's hand-over %.2f ms); "
              "/buy round trip alone: %.2f ms; ratio %.2f, %.2f to the moment of asking (goal 1.2)\n",
              buy, launch, trip, buy / trip, (buy - launch) / trip);
}

namespace {

// From the shop's opening to its first frame with the plans drawn.
double firstFrameMs(int periods, int devices, int methods) {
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
  std::vector<double> rounds;
  for (int round = 0; round < 7; ++round) {
    bool swapped = false;
    QElapsedTimer t;
    t.start();
    QMetaObject::invokeMethod(shell, "openShop", Q_ARG(QVariant, QStringLiteral("u1")));
    screen.waitFor("К оплате", 20s);
    auto c = QObject::connect(&screen.window(), &QQuickWindow::frameSwapped, [&] { swapped = true; });
    screen.window().update();
    waitUntil([&] { return swapped; }, 5s);
    rounds.push_back(t.nsecsElapsed() / 1e6);
    QObject::disconnect(c);
    screen.key(Qt::Key_Escape);
    waitUntil([&] { return !world.model().shop; }, 5s);
  }
  return median(rounds);
}

}  // namespace

TEST(ShopBench, FirstFrameOfALargeOffer) {
  connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:1/")};
  const double small = firstFrameMs(1, 1, 1);
  const double large = firstFrameMs(12, 10, 8);
  std::printf("shop page to its first frame: 12 x 10 x 8 %.2f ms, 1 x 1 x 1 %.2f ms, ratio %.2f (goal 1.5)\n",
              large, small, large / small);
}
