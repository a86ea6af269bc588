// Pages with long lists from the service as a person meets them: a page
// with thousands of entries opens, makes only the rows in view and answers a
// click; a choice list shows its first few. The real model against the
// service double, under Xvfb.
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "account_double.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/records/subscription.h"
#include "app/service/connectivity.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"
#include "support.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

constexpr int kLong = 3000;
constexpr qint64 kTs = 1'800'000'000;

QJsonArray methods(int n) {
  QJsonArray out;
  for (int i = 1; i <= n; ++i) out.append(QJsonObject{{"id", i}, {"label", QStringLiteral("Способ %1").arg(i)}});
  return out;
}

class Lists : public ::testing::Test {
 public:
  void SetUp() override {
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(check.port())};
    for (const char* path : {"/addons/clear", "/support/reset", "/news/reset"}) AppWorld::service().control("POST", path, {});
    testing::ShopDouble(AppWorld::service()).reset();
    world.storeText("consent", "2");
  }
  // Signed in with that many subscriptions, the first the current one.
  void signedIn(int subs) {
    QJsonArray list;
    for (int i = 0; i < subs; ++i)
      list.append(QJsonObject{{"uuid", QStringLiteral("u-%1").arg(i)}, {"name", QStringLiteral("Подписка %1").arg(i + 1)},
                              {"status_text", "Активна"}, {"url", AppWorld::service().address(0) + "/sub/k1"},
                              {"ok", true}, {"days", 30}});
    signIn(world,
           {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}}}, {"balance", 100}, {"subs", list}},
           QJsonArray{testing::location("🇩🇪 Германия")});
  }
  bool accountSection() {
    return screen.openSection("Аккаунт") && waitUntil([&] { return world.model().me.has_value(); }, 30s);
  }
  bool over(const QByteArray& qml) { return accountSection() && screen.openOver("import QtQuick\nimport Kolv\n" + qml); }

  enginetest::HttpServer check{204};
  AppWorld world;
  Screen screen{world, QSize(1000, 760)};
};

// A page with a long list: fed, opened, its first entry shown, its last one
// not made, then a click on the page that lands.
struct LongList {
  const char* name;
  int subs;
  std::function<void()> feed;
  std::function<bool(Lists&)> open;
  QString first, last;
  QString click;
  std::function<bool(Lists&)> landed;
};

class LongLists : public Lists, public ::testing::WithParamInterface<LongList> {};

// The lazy list a row of it lies in, or nullptr.
QQuickItem* lazyOf(QQuickItem* row) {
  while (row && !row->property("kitView").isValid()) row = row->parentItem();
  return row;
}
QQuickItem* pageOf(QQuickItem* item) {
  while (item && !item->inherits("QQuickFlickable")) item = item->parentItem();
  return item;
}

// What part of its scrolling page a lazy list shows but has no row made for:
// the rows made must cover the list where the page shows it. Empty when they do.
QString uncovered(QQuickItem* lazy) {
  QQuickItem* page = pageOf(lazy);
  if (!lazy || !page) return "no lazy list on a scrolling page";
  const auto* view = lazy->property("kitView").value<QQuickItem*>();
  const auto* content = view ? view->property("contentItem").value<QQuickItem*>() : nullptr;
  if (!content) return "the lazy list has no view";
  const QRectF shown = page->mapRectToScene(QRectF(0, 0, page->width(), page->height()))
                           .intersected(lazy->mapRectToScene(QRectF(0, 0, lazy->width(), lazy->height())));
  if (shown.isEmpty()) return {};
  double top = 1e9, bottom = -1e9;
  for (QQuickItem* r : content->childItems()) {
    if (!r->isVisible() || r->height() <= 0) continue;
    const QRectF at = r->mapRectToScene(QRectF(0, 0, r->width(), r->height()));
    top = std::min(top, at.top());
    bottom = std::max(bottom, at.bottom());
  }
  // The spacing between two rows is no gap in what is made.
  const double slack = 1 + lazy->property("spacing").toDouble();
  if (top <= shown.top() + slack && bottom >= shown.bottom() - slack) return {};
  return QStringLiteral("rows made from %1 to %2, list shown from %3 to %4")
      .arg(top).arg(bottom).arg(shown.top()).arg(shown.bottom());
}
void PrintTo(const LongList& c, std::ostream* out) { *out << c.name; }

QJsonObject balancePage() {
  QJsonArray rows, presets, history;
  for (int i = 0; i < kLong; ++i) {
    rows.append(QJsonObject{{"name", QStringLiteral("Продление %1").arg(i + 1)}, {"at", kTs + i * 3600}, {"price", 199}});
    presets.append(100 * (i + 1));
    history.append(QJsonObject{{"ts", kTs - i}, {"kind", "renew"}, {"note", QStringLiteral("Операция %1").arg(i + 1)},
                               {"amount", -199}});
  }
  return {{"presets", presets}, {"methods", methods(kLong)}, {"upcoming", QJsonObject{{"rows", rows}}},
          {"history", history},
          {"orders", QJsonArray{QJsonObject{{"ts", kTs}, {"title", "Пополнение 1"}, {"status", "paid"}, {"amount", 500}}}}};
}

const LongList kLongLists[] = {
    {"BalanceRenewals", 1,
     [] {
       AppWorld::service().control("POST", "/addons/page",
                                   {{"email", "olga@example.ru"}, {"path", "/api/app/balance"}, {"data", balancePage()}});
     },
     [](Lists& t) { return t.over("BalanceScreen {}"); }, "Продление 1",
     "Продление 3000", "Платежи",
     [](Lists& t) {
       // The payments come after all the renewals: the tab's chip says it is chosen.
       return waitUntil([&] {
         QQuickItem* chip = t.screen.anywhere("Платежи");
         return chip && chip->property("chosen").toBool();
       }, 30s);
     }},
    {"Subscriptions", kLong, [] {}, [](Lists& t) { return t.screen.openSection("Аккаунт"); },
     "Подписка 1", "Подписка 3000", "Выбрать для этого устройства",
     [](Lists& t) {
       return waitUntil([&] {
         const AppModel& m = t.world.model();
         return m.sub() && m.sub()->uuid == "u-1";
       }, 30s);
     }},
    {"Tickets", 1,
     [] {
       QJsonArray tickets;
       for (int i = 0; i < kLong; ++i)
         tickets.append(QJsonObject{{"id", i + 1}, {"topic_title", QStringLiteral("Тема %1").arg(i + 1)}, {"status", "open"},
                                    {"status_text", "Ждёт ответа"}, {"ts", kTs},
                                    {"msgs", QJsonArray{QJsonObject{{"who", "user"}, {"text", "Не подключается"}, {"ts", kTs}}}}});
       AppWorld::service().control("POST", "/support/tickets", {{"email", "olga@example.ru"}, {"tickets", tickets}});
     },
     [](Lists& t) { return t.over("SupportScreen {}"); }, "Тема 1", "Тема 3000", "Тема 1",
     [](Lists& t) { return t.screen.waitFor("Обращение №1", 30s); }},
    {"Devices", 1,
     [] {
       QJsonArray devices, options;
       for (int i = 0; i < kLong; ++i) {
         devices.append(QJsonObject{{"id", i + 1}, {"name", QStringLiteral("Устройство %1").arg(i + 1)}, {"seen", kTs - i}});
         options.append(QJsonArray{i + 2, 99 * (i + 1)});
       }
       const QJsonObject page{{"uuid", "u-0"}, {"sub", QJsonObject{{"ok", true}, {"days", 30}}}, {"limit", kLong + 1},
                              {"devices", devices}, {"slots", QJsonObject{{"options", options}, {"total", 1}, {"months", 1}}},
                              {"methods", methods(kLong)}};
       AppWorld::service().control("POST", "/addons/page",
                                   {{"email", "olga@example.ru"}, {"path", "/api/app/sub"}, {"data", page}});
     },
     [](Lists& t) { return t.over("SubScreen { uuid: \"u-0\" }"); }, "Устройство 1", "Устройство 3000", "Удалить",
     [](Lists& t) { return t.screen.waitFor("Удалить устройство?", 30s); }},
    {"Guides", 1,
     [] {
       QJsonArray guides;
       for (int i = 0; i < kLong; ++i)
         guides.append(QJsonObject{{"url", QStringLiteral("https://kolv.example/guide/%1/").arg(i)},
                                   {"title", QStringLiteral("Гайд %1").arg(i + 1)}});
       AppWorld::service().control("POST", "/news/help", {{"guides", guides}});
     },
     [](Lists& t) { return t.screen.openSection("Помощь"); }, "Гайд 1", "Гайд 3000",
     "Написать в поддержку", [](Lists& t) { return t.screen.waitFor("Новое обращение", 30s); }},
};

TEST_P(LongLists, OpensMakesOnlyTheRowsInViewAndAnswersAClick) {
  const LongList& c = GetParam();
  signedIn(c.subs);
  c.feed();
  world.start();
  ASSERT_TRUE(c.open(*this));
  // Before the rows were made in view only, a thousand of them drew no frame
  // in minutes.
  ASSERT_TRUE(waitUntil([&] { return screen.anywhere(c.first); }, 60s)) << screen.dump().toStdString();
  EXPECT_FALSE(screen.anywhere(c.last)) << "every row was made";
  // Every row in view is made, at the top and half-way down the page.
  QPointer<QQuickItem> lazy = lazyOf(screen.anywhere(c.first));
  QPointer<QQuickItem> page = pageOf(lazy);
  ASSERT_TRUE(lazy && page);
  QString gap;
  waitUntil([&] { return (gap = uncovered(lazy)).isEmpty(); }, 5s);
  EXPECT_EQ(gap, "") << "at the top";
  const double was = page->property("contentY").toDouble();
  page->setProperty("contentY", was + page->property("contentHeight").toDouble() / 2);
  waitUntil([&] { return (gap = uncovered(lazy)).isEmpty(); }, 5s);
  EXPECT_EQ(gap, "") << "half-way down";
  page->setProperty("contentY", was);
  screen.frame();
  EXPECT_TRUE(screen.shot(QStringLiteral("lists-%1").arg(c.name)));
  ASSERT_TRUE(screen.tap(c.click, 30s));
  EXPECT_TRUE(c.landed(*this)) << screen.dump().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Pages, LongLists, ::testing::ValuesIn(kLongLists),
                         [](const auto& info) { return std::string(info.param.name); });

// A choice list from the service shows its first twelve entries and no more:
// the periods and methods of the shop, the presets and methods of the balance.
TEST_F(Lists, AChoiceListShowsItsFirstTwelve) {
  signedIn(1);
  QJsonArray months;
  QJsonObject prices;
  for (int p = 1; p <= 40; ++p) {
    months.append(p);
    prices[QString::number(p)] = QJsonObject{{"0", 100 * p}};
  }
  testing::ShopDouble(AppWorld::service())
      .offer("u-0", {{"target", QJsonObject{{"uuid", "u-0"}, {"name", "Дом"}, {"days", 12}}},
                     {"months", months}, {"prices", prices}, {"methods", methods(40)}});
  AppWorld::service().control("POST", "/addons/page",
                              {{"email", "olga@example.ru"}, {"path", "/api/app/balance"}, {"data", balancePage()}});
  world.start();
  ASSERT_TRUE(accountSection());
  QQuickItem* shell = nullptr;
  for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
    if (i->property("stacks").isValid() && i->metaObject()->indexOfMethod("openShop(QVariant)") >= 0) shell = i;
  ASSERT_TRUE(shell);
  QMetaObject::invokeMethod(shell, "openShop", Q_ARG(QVariant, QStringLiteral("u-0")));
  ASSERT_TRUE(waitUntil([&] { return screen.anywhere("К оплате"); }, 30s)) << screen.dump().toStdString();
  int plans = 0;
  std::function<void(QQuickItem*)> count = [&](QQuickItem* i) {
    if (!i->isVisible()) return;
    if (i->property("perMonth").isValid()) ++plans;
    for (QQuickItem* c : i->childItems()) count(c);
  };
  count(screen.root());
  EXPECT_EQ(plans, 12);
  EXPECT_TRUE(screen.anywhere("Способ 12"));
  EXPECT_FALSE(screen.anywhere("Способ 13"));
  // The thirteenth period is not offered: its text is on no card.
  EXPECT_TRUE(screen.anywhere(shop_data::months(12)));
  EXPECT_FALSE(screen.anywhere(shop_data::months(13)));
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !screen.anywhere("К оплате"); }, 30s));

  ASSERT_TRUE(screen.openOver("import QtQuick\nimport Kolv\nBalanceScreen {}"));
  ASSERT_TRUE(screen.waitFor("Ближайшие списания", 30s));
  EXPECT_TRUE(screen.anywhere("Способ 12"));
  EXPECT_FALSE(screen.anywhere("Способ 13"));
  EXPECT_TRUE(screen.anywhere(shop_data::rub(1200)));
  EXPECT_FALSE(screen.anywhere(shop_data::rub(1300)));
}

}  // namespace
}  // namespace kolv::test
