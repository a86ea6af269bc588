// The add-on pages' costs beside the service's own:
// - the balance page's operations paged in by "Показать ещё": each further
//   page of 30, up to 2,000 operations, beside the first page, from the press
//   until its last row is drawn once scrolled to (the answer of the service
//   double included, so the round trip alone is printed too);
// - a tap on an add-on purchase that the balance does not cover, until the
//   browser is asked for the payment page, beside the two round trips of
//   that purchase alone.
// Run under a display:
//   xvfb-run -a env KOLV_TEST_GUI=1 QT_QPA_PLATFORM=xcb build/bench/addons_bench
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "account_double.h"
#include "bench_support.h"
#include "host/renderer.h"
#include "app/desktop/opener.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "harness.h"
#include "screen.h"

using namespace kolv;
using namespace kolv::test;
using namespace std::chrono_literals;

namespace {

constexpr int kOperations = 2000;

QQuickItem* byText(QQuickItem* root, const QString& text) {
  QQuickItem* found = nullptr;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (found) return;
    const QVariant own = i->property("text");
    if (own.isValid() && own.toString() == text) found = i;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(root);
  return found;
}

// Notes when the desktop was asked to open a page: the opener started its handler.
class Browser : public QObject {
  Q_OBJECT
 public:
  int asked = 0;
  qint64 at = 0;
  QElapsedTimer clock;
 public slots:
  void open(const QUrl&) {
    at = clock.nsecsElapsed();
    ++asked;
  }
};

}  // namespace

// The renderer the host would choose here, by name, for the goal lines.
static const char* chosenRenderer() {
  return kolv::host::chooseRenderer() == kolv::host::Renderer::software ? "software" : "OpenGL";
}

TEST(AddonsBench, BalanceOperationsPagedIn) {
  const char* renderer = chosenRenderer();
  const double loadBefore = kolvbench::loadAverage();
  AppWorld world;
  Screen screen(world, QSize(1100, 760));
  kolv::testing::AccountDouble account(AppWorld::service());
  account.addAccount("olga@example.ru", {{"account", QJsonObject{{"email", "olga@example.ru"}}}, {"subs", QJsonArray{}}},
                     {}, {}, "s-bench");
  world.storeSecret("session", "s-bench");
  world.storeText("consent", "2");
  QJsonArray history;
  for (int i = 0; i < kOperations; ++i)
    history.append(QJsonObject{{"ts", 1800000000 - i * 60}, {"kind", "renew"},
                               {"note", QStringLiteral("Операция %1").arg(i)}, {"amount", -10 - i}});
  AppWorld::service().control("POST", "/addons/page",
                              {{"email", "olga@example.ru"},
                               {"path", "/api/app/balance"},
                               {"data", QJsonObject{{"presets", QJsonArray{100, 300}}, {"history", history}}}});
  world.start();
  ASSERT_TRUE(screen.waitFor("Аккаунт", 30s));
  ASSERT_TRUE(screen.click("Аккаунт"));
  QQmlComponent component(&screen.engine());
  component.setData("import QtQuick\nimport Kolv\nBalanceScreen {}", QUrl("qrc:/bench/Over.qml"));
  QQuickItem* stack = screen.named("accountStack");
  ASSERT_TRUE(stack && component.isReady());
  QMetaObject::invokeMethod(stack, "open", Q_ARG(QVariant, QVariant::fromValue(&component)),
                            Q_ARG(QVariant, QVariantMap{}));
  ASSERT_TRUE(screen.waitFor("Пополнить", 30s));

  // The page itself, as a press of "Показать ещё" runs it.
  QQuickItem* page = nullptr;
  std::function<void(QQuickItem*)> find = [&](QQuickItem* i) {
    if (!page && i->property("historySize").isValid()) page = i;
    for (QQuickItem* c : i->childItems()) find(c);
  };
  find(stack);
  ASSERT_NE(page, nullptr);
  QQuickItem* view = nullptr;
  std::function<void(QQuickItem*)> findView = [&](QQuickItem* i) {
    if (!view && i->inherits("QQuickListView")) view = i;
    for (QQuickItem* c : i->childItems()) findView(c);
  };
  findView(page);
  ASSERT_NE(view, nullptr);
  std::vector<double> firsts, lasts, trips;
  for (int shown = 30; shown < kOperations; shown += 30) {
    const QString last = QStringLiteral("Операция %1").arg(std::min(shown + 30, kOperations) - 1);
    QElapsedTimer t;
    t.start();
    page->setProperty("historySize", shown + 30);
    QMetaObject::invokeMethod(page, "loadData");
    // The rows are in the list, and the newest is drawn once scrolled to.
    const int want = std::min(shown + 30, kOperations);
    ASSERT_TRUE(waitUntil([&] { return view->property("count").toInt() == want; }, 30s)) << want;
    QMetaObject::invokeMethod(view, "positionViewAtEnd");
    ASSERT_TRUE(waitUntil([&] { return byText(page, last) != nullptr; }, 30s)) << last.toStdString();
    firsts.push_back(t.nsecsElapsed() / 1e6);
    // The service double's answer alone, for the same size.
    QElapsedTimer trip;
    trip.start();
    await(world.model().addonAsk("/api/app/balance", {{"action", "info"}, {"n", shown + 30}}));
    trips.push_back(trip.nsecsElapsed() / 1e6);
  }
  // The first five further pages against the last five.
  lasts.assign(firsts.end() - 5, firsts.end());
  firsts.resize(5);
  std::vector<double> lastTrips(trips.end() - 5, trips.end());
  trips.resize(5);
  const double late = kolvbench::median(lasts), early = kolvbench::median(firsts);
  std::printf("balance page goal: a further page of 30 operations near 2,000 within 1.5x of one near the first, "
              "%s renderer, load %.0f to %.0f: near 2,000 %s ms, near the first %s ms (min/median/max of 5), "
              "ratio %.2f; the model's request alone %s ms and %s ms\n",
              renderer, loadBefore, kolvbench::loadAverage(), kolvbench::minMedianMax(lasts, "%.1f").c_str(),
              kolvbench::minMedianMax(firsts, "%.1f").c_str(), late / early, kolvbench::minMedianMax(lastTrips, "%.1f").c_str(),
              kolvbench::minMedianMax(trips, "%.1f").c_str());
}

TEST(AddonsBench, PurchaseTapToTheBrowser) {
  const char* renderer = chosenRenderer();
  const double loadBefore = kolvbench::loadAverage();
  AppWorld world;
  Screen screen(world, QSize(1100, 900));
  kolv::testing::AccountDouble account(AppWorld::service());
  account.addAccount("olga@example.ru",
                     {{"account", QJsonObject{{"email", "olga@example.ru"}, {"balance", 0}}},
                      {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"ok", true}, {"days", 12}}}}},
                     {}, {}, "s-bench");
  world.storeSecret("session", "s-bench");
  world.storeText("consent", "2");
  AppWorld::service().control(
      "POST", "/addons/page",
      {{"email", "olga@example.ru"},
       {"path", "/api/app/sub"},
       {"data", QJsonObject{{"uuid", "u1"},
                            {"sub", QJsonObject{{"uuid", "u1"}, {"ok", true}, {"days", 12}}},
                            {"slots", QJsonObject{{"options", QJsonArray{QJsonArray{1, 150}}}}},
                            {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}}},
                            {"balance", 0}}}});
  Browser browser;
  browser.clock.start();
  // A recording xdg-open first on PATH; the moment the opener started it
  // is the moment the browser was asked.
  const kolv::testing::Opened handler;
  QObject::connect(&opener::starts(), &opener::Starts::started, &browser, &Browser::open);
  world.start();
  ASSERT_TRUE(screen.waitFor("Аккаунт", 30s));
  ASSERT_TRUE(screen.click("Аккаунт"));
  QQmlComponent component(&screen.engine());
  component.setData("import QtQuick\nimport Kolv\nSubScreen { uuid: \"u1\" }", QUrl("qrc:/bench/Over.qml"));
  QQuickItem* stack = screen.named("accountStack");
  ASSERT_TRUE(stack && component.isReady());
  QMetaObject::invokeMethod(stack, "open", Q_ARG(QVariant, QVariant::fromValue(&component)),
                            Q_ARG(QVariant, QVariantMap{}));
  const QString button = QStringLiteral("Перейти к оплате · 150\u00a0₽");
  ASSERT_TRUE(waitUntil([&] { return !stack->property("busy").toBool() && stack->property("depth").toInt() == 2; }, 30s));
  ASSERT_TRUE(screen.waitFor(button, 30s));
  const QJsonObject body{{"uuid", "u1"}, {"hwid", ""}, {"action", "slots_buy"}, {"to", 1}};
  std::vector<double> taps, trips;
  for (int round = 0; round < 25; ++round) {
    ASSERT_TRUE(screen.waitFor(button, 30s));
    const int before = browser.asked;
    // Found before the clock starts: the search of the window is the bench's.
    QQuickItem* pay = screen.find(button);
    ASSERT_TRUE(pay);
    const QPoint middle = pay->mapToScene(QPointF(pay->width() / 2, pay->height() / 2)).toPoint();
    const qint64 start = browser.clock.nsecsElapsed();
    QTest::mouseClick(&screen.window(), Qt::LeftButton, Qt::NoModifier, middle);
    ASSERT_TRUE(waitUntil([&] { return browser.asked > before; }, 30s))
        << "order " << (world.model().order ? world.model().order->payUrl.toStdString() : "none") << " error "
        << world.model().payError.value_or("none").toStdString() << " asked "
        << account.asked("/api/app/sub").value("count").toInt();
    taps.push_back((browser.at - start) / 1e6);
    world.model().dropOrder();
    ASSERT_TRUE(waitUntil([&] { return !world.model().order && !world.model().buying; }, 30s));
    // The same two requests alone: a first step with its own nonce, then the payment step.
    QElapsedTimer trip;
    trip.start();
    QJsonObject first = body;
    first.insert("nonce", QStringLiteral("bench-%1").arg(round));
    await(world.model().addonAsk("/api/app/sub", first));
    QJsonObject second = body;
    second.insert("action", "slots_pay");
    second.insert("method", 1);
    await(world.model().addonAsk("/api/app/sub", second));
    trips.push_back(trip.nsecsElapsed() / 1e6);
  }
  const double tap = kolvbench::median(taps), alone = kolvbench::median(trips);
  std::printf("add-on purchase goal: tap to the browser asked within 1.2x of the two round trips alone, %s renderer, "
              "load %.0f to %.0f: tap %s ms, round trips alone %s ms (min/median/max of %zu), ratio %.2f\n",
              renderer, loadBefore, kolvbench::loadAverage(), kolvbench::minMedianMax(taps, "%.1f").c_str(),
              kolvbench::minMedianMax(trips, "%.1f").c_str(), taps.size(), tap / alone);
}

#include "addons_bench.moc"
