// The routers page as a person meets it: the account section's row while
// routers are offered, the routers with their state, a router added from
// the balance and through a payment page, against the service double under
// Xvfb. Screenshots go to $KOLV_SHOTS when set.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQuickItem>

#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"
#include "support.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;
using kolv::testing::Opened;

// The routers page's buy and pay requests both arrive on this one path, told apart by "action" in
// the body, so the bodies recorded here carry the order in which they were sent.
const QString kPath = "/api/app/routers";

QJsonObject control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
  return AppWorld::service().control(method, path, body);
}

// One subscription a router can be added to. The name shows as "К подписке «Дом»", the price in
// roubles, and the months as a term: 12 reads "1 год", 1 reads "1 месяц".
QJsonObject entry(const QString& uuid, const QString& name, int price, int months) {
  return {{"uuid", uuid}, {"name", name}, {"price", price}, {"months", months}};
}

// The fixture builds the model and the screen but does not start the model: a test first sets the
// account, the offer and the feed, then starts it itself or through openRouters(), so the first
// requests already meet the replies it wants.
class Routers : public ::testing::Test {
 protected:
  // The service double is shared through AppWorld::service(), so routers and offers left by an
  // earlier test are reset here. The stored consent takes the root past the consent card, which
  // would otherwise stand in front of the account section.
  void SetUp() override {
    // The connectivity check is pointed at the fixture's own local server. Its port is known here
    // because members are constructed before SetUp runs.
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
    control("POST", "/routers/reset");
    control("POST", "/shop/reset");
    link = AppWorld::service().address(0) + "/sub/k1";
    world.storeText("consent", "2");
  }
  // The account reply with a single subscription, u1, 40 days from its end. "offers.routers"
  // decides whether the account section has the routers row. It reads link, so it has to be called
  // after SetUp has filled that in.
  QJsonObject me(int balance, bool routers = true) {
    return {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", balance}}},
            {"offers", QJsonObject{{"routers", routers}}},
            {"subs", QJsonArray{QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"status_text", "Активна"},
                                            {"url", link}, {"ok", true}, {"days", 40}}}}};
  }
  void signedIn(int balance, bool routers = true) {
    // The helper gives the outbound as text. It is parsed back to an object so that it nests in
    // the location as JSON and not as a quoted string.
    const QJsonObject outbound =
        QJsonDocument::fromJson(QByteArray::fromStdString(enginetest::vmessOutbound("proxy", dead))).object();
    signIn(world, me(balance, routers),
           QJsonArray{QJsonObject{{"remarks", "🇩🇪 Германия"}, {"outbounds", QJsonArray{outbound}}}});
  }
  // The shop's offer for the current subscription with this balance and methods.
  void offer(int balance, const QJsonArray& methods) {
    // The offer supplies the balance and the payment methods. A router's price does not come from
    // here but from the feed, so the 199 below never appears beside the 1490 of an addable router.
    control("POST", "/shop/offer",
            {{"uuid", "u1"},
             {"offer", QJsonObject{{"target", QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"days", 40}}},
                                   {"months", QJsonArray{1}},
                                   {"prices", QJsonObject{{"1", QJsonObject{{"1", 199}}}}},
                                   {"balance", balance},
                                   {"methods", methods}}}});
  }
  // Replaces what the service says of this account's routers. The email must be the one me() signs
  // in with. A page already open shows the new feed once it asks again, which the tests bring
  // about with F5.
  void feed(const QJsonArray& routers, const QJsonArray& addable, bool onSale = true) {
    control("POST", "/routers/feed",
            {{"email", "olga@example.ru"}, {"routers", routers}, {"addable", addable}, {"on_sale", onSale}});
  }
  AppModel& model() { return world.model(); }

  // Starts the model and walks to the page. A failed ASSERT in here ends this helper and not the
  // calling test, so callers assert on a text of the page straight afterwards.
  void openRouters() {
    world.start();
    ASSERT_TRUE(screen.tap("Аккаунт"));
    ASSERT_TRUE(screen.tap("Роутеры")) << screen.dump().toStdString();
    ASSERT_TRUE(screen.waitFor("VPN для роутера", 20s));
  }
  // Counts purchases by their "buy" action. A "pay" that follows on the same path is not counted,
  // so one purchase through a payment page is still one.
  int buys() {
    int n = 0;
    for (const QJsonValue& b : account.asked(kPath).value("bodies").toArray())
      if (b.toObject().value("action") == "buy") ++n;
    return n;
  }

  // The order of the members matters: the world comes before the screen that is built on it, and,
  // destruction running in reverse, the screen is gone before the world it refers to.
  enginetest::HttpServer page{204};
  const enginetest::DeadPort dead;
  QString link;
  testing::AccountDouble account{AppWorld::service()};
  AppWorld world;
  Screen screen{world, QSize(1000, 900)};
};

TEST_F(Routers, TheRowShowsWhileRoutersAreOffered) {
  signedIn(0);
  world.start();
  ASSERT_TRUE(screen.tap("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("VPN для всех устройств дома", 20s));
  // The new account reply differs from the first in its "offers.routers", now false. The model
  // learns of it through reloadMe(), and the row has to go from a section that is already open.
  account.addAccount("olga@example.ru", me(0, false), {}, {}, "s-1");
  model().reloadMe();
  ASSERT_TRUE(screen.waitGone("VPN для всех устройств дома", 20s));
  EXPECT_FALSE(model().routersOffer());
}

TEST_F(Routers, EachRouterSaysItsStateAndTheHintsFollowTheSale) {
  signedIn(0);
  offer(0, QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}});
  // Times in the feed are Unix seconds, so a day is 86400 of them.
  const qint64 day = 86400;
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  // Three states side by side: online; set up but last seen two days ago with new files to fetch;
  // and ended. The traffic is in bytes: 5 × 1073741824 reads "5.0 ГБ". The ended router's
  // 13249974108 bytes are about 12.34 of the same unit, and its line must not show.
  feed(QJsonArray{
           QJsonObject{{"name", "Дом"}, {"status", "active"}, {"online", true}, {"traffic", 5LL * 1073741824},
                       {"expires", now + 40 * day}},
           QJsonObject{{"name", "Дача"}, {"status", "active"}, {"setup_ok", true}, {"update_files", true},
                       {"traffic", 107374182}, {"seen", now - 2 * day}},
           QJsonObject{{"name", "Старая"}, {"status", "ended"}, {"fetched", true}, {"traffic", 13249974108LL},
                       {"expires", now - day}},
       },
       QJsonArray{});
  Opened opened;
  openRouters();
  ASSERT_TRUE(screen.waitFor("Ваши роутеры"));
  EXPECT_TRUE(screen.shows("В сети"));
  EXPECT_TRUE(screen.shows("На связи"));
  EXPECT_TRUE(screen.shows("За 30 дней: 5.0 ГБ"));
  EXPECT_TRUE(screen.shows("Настроить роутер"));
  EXPECT_TRUE(screen.shows("Не в сети"));
  EXPECT_TRUE(screen.shows("Обновить настройку"));
  EXPECT_FALSE(screen.shows("За 30 дней: 0.1 ГБ"));
  EXPECT_TRUE(screen.shows("Выключен"));
  EXPECT_TRUE(screen.shows("Выключен: подписка закончилась"));
  EXPECT_FALSE(screen.shows("За 30 дней: 12 ГБ"));
  // Routers and nothing to add: neither the add rows nor a hint.
  EXPECT_FALSE(screen.shows("Ещё один роутер"));
  EXPECT_FALSE(screen.shows("Подключение роутеров сейчас приостановлено. Загляните позже."));
  EXPECT_TRUE(screen.shot("routers-list-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("routers-list-dark"));

  // One router: the caption in the singular; none and nothing on sale.
  feed(QJsonArray{QJsonObject{{"name", "Дом"}, {"status", "active"}, {"traffic", 13249974108LL}}}, QJsonArray{});
  // Changing the feed does not reach the open page by itself; F5 makes it ask again. The traffic
  // that stayed hidden for the ended router now belongs to an active one and shows as "12 ГБ",
  // without the decimal that 5.0 has.
  screen.key(Qt::Key_F5);
  ASSERT_TRUE(screen.waitFor("Ваш роутер", 20s));
  EXPECT_TRUE(screen.shows("За 30 дней: 12 ГБ"));
  EXPECT_TRUE(screen.shows("Ещё не настроен"));
  // Both lists stay empty in this step and the next, so the hint depends on the sale alone: on
  // sale, it explains which subscription a router can join; off sale, it says that adding is
  // paused.
  feed(QJsonArray{}, QJsonArray{}, true);
  screen.key(Qt::Key_F5);
  ASSERT_TRUE(screen.waitFor("Роутер добавляется к действующей подписке, когда до её конца больше недели. Продлите подписку, и он появится здесь.", 20s));
  feed(QJsonArray{}, QJsonArray{}, false);
  screen.key(Qt::Key_F5);
  ASSERT_TRUE(screen.waitFor("Подключение роутеров сейчас приостановлено. Загляните позже.", 20s));
}

// A balance of exactly the price covers it: no method to choose, a question.
TEST_F(Routers, ARouterPaidFromTheBalance) {
  signedIn(1490);
  // Two methods are offered on purpose: with a choice available, a missing picker comes from the
  // balance covering the price and not from having nothing to choose between.
  offer(1490, QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}, QJsonObject{{"id", 2}, {"label", "СБП"}}});
  feed(QJsonArray{}, QJsonArray{entry("u1", "Дом", 1490, 12)});
  openRouters();
  ASSERT_TRUE(screen.waitFor("Добавить роутер"));
  ASSERT_TRUE(screen.waitFor("К подписке «Дом»"));
  EXPECT_TRUE(screen.shows("1\u00A0490\u00A0₽ за 1 год — до конца подписки")) << screen.dump().toStdString();
  // The picker needs the offer's methods, so its absence proves nothing until the offer has
  // arrived and a frame has been drawn with it.
  ASSERT_TRUE(waitUntil([&] { return model().shop != nullptr; }, 20s));
  screen.frame();
  // Every price within the balance: no method picker.
  EXPECT_FALSE(screen.anywhere("СБП"));
  EXPECT_FALSE(screen.anywhere("Способ оплаты"));
  EXPECT_TRUE(screen.shot("routers-add-light"));
  ASSERT_TRUE(screen.tap("К подписке «Дом»"));
  ASSERT_TRUE(screen.waitFor("Списать 1\u00A0490\u00A0₽ с баланса?"));
  EXPECT_TRUE(screen.shows("Роутер к подписке «Дом» на 1 год, до конца её срока. Дальше он продлевается вместе с ней."));
  EXPECT_TRUE(screen.shot("routers-question-light"));
  ASSERT_TRUE(screen.tap("Оплатить"));
  ASSERT_TRUE(screen.waitFor("Готово", 20s)) << screen.dump().toStdString();
  EXPECT_EQ(buys(), 1);
  const QJsonObject sent = account.lastBody(kPath);
  EXPECT_EQ(sent.value("uuid").toString(), "u1");
  // The nonce differs from one purchase to another, so its presence is checked and not its value.
  EXPECT_FALSE(sent.value("nonce").toString().isEmpty());
  EXPECT_TRUE(screen.shot("routers-done-light"));
  // The button closes the outcome and brings the list back. The feed was set empty and not changed
  // by the test, so the router listed now is the one the service double recorded for the purchase.
  ASSERT_TRUE(screen.tap("Готово"));
  ASSERT_TRUE(screen.waitFor("Ваш роутер", 20s));
  EXPECT_TRUE(screen.shows("Настроить роутер"));
  EXPECT_EQ(model().shopResult, std::nullopt);
}

// Without the shop's offer no tap is silent: a router the balance covers is
// bought (no method needed), one that needs a payment page says the offer
// did not load and offers to load it again.
TEST_F(Routers, WithoutTheOfferNoTapIsSilent) {
  // A balance of 500 lies between the two prices below, so one page has both cases: 300 is
  // covered, 1490 needs a payment page.
  signedIn(500);
  // Fails one shop request and no more, so the first load meets the error and the later retry gets
  // the offer set on the next line.
  control("POST", "/shop/script", {{"path", "/api/app/shop"}, {"status", 500}, {"error", "panel"}, {"times", 1}});
  offer(500, QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}, QJsonObject{{"id", 2}, {"label", "СБП"}}});
  feed(QJsonArray{}, QJsonArray{entry("u1", "Дом", 1490, 12), entry("u2", "Дача", 300, 1)});
  openRouters();
  ASSERT_TRUE(screen.waitFor("К подписке «Дом»"));
  ASSERT_TRUE(waitUntil([&] { return model().shopError.has_value(); }, 20s));
  const QString failed = model().shopError.value_or("");
  EXPECT_EQ(failed, "Эта подписка не найдена. Обновите список и попробуйте ещё раз.");
  // Over the balance: the offer's failure and a way to try again.
  ASSERT_TRUE(screen.tap("К подписке «Дом»"));
  ASSERT_TRUE(screen.waitFor(failed)) << screen.dump().toStdString();
  EXPECT_TRUE(screen.shows("Попробовать ещё раз"));
  EXPECT_FALSE(screen.shows("Добавить роутер за 1\u00A0490\u00A0₽?"));
  EXPECT_EQ(buys(), 0);
  EXPECT_TRUE(screen.shot("routers-no-offer-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("routers-no-offer-dark"));
  screen.resize(QSize(896, 620));
  screen.setTextScale(1.5);
  ASSERT_TRUE(screen.reveal("Попробовать ещё раз"));
  // Resizing and scaling take some frames to settle, so the layout faults are polled until none is
  // left and not read once.
  EXPECT_TRUE(waitUntil([&] { return screen.faults().isEmpty(); }, 5s)) << screen.faults().join("\n").toStdString();
  EXPECT_TRUE(screen.shot("routers-no-offer-small-dark"));
  screen.setDark(false);
  EXPECT_TRUE(screen.shot("routers-no-offer-small-light"));

  // Within the balance: bought without a method.
  ASSERT_TRUE(screen.tap("К подписке «Дача»"));
  ASSERT_TRUE(screen.waitFor("Списать 300\u00A0₽ с баланса?"));
  ASSERT_TRUE(screen.tap("Оплатить"));
  ASSERT_TRUE(screen.waitFor("Готово", 20s)) << screen.dump().toStdString();
  EXPECT_EQ(buys(), 1);
  const QJsonObject sent = account.lastBody(kPath);
  EXPECT_EQ(sent.value("uuid").toString(), "u2");
  EXPECT_FALSE(sent.value("nonce").toString().isEmpty());
  ASSERT_TRUE(screen.tap("Готово"));
  ASSERT_TRUE(screen.waitFor("Ваш роутер", 20s));

  // The retry loads the offer: its methods, for the router over the balance.
  ASSERT_TRUE(screen.tap("К подписке «Дом»"));
  ASSERT_TRUE(screen.tap("Попробовать ещё раз"));
  ASSERT_TRUE(waitUntil([&] { return model().shop != nullptr; }, 20s));
  ASSERT_TRUE(screen.waitGone(failed));
  ASSERT_TRUE(screen.waitFor("СБП"));
  // The same tap that showed the failure before now leads to the payment question, as the methods
  // are there.
  ASSERT_TRUE(screen.tap("К подписке «Дом»"));
  ASSERT_TRUE(screen.waitFor("Добавить роутер за 1\u00A0490\u00A0₽?"));
}

TEST_F(Routers, ARouterPaidThroughAPaymentPage) {
  // Collects the addresses the app asks to have opened, so the payment page's address can be read
  // and followed by the test. It has to exist before the purchase.
  Opened opened;
  signedIn(100);
  offer(100, QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}}, QJsonObject{{"id", 2}, {"label", "СБП"}}});
  feed(QJsonArray{}, QJsonArray{entry("u1", "Дом", 1490, 12)});
  openRouters();
  // A price above the balance and two ways to pay: the picker, the first chosen.
  ASSERT_TRUE(screen.waitFor("СБП", 20s));
  // The second method is picked, not the one chosen at first, so the method 2 in the request below
  // shows that the person's choice was sent.
  ASSERT_TRUE(screen.tap("СБП"));
  EXPECT_TRUE(screen.shot("routers-picker-light"));
  ASSERT_TRUE(screen.tap("К подписке «Дом»"));
  ASSERT_TRUE(screen.waitFor("Добавить роутер за 1\u00A0490\u00A0₽?"));
  EXPECT_TRUE(screen.shows("Роутер к подписке «Дом» на 1 год, до конца её срока. Дальше он продлевается вместе с ней.\n\nОткроется страница оплаты."));
  ASSERT_TRUE(screen.tap("Оплатить"));
  ASSERT_TRUE(screen.waitFor("Проверяем оплату", 20s)) << screen.dump().toStdString();
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  const QJsonArray bodies = account.asked(kPath).value("bodies").toArray();
  // The last two requests are the purchase: "buy" is tried first and, the balance of 100 being
  // short of 1490, "pay" follows with the method. Earlier entries may be the page's own loads,
  // hence counting from the end.
  ASSERT_GE(bodies.size(), 2);
  EXPECT_EQ(bodies.at(bodies.size() - 2).toObject().value("action").toString(), "buy");
  const QJsonObject pay = bodies.last().toObject();
  EXPECT_EQ(pay.value("action").toString(), "pay");
  EXPECT_EQ(pay.value("uuid").toString(), "u1");
  EXPECT_EQ(pay.value("method").toInt(), 2);
  EXPECT_FALSE(pay.contains("nonce"));
  EXPECT_TRUE(screen.shot("routers-waiting-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("routers-waiting-dark"));

  testing::ShopDouble shop(AppWorld::service());
  const QString back = shop.pay(opened.urls().last());
  EXPECT_EQ(back, "kolv://paid");
  // Hands the model the link the payment page returns to, as if the system had opened it, which
  // makes the app confirm the order.
  model().onLink(QUrl(back));
  ASSERT_TRUE(screen.waitFor("Готово", 20s));
  ASSERT_TRUE(screen.tap("Готово"));
  ASSERT_TRUE(screen.waitFor("Ваш роутер", 20s));
  EXPECT_FALSE(screen.shows("Добавить роутер"));
}

// The model holds one shop offer that pages on different stacks share. Closing the routers page
// must not drop it while a shop page on the VPN stack still relies on it.
TEST_F(Routers, LeavingKeepsTheOfferOfAShopPageOnAnotherStack) {
  signedIn(0);
  feed(QJsonArray{}, QJsonArray{entry("u1", "Дом", 1490, 1)});
  world.start();
  ASSERT_TRUE(screen.waitFor("Аккаунт", 20s));
  QQuickItem* vpn = screen.named("vpnStack");
  ASSERT_TRUE(vpn);
  // openShop is a method of the item two levels above the VPN stack, so this lookup depends on how
  // the items are nested there.
  QQuickItem* desk = vpn->parentItem()->parentItem();
  // The shop is opened for u1, so the subscription has to be loaded first.
  ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr; }, 20s));
  ASSERT_TRUE(QMetaObject::invokeMethod(desk, "openShop", Q_ARG(QVariant, QStringLiteral("u1"))));
  ASSERT_TRUE(waitUntil([&] { return model().shop != nullptr; }, 20s));
  ASSERT_TRUE(screen.tap("Аккаунт"));
  ASSERT_TRUE(screen.tap("Роутеры"));
  ASSERT_TRUE(screen.waitFor("К подписке «Дом»", 20s));
  EXPECT_TRUE(screen.shows("1\u00A0490\u00A0₽ за 1 месяц — до конца подписки"));
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return screen.named("routersScreen") == nullptr; }));
  // One more frame after the page has gone, so that an offer cleared late in its teardown would be
  // caught by the check below.
  screen.frame();
  // The shop page on the VPN stack still has its offer.
  EXPECT_NE(model().shop, nullptr);
  ASSERT_TRUE(screen.tap("VPN"));
  screen.frame();
  EXPECT_NE(model().shop, nullptr);
}

TEST_F(Routers, TheSmallestWindowWithLargeText) {
  signedIn(100);
  offer(100, QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}}, QJsonObject{{"id", 2}, {"label", "СБП"}}});
  feed(QJsonArray{QJsonObject{{"name", "Дом"}, {"status", "active"}, {"online", true}, {"traffic", 5LL * 1073741824}}},
       QJsonArray{entry("u2", "Работа", 1490, 12)});
  // Size and text scale are set before the page opens, so it is laid out small from the start and
  // not shrunk from a larger layout.
  screen.resize(QSize(896, 620));
  screen.setTextScale(1.5);
  openRouters();
  ASSERT_TRUE(screen.waitFor("Ваш роутер", 20s));
  EXPECT_TRUE(screen.shot("routers-small-light"));
  screen.setDark(true);
  EXPECT_TRUE(screen.shot("routers-small-dark"));
}

TEST_F(Routers, APaymentReplyWithoutAnOrderOpensNothing) {
  Opened opened;
  signedIn(100);
  offer(100, QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}}});
  feed(QJsonArray{}, QJsonArray{entry("u1", "Дом", 1490, 12)});
  openRouters();
  ASSERT_TRUE(screen.waitFor("К подписке «Дом»"));
  ASSERT_TRUE(waitUntil([&] { return model().shop != nullptr; }, 20s));
  // An empty reply, and one that carries an order number but says it failed: a number alone must
  // not count as an order.
  const struct {
    QJsonObject pay;
  } cases[] = {{QJsonObject{}}, {QJsonObject{{"ok", false}, {"order", 7}}}};
  for (const auto& c : cases) {
    // Two replies are queued for each round and used in order: "short" answers the "buy" and sends
    // the app on to "pay", which then gets the case's reply.
    account.script(kPath, 200, {}, {{"status", "short"}});
    account.script(kPath, 200, {}, c.pay);
    ASSERT_TRUE(screen.tap("К подписке «Дом»"));
    ASSERT_TRUE(screen.tap("Оплатить"));
    ASSERT_TRUE(screen.waitFor("Не получилось. Попробуйте через минуту или напишите в поддержку.", 20s));
    // A refused payment leaves nothing behind: no order in the model or in the store, no page
    // opened and no purchase under way. The next round relies on this, since it taps the same row
    // again.
    EXPECT_EQ(model().order, nullptr);
    EXPECT_FALSE(model().buying);
    EXPECT_TRUE(opened.urls().isEmpty());
    EXPECT_FALSE(world.storedText("order").has_value());
  }
}

// A purchase's outcome belongs to the page that made it: one finished on
// another page is not shown when this page opens, and this page's own ends
// with it.
TEST_F(Routers, ThePageOpensOnItsOwnStateAndItsOutcomeEndsWithIt) {
  signedIn(1490);
  offer(1490, QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}});
  feed(QJsonArray{}, QJsonArray{entry("u1", "Дом", 1490, 12)});
  world.start();
  ASSERT_TRUE(screen.tap("Аккаунт"));
  // Written straight into the model in place of a subscription purchase finished on another page;
  // notify() then tells the screens, as after a real one.
  model().shopResult = QStringLiteral("done");
  model().shopWhat = QStringLiteral("sub");
  model().notify();
  ASSERT_TRUE(screen.tap("Роутеры")) << screen.dump().toStdString();
  ASSERT_TRUE(screen.waitFor("К подписке «Дом»", 20s)) << screen.dump().toStdString();
  EXPECT_FALSE(screen.shows("Готово"));

  ASSERT_TRUE(screen.tap("К подписке «Дом»"));
  ASSERT_TRUE(screen.waitFor("Списать 1\u00A0490\u00A0₽ с баланса?"));
  ASSERT_TRUE(screen.tap("Оплатить"));
  ASSERT_TRUE(screen.waitFor("Готово", 20s)) << screen.dump().toStdString();
  // Leaves with the outcome still up, without pressing its button, so it is the closing of the
  // page that has to clear the result.
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return screen.named("routersScreen") == nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return !model().shopResult.has_value(); }));
  ASSERT_TRUE(screen.tap("Роутеры"));
  // The router bought above is listed, while the outcome of its purchase does not come back with
  // the reopened page.
  ASSERT_TRUE(screen.waitFor("Ваш роутер", 20s)) << screen.dump().toStdString();
  EXPECT_FALSE(screen.shows("Готово"));
}

}  // namespace
}  // namespace kolv::test
