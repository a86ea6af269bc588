// The subscription, add-on and balance pages as a person meets them: the real
// model on the real store, the service double's pages, clicks and keys on the
// real window under Xvfb. Screenshots go to $KOLV_SHOTS when set.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "account_double.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

constexpr double kGb = 1024.0 * 1024 * 1024;

class Addons : public ::testing::Test {
 protected:
  void SetUp() override {
    AppWorld::service().control("POST", "/addons/clear", {});
    world.storeText("consent", "2");
    testing::AccountDouble account(AppWorld::service());
    account.addAccount("olga@example.ru",
                       {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", balance}}},
                        {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"status_text", "Активна"},
                                                        {"ok", true}, {"days", 12}}}}},
                       {}, {}, "s-1");
    world.storeSecret("session", "s-1");
  }
  void page(const QString& path, const QJsonObject& data) {
    AppWorld::service().control("POST", "/addons/page",
                                {{"email", "olga@example.ru"}, {"path", path}, {"data", data}});
  }
  QJsonObject asked(const QString& path) { return testing::AccountDouble(AppWorld::service()).asked(path); }
  // Started, signed in, the account section shown, then the page over it.
  void openOver(const QByteArray& item) {
    world.start();
    ASSERT_TRUE(screen.waitFor("Аккаунт"));
    ASSERT_TRUE(screen.click("Аккаунт"));
    ASSERT_TRUE(waitUntil([&] { return world.model().me.has_value(); }));
    QQmlComponent component(&screen.engine());
    component.setData("import QtQuick\nimport Kolv\n" + item, QUrl("qrc:/test/Over.qml"));
    QQuickItem* stack = screen.named("accountStack");
    ASSERT_TRUE(stack && component.isReady()) << component.errorString().toStdString();
    ASSERT_TRUE(QMetaObject::invokeMethod(stack, "open", Q_ARG(QVariant, QVariant::fromValue(&component)),
                                          Q_ARG(QVariant, QVariantMap{})));
    ASSERT_TRUE(waitUntil([&] { return !stack->property("busy").toBool() && stack->property("depth").toInt() == 2; }));
  }
  // Scrolls the page that holds the item of that text until it shows.
  void reveal(const QString& text) {
    QQuickItem* item = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (item || !i->isVisible()) return;
      const QVariant own = i->property("text");
      if (own.isValid() && own.toString() == text) item = i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(screen.window().contentItem());
    for (QQuickItem* p = item ? item->parentItem() : nullptr; p; p = p->parentItem()) {
      if (!p->inherits("QQuickFlickable")) continue;
      // A list view lays out as it scrolls, so aim again until the item stands still.
      for (int round = 0; round < 8; ++round) {
        QQuickItem* content = p->property("contentItem").value<QQuickItem*>();
        const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
        // A list view's header lies above its origin.
        const qreal origin = p->property("originY").toReal();
        const qreal most = origin + std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
        const qreal want = std::clamp<qreal>(y - p->height() / 2, origin, most);
        if (std::abs(p->property("contentY").toReal() - want) < 1) break;
        p->setProperty("contentY", want);
        QCoreApplication::processEvents();
      }
      return;
    }
  }
  // A click that opens a question; a click the closing one before it took
  // is made again (an open question's shade takes any further click).
  bool openQuestion(const QString& button, const QString& marker) {
    for (int round = 0; round < 3; ++round)
      if (screen.click(button) && screen.waitFor(marker, 4s)) return true;
    return false;
  }
  void type(const QString& text) {
    for (const QChar c : text) QTest::keyClick(&screen.window(), c.toLatin1());
  }
  // Both schemes, at the size given.
  void shots(const QString& name) {
    EXPECT_TRUE(screen.shot(name + "-light"));
    screen.setDark(true);
    EXPECT_TRUE(screen.shot(name + "-dark"));
    screen.setDark(false);
  }

  int balance = 100;
  AppWorld world;
  Screen screen{world, QSize(1000, 1180)};
};

QJsonObject subPage() {
  return {{"uuid", "u1"},
          {"sub", QJsonObject{{"uuid", "u1"}, {"status_text", "Активна"}, {"ok", true}, {"days", 12},
                              {"expire_at", "2030-03-05T10:00:00Z"}, {"used", 1.5 * kGb}, {"cap", 0},
                              {"autorenew", true}, {"renew_price", 290}}},
          {"label", ""},
          {"username", "user-4821"},
          {"limit", 2},
          {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"name", "Ноутбук"}, {"this", true}, {"info", "Linux"}},
                                 QJsonObject{{"id", "d2"}, {"name", "Телефон"}, {"info", "Android"}}}},
          {"slots", QJsonObject{{"options", QJsonArray{QJsonArray{1, 150}, QJsonArray{3}, QJsonArray{2, 300}}},
                                {"months", 5}, {"total", 2}, {"hint", "по 150 за место"}}},
          {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}}},
          {"balance", 100}};
}

TEST_F(Addons, TheSubscriptionPageShowsItsTermsDevicesAndPlaces) {
  page("/api/app/sub", subPage());
  openOver("SubScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("user-4821")) << screen.dump().toStdString();
  for (const char* text : {"Подписка", "Активна", "Осталось 12 дней", "Трафик без ограничений",
                           "Использовано в этом месяце: 1,5 ГБ", "Автопродление", "Устройства · 2 из 2",
                           "Ноутбук · это устройство", "Телефон",
                           "Все места заняты. Удалите устройство, которым больше не пользуетесь, или добавьте места ниже.",
                           "На балансе 100\u00a0₽: пополните его до окончания срока", "Больше устройств",
                           "Перейти к оплате · 150\u00a0₽",
                           "На балансе 100\u00a0₽: на странице оплаты останется доплатить разницу"})
    EXPECT_TRUE(screen.shows(text)) << text;
  // The one-element option is skipped; five months are said as such.
  EXPECT_FALSE(screen.shows("3 устройства"));
  EXPECT_TRUE(screen.shows("Сейчас 2 устройства: по 150 за место за каждый из 5 оставшихся месяцев подписки "
                           "(неполный считается целым). Дальше продление с учётом новых устройств."));
  shots("sub-page");
}

TEST_F(Addons, RenamingSendsTheTrimmedNameOnceAndARefusalReadsAsAProblem) {
  page("/api/app/sub", subPage());
  openOver("SubScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("user-4821"));
  ASSERT_TRUE(openQuestion("Переименовать", "Своё название"));
  type("  Home  ");
  ASSERT_TRUE(screen.click("Сохранить"));
  ASSERT_TRUE(screen.waitFor("Название сохранено."));
  ASSERT_TRUE(screen.waitFor("Home"));
  // The first question is gone, its modal shade too.
  ASSERT_TRUE(screen.waitGone("Сохранить"));
  QJsonArray bodies = asked("/api/app/sub").value("bodies").toArray();
  EXPECT_EQ(bodies.last().toObject().value("label").toString(), "Home");
  EXPECT_EQ(bodies.last().toObject().value("hwid").toString(), world.model().device->hwid);

  // The same name again sends nothing.
  const int before = asked("/api/app/sub").value("count").toInt();
  ASSERT_TRUE(openQuestion("Переименовать", "Название видите только вы. Оставьте поле пустым, чтобы вернуть user-4821."));
  ASSERT_TRUE(screen.click("Сохранить"));
  QTest::qWait(200);
  EXPECT_EQ(asked("/api/app/sub").value("count").toInt(), before);

  // A device already gone: the problem, not the good text.
  testing::AccountDouble(AppWorld::service())
      .script("/api/app/sub", 200, {}, QJsonObject{{"status", "gone"}, {"sub", subPage().value("sub")}});
  ASSERT_TRUE(screen.waitGone("Сохранить"));
  ASSERT_TRUE(openQuestion("Удалить", "Удалить устройство?"));
  ASSERT_TRUE(screen.shows("Это устройство, на котором вы сейчас. Место освободится; приложение займёт его снова при следующем подключении."));
  // The dialog's own button.
  QQuickItem* yes = nullptr;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (!i->isVisible()) return;
    if (i->inherits("QQuickButton") && i->property("text").toString() == "Удалить") yes = i;
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(screen.window().contentItem());
  ASSERT_NE(yes, nullptr);
  const QPointF at = yes->mapToScene(QPointF(yes->width() / 2, yes->height() / 2));
  QTest::mouseClick(&screen.window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
  ASSERT_TRUE(screen.waitFor("Этого устройства уже нет в списке."));
  EXPECT_FALSE(screen.shows("Устройство удалено."));
}

TEST_F(Addons, ALoadThatFailsOffersARetryAndThenShowsThePage) {
  testing::AccountDouble(AppWorld::service()).script("/api/app/sub", 500, "panel");
  page("/api/app/sub", subPage());
  openOver("SubScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("Не получилось. Попробуйте через минуту или напишите в поддержку."));
  ASSERT_TRUE(screen.click("Попробовать ещё раз"));
  ASSERT_TRUE(screen.waitFor("user-4821"));
}

QJsonObject balancePage() {
  QJsonArray history;
  for (int i = 0; i < 45; ++i)
    history.append(QJsonObject{{"ts", 1800000000 - i * 3600}, {"kind", "renew"}, {"note", QString("Операция %1").arg(i)},
                               {"amount", i == 0 ? 0 : -250}});
  return {{"presets", QJsonArray{100, 300, 500}},
          {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}}},
          {"history", history},
          {"orders", QJsonArray{QJsonObject{{"ts", 1800000000}, {"title", "Пополнение"}, {"status", "paid"},
                                            {"status_text", "Оплачен"}, {"amount", 500}}}}};
}

TEST_F(Addons, TheBalancePageTopsUpWithinItsBoundsAndPagesItsOperations) {
  page("/api/app/balance", balancePage());
  openOver("BalanceScreen {}");
  ASSERT_TRUE(screen.waitFor("Оплачивает продления, устройства и опции")) << screen.dump().toStdString();
  EXPECT_TRUE(screen.shows("Пополнить на 300\u00a0₽"));
  shots("balance-page");
  reveal("Операция 1");
  EXPECT_TRUE(screen.shows("—"));
  EXPECT_TRUE(screen.shows("\u2212250\u00a0₽"));
  reveal("Пополнить");

  // An amount out of bounds is refused, nothing is sent.
  const int before = asked("/api/app/balance").value("count").toInt();
  QQuickItem* field = screen.find("Сумма");
  ASSERT_NE(field, nullptr);
  field->forceActiveFocus();
  type("50");
  ASSERT_TRUE(screen.waitFor("Пополнить на 50\u00a0₽"));
  ASSERT_TRUE(screen.click("Пополнить на 50\u00a0₽"));
  ASSERT_TRUE(screen.waitFor("Сумма — от 100\u00a0₽ до 30\u00a0000\u00a0₽."));
  // Letters never reach the field; ten digits are more than it takes.
  field->forceActiveFocus();
  type("x1234567890");
  EXPECT_EQ(field->property("text").toString().size(), 9);
  EXPECT_EQ(asked("/api/app/balance").value("count").toInt(), before);

  // "Показать ещё" asks for 30 more.
  reveal("Показать ещё");
  ASSERT_TRUE(screen.click("Показать ещё"));
  ASSERT_TRUE(waitUntil([&] {
    return asked("/api/app/balance").value("bodies").toArray().last().toObject().value("n").toInt() == 60;
  }));
  ASSERT_TRUE(screen.waitGone("Показать ещё"));
}

}  // namespace
}  // namespace kolv::test
