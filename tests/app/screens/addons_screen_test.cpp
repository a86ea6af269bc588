// The subscription, add-on and balance pages as a person meets them: the real
// model on the real store, the service double's pages, clicks and keys on the
// real window under Xvfb. Screenshots go to $KOLV_SHOTS when set.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "account_double.h"
#include "app/model/model.h"
#include "app/records/subscription.h"
#include "app/ui/addon_call.h"
#include "app/ui/balance_page.h"
#include "app/ui/home.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

constexpr double kGb = 1024.0 * 1024 * 1024;

class Addons : public ::testing::Test {
 protected:
  void SetUp() override {
    AppWorld::service().control("POST", "/addons/clear", {});
    shop.reset();
    world.storeText("consent", "2");
    signIn(100);
    world.storeSecret("session", "s-1");
  }
  // The account with that balance, added or replaced.
  void signIn(int balance) {
    testing::AccountDouble account(AppWorld::service());
    account.addAccount("olga@example.ru",
                       {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", balance}}},
                        {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"status_text", "Активна"},
                                                        {"ok", true}, {"days", 12}}}}},
                       {}, {}, "s-1");
  }
  void page(const QString& path, const QJsonObject& data) {
    AppWorld::service().control("POST", "/addons/page",
                                {{"email", "olga@example.ru"}, {"path", path}, {"data", data}});
  }
  QJsonObject asked(const QString& path) { return testing::AccountDouble(AppWorld::service()).asked(path); }
  // Started, signed in, the account section shown, then the page over it.
  void openOver(const QByteArray& item) {
    ASSERT_TRUE(screen.openSection("Аккаунт"));
    ASSERT_TRUE(waitUntil([&] { return world.model().me.has_value(); }));
    ASSERT_EQ(screen.stack(), screen.named("accountStack"));
    ASSERT_TRUE(screen.openOver("import QtQuick\nimport Kolv\n" + item));
  }
  // Waits until the item of that text stands still (a page lays out and
  // scrolls back to its top as its blocks grow), then clicks it.
  bool clickStill(const QString& text) {
    QPointF last(-1e9, -1e9);
    QElapsedTimer still;
    still.start();
    const bool settled = waitUntil([&] {
      QQuickItem* item = screen.find(text);
      if (!item) return false;
      const QPointF at = item->mapToScene(QPointF(0, 0));
      if (at != last) {
        last = at;
        still.restart();
      }
      return still.elapsed() >= 150;
    });
    return settled && screen.click(text);
  }
  // A click, made again while done() does not follow it (a click that an
  // opening question's shade or a moving page took goes nowhere).
  bool clickUntil(const QString& text, const std::function<bool()>& done) {
    for (int round = 0; round < 3; ++round)
      if (clickStill(text) && waitUntil(done, 10s)) return true;
    return done();
  }
  // The payment method of that label is the chosen one.
  bool chosen(const QString& method) {
    QQuickItem* row = control("QQuickItem", method);
    return row && row->property("on").toBool();
  }
  // A switch or other control found by class and name, pressed once still.
  bool pressStill(const char* kind, const QString& name) {
    QPointF last(-1e9, -1e9);
    QElapsedTimer still;
    still.start();
    const bool settled = waitUntil([&] {
      QQuickItem* item = control(kind, name);
      if (!item) return false;
      const QPointF at = item->mapToScene(QPointF(0, 0));
      if (at != last) {
        last = at;
        still.restart();
      }
      return still.elapsed() >= 150;
    });
    return settled && press(control(kind, name));
  }
  bool openQuestion(const QString& button, const QString& marker) {
    return clickUntil(button, [&] { return screen.shows(marker); });
  }
  void type(const QString& text) {
    for (const QChar c : text) QTest::keyClick(&screen.window(), c.toLatin1());
  }
  // The visible control of that class whose name or text is name.
  QQuickItem* control(const char* kind, const QString& name) {
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (found || !i->isVisible()) return;
      if (i->inherits(kind)) {
        QString own = i->property("text").toString();
        for (QObject* c : i->children())
          if (qstrcmp(c->metaObject()->className(), "QQuickAccessibleAttached") == 0 && !c->property("name").toString().isEmpty())
            own = c->property("name").toString();
        if (own == name) found = i;
      }
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(screen.window().contentItem());
    return found;
  }
  bool press(QQuickItem* item) {
    if (!item) return false;
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&screen.window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
    return true;
  }
  // Where the text stands in the window; the page scrolls as one, so tops
  // compare as the order of the page's blocks.
  qreal top(const QString& text) {
    QQuickItem* item = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (item || !i->isVisible()) return;
      if (i->property("text").toString() == text) item = i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(screen.window().contentItem());
    return item ? item->mapToScene(QPointF(0, 0)).y() : -1e9;
  }
  // The first list view shown, in the order of the items.
  QQuickItem* firstList() {
    QQuickItem* rows = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (!rows && i->isVisible() && i->inherits("QQuickListView")) rows = i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(screen.window().contentItem());
    return rows;
  }
  // Every page's own requests have been answered.
  bool idle() {
    return waitUntil([&] {
      bool none = true;
      std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
        for (AddonCall* c : i->findChildren<AddonCall*>(Qt::FindDirectChildrenOnly))
          if (c->running() > 0) none = false;
        for (BalancePage* c : i->findChildren<BalancePage*>(Qt::FindDirectChildrenOnly))
          if (c->running() > 0) none = false;
        for (QQuickItem* c : i->childItems()) walk(c);
      };
      walk(screen.window().contentItem());
      return none;
    });
  }
  QJsonArray sent(const QString& path) { return asked(path).value("bodies").toArray(); }
  // The payment page of the last order opened in the browser: paid there,
  // the browser sent back to the app.
  QString payInBrowser() {
    if (!waitUntil([&] { return !opened.urls().isEmpty(); })) return {};
    return shop.pay(opened.urls().last());
  }
  // Both schemes, at the size given.
  // Then small with large text, where nothing may overflow, be cut or overlap.
  void shots(const QString& name) {
    EXPECT_TRUE(screen.shot(name + "-light"));
    screen.setDark(true);
    EXPECT_TRUE(screen.shot(name + "-dark"));
    screen.setDark(false);
    screen.resize(QSize(896, 620));
    screen.setTextScale(1.5);
    // Cards ease to their height.
    waitUntil([&] { return screen.faults().isEmpty(); }, 1s);
    const QStringList faults = screen.faults();
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ":\n" << faults.join("\n").toStdString();
    EXPECT_TRUE(screen.shot(name + "-small-light"));
    screen.setDark(true);
    EXPECT_TRUE(screen.shot(name + "-small-dark"));
    screen.setDark(false);
    screen.setTextScale(1.0);
    screen.resize(kSize);
  }

  testing::ShopDouble shop{AppWorld::service()};
  testing::Opened opened;
  AppWorld world;
  static constexpr QSize kSize{1000, 1180};
  Screen screen{world, kSize};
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
  // This computer has a computer's icon, the Android phone a phone's; the
  // line of the full places stands in no device's row.
  const auto rowOf = [](QQuickItem* i) {
    while (i && !i->property("icon").isValid()) i = i->parentItem();
    return i;
  };
  QQuickItem* mine = rowOf(screen.anywhere("Ноутбук · это устройство"));
  QQuickItem* phone = rowOf(screen.anywhere("Телефон"));
  ASSERT_TRUE(mine && phone);
  EXPECT_EQ(mine->property("icon").toString(), "laptop");
  EXPECT_EQ(phone->property("icon").toString(), "smartphone");
  EXPECT_EQ(rowOf(screen.anywhere("Все места заняты. Удалите устройство, которым больше не пользуетесь, или добавьте места ниже.")),
            nullptr);
  // The one-element option is skipped; five months are said as such.
  EXPECT_FALSE(screen.shows("3 устройства"));
  EXPECT_TRUE(screen.shows("Сейчас 2 устройства: по 150 за место за каждый из 5 оставшихся месяцев подписки "
                           "(неполный считается целым). Дальше продление с учётом новых устройств."));
  // The warnings stand in the cards they speak of.
  for (const char* text : {"Все места заняты. Удалите устройство, которым больше не пользуетесь, или добавьте места ниже.",
                           "На балансе 100\u00a0₽: пополните его до окончания срока"}) {
    QQuickItem* line = screen.anywhere(text);
    ASSERT_NE(line, nullptr) << text;
    const QQuickItem* card = line->parentItem();
    // A card of the kit, or a type made from one (a card of rows).
    const auto isCard = [](const QQuickItem* i) {
      for (const QMetaObject* m = i->metaObject(); m; m = m->superClass())
        if (QString(m->className()).startsWith("AppCard")) return true;
      return false;
    };
    while (card && !isCard(card)) card = card->parentItem();
    ASSERT_NE(card, nullptr) << text << " stands outside every card";
    // (Once the card has eased to its height.)
    EXPECT_TRUE(waitUntil([&] {
      return card->mapRectToScene(QRectF(0, 0, card->width(), card->height()))
          .contains(line->mapRectToScene(QRectF(0, 0, line->width(), line->height())));
    })) << text;
  }
  // The rename button's tooltip, once it shows, lies over no other control
  // (the top bar's refresh button above it).
  QQuickItem* rename = screen.find("Переименовать");
  ASSERT_NE(rename, nullptr);
  QTest::mouseMove(&screen.window(), rename->mapToScene(QPointF(rename->width() / 2, rename->height() / 2)).toPoint());
  ASSERT_TRUE(waitUntil([&] { return screen.collect("Переименовать").size() > 1; }));
  EXPECT_TRUE(screen.shot("sub-page-tooltip"));  // once it has faded in
  for (const QString& f : screen.faults()) EXPECT_FALSE(f.startsWith("a tooltip")) << f.toStdString();

  QTest::mouseMove(&screen.window(), QPoint(screen.window().width() / 2, 4));
  ASSERT_TRUE(waitUntil([&] { return screen.collect("Переименовать").size() == 1; }));
  shots("sub-page");
}

TEST_F(Addons, RenamingSendsTheTrimmedNameOnceAndARefusalReadsAsAProblem) {
  page("/api/app/sub", subPage());
  openOver("SubScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("user-4821"));
  ASSERT_TRUE(openQuestion("Переименовать", "Своё название"));
  type("  Home  ");
  ASSERT_TRUE(clickUntil("Сохранить", [&] { return screen.shows("Название сохранено."); }));
  ASSERT_TRUE(screen.waitFor("Home"));
  // The first question is gone, its modal shade too.
  ASSERT_TRUE(screen.waitGone("Сохранить"));
  QJsonArray bodies = asked("/api/app/sub").value("bodies").toArray();
  EXPECT_EQ(bodies.last().toObject().value("label").toString(), "Home");
  EXPECT_EQ(bodies.last().toObject().value("hwid").toString(), world.model().device->hwid);

  // The same name again sends nothing.
  const int before = asked("/api/app/sub").value("count").toInt();
  ASSERT_TRUE(openQuestion("Переименовать", "Название видите только вы. Оставьте поле пустым, чтобы вернуть user-4821."));
  ASSERT_TRUE(clickStill("Сохранить"));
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

// The subscription page's numbers at their edges, one reload each: the
// devices caption and the full-places line by limit and count, the months
// of the extra places, and the method picker by price against balance.
TEST_F(Addons, TheSubscriptionPagesNumbersAtTheirEdges) {
  const QString full = "Все места заняты. Удалите устройство, которым больше не пользуетесь, или добавьте места ниже.";
  const struct {
    int limit, devices, months, balance, methods;
    QString caption;
    bool full;
    QString monthsText;
    bool picker;
  } cases[] = {
      {2, 2, 5, 100, 2, "Устройства · 2 из 2", true, "за каждый из 5 оставшихся месяцев подписки", true},
      {3, 2, 1, 149, 2, "Устройства · 2 из 3", false, "за оставшийся месяц подписки", true},
      {1, 2, 2, 150, 2, "Устройства · 2 из 1", true, "за каждый из 2 оставшихся месяцев подписки", false},
      {0, 2, 1, 0, 1, "Устройства", false, "за оставшийся месяц подписки", false},
  };
  bool opened = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption.toStdString() + " balance " + std::to_string(c.balance));
    QJsonObject data = subPage();
    data["limit"] = c.limit;
    QJsonArray devices;
    for (int i = 0; i < c.devices; ++i)
      devices.append(QJsonObject{{"id", QStringLiteral("d%1").arg(i)}, {"name", QStringLiteral("Устройство %1").arg(i + 1)}});
    data["devices"] = devices;
    QJsonObject places = data["slots"].toObject();
    places["months"] = c.months;
    data["slots"] = places;
    signIn(c.balance);  // the page's balance is the account's
    QJsonArray methods;
    for (int i = 1; i <= c.methods; ++i) methods.append(QJsonObject{{"id", i}, {"label", QStringLiteral("Способ %1").arg(i)}});
    data["methods"] = methods;
    page("/api/app/sub", data);
    const QString explained = "Сейчас 2 устройства: по 150 за место " + c.monthsText +
                              " (неполный считается целым). Дальше продление с учётом новых устройств.";
    if (!opened) {
      openOver("SubScreen { uuid: \"u1\" }");
      opened = true;
    } else {
      ASSERT_TRUE(clickUntil("Обновить", [&] { return screen.shows(explained) && screen.shows(c.caption); }));
    }
    ASSERT_TRUE(screen.waitFor(explained)) << screen.dump().toStdString();
    ASSERT_TRUE(screen.waitFor(c.caption));
    ASSERT_TRUE(idle());
    EXPECT_EQ(screen.anywhere(full) != nullptr, c.full);
    // The 150 of the first option against the balance.
    EXPECT_EQ(screen.anywhere("Способ оплаты") != nullptr, c.picker);
    // One caption: with a limit the counted one, without it the bare one.
    EXPECT_FALSE(screen.anywhere(c.limit >= 1 ? "Устройства" : "Устройства · 2 из 0"));
  }
}

TEST_F(Addons, ALoadThatFailsOffersARetryAndAReplyWithoutItsSubscriptionIsAnEmptyPage) {
  testing::AccountDouble fake(AppWorld::service());
  fake.script("/api/app/sub", 500, "panel");
  page("/api/app/sub", subPage());
  openOver("SubScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("Не получилось. Попробуйте через минуту или напишите в поддержку."));
  shots("sub-error");
  ASSERT_TRUE(clickUntil("Попробовать ещё раз", [&] { return screen.shows("user-4821"); }));
  EXPECT_TRUE(screen.shows("Устройства · 2 из 2"));
  // A reply without its subscription is the page: an empty list, which the
  // refresh loads again.
  fake.script("/api/app/sub", 200, {}, QJsonObject{{"ok", false}, {"status", "later"}, {"limit", 2}});
  ASSERT_TRUE(clickUntil("Обновить", [&] { return asked("/api/app/sub").value("count").toInt() >= 3; }));
  ASSERT_TRUE(screen.waitGone("user-4821"));
  ASSERT_TRUE(idle());
  EXPECT_FALSE(screen.shows("Устройства"));
  EXPECT_FALSE(screen.shows("Попробовать ещё раз"));
  EXPECT_FALSE(screen.shows("Не получилось. Попробуйте через минуту или напишите в поддержку."));
  shots("sub-empty");
  ASSERT_TRUE(clickUntil("Обновить", [&] { return screen.shows("user-4821"); }));
  EXPECT_TRUE(screen.shows("Устройства · 2 из 2"));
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
  screen.reveal("Операция 1");
  EXPECT_TRUE(screen.shows("—"));
  EXPECT_TRUE(screen.shows("\u2212250\u00a0₽"));
  shots("balance-operations");
  // The tab changes the list under it, not where the person is on the page:
  // scrolled until the tabs stand at the page's top, they stay there.
  QQuickItem* view = firstList();
  ASSERT_NE(view, nullptr);
  const qreal viewTop = view->mapToScene(QPointF(0, 0)).y();
  view->setProperty("contentY", view->property("contentY").toReal() + top("Платежи") - viewTop - 8);
  const qreal tabs = top("Платежи");
  ASSERT_LT(tabs, viewTop + 40);
  ASSERT_TRUE(clickUntil("Платежи", [&] { return screen.shows("Пополнение"); }));
  EXPECT_EQ(top("Платежи"), tabs);
  screen.reveal("Пополнение");
  shots("balance-payments");
  ASSERT_TRUE(clickUntil("Операции", [&] { return screen.shows("Операция 1"); }));
  screen.reveal("Пополнить");

  // An amount out of bounds: the button cannot be pressed, the bounds
  // show at once, and neither a click nor Enter sends anything.
  const int before = asked("/api/app/balance").value("count").toInt();
  QQuickItem* field = screen.find("Сумма");
  ASSERT_NE(field, nullptr);
  const QString bounds = "Сумма — от 100\u00a0₽ до 30\u00a0000\u00a0₽.";
  EXPECT_FALSE(screen.shows(bounds));
  const struct {
    const char* typed;
    const char* button;
    bool fits;
  } amounts[] = {{"50", "Пополнить на 50\u00a0₽", false},
                 {"99", "Пополнить на 99\u00a0₽", false},
                 {"100", "Пополнить на 100\u00a0₽", true},
                 {"30000", "Пополнить на 30\u00a0000\u00a0₽", true},
                 {"30001", "Пополнить на 30\u00a0001\u00a0₽", false}};
  for (const auto& a : amounts) {
    field->setProperty("text", "");
    field->forceActiveFocus();
    type(a.typed);
    ASSERT_TRUE(screen.waitFor(a.button)) << a.typed;
    QQuickItem* button = control("QQuickButton", a.button);
    ASSERT_NE(button, nullptr) << a.typed;
    EXPECT_EQ(button->isEnabled(), a.fits) << a.typed;
    EXPECT_EQ(screen.shows(bounds), !a.fits) << a.typed;
    if (a.fits) continue;
    if (a.typed == amounts[0].typed) {
      screen.reveal(a.button);
      shots("balance-out-of-bounds");
      field->forceActiveFocus();
    }
    QTest::keyClick(&screen.window(), Qt::Key_Return);
    clickStill(a.button);
    EXPECT_FALSE(screen.shows("Ждём оплату")) << a.typed;
  }
  EXPECT_EQ(asked("/api/app/balance").value("count").toInt(), before);
  field->setProperty("text", "");
  EXPECT_FALSE(screen.shows(bounds));
  // Letters never reach the field; ten digits are more than it takes.
  field->forceActiveFocus();
  type("x1234567890");
  EXPECT_EQ(field->property("text").toString().size(), 9);
  EXPECT_EQ(asked("/api/app/balance").value("count").toInt(), before);

  // "Показать ещё" asks for 30 more.
  screen.reveal("Показать ещё");
  ASSERT_TRUE(clickStill("Показать ещё"));
  ASSERT_TRUE(waitUntil([&] {
    return asked("/api/app/balance").value("bodies").toArray().last().toObject().value("n").toInt() == 60;
  }));
  ASSERT_TRUE(screen.waitGone("Показать ещё"));

  // A refresh answered with a refusal keeps the page as it was.
  testing::AccountDouble(AppWorld::service()).script("/api/app/balance", 200, {}, QJsonObject{{"ok", false}});
  const int asks = asked("/api/app/balance").value("count").toInt();
  ASSERT_TRUE(clickUntil("Обновить", [&] { return asked("/api/app/balance").value("count").toInt() > asks; }));
  ASSERT_TRUE(idle());
  QQuickItem* rows = firstList();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->property("count").toInt(), 45);

  // The highest itself is sent, by Enter in the field as by the button.
  screen.reveal("Сумма");
  field->setProperty("text", "");
  field->forceActiveFocus();
  type("30000");
  ASSERT_TRUE(screen.waitFor("Пополнить на 30\u00a0000\u00a0₽"));
  QTest::keyClick(&screen.window(), Qt::Key_Return);
  ASSERT_TRUE(screen.waitFor("Ждём оплату 30\u00a0000\u00a0₽"));
  EXPECT_EQ(sent("/api/app/balance").last().toObject().value("amount").toInt(), 30000);
}


QJsonArray twoMethods() {
  return QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}},
                    QJsonObject{{"id", 2}, {"label", "СБП"}, {"fee", 2.5}}};
}

// The shop data the add-on page loads beside its own: its balance and methods.
QJsonObject shopOffer(int balance) {
  return {{"target", QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"days", 12}}},
          {"months", QJsonArray{1}},
          {"prices", QJsonObject{{"1", QJsonObject{{"1", 199}}}}},
          {"devices", QJsonObject{{"base", 1}, {"now", 1}, {"max", 5}}},
          {"balance", balance},
          {"methods", twoMethods()}};
}

QJsonObject wlpPage(bool on) {
  QJsonObject data{{"uuid", "u1"},
                   {"on", on},
                   {"status", "ok"},
                   {"choices", QJsonArray{QJsonArray{1, 190}, QJsonArray{2}, QJsonArray{2, 290}}},
                   {"packs", QJsonArray{QJsonArray{10, 150}, QJsonArray{50, 490}}},
                   {"traffic_gb", 20},
                   {"months", 2},
                   {"renews", true},
                   {"slots", QJsonObject{{"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"name", "Ноутбук"}, {"info", "Linux"}, {"on", false}},
                                                                QJsonObject{{"id", "d2"}, {"name", "Телефон"}, {"info", "Android"}, {"on", false}}}},
                                         {"total", 0}, {"free", 0}, {"swap_days", 7}}},
                   {"countries", QJsonArray{QJsonArray{"de", "Германия", "🇩🇪", true}, QJsonArray{"nl", "Нидерланды", "🇳🇱", false},
                                            QJsonArray{"fi", "Финляндия"}}}};
  if (on) {
    data["left_gb"] = 4.5;
    data["choices"] = QJsonArray{QJsonArray{3, 390}};
    data["packs"] = QJsonArray{QJsonArray{10, 150}};
    QJsonObject held = data["slots"].toObject();
    held["total"] = 2;
    held["free"] = 1;
    data["slots"] = held;
  }
  return data;
}

TEST_F(Addons, TheAddOnTurnedOnForTwoDevicesFromTheBalanceThenItsModeSwitchedPerDevice) {
  signIn(300);
  shop.offer("u1", shopOffer(300));
  page("/api/app/wlp", wlpPage(false));
  openOver("WlpScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("На скольких устройствах")) << screen.dump().toStdString();
  ASSERT_TRUE(waitUntil([&] { return world.model().shop != nullptr; }));
  for (const char* text : {"Работает там, где обычные серверы не подключаются", "Свои 20 ГБ на 30 дней", "1 устройство",
                           "До 2 устройства", "Цена за 2 месяца — до конца подписки. Дальше опция продлевается вместе с ней.",
                           "Подключить за 190\u00a0₽"})
    EXPECT_TRUE(screen.shows(text)) << text;
  // The balance covers the price: no methods to pick, no balance line.
  EXPECT_FALSE(screen.shows("Способ оплаты"));
  EXPECT_FALSE(screen.shows("Включены"));
  shots("wlp-offer");

  ASSERT_TRUE(clickUntil("До 2 устройства", [&] { return screen.shows("Подключить за 290\u00a0₽"); }));
  ASSERT_TRUE(openQuestion("Подключить за 290\u00a0₽", "Списать 290\u00a0₽ с баланса?"));
  EXPECT_TRUE(screen.shows("«Zizuz evirar+» на 2 устройства."));
  ASSERT_TRUE(clickUntil("Оплатить", [&] { return screen.shows("«Zizuz evirar+» подключены"); }));
  EXPECT_TRUE(screen.shows("В списке локаций появился режим «Zizuz evirar+». Включайте его, когда обычные серверы не подключаются."));
  const QJsonObject bought = sent("/api/app/wlp").last().toObject();
  EXPECT_EQ(bought.value("action").toString(), "buy");
  EXPECT_EQ(bought.value("devices").toInt(), 2);
  EXPECT_EQ(bought.value("nonce").toString().size(), 22);
  EXPECT_TRUE(opened.urls().isEmpty());
  shots("wlp-done");

  // Done: the page again, now with the add-on on for two devices.
  ASSERT_TRUE(clickUntil("Готово", [&] { return screen.shows("Включены"); }));
  ASSERT_TRUE(screen.waitFor("Устройства · 2 устройства"));
  EXPECT_TRUE(screen.shows("Продлится вместе с подпиской"));
  EXPECT_TRUE(screen.shows("Трафик: 20 ГБ на 30 дней"));
  // The two places bought are the two devices'.
  EXPECT_TRUE(screen.shows("Свободно мест: 0. Сменить устройство можно раз в 7 дней."));
  // A computer, as the subscription page draws it, not a phone.
  for (const auto& [name, icon] : {std::pair{"Ноутбук", "laptop"}, std::pair{"Телефон", "smartphone"}}) {
    QQuickItem* row = screen.findAs(name, "RowItem");
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->property("icon").toString(), icon) << name;
  }
  EXPECT_FALSE(screen.shows("Финляндия"));
  shots("wlp-on");
  screen.reveal("Ноутбук");
  for (const char* device : {"Ноутбук", "Телефон"})
    ASSERT_TRUE(waitUntil([&] { return control("QQuickSwitch", device)->property("checked").toBool(); })) << device;

  // The mode off on the laptop: sent for that device, its switch follows the page.
  ASSERT_TRUE(pressStill("QQuickSwitch", "Ноутбук"));
  ASSERT_TRUE(screen.waitFor("Режим выключен на устройстве."));
  const QJsonObject turned = sent("/api/app/wlp").last().toObject();
  const QJsonObject asked = sent("/api/app/wlp")[sent("/api/app/wlp").size() - 2].toObject();
  EXPECT_EQ(asked.value("device").toString(), "d1");
  EXPECT_EQ(asked.value("on"), QJsonValue(false));
  EXPECT_EQ(turned.value("action").toString(), "info");
  ASSERT_TRUE(waitUntil([&] { return !control("QQuickSwitch", "Ноутбук")->property("checked").toBool(); }));
  EXPECT_TRUE(screen.shows("Свободно мест: 1. Сменить устройство можно раз в 7 дней."));

  // A change too soon: the problem with the page's own days, the switch stays on.
  testing::AccountDouble(AppWorld::service()).script("/api/app/wlp", 200, {}, QJsonObject{{"status", "wait"}});
  ASSERT_TRUE(pressStill("QQuickSwitch", "Телефон"));
  ASSERT_TRUE(screen.waitFor("Сменить устройство можно раз в 7 дней."));
  EXPECT_FALSE(screen.shows("Режим выключен на устройстве."));
  EXPECT_TRUE(control("QQuickSwitch", "Телефон")->property("checked").toBool());
  EXPECT_TRUE(control("QQuickSwitch", "Телефон")->isEnabled());
}

// The add-on bought for this computer from its offer in the location list:
// the mode's row stops being an offer once the subscription has the add-on,
// and the one place bought is this computer's, its switch on.
TEST_F(Addons, TheAddOnBoughtForOneDeviceBringsItsModeAndTurnsThisComputerOn) {
  const QString link = AppWorld::service().address(0) + "/sub/wlp-k";
  testing::AccountDouble account(AppWorld::service());
  account.addAccount("olga@example.ru",
                     {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", 300}}},
                      {"offers", QJsonObject{{"wlp", true}}},
                      {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"status_text", "Активна"},
                                                      {"ok", true}, {"days", 12}, {"wlp", false}, {"url", link}}}}},
                     {}, {}, "s-1");
  account.link("wlp-k", {testing::location("🌐 Авто"), testing::location("🇩🇪 Германия")});
  AppWorld::service().control("POST", "/addons/mode",
                              {{"key", "wlp-k"}, {"email", "olga@example.ru"}, {"uuid", "u1"},
                               {"location", testing::location("")}});
  shop.offer("u1", shopOffer(300));
  QJsonObject data = wlpPage(false);
  data["choices"] = QJsonArray{QJsonArray{1, 149}, QJsonArray{3, 349}};
  data["slots"] = QJsonObject{{"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"name", "Этот компьютер"},
                                                                 {"info", "Linux"}, {"on", false}}}},
                              {"total", 0}, {"free", 0}, {"swap_days", 7}};
  page("/api/app/wlp", data);
  world.start();

  // Under "Режимы": "Авто", and the add-on's mode as its offer.
  ASSERT_TRUE(screen.waitFor("Режимы", 20s)) << screen.dump().toStdString();
  ASSERT_TRUE(screen.waitFor("Zizuz evirar+"));
  EXPECT_TRUE(screen.shows("Авто"));
  EXPECT_TRUE(screen.shows("Не подключено · отдельная опция"));
  EXPECT_FALSE(screen.shows("Германия, Нидерланды"));
  ASSERT_TRUE(clickUntil("Подключить", [&] { return screen.shows("На скольких устройствах"); }));
  ASSERT_TRUE(waitUntil([&] { return world.model().shop != nullptr; }));
  ASSERT_TRUE(openQuestion("Подключить за 149\u00a0₽", "Списать 149\u00a0₽ с баланса?"));
  EXPECT_TRUE(screen.shows("«Zizuz evirar+» на 1 устройство."));
  ASSERT_TRUE(clickUntil("Оплатить", [&] { return screen.shows("«Zizuz evirar+» подключены"); }));
  EXPECT_TRUE(screen.shows("В списке локаций появился режим «Zizuz evirar+». Включайте его, когда обычные серверы не подключаются."));

  // The one place bought is this computer's.
  ASSERT_TRUE(clickUntil("Готово", [&] { return screen.shows("Включены"); }));
  ASSERT_TRUE(screen.waitFor("Устройства · 1 устройство"));
  screen.reveal("Этот компьютер");
  ASSERT_TRUE(waitUntil([&] {
    QQuickItem* on = control("QQuickSwitch", "Этот компьютер");
    return on && on->property("checked").toBool();
  }));
  EXPECT_TRUE(screen.shows("Свободно мест: 0. Сменить устройство можно раз в 7 дней."));
  ASSERT_TRUE(world.model().sub());
  EXPECT_TRUE(world.model().sub()->wlp);
  shots("wlp-bought-for-this-computer");

  // Back at the list: the mode is a location of its own, its chosen country first.
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitFor("Германия, Нидерланды")) << screen.dump().toStdString();
  EXPECT_FALSE(screen.shows("Не подключено · отдельная опция"));
  EXPECT_TRUE(screen.shows("Zizuz evirar+"));
  EXPECT_TRUE(screen.shows("Авто"));
  // The home page's own layout at the small size is the home tests' to judge.
  for (const bool dark : {false, true}) {
    screen.setDark(dark);
    EXPECT_TRUE(screen.shot(QString("wlp-mode-in-the-list-") + (dark ? "dark" : "light")));
  }
  screen.setDark(false);
}

TEST_F(Addons, ATrafficPackPaidOnThePaymentPageWithTheMethodPickedAndFoundPaidByThePoll) {
  shop.offer("u1", shopOffer(0));
  page("/api/app/wlp", wlpPage(true));
  openOver("WlpScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("Осталось 4.5 ГБ")) << screen.dump().toStdString();
  ASSERT_TRUE(screen.waitFor("Способ оплаты"));
  EXPECT_TRUE(screen.shows("Свои 20 ГБ на 30 дней"));
  // The running part first, then the methods, the packs and more devices;
  // the page's column places its blocks once it has polished.
  const QStringList order{"Режим «Zizuz evirar+» — в списке локаций", "Страна первой в списке", "Способ оплаты",
                          "Докупить трафик", "Больше устройств", "3 устройства",
                          "Перейти на 3 устройства за 390\u00a0₽",
                          "Оплата опции не возвращается; если подключить не удалось, деньги сразу вернутся на баланс."};
  const auto tops = [&] {
    QString out;
    for (const QString& t : order) out += t + " " + QString::number(top(t)) + "\n";
    return out.toStdString();
  };
  EXPECT_TRUE(waitUntil([&] {
    for (qsizetype i = 1; i < order.size(); ++i)
      if (!(top(order[i - 1]) < top(order[i]))) return false;
    return true;
  })) << tops();
  EXPECT_FALSE(screen.shows("На скольких устройствах"));
  shots("wlp-on-methods");

  screen.reveal("СБП");
  ASSERT_TRUE(clickUntil("СБП", [&] { return chosen("СБП"); }));
  // The last pack still on its way: the page says so and asks nothing more.
  testing::AccountDouble(AppWorld::service()).script("/api/app/wlp", 200, {}, QJsonObject{{"ok", false}, {"status", "wait"}});
  screen.reveal("+10 ГБ");
  ASSERT_TRUE(clickUntil("+10 ГБ", [&] { return screen.shows("Прошлая докупка трафика ещё обрабатывается. Попробуйте через пару минут."); }));
  EXPECT_FALSE(world.model().shopResult);
  ASSERT_TRUE(idle());
  // Short of the price: no question, the payment page.
  screen.reveal("+10 ГБ");
  ASSERT_TRUE(clickUntil("+10 ГБ", [&] { return screen.shows("Ждём оплату 150\u00a0₽"); }));
  const QJsonArray bodies = sent("/api/app/wlp");
  const QJsonObject first = bodies[bodies.size() - 2].toObject(), second = bodies.last().toObject();
  EXPECT_EQ(first.value("action").toString(), "pack");
  EXPECT_EQ(first.value("gb").toInt(), 10);
  EXPECT_EQ(first.value("nonce").toString().size(), 22);
  EXPECT_EQ(second.value("action").toString(), "pay");
  EXPECT_EQ(second.value("gb").toInt(), 10);
  EXPECT_EQ(second.value("method").toInt(), 2);
  EXPECT_FALSE(second.contains("nonce"));
  EXPECT_TRUE(screen.shows("Проверяем оплату"));
  shots("wlp-waiting");

  // Paid in the browser; the app learns it from its next look at the order.
  EXPECT_EQ(payInBrowser(), "kolv://paid");
  world.clock.advance(5s);
  ASSERT_TRUE(screen.waitFor("Трафик добавлен"));
  EXPECT_TRUE(screen.shows("Трафик режима «Zizuz evirar+» пополнен."));
  // 14.5 left: from 10 on without decimals.
  ASSERT_TRUE(clickUntil("Готово", [&] { return screen.shows("Осталось 15 ГБ"); }));
  // A pack the balance covers asks first, naming the traffic's add-on.
  shop.offer("u1", shopOffer(500));
  await(world.model().loadShopAsync(QStringLiteral("u1")));
  screen.reveal("+10 ГБ");
  ASSERT_TRUE(openQuestion("+10 ГБ", "Списать 150\u00a0₽ с баланса?"));
  EXPECT_TRUE(screen.shows("Трафик «Riror orovivo+»: 10 ГБ.")) << screen.dump().toStdString();
  ASSERT_TRUE(clickUntil("Отмена", [&] { return !screen.shows("Списать 150\u00a0₽ с баланса?"); }));
}

TEST_F(Addons, ExtraPlacesPaidOnThePaymentPageWithWhatTheBalanceLacks) {
  QJsonObject data = subPage();
  data["methods"] = twoMethods();
  page("/api/app/sub", data);
  openOver("SubScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("user-4821")) << screen.dump().toStdString();
  screen.reveal("2 устройства");
  ASSERT_TRUE(clickUntil("2 устройства", [&] { return screen.shows("Перейти к оплате · 300\u00a0₽"); }));
  ASSERT_TRUE(screen.shows("Способ оплаты"));
  screen.reveal("СБП");
  ASSERT_TRUE(clickUntil("СБП", [&] { return chosen("СБП"); }));
  screen.reveal("Перейти к оплате · 300\u00a0₽");
  // The balance's 100 go first; the page asks for the rest.
  ASSERT_TRUE(clickUntil("Перейти к оплате · 300\u00a0₽", [&] { return screen.shows("Ждём оплату 200\u00a0₽"); }));
  const QJsonArray bodies = sent("/api/app/sub");
  const QJsonObject first = bodies[bodies.size() - 2].toObject(), second = bodies.last().toObject();
  EXPECT_EQ(first.value("action").toString(), "slots_buy");
  EXPECT_EQ(first.value("to").toInt(), 2);
  EXPECT_EQ(first.value("nonce").toString().size(), 22);
  EXPECT_EQ(second.value("action").toString(), "slots_pay");
  EXPECT_EQ(second.value("to").toInt(), 2);
  EXPECT_EQ(second.value("method").toInt(), 2);
  EXPECT_EQ(second.value("hwid").toString(), world.model().device->hwid);
  EXPECT_FALSE(second.contains("nonce"));
  shots("sub-waiting");

  const QString back = payInBrowser();
  ASSERT_EQ(back, "kolv://paid");
  world.model().onLink(QUrl(back));
  ASSERT_TRUE(screen.waitFor("Устройства добавлены"));
  EXPECT_TRUE(screen.shows("Новые места уже действуют: подключайте подписку на других устройствах."));
  shots("sub-done");
  ASSERT_TRUE(clickUntil("Готово", [&] { return screen.shows("Сейчас 4 устройства: по 150 за место за каждый из 5 оставшихся месяцев подписки "
                             "(неполный считается целым). Дальше продление с учётом новых устройств."); }));
  EXPECT_TRUE(screen.shows("На балансе 0\u00a0₽: пополните его до окончания срока"));
}

TEST_F(Addons, TopUpsWithAPresetAndWithAnOwnAmountEndOnThePaymentPage) {
  QJsonObject data = balancePage();
  data["methods"] = twoMethods();
  page("/api/app/balance", data);
  openOver("BalanceScreen {}");
  ASSERT_TRUE(screen.waitFor("Пополнить на 300\u00a0₽")) << screen.dump().toStdString();
  EXPECT_TRUE(screen.shows("100\u00a0₽"));
  ASSERT_TRUE(clickUntil("Пополнить на 300\u00a0₽", [&] { return screen.shows("Ждём оплату 300\u00a0₽"); }));
  QJsonObject body = sent("/api/app/balance").last().toObject();
  EXPECT_EQ(body.value("action").toString(), "topup");
  EXPECT_EQ(body.value("amount").toInt(), 300);
  EXPECT_EQ(body.value("method").toInt(), 1);
  // A top-up asked again after a kill or a broken connection is the same one.
  EXPECT_EQ(body.value("nonce").toString().size(), 22);
  shots("balance-waiting");
  const QString back = payInBrowser();
  ASSERT_EQ(back, "kolv://paid");
  world.model().onLink(QUrl(back));
  ASSERT_TRUE(screen.waitFor("Баланс пополнен"));
  shots("balance-done");
  ASSERT_TRUE(clickUntil("Готово", [&] { return screen.shows("400\u00a0₽"); }));

  // An own amount and the other method; this time the poll finds it paid.
  screen.reveal("Сумма");
  QQuickItem* field = screen.find("Сумма");
  ASSERT_NE(field, nullptr);
  field->forceActiveFocus();
  type("1500");
  ASSERT_TRUE(screen.waitFor("Пополнить на 1\u00a0500\u00a0₽"));
  // No preset is chosen while the field holds an amount.
  EXPECT_FALSE(control("QQuickButton", "300\u00a0₽")->property("chosen").toBool());
  ASSERT_TRUE(clickUntil("СБП", [&] { return chosen("СБП"); }));
  ASSERT_TRUE(clickUntil("Пополнить на 1\u00a0500\u00a0₽", [&] { return screen.shows("Ждём оплату 1\u00a0500\u00a0₽"); }));
  body = sent("/api/app/balance").last().toObject();
  EXPECT_EQ(body.value("amount").toInt(), 1500);
  EXPECT_EQ(body.value("method").toInt(), 2);
  EXPECT_EQ(payInBrowser(), "kolv://paid");
  // The first top-up's check ends with the account's refresh; a tick while
  // it runs asks nothing, and the tick below is the only one.
  ASSERT_TRUE(waitUntil([&] { return !world.model().orderChecking; }));
  world.clock.advance(5s);
  ASSERT_TRUE(screen.waitFor("Баланс пополнен"));
  ASSERT_TRUE(clickUntil("Готово", [&] { return screen.shows("1\u00a0900\u00a0₽"); }));
  EXPECT_EQ(screen.find("Сумма")->property("text").toString(), "");
}

// The coming renewals: each with its day or that it ended, what the balance
// lacks for it, the subscriptions that end without renewal, and the top-up
// that covers them all.
TEST_F(Addons, TheComingRenewalsSayWhatTheBalanceLacks) {
  QJsonObject data = balancePage();
  const QDateTime at = QDateTime::currentDateTime().addDays(3);
  data["upcoming"] = QJsonObject{
      {"rows", QJsonArray{QJsonObject{{"name", "Дом"}, {"at", at.toSecsSinceEpoch()}, {"price", 199}, {"short", 99}},
                          QJsonObject{{"name", "Работа"}, {"late", true}, {"price", 299}, {"short", 0}}, 7}},
      {"soon", QJsonArray{QJsonObject{{"name", "Дача"}, {"exp", "2027-01-05T10:00:00Z"}}, "Дача"}},
      {"need", 1500}};
  page("/api/app/balance", data);
  openOver("BalanceScreen {}");
  ASSERT_TRUE(screen.waitFor("Ближайшие списания")) << screen.dump().toStdString();
  EXPECT_TRUE(screen.shows("Автопродление " + home::dayOf(at.date(), QDate::currentDate())));
  EXPECT_TRUE(screen.shows("не хватит 99\u00a0₽"));
  EXPECT_TRUE(screen.shows("Закончилась, продлится, как только хватит баланса"));
  EXPECT_TRUE(screen.shows("хватит"));
  EXPECT_TRUE(screen.shows("Дача закончится " + home::dayOf(QDateTime::fromString("2027-01-05T10:00:00Z", Qt::ISODate)
                                                                  .toLocalTime().date(), QDate::currentDate()) +
                           ", автопродление выключено."));
  shots("balance-upcoming");
  ASSERT_TRUE(clickUntil("Чтобы хватило на все продления: пополнить на 1\u00a0500\u00a0₽",
                         [&] { return screen.shows("Пополнить на 1\u00a0500\u00a0₽"); }));
  EXPECT_EQ(screen.find("Сумма")->property("text").toString(), "1500");
}

// What the renewals lack, when it is below the lowest top-up, is suggested
// as the lowest; at the lowest and above, as it is.
TEST_F(Addons, TheSuggestedTopUpIsNeverBelowTheLowest) {
  const struct {
    int need;
    const char* shown;
    const char* typed;
  } cases[] = {{48, "Чтобы хватило на все продления: пополнить на 100\u00a0₽", "100"},
               {99, "Чтобы хватило на все продления: пополнить на 100\u00a0₽", "100"},
               {100, "Чтобы хватило на все продления: пополнить на 100\u00a0₽", "100"},
               {101, "Чтобы хватило на все продления: пополнить на 101\u00a0₽", "101"}};
  for (const auto& c : cases) {
    QJsonObject data = balancePage();
    data["upcoming"] = QJsonObject{
        {"rows", QJsonArray{QJsonObject{{"name", "Дом"}, {"at", 1800000000}, {"price", 199}, {"short", c.need}}}},
        {"need", c.need}};
    page("/api/app/balance", data);
    if (c.need == cases[0].need) openOver("BalanceScreen {}");
    else ASSERT_TRUE(clickUntil("Обновить", [&] { return screen.shows(c.shown); })) << c.need;
    ASSERT_TRUE(screen.waitFor(c.shown)) << c.need << "\n" << screen.dump().toStdString();
    ASSERT_TRUE(clickUntil(c.shown, [&] { return screen.find("Сумма")->property("text").toString() == c.typed; }))
        << c.need;
    QQuickItem* button = control("QQuickButton", QString("Пополнить на ") + c.typed + "\u00a0₽");
    ASSERT_NE(button, nullptr) << c.need;
    EXPECT_TRUE(button->isEnabled()) << c.need;
    screen.find("Сумма")->setProperty("text", "");
  }
}

// Amounts typed while refreshes change the lists (a new operation and a new
// payment first, then an operation changed in the middle) keep every digit:
// the keys stay with the field whatever the rows do.
TEST_F(Addons, TheAmountBeingTypedKeepsItsDigitsWhileTheListsChange) {
  QJsonObject data = balancePage();
  page("/api/app/balance", data);
  openOver("BalanceScreen {}");
  ASSERT_TRUE(screen.waitFor("Оплачивает продления, устройства и опции")) << screen.dump().toStdString();
  QQuickItem* rows = firstList();
  ASSERT_NE(rows, nullptr);
  // The operation note of a row of the list shown.
  const auto note = [&](int row) {
    auto* model = qobject_cast<QAbstractItemModel*>(rows->property("model").value<QObject*>());
    if (!model || row >= model->rowCount()) return QString();
    const QHash<int, QByteArray> roles = model->roleNames();
    if (roles.key("note", -1) < 0) return model->data(model->index(row, 0), roles.key("op")).toMap().value("note").toString();
    return model->data(model->index(row, 0), roles.key("note")).toString();
  };
  ASSERT_TRUE(waitUntil([&] { return note(0) == "Операция 0"; }));
  screen.reveal("Сумма");
  QQuickItem* field = screen.find("Сумма");
  ASSERT_NE(field, nullptr);
  field->forceActiveFocus();
  type("15");
  ASSERT_TRUE(screen.waitFor("Пополнить на 15\u00a0₽"));

  // The shell's refresh key, pressed in the field.
  const auto refresh = [&](const QJsonObject& next, int row, const QString& shown) {
    page("/api/app/balance", next);
    const int asks = asked("/api/app/balance").value("count").toInt();
    QTest::keyClick(&screen.window(), Qt::Key_F5);
    return waitUntil([&] { return asked("/api/app/balance").value("count").toInt() > asks; }) && idle() &&
           waitUntil([&] { return note(row) == shown; });
  };
  QJsonArray history = data.value("history").toArray();
  history.prepend(QJsonObject{{"ts", 1800003600}, {"kind", "topup"}, {"note", "Пополнение"}, {"amount", 500}});
  QJsonArray orders = data.value("orders").toArray();
  orders.prepend(QJsonObject{{"ts", 1800003600}, {"title", "Пополнение 2"}, {"status", "paid"},
                             {"status_text", "Оплачен"}, {"amount", 500}});
  data["history"] = history;
  data["orders"] = orders;
  ASSERT_TRUE(refresh(data, 0, "Пополнение")) << note(0).toStdString();
  type("0");
  EXPECT_TRUE(field->hasActiveFocus());
  EXPECT_EQ(field->property("text").toString(), "150");
  history[10] = QJsonObject{{"ts", 1800000000}, {"kind", "renew"}, {"note", "Продление «Дом»"}, {"amount", -250}};
  data["history"] = history;
  ASSERT_TRUE(refresh(data, 10, "Продление «Дом»")) << note(10).toStdString();
  type("0");
  EXPECT_TRUE(field->hasActiveFocus());
  EXPECT_EQ(field->property("text").toString(), "1500");
  EXPECT_TRUE(screen.shows("Пополнить на 1\u00a0500\u00a0₽"));
  EXPECT_EQ(rows->property("count").toInt(), 30);
}

TEST_F(Addons, TheAddOnPageSaysWhyItCannotBeHadAndKeepsItsPageOnARefusal) {
  QJsonObject data = wlpPage(false);
  data["status"] = "trial";
  page("/api/app/wlp", data);
  openOver("WlpScreen { uuid: \"u1\" }");
  ASSERT_TRUE(screen.waitFor("На пробном периоде опция не подключается: она добавляется к оплаченной подписке."));
  EXPECT_TRUE(screen.shows("Выбрать тариф"));
  EXPECT_FALSE(screen.shows("На скольких устройствах"));
  shots("wlp-trial");
  testing::AccountDouble(AppWorld::service()).script("/api/app/wlp", 200, {}, QJsonObject{{"ok", false}});
  ASSERT_TRUE(clickUntil("Обновить", [&] { return asked("/api/app/wlp").value("count").toInt() >= 2; }));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(screen.shows("Выбрать тариф"));
}


TEST_F(Addons, TheWebAccountOpensOnlyByAnHttpsOneTimeLink) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Аккаунт"));
  ASSERT_TRUE(clickUntil("Аккаунт", [&] { return screen.shows("Личный кабинет"); }));
  testing::AccountDouble fake(AppWorld::service());
  // A plain address is never opened.
  fake.script("/api/app/open", 200, {}, QJsonObject{{"url", "http://cabinet.kolv.example/login?t=1"}});
  ASSERT_TRUE(clickUntil("Личный кабинет", [&] { return world.model().note == QString("Не удалось открыть браузер"); }));
  EXPECT_EQ(sent("/api/app/open").last().toObject().value("to").toString(), "subs");
  world.model().note.reset();
  ASSERT_TRUE(clickUntil("Личный кабинет", [&] { return !opened.urls().isEmpty(); }));
  // The one-time link, moved onto the mirror that answered.
  const QUrl link(opened.urls().last());
  EXPECT_EQ(link.scheme(), "https");
  EXPECT_EQ(link.host(), "127.0.0.1");
  EXPECT_TRUE(link.path().startsWith("/app/open/t-")) << link.toString().toStdString();
  EXPECT_EQ(opened.urls().size(), 1);
  EXPECT_FALSE(world.model().note.has_value());
}

}  // namespace
}  // namespace kolv::test
