// The shop as a person meets it: the real model on the real store, the real
// kolvd, the service double with its payment page, clicks on the real window
// under Xvfb, the browser a recording xdg-open whose page the test follows.
// Screenshots go to $KOLV_SHOTS when set.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/service/connectivity.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"

namespace kolv::test {
namespace {

using kolv::testing::Opened;
using namespace std::chrono_literals;

QJsonObject sub(const QString& uuid, const QString& name, int days, const QString& link) {
  return {{"uuid", uuid}, {"name", name}, {"status_text", "Активна"}, {"url", link},
          {"ok", true},   {"days", days}};
}

QJsonObject prices(std::initializer_list<std::pair<int, int>> byMonths) {
  QJsonObject out;
  for (auto [m, rub] : byMonths) {
    QJsonObject byDevices;
    for (int d = 1; d <= 5; ++d) byDevices[QString::number(d)] = rub + (d - 1) * 100;
    out[QString::number(m)] = byDevices;
  }
  return out;
}

QJsonObject plans(const QString& uuid, const QString& name, int balance = 0) {
  QJsonObject target;
  if (!uuid.isEmpty()) target = {{"uuid", uuid}, {"name", name}, {"days", 12}};
  return {{"target", target},
          {"months", QJsonArray{1, 3, 12}},
          {"prices", prices({{1, 200}, {3, 540}, {12, 1680}})},
          {"devices", QJsonObject{{"base", 1}, {"now", 2}, {"max", 5}}},
          {"balance", balance},
          {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}},
                                 QJsonObject{{"id", 2}, {"label", "СБП"}, {"fee", 2.5}}}},
          {"traffic", "Безлимитный трафик"},
          {"terms", "https://kolv.example/terms"}};
}

class Shop : public ::testing::Test {
 protected:
  void SetUp() override {
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:1/")};
    shop.reset();
    link = AppWorld::service().address(0) + "/sub/k1";
    world.storeText("consent", "2");
  }

  AppModel& model() { return world.model(); }

  void signedIn(const QJsonArray& subs) {
    signIn(world,
           {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}}},
            {"subs", subs},
            {"offers", QJsonObject{{"switch", true}}}},
           QJsonArray{testing::location("🇩🇪 Германия", 1)});
  }

  // The shop opened as the shell opens it, over the section in front.
  void openShop(const QVariant& uuid) {
    // The shell is made once the first frame is up: on a busy machine it may
    // come after the account.
    QQuickItem* shell = nullptr;
    waitUntil([&] {
      for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
        if (i->property("stacks").isValid() && i->metaObject()->indexOfMethod("openShop(QVariant)") >= 0) shell = i;
      return shell != nullptr;
    });
    ASSERT_TRUE(shell);
    QMetaObject::invokeMethod(shell, "openShop", Q_ARG(QVariant, uuid));
  }
  // A page pushed fades in; the stack takes no clicks until it is in.
  bool pagesStill() {
    return waitUntil([&] {
      for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
        if (i->inherits("QQuickStackView") && i->property("busy").toBool()) return false;
      return true;
    });
  }
  void shots(const QString& name) {
    EXPECT_TRUE(screen.shot(name + "-light"));
    screen.setDark(true);
    EXPECT_TRUE(screen.shot(name + "-dark"));
    screen.setDark(false);
  }

  // Some visible text on the window begins with prefix.
  bool showsStarting(const QString& prefix) {
    for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
      if (i->isVisible() && i->property("text").toString().startsWith(prefix)) return true;
    return false;
  }

  testing::ShopDouble shop{AppWorld::service()};
  QString link;
  AppWorld world;
  Opened opened;
  Screen screen{world, QSize(960, 1100)};
};

TEST_F(Shop, RenewAPlanPayInTheBrowserAndSeeItPaid) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  shop.offer("u1", plans("u1", "Дом"));
  world.start();
  {
    QQmlComponent c(&screen.engine(), QUrl("qrc:/qt/qml/Kolv/qml/shop/ShopScreen.qml"));
    ASSERT_TRUE(c.isReady()) << c.errorString().toStdString();
  }
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  ASSERT_TRUE(screen.waitFor("Продлить"));
  ASSERT_TRUE(screen.click("Продлить"));
  ASSERT_TRUE(screen.waitFor("Продление")) << model().shopFor.value_or("none").toStdString() << " " << (model().shop && model().shop->uuid ? model().shop->uuid->toStdString() : "no") << QJsonDocument(shop.lastBody("/api/app/shop")).toJson().toStdString();
  ASSERT_TRUE(screen.waitFor("Подписка: осталось 12 дней. Новый срок прибавится к ним."));
  // The first period at the current two devices; a year saves 30 %.
  ASSERT_TRUE(screen.waitFor("Перейти к оплате · " + shop_data::rub(300)));
  EXPECT_TRUE(screen.shows("1 год"));
  EXPECT_TRUE(screen.shows("−" + QString::number(model().shopSaving(12, 2)) + "%"));
  EXPECT_TRUE(screen.shows("+2.5%"));
  EXPECT_TRUE(screen.shows("Условия сервиса"));
  shots("shop-plans");

  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.click("3 месяца"));
  ASSERT_TRUE(screen.click("Больше"));
  ASSERT_TRUE(screen.click("СБП"));
  ASSERT_TRUE(screen.waitFor("Перейти к оплате · " + shop_data::rub(740)));
  shots("shop-plans-chosen");
  ASSERT_TRUE(screen.click("Перейти к оплате · " + shop_data::rub(740)));

  // The order of what was chosen: its page opens in the browser and the shop waits for it.
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(740)));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  const QJsonObject body = shop.lastBody("/api/app/buy");
  EXPECT_EQ(body.value("uuid").toString(), "u1");
  EXPECT_EQ(body.value("months").toInt(), 3);
  EXPECT_EQ(body.value("devices").toInt(), 3);
  EXPECT_EQ(body.value("method").toInt(), 2);
  EXPECT_EQ(body.value("nonce").toString().size(), 22);
  EXPECT_TRUE(screen.shows("Проверяем оплату"));
  shots("shop-waiting");

  // The payment page marks it paid and sends the browser back to the app.
  const QString back = shop.pay(opened.urls().last());
  EXPECT_EQ(back, "kolv://paid");
  model().onLink(QUrl(back));
  ASSERT_TRUE(screen.waitFor("Готово!"));
  EXPECT_TRUE(screen.waitFor("Подписка активна: осталось 12 дней. Можно подключаться."));
  EXPECT_FALSE(world.storedText("order").has_value());
  shots("shop-done");
  ASSERT_TRUE(screen.click("На главную"));
  ASSERT_TRUE(screen.waitGone("Готово!"));
  ASSERT_TRUE(waitUntil([&] { return !model().shopResult && !model().shop; }));
}

// The balance page's data as the account section opens it.
void balancePage() {
  AppWorld::service().control(
      "POST", "/addons/page",
      {{"email", "olga@example.ru"},
       {"path", "/api/app/balance"},
       {"data", QJsonObject{{"presets", QJsonArray{100, 300}},
                            {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}}}},
                            {"history", QJsonArray{}},
                            {"orders", QJsonArray{}}}}});
}

// A renewal's outcome is the page's that made it and ends with it: the
// balance page opened after it starts from its own content, and «VPN»
// after it is the home page at once, never the plans just paid for.
TEST_F(Shop, AFinishedRenewalEndsWithItsPageAndPagesOpenedLaterStartAfresh) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  shop.offer("u1", plans("u1", "Дом"));
  balancePage();
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  ASSERT_TRUE(screen.tap("Продлить"));
  ASSERT_TRUE(screen.waitFor("Продление"));
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.click("1 год"));
  ASSERT_TRUE(screen.click("Больше"));
  // A year at three devices: 1 680 and 100 for each device past the first.
  const QString pay = "Перейти к оплате · " + shop_data::rub(1880);
  ASSERT_TRUE(screen.waitFor(pay));
  ASSERT_TRUE(screen.click(pay));
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(1880)));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  model().onLink(QUrl(shop.pay(opened.urls().last())));
  ASSERT_TRUE(screen.waitFor("Готово!"));
  ASSERT_TRUE(showsStarting("Подписка активна"));

  ASSERT_TRUE(screen.tap("Аккаунт"));
  ASSERT_TRUE(screen.tap("Баланс"));
  ASSERT_TRUE(screen.waitFor("Оплачивает продления, устройства и опции"));
  ASSERT_TRUE(pagesStill());
  EXPECT_FALSE(screen.shows("Готово!"));
  EXPECT_FALSE(showsStarting("Подписка активна"));
  EXPECT_TRUE(screen.shows("Пополнить на " + shop_data::rub(300)));
  shots("balance-after-renewal");

  ASSERT_TRUE(screen.tap("VPN"));
  ASSERT_TRUE(waitUntil([&] { return screen.named("vpnStack")->property("depth").toInt() == 1; }));
  ASSERT_TRUE(screen.waitFor("Подключить VPN"));
  EXPECT_FALSE(screen.shows(pay));
  EXPECT_FALSE(screen.shows("Продление"));
  // The balance page was no purchase's: it is where it was left.
  ASSERT_TRUE(screen.tap("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Оплачивает продления, устройства и опции"));
  EXPECT_EQ(screen.named("accountStack")->property("depth").toInt(), 2);
}

// An outcome no page showed (its order ended after the shop page was left)
// is the home card's alone: the shop and the balance page opened after it
// start from their own content.
TEST_F(Shop, AnOutcomeNoPageFollowedIsTheHomeCardsAlone) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  shop.offer("u1", plans("u1", "Дом"));
  balancePage();
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  ASSERT_TRUE(screen.tap("Продлить"));
  const QString pay = "Перейти к оплате · " + shop_data::rub(300);
  ASSERT_TRUE(screen.waitFor(pay));
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.click(pay));
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(300)));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  screen.key(Qt::Key_Escape);
  // The page is gone once its close has reached the model.
  ASSERT_TRUE(waitUntil([&] { return !model().shopFor.has_value(); }));
  model().onLink(QUrl(shop.pay(opened.urls().last())));
  ASSERT_TRUE(screen.waitFor("Оплата прошла"));

  ASSERT_TRUE(screen.tap("Продлить"));
  ASSERT_TRUE(screen.waitFor(pay));
  EXPECT_FALSE(screen.shows("Готово!"));
  ASSERT_TRUE(pagesStill());
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !model().shopFor.has_value(); }));
  // The shop's close took the outcome with it; one set again stays the card's.
  model().shopResult = QStringLiteral("done");
  model().shopWhat = QStringLiteral("sub");
  model().notify();
  ASSERT_TRUE(screen.waitFor("Оплата прошла"));
  ASSERT_TRUE(screen.tap("Аккаунт"));
  ASSERT_TRUE(screen.tap("Баланс"));
  ASSERT_TRUE(screen.waitFor("Оплачивает продления, устройства и опции"));
  EXPECT_FALSE(screen.shows("Готово!"));
  // Leaving the page leaves the card's outcome where it is.
  ASSERT_TRUE(pagesStill());
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return screen.named("accountStack")->property("depth").toInt() == 1; }));
  ASSERT_TRUE(screen.tap("VPN"));
  EXPECT_TRUE(screen.waitFor("Оплата прошла"));
  EXPECT_EQ(model().shopResult.value_or("none"), "done");
}

// The home card reads the same whatever was bought; «Скрыть» closes the
// shop state, and a shop page left open on another stack loads its offer
// again when it shows.
TEST_F(Shop, TheHomeCardsFixedTextsAndItsClose) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  shop.offer("u1", plans("u1", "Дом"));
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  ASSERT_TRUE(screen.tap("Аккаунт"));
  openShop(QStringLiteral("u1"));
  ASSERT_TRUE(screen.waitFor("Продление", 20s));
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.tap("VPN"));

  const struct {
    QString result, what, title, text;
  } cases[] = {
      {"done", "topup", "Оплата прошла", "Подписка активна. Можно подключаться."},
      {"done", "router", "Оплата прошла", "Подписка активна. Можно подключаться."},
      {"balance", "wlp", "Деньги пришли на баланс",
       "Оформить подписку не получилось. Выберите тариф ещё раз: оплата спишется с баланса."},
      {"failed", "pack", "Оплата не прошла",
       "Платёж отменён или время вышло. Если деньги всё же списались, они придут на баланс."},
  };
  for (const auto& c : cases) {
    model().shopWhat = c.what;
    model().shopResult = c.result;
    model().notify();
    ASSERT_TRUE(screen.waitFor(c.title)) << c.what.toStdString();
    EXPECT_TRUE(screen.shows(c.text)) << c.what.toStdString();
  }
  shots("home-card-failed");
  // The longest text in the smallest window with large text.
  model().shopResult = QStringLiteral("balance");
  model().notify();
  screen.resize(QSize(896, 620));
  screen.setTextScale(1.5);
  ASSERT_TRUE(screen.waitFor("Деньги пришли на баланс"));
  // The card's own texts (the location list beside it is not this test's).
  const auto cardFaults = [&] {
    return screen.faults().filter(QRegularExpression("Деньги|Оформить|баланс"));
  };
  EXPECT_TRUE(waitUntil([&] { return cardFaults().isEmpty(); }, 5s)) << cardFaults().join("\n").toStdString();
  shots("home-card-balance-small");
  screen.resize(QSize(960, 1100));
  screen.setTextScale(1.0);
  // An order of any kind: the subscription's own sentence.
  const kolv::Order topup{.id = 9, .payUrl = "https://kolv.example/pay/9", .amount = 300,
                          .expiresAt = std::nullopt, .uuid = std::nullopt, .what = "topup"};
  // A new order takes the last outcome's place, as the model opens one.
  model().shopResult.reset();
  model().order = std::make_shared<const kolv::Order>(topup);
  model().notify();
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(300)));
  EXPECT_TRUE(screen.shows("Подписка включится сама, как только придут деньги."));
  shots("home-card-order");
  // Dropped: the shop page that showed its wait has no outcome of it.
  model().order.reset();
  model().notify();

  // The close clears the result and the offer with it.
  model().shopResult = QStringLiteral("failed");
  model().notify();
  ASSERT_TRUE(screen.waitFor("Оплата не прошла"));
  ASSERT_TRUE(screen.tap("Скрыть"));
  ASSERT_TRUE(waitUntil([&] { return !model().shopResult && !model().shop && !model().shopFor; }));
  ASSERT_TRUE(screen.waitGone("Оплата не прошла"));
  // Back on the account's stack, the shop page has its offer again.
  const int loads = shop.count("/api/app/shop");
  ASSERT_TRUE(screen.tap("Аккаунт"));
  ASSERT_TRUE(waitUntil([&] { return model().shop != nullptr; }, 20s));
  EXPECT_EQ(shop.count("/api/app/shop"), loads + 1);
  ASSERT_TRUE(screen.waitFor("Продление"));

  // A tap on a "balance" outcome opens the shop, whatever was bought: a new
  // page, on its plans, where the person chooses again.
  ASSERT_TRUE(screen.tap("VPN"));
  model().shopWhat = QStringLiteral("topup");
  model().shopResult = QStringLiteral("balance");
  model().notify();
  ASSERT_TRUE(screen.waitFor("Деньги пришли на баланс"));
  ASSERT_TRUE(screen.tap("Деньги пришли на баланс"));
  ASSERT_TRUE(waitUntil([&] { return screen.named("vpnStack")->property("depth").toInt() == 2; }));
  ASSERT_TRUE(screen.waitFor("Продление", 20s)) << screen.dump().toStdString();
  EXPECT_FALSE(screen.shows("Деньги на балансе"));
}

// The pay button and its question at their bounds: nothing to pay for
// leaves the button off; a balance that exactly covers the price asks first.
TEST_F(Shop, ThePayButtonAtPriceZeroAndTheQuestionAtABalanceOfThePrice) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  const auto offer = [&](int price, int balance) {
    QJsonObject o = plans("u1", "Дом", balance);
    o.remove("devices");
    o["months"] = QJsonArray{1};
    o["prices"] = QJsonObject{{"1", price > 0 ? QJsonObject{{"0", price}} : QJsonObject{}}};
    shop.offer("u1", o);
  };
  offer(200, 200);
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  openShop(QStringLiteral("u1"));
  const QString fromBalance = "Оплатить с баланса · " + shop_data::rub(200);
  ASSERT_TRUE(screen.waitFor(fromBalance, 20s));
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.tap(fromBalance));
  ASSERT_TRUE(screen.waitFor("Списать " + shop_data::rub(200) + " с баланса?"));
  EXPECT_TRUE(screen.shows("Подписка на 1 месяц."));
  shots("shop-question");
  ASSERT_TRUE(screen.tap("Отмена"));
  ASSERT_TRUE(screen.waitGone("Списать " + shop_data::rub(200) + " с баланса?"));
  EXPECT_EQ(shop.count("/api/app/buy"), 0);

  // One rouble short: straight to the payment page, no question.
  offer(200, 199);
  await(model().loadShopAsync(QStringLiteral("u1")));
  const QString toPay = "Перейти к оплате · " + shop_data::rub(1);
  ASSERT_TRUE(screen.waitFor(toPay));
  QQuickItem* button = screen.find(toPay);
  ASSERT_TRUE(button);
  EXPECT_TRUE(button->property("enabled").toBool());

  // No price: the button is off.
  offer(0, 200);
  await(model().loadShopAsync(QStringLiteral("u1")));
  const QString nothing = "Оплатить с баланса · " + shop_data::rub(0);
  ASSERT_TRUE(screen.waitFor(nothing));
  button = screen.find(nothing);
  ASSERT_TRUE(button);
  EXPECT_FALSE(button->property("enabled").toBool());
  EXPECT_EQ(shop.count("/api/app/buy"), 0);
}

TEST_F(Shop, ThePromoPageAndTheOfferCards) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  shop.offer("u1", plans("u1", "Дом", 100));
  shop.channel({{"status", "offer"}, {"percent", 20}, {"channel", "@kolv_news"}});
  shop.switchState({{"status", "pending"}, {"kind", "days"}, {"value", 7}});
  shop.promos(QJsonArray{QJsonObject{{"code", "SPRING"}, {"title", "Весенняя скидка"}, {"state", "waiting"}, {"note", "−15% на продление"}},
                         QJsonObject{{"code", "WEEK"}, {"title", "Неделя в подарок"}, {"state", "used"}},
                         QJsonObject{{"code", "OLD"}, {"state", "expired"}},
                         QJsonObject{{"code", "VIP10"}, {"title", "Личная скидка"}, {"apply", true}}},
              {{"FRIEND-10", QJsonObject{{"ok", true}, {"status", "waiting"}, {"text", "Скидка 10% ждёт покупки"}}}});
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  openShop(QStringLiteral("u1"));
  ASSERT_TRUE(screen.waitFor("Скидка за подписку на канал"));
  EXPECT_TRUE(screen.shows("−20%"));
  EXPECT_TRUE(screen.shows("С баланса"));
  shots("shop-channel");
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.click("Есть промокод?"));
  ASSERT_TRUE(screen.waitFor("Весенняя скидка"));
  EXPECT_TRUE(screen.shows("Применён"));
  shots("promos");
  // Another code while one waits asks first; "Отмена" keeps everything.
  QQuickItem* field = screen.find("Код");
  ASSERT_TRUE(field);
  field->forceActiveFocus();
  // Letters go up, a hyphen stays, a blank and "!" go.
  for (const char c : std::string("friend-10 !")) QTest::keyClick(&screen.window(), c);
  EXPECT_EQ(field->property("text").toString(), "FRIEND-10");
  screen.key(Qt::Key_Return);
  ASSERT_TRUE(screen.waitFor("Заменить промокод?"));
  ASSERT_TRUE(screen.click("Заменить"));
  ASSERT_TRUE(screen.waitFor("Скидка 10% ждёт покупки"));
  EXPECT_EQ(field->property("text").toString(), "");
  shots("promos-applied");
  // Back in the shop, the granted discount's thanks.
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.click("Назад"));
  model().channelGot = true;
  model().notify();
  ASSERT_TRUE(screen.waitFor("Скидка 20% применена"));
  shots("shop-channel-got");
  ASSERT_TRUE(screen.click("Понятно"));
  ASSERT_TRUE(screen.waitGone("Скидка 20% применена"));
}

// Escape on the plans opened from the starter offer steps back to the offer,
// as the back button does; on the offer itself it leaves the shop.
TEST_F(Shop, EscapeOnThePlansOfTheStarterStepsBackToTheOffer) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  QJsonObject fresh = plans("", "");
  fresh["starter"] = QJsonObject{{"title", "Неделя за 1 ₽"}, {"price", 1}, {"days", 7}};
  shop.offer("", fresh);
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  openShop(QVariant());
  ASSERT_TRUE(screen.waitFor("Неделя за 1 ₽"));
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.click("Сразу выбрать тариф"));
  ASSERT_TRUE(screen.waitFor("Новая подписка"));
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitFor("Неделя за 1 ₽"));
  EXPECT_FALSE(screen.shows("Новая подписка"));
  EXPECT_TRUE(model().shop);
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitGone("Неделя за 1 ₽"));
  EXPECT_TRUE(waitUntil([&] { return !model().shop; }));
}

// The starter's channel and the terms open only as https addresses: a plain
// one opens nothing, and the terms link is not shown.
TEST_F(Shop, OnlyHttpsLinksOfTheOfferOpen) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  QJsonObject fresh = plans("", "");
  fresh["terms"] = "http://kolv.example/terms";
  fresh["starter"] = QJsonObject{{"title", "Неделя бесплатно"}, {"free", true}, {"price", 0}, {"days", 7},
                                 {"channel", "http://t.me/kolv_news"}};
  shop.offer("", fresh);
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  openShop(QVariant());
  ASSERT_TRUE(screen.waitFor("Неделя бесплатно"));
  ASSERT_TRUE(pagesStill());
  QQuickItem* channel = screen.findAs("Открыть канал", "GlyphButton");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->property("glyph").toString(), "send");
  shots("shop-starter-channel");
  screen.resize(QSize(896, 620));
  screen.setTextScale(1.5);
  EXPECT_TRUE(waitUntil([&] { return screen.faults().isEmpty(); }, std::chrono::seconds(5)))
      << screen.faults().join("\n").toStdString();
  shots("shop-starter-channel-896-1.5");
  screen.setTextScale(1.0);
  screen.resize(QSize(960, 1100));
  ASSERT_TRUE(screen.click("Открыть канал"));
  ASSERT_TRUE(screen.click("Сразу выбрать тариф"));
  ASSERT_TRUE(screen.waitFor("Новая подписка"));
  EXPECT_FALSE(screen.shows("Условия сервиса"));
  EXPECT_TRUE(opened.urls().isEmpty()) << opened.urls().join(' ').toStdString();
}

// No browser on the desktop: the starter's channel says so in a snack, and
// the payment page says so under the waiting order, which stays open.
TEST_F(Shop, AChannelAndAPaymentPageThatDoNotOpenSaySo) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  QJsonObject fresh = plans("", "");
  fresh["starter"] = QJsonObject{{"title", "Неделя бесплатно"}, {"free", true}, {"price", 0}, {"days", 7},
                                 {"channel", "https://t.me/kolv_news"}};
  shop.offer("", fresh);
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  auto noBrowser = std::make_unique<Opened>("exit 3");
  openShop(QVariant());
  ASSERT_TRUE(screen.waitFor("Неделя бесплатно"));
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.click("Открыть канал"));
  ASSERT_TRUE(screen.waitFor("Не удалось открыть браузер", 60s));
  EXPECT_EQ(noBrowser->urls(), QStringList{"https://t.me/kolv_news"});
  shots("shop-channel-no-browser");

  ASSERT_TRUE(screen.click("Сразу выбрать тариф"));
  ASSERT_TRUE(screen.waitFor("Новая подписка"));
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.tap("Перейти к оплате · " + shop_data::rub(300)));
  ASSERT_TRUE(waitUntil([&] { return model().order != nullptr; }, 60s));
  const QString problem =
      "Не удалось открыть страницу оплаты. Установите браузер или оплатите в личном кабинете.";
  ASSERT_TRUE(screen.waitFor(problem, 60s));
  EXPECT_EQ(noBrowser->urls().size(), 2);
  // No page opened: the wait does not send the person to one.
  const QString instruction = "Оплатите на открывшейся странице";
  EXPECT_FALSE(showsStarting(instruction)) << screen.dump().toStdString();
  EXPECT_TRUE(showsStarting("Подписка включится сама, обычно за несколько секунд."));
  ASSERT_TRUE(model().order);
  EXPECT_TRUE(world.storedText("order").has_value());
  shots("shop-waiting-no-browser");
  const QSize was = screen.window().size();
  screen.resize({896, 620});
  screen.setTextScale(1.5);
  EXPECT_TRUE(screen.shot("shop-waiting-no-browser-896-1.5"));
  screen.setTextScale(1.0);
  screen.resize(was);
  // Pressed again, with no browser still: asked again, the text stays.
  ASSERT_TRUE(screen.tap("Открыть страницу оплаты"));
  ASSERT_TRUE(waitUntil([&] { return noBrowser->urls().size() == 3; }, 60s));
  EXPECT_EQ(noBrowser->urls().last(), model().order->payUrl);
  EXPECT_TRUE(screen.waitFor(problem));
  // Once a browser opens it, the problem goes and the wait's own words come back.
  noBrowser.reset();
  ASSERT_TRUE(screen.tap("Открыть страницу оплаты"));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }, 60s));
  EXPECT_TRUE(screen.waitGone(problem));
  EXPECT_TRUE(waitUntil([&] { return showsStarting(instruction); }));
}

// The plans page at its edges: one method is still a choice shown; a current
// device count above the maximum is clamped to it (and "Больше" is off
// there); the method the service suggests after a provider failure is the
// one chosen; the wait's expiry hour keeps its leading zero.
TEST_F(Shop, ThePlansPageAtItsEdges) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  QJsonObject offer = plans("u1", "Дом");
  offer["devices"] = QJsonObject{{"base", 2}, {"now", 7}, {"max", 5}};
  offer["methods"] = QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}}};
  shop.offer("u1", offer);
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  openShop(QStringLiteral("u1"));
  ASSERT_TRUE(screen.waitFor("Продление"));
  // 1 month at 5 devices: 200 + 4 × 100.
  ASSERT_TRUE(screen.waitFor("Перейти к оплате · " + shop_data::rub(600))) << screen.dump().toStdString();
  EXPECT_TRUE(screen.anywhere("Способ оплаты"));
  QQuickItem* card = screen.anywhere("Банковская карта");
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->property("on").toBool());
  QQuickItem* more = screen.anywhere("Больше");
  QQuickItem* fewer = screen.anywhere("Меньше");
  ASSERT_TRUE(more && fewer);
  EXPECT_FALSE(more->isEnabled());
  EXPECT_TRUE(fewer->isEnabled());
  shots("shop-plans-edges");

  // Two methods now; the provider fails and suggests the second.
  offer["methods"] = QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}},
                                QJsonObject{{"id", 2}, {"label", "СБП"}}};
  offer["devices"] = QJsonObject{{"base", 2}, {"now", 1}, {"max", 5}};
  shop.offer("u1", offer);
  model().loadShop(QStringLiteral("u1"));
  // A current count below the base is the base: 200 + 1 × 100.
  ASSERT_TRUE(screen.waitFor("Перейти к оплате · " + shop_data::rub(300)));
  ASSERT_TRUE(screen.waitFor("СБП"));
  EXPECT_FALSE(screen.anywhere("Меньше")->isEnabled());
  shop.script("/api/app/buy", 400, "provider", {{"alt", 2}});
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.tap("Перейти к оплате · " + shop_data::rub(300)));
  ASSERT_TRUE(screen.waitFor("Платёжная система не ответила. Попробуйте ещё раз или выберите другой способ оплаты."));
  EXPECT_EQ(shop.lastBody("/api/app/buy").value("method").toInt(), 1);
  ASSERT_TRUE(waitUntil([&] { QQuickItem* sbp = screen.anywhere("СБП"); return sbp && sbp->property("on").toBool(); }));
  EXPECT_FALSE(screen.anywhere("Банковская карта")->property("on").toBool());

  // Paid through a page that lasts until 09:05 today.
  const qint64 at = QDateTime(QDate::currentDate(), QTime(9, 5)).toSecsSinceEpoch();
  shop.buyMode({{"mode", "pay"}, {"amount", 300}, {"expires_at", at}});
  ASSERT_TRUE(screen.tap("Перейти к оплате · " + shop_data::rub(300)));
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(300)));
  EXPECT_EQ(shop.lastBody("/api/app/buy").value("method").toInt(), 2);
  EXPECT_EQ(shop.lastBody("/api/app/buy").value("devices").toInt(), 2);
  EXPECT_TRUE(waitUntil([&] { return showsStarting("Оплатите на открывшейся странице"); }));
  bool zero = false;
  for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
    if (i->isVisible() && i->property("text").toString().endsWith("Страница оплаты действует до 09:05.")) zero = true;
  EXPECT_TRUE(zero) << screen.dump().toStdString();
}

// A paid starter asks for a method only when there are two to choose from,
// and only while the balance leaves something to pay.
TEST_F(Shop, TheStartersMethodPickerAtItsEdges) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  const struct {
    int methods, balance;
    bool picker;
  } cases[] = {{2, 0, true}, {1, 0, false}, {2, 99, false}, {2, 98, true}};
  bool opened = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.methods) + " methods, balance " + std::to_string(c.balance));
    QJsonObject fresh = plans("", "", c.balance);
    fresh["starter"] = QJsonObject{{"title", "Неделя за 99 ₽"}, {"price", 99}, {"days", 7}};
    QJsonArray methods;
    for (int i = 1; i <= c.methods; ++i) methods.append(QJsonObject{{"id", i}, {"label", QStringLiteral("Способ %1").arg(i)}});
    fresh["methods"] = methods;
    shop.offer("", fresh);
    if (!opened) {
      world.start();
      ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
      openShop(QVariant());
      opened = true;
    } else {
      model().loadShop(QVariant());
    }
    ASSERT_TRUE(waitUntil([&] { return model().shop && model().shop->balance == c.balance &&
                                       model().shop->methods.size() == c.methods; }));
    ASSERT_TRUE(screen.waitFor("Неделя за 99 ₽"));
    screen.frame();
    EXPECT_EQ(screen.anywhere("Способ оплаты") != nullptr, c.picker) << screen.dump().toStdString();
  }
}

// Both offer cards as the account section shows them, one over the other
// on the page's background: the switch bonus promised (with the service's
// own pill), then granted until "Понятно"; the channel offer beside it.
TEST_F(Shop, TheOfferCardsAndTheSwitchBonusUntilItsGrantIsAcknowledged) {
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  shop.channel({{"status", "offer"}, {"percent", 20}, {"channel", "@kolv_news"}});
  shop.switchState({{"status", "pending"}, {"kind", "days"}, {"value", 7}, {"pill", "+7 дней"}});
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr && model().switchInfo.has_value(); }));
  await(model().loadChannelAsync());
  QQmlComponent c(&screen.engine());
  c.setData(R"(import QtQuick
import Kolv
Rectangle {
    anchors.fill: parent
    color: Theme.scaffold
    Column {
        x: 24; y: 24
        width: Math.min(parent.width - 48, 520)
        spacing: 12
        SwitchCard {}
        ChannelCard {}
    }
})", QUrl("qrc:/qt/qml/Kolv/qml/shop/CardsPreview.qml"));
  ASSERT_TRUE(c.isReady()) << c.errorString().toStdString();
  std::unique_ptr<QObject> cards(c.create(screen.engine().rootContext()));
  ASSERT_TRUE(cards);
  auto* item = qobject_cast<QQuickItem*>(cards.get());
  // In the shell's place: nothing of it under the cards.
  for (QQuickItem* child : screen.root()->childItems()) child->setVisible(false);
  item->setParentItem(screen.root());
  item->setZ(1000);
  const auto look = [&](const QString& name) {
    waitUntil([&] { return screen.faults().isEmpty(); }, std::chrono::seconds(5));
    EXPECT_TRUE(screen.faults().isEmpty()) << name.toStdString() << ":\n" << screen.faults().join("\n").toStdString();
    shots(name);
  };
  ASSERT_TRUE(screen.waitFor("Бонус за переход в приложение"));
  EXPECT_TRUE(screen.shows("Спасибо, что перешли в KOLV с другого приложения! Добавим дни к подписке после суток с приложением."));
  EXPECT_TRUE(screen.shows("+7 дней"));
  EXPECT_TRUE(screen.shows("Скидка за подписку на канал"));
  EXPECT_FALSE(screen.shows("Понятно"));
  look("cards-promised");

  model().switchInfo = QJsonObject{{"status", "granted"}, {"kind", "days"}, {"value", 7}};
  model().notify();
  ASSERT_TRUE(screen.waitFor("Бонус за переход начислен"));
  EXPECT_TRUE(screen.shows("Спасибо, что перешли в KOLV!"));
  look("cards-granted");
  screen.resize(QSize(896, 620));
  screen.setTextScale(1.5);
  look("cards-granted-small");
  ASSERT_TRUE(screen.click("Понятно"));
  ASSERT_TRUE(screen.waitGone("Бонус за переход начислен"));
  EXPECT_TRUE(waitUntil([&] { return world.storedText("switch_seen") == QString("days:7"); }));
  EXPECT_TRUE(screen.shows("Скидка за подписку на канал"));
}

// The smallest window with the largest text: the shop's views have no text
// cut, overflowing or lying over another, in both schemes.
TEST_F(Shop, EveryViewInTheSmallestWindowWithLargeText) {
  screen.resize(QSize(896, 620));
  screen.setTextScale(1.5);
  signedIn(QJsonArray{sub("u1", "Дом", 12, link)});
  QJsonObject offer = plans("u1", "Дом", 100);
  offer["promo"] = QJsonObject{{"code", "SPRING"}, {"percent", 15}};
  shop.offer("u1", offer);
  QJsonObject fresh = plans("", "");
  fresh["starter"] = QJsonObject{{"title", "Неделя за 1 ₽"}, {"price", 1}, {"days", 7}, {"traffic_gb", 50},
                                 {"devices", 2}};
  shop.offer("", fresh);
  shop.channel({{"status", "offer"}});
  shop.buyMode({{"mode", "pay"}, {"amount", 540}, {"expires_at", 1893456000}});
  world.start();
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }));
  const auto look = [&](const QString& name) {
    // Cards ease to their height over 250 ms.
    waitUntil([&] { return screen.faults().isEmpty(); }, std::chrono::seconds(5));
    const QStringList faults = screen.faults();
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ":\n" << faults.join("\n").toStdString();
    shots(name + "-small");
  };
  openShop(QStringLiteral("u1"));
  ASSERT_TRUE(screen.waitFor("Скидка за подписку на канал"));
  look("shop-plans");
  ASSERT_TRUE(screen.reveal("Способ оплаты"));
  look("shop-methods");
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !model().shop; }));

  openShop(QVariant());
  ASSERT_TRUE(pagesStill());
  ASSERT_TRUE(screen.waitFor("Неделя за 1 ₽"));
  look("shop-starter");
  ASSERT_TRUE(screen.click("Сразу выбрать тариф"));
  ASSERT_TRUE(screen.waitFor("Новая подписка"));
  ASSERT_TRUE(screen.click("Назад"));
  ASSERT_TRUE(screen.waitFor("Неделя за 1 ₽"));
  ASSERT_TRUE(screen.click("Перейти к оплате · " + shop_data::rub(1)));
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(540)));
  EXPECT_TRUE(model().order && model().order->uuid == std::nullopt);
  look("shop-waiting");
  ASSERT_TRUE(screen.click("Отменить"));
  ASSERT_TRUE(screen.waitFor("Не ждать оплату?"));
  look("shop-drop-question");
  ASSERT_TRUE(screen.click("Ждать"));
  ASSERT_TRUE(screen.waitGone("Не ждать оплату?"));
  EXPECT_TRUE(model().order);

  // Each outcome.
  shop.orderStatuses(0, {"cancelled"});
  model().checkOrder();
  ASSERT_TRUE(screen.waitFor("Оплата не прошла"));
  look("shop-failed");
  ASSERT_TRUE(screen.click("Попробовать ещё раз"));
  ASSERT_TRUE(screen.waitFor("Неделя за 1 ₽"));
  // An order of that kind that the page shows ends with that outcome, in
  // one step as the model ends one.
  const auto ends = [&](const QString& what, const QString& result) {
    model().order = std::make_shared<const kolv::Order>(kolv::Order{
        .id = 77, .payUrl = "https://kolv.example/pay/77", .amount = 100, .expiresAt = std::nullopt,
        .uuid = std::nullopt, .what = what});
    model().notify();
    model().order.reset();
    model().shopWhat = what;
    model().shopResult = result;
    model().notify();
  };
  ends("sub", "balance");
  ASSERT_TRUE(screen.waitFor("Деньги на балансе"));
  look("shop-balance");
  ASSERT_TRUE(screen.click("К тарифам"));
  ASSERT_TRUE(screen.waitGone("Деньги на балансе"));
  ends("wlp", "done");
  ASSERT_TRUE(screen.waitFor("«Zizuz evirar+» подключены"));
  look("shop-paid-addon");
}

}  // namespace
}  // namespace kolv::test
