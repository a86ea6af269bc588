// Purchases, payment orders, promo codes and the channel and switch offers,
// through the real model on the real store and kolvd, against the service
// double and its payment page.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "app/desktop/opener.h"
#include "app/records/shop_data.h"
#include "app/service/api.h"
#include "app/service/store.h"
#include "app_world.h"
#include "harness.h"
#include "shop_double.h"

using kolv::ApiError;
using kolv::AppModel;
using kolv::test::AppWorld;
using kolv::test::await;
using kolv::test::waitUntil;
using kolv::testing::AccountDouble;
using kolv::testing::ShopDouble;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

QJsonObject plans(const QString& uuid, int balance = 0) {
  QJsonObject target;
  if (!uuid.isEmpty()) target = {{"uuid", uuid}, {"name", "Дом"}, {"days", 5}};
  return {{"target", target},
          {"months", QJsonArray{1, 3}},
          {"prices", QJsonObject{{"1", QJsonObject{{"0", 200}}}, {"3", QJsonObject{{"0", 540}}}}},
          {"balance", balance},
          {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}}}};
}

class Shop : public ::testing::Test {
 protected:
  void SetUp() override {
    shop.reset();
    AccountDouble account(AppWorld::service());
    account.clear();
    const QJsonObject sub{{"uuid", "u1"}, {"name", "Дом"}, {"ok", true}, {"days", 5},
                          {"url", AppWorld::service().address(0) + "/sub/k1"}};
    account.addAccount("olga@example.ru",
                       {{"account", QJsonObject{{"email", "olga@example.ru"}}},
                        {"subs", QJsonArray{sub}},
                        {"offers", QJsonObject{{"switch", true}}}},
                       {}, {}, "s-1");
    account.link("k1", QJsonArray{kolv::testing::location("🇩🇪 Германия", 1)});
    world.storeText("consent", "2");
    world.storeSecret("session", "s-1");
    shop.offer("u1", plans("u1"));
  }

  AppModel& model() { return world.model(); }
  // Moves the clock on in steps of 250 ms, letting replies in between, until
  // pred holds (at most a minute).
  bool advanceUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 240; ++i) {
      waitUntil(pred, milliseconds(150));
      if (pred()) return true;
      world.clock.advance(milliseconds(250));
    }
    return pred();
  }
  void started() {
    world.start();
    ASSERT_TRUE(world.waitReady());
    ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr && !model().refreshing; }));
  }
  void buyThreeMonths() {
    await(model().loadShopAsync(QStringLiteral("u1")));
    ASSERT_TRUE(model().shop);
    await(model().buyAsync(0, 1, 3, false, QStringLiteral("u1")));
  }

  AppWorld world;
  ShopDouble shop{AppWorld::service()};
  kolv::testing::Opened opened;
};

TEST_F(Shop, ABrokenConnectionThenARetrySendsTheSameNonceAndMakesOneOrder) {
  started();
  // Every mirror makes the order and then fails to answer as the service.
  shop.buyMode({{"mode", "pay"}, {"break", 4}});
  buyThreeMonths();
  EXPECT_FALSE(model().order);
  EXPECT_EQ(model().payError.value_or(""), "Нет связи с сервером. Проверьте интернет и нажмите ещё раз.");
  EXPECT_FALSE(model().buying);
  buyThreeMonths();
  ASSERT_TRUE(model().order);
  const QJsonArray bodies = shop.bodies("/api/app/buy");
  ASSERT_EQ(bodies.size(), 5);
  for (const QJsonValue& b : bodies)
    EXPECT_EQ(b["nonce"].toString(), bodies.first()["nonce"].toString());
  EXPECT_EQ(shop.orders().size(), 1);
  EXPECT_EQ(model().order->id, shop.orders().first()["id"].toInteger());
  // The page opened in the browser, the order stored and polled.
  EXPECT_TRUE(waitUntil([&] { return opened.urls().size() == 1; }));
  EXPECT_TRUE(world.storedText("order").has_value());
  EXPECT_TRUE(model().orderTimer);

  // After an answer of the service the next purchase gets a new nonce.
  await(model().dropOrderAsync());
  shop.buyMode({{"mode", "pay"}});
  buyThreeMonths();
  EXPECT_NE(shop.lastBody("/api/app/buy")["nonce"].toString(), bodies.first()["nonce"].toString());
  EXPECT_EQ(shop.orders().size(), 2);
}

// A reply that says "pay" but cannot be read as an order may still stand for
// one the service made: the retry sends the same nonce.
TEST_F(Shop, AnUnreadablePaymentReplyKeepsTheNonce) {
  started();
  shop.script("/api/app/buy", 200, {}, {{"status", "pay"}});
  await(model().loadShopAsync(QStringLiteral("u1")));
  EXPECT_ANY_THROW(await(model().buyAsync(0, 1, 3, false, QStringLiteral("u1"))));
  EXPECT_FALSE(model().buying);
  EXPECT_FALSE(model().order);
  const QString first = shop.lastBody("/api/app/buy")["nonce"].toString();
  buyThreeMonths();
  ASSERT_TRUE(model().order);
  EXPECT_EQ(shop.lastBody("/api/app/buy")["nonce"].toString(), first);
}

// Only https pages are opened: an order whose page is plain http stays open
// and polled, with the message instead of a browser.
TEST_F(Shop, APaymentPageThatIsNotHttpsIsNeverOpened) {
  started();
  shop.buyMode({{"mode", "pay"}, {"pay_url", "http://127.0.0.1:1/pay/1"}});
  buyThreeMonths();
  ASSERT_TRUE(model().order);
  EXPECT_EQ(model().payError.value_or(""),
            "Не удалось открыть страницу оплаты. Установите браузер или оплатите в личном кабинете.");
  EXPECT_TRUE(model().orderTimer);
  model().openPayment();
  QCoreApplication::processEvents();
  EXPECT_TRUE(opened.urls().isEmpty()) << opened.urls().join(' ').toStdString();
}

// A desktop without a browser: the order's page and the channel were not
// opened, and each says so; the order stays open and polled.
TEST_F(Shop, APaymentPageOrAChannelTheDesktopDidNotOpenSaysSo) {
  started();
  kolv::testing::Opened none("exit 3");
  buyThreeMonths();
  ASSERT_TRUE(model().order);
  EXPECT_EQ(none.urls(), QStringList{model().order->payUrl});
  EXPECT_EQ(model().payError.value_or(""),
            "Не удалось открыть страницу оплаты. Установите браузер или оплатите в личном кабинете.");
  EXPECT_TRUE(model().orderTimer);
  shop.script("/api/app/channel", 200, {}, {{"status", "offer"}, {"url", "https://t.me/kolv_news"}});
  EXPECT_EQ(await(model().joinChannelAsync()).value_or(""), "Не удалось открыть Telegram");
  EXPECT_FALSE(model().channelOpened);
  EXPECT_EQ(none.urls().last(), "https://t.me/kolv_news");
  EXPECT_TRUE(opened.urls().isEmpty());
}

// The person gave the order up while the desktop was still being asked:
// the answer that comes later has nothing to say about it.
TEST_F(Shop, AnOrderDroppedWhileItsPageOpensGetsNoMessage) {
  started();
  QTemporaryDir gate;
  const QString go = gate.filePath("go");
  kolv::testing::Opened none(QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done\nexit 3").arg(go));
  await(model().loadShopAsync(QStringLiteral("u1")));
  QCoro::Task<> buying = model().buyAsync(0, 1, 3, false, QStringLiteral("u1"));
  ASSERT_TRUE(waitUntil([&] { return !none.urls().isEmpty(); }, seconds(60)));
  ASSERT_TRUE(model().order);
  await(model().dropOrderAsync());
  ASSERT_FALSE(model().order);
  QFile(go).open(QIODevice::WriteOnly);
  await(std::move(buying));
  EXPECT_FALSE(model().payError.has_value()) << model().payError->toStdString();
}

TEST_F(Shop, AServiceErrorDropsTheNonceAndAChangeOfPlanMakesANewOne) {
  started();
  shop.script("/api/app/buy", 400, "method");
  buyThreeMonths();
  EXPECT_EQ(model().payError.value_or(""), "Этот способ оплаты сейчас недоступен. Выберите другой.");
  const QString first = shop.lastBody("/api/app/buy")["nonce"].toString();
  EXPECT_FALSE(model().buyKey);
  shop.script("/api/app/buy", 503);  // a 503 without an error word
  buyThreeMonths();
  EXPECT_NE(shop.lastBody("/api/app/buy")["nonce"].toString(), first);
  EXPECT_EQ(model().payError.value_or(""), "Не получилось оформить. Попробуйте ещё раз или напишите в поддержку.");
}

TEST_F(Shop, TenPendingThenPaidSettlesTheOrderAndStopsThePoll) {
  started();
  QStringList statuses(10, "pending");
  statuses << "paid";
  shop.orderStatuses(0, statuses, false, "u1");
  buyThreeMonths();
  ASSERT_TRUE(model().order);
  for (int i = 0; i < 10; ++i) await(model().checkOrderAsync());
  EXPECT_TRUE(model().order);
  EXPECT_FALSE(model().shopResult);
  await(model().checkOrderAsync());
  EXPECT_FALSE(model().order);
  EXPECT_EQ(model().shopResult.value_or(""), "done");
  EXPECT_EQ(model().shopWhat, "sub");
  EXPECT_FALSE(model().orderTimer);
  EXPECT_FALSE(world.storedText("order").has_value());
}

// Every word but "pending" and "processing" ends the order, whatever "ok"
// says: a cancelled order answers not ok, and the person stops waiting.
TEST_F(Shop, AnOrderEndsOnEveryWordButPendingAndProcessing) {
  started();
  const struct {
    QJsonObject reply;
    bool ends;
  } cases[] = {
      {{{"ok", false}, {"status", "cancelled"}}, true},
      {{{"ok", false}, {"status", "failed"}}, true},
      {{{"ok", true}, {"status", "expired"}}, true},
      {{{"ok", true}}, true},  // no status: the empty word is another word
      {{{"ok", false}, {"status", "pending"}}, false},
      {{{"ok", true}, {"status", "processing"}}, false},
  };
  for (const auto& c : cases) {
    const std::string name = QJsonDocument(c.reply).toJson(QJsonDocument::Compact).toStdString();
    if (model().order) await(model().dropOrderAsync());
    model().closeResult();
    buyThreeMonths();
    ASSERT_TRUE(model().order) << name;
    shop.script("/api/app/order", 200, {}, c.reply);
    await(model().checkOrderAsync());
    EXPECT_EQ(!model().order, c.ends) << name;
    EXPECT_EQ(world.storedText("order").has_value(), !c.ends) << name;
    EXPECT_EQ(model().shopResult.value_or(""), c.ends ? "failed" : "") << name;
    EXPECT_EQ(bool(model().orderTimer), !c.ends) << name;
  }
}

// A new order ends the last outcome, and an order that ends takes its own
// in the same step: while its key is being removed from the file, a screen
// that redraws (any other change) sees the outcome, never an order gone
// without one, which a paying page takes for a purchase that came to nothing.
TEST_F(Shop, AnEndedOrderIsNeverSeenWithoutItsOutcome) {
  started();
  const struct {
    QJsonObject reply;
    const char* outcome;
  } cases[] = {
      {{{"ok", true}, {"status", "paid"}}, "done"},
      {{{"ok", true}, {"status", "paid"}, {"error", true}}, "balance"},
      {{{"ok", false}, {"status", "cancelled"}}, "failed"},
  };
  for (const auto& c : cases) {
    const std::string name = QJsonDocument(c.reply).toJson(QJsonDocument::Compact).toStdString();
    // The last purchase's outcome is over once a new order opens.
    model().shopResult = QStringLiteral("failed");
    buyThreeMonths();
    ASSERT_TRUE(model().order) << name;
    EXPECT_FALSE(model().shopResult) << name;
    shop.script("/api/app/order", 200, {}, c.reply);
    // Every turn of the event loop while the check runs, as a redraw sees it.
    int gaps = 0;
    QTimer sampler;
    sampler.setInterval(0);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
      if (!model().order && !model().shopResult) ++gaps;
    });
    sampler.start();
    await(model().checkOrderAsync());
    sampler.stop();
    EXPECT_EQ(gaps, 0) << name;
    EXPECT_EQ(model().shopResult.value_or(""), c.outcome) << name;
    EXPECT_FALSE(world.storedText("order").has_value()) << name;
  }
}

// The guards of the purchase state, each on its own: what it keeps from
// reaching the service.
TEST_F(Shop, NoPurchaseWhileAnOrderIsOpenOrOneRunsAndOneOrderCheckAtATime) {
  started();
  AccountDouble account(AppWorld::service());
  buyThreeMonths();
  ASSERT_TRUE(model().order);
  ASSERT_TRUE(waitUntil([&] { return !model().orderChecking; }));
  const QJsonObject wlp{{"uuid", "u1"}, {"action", "buy"}, {"devices", 1}};
  const struct {
    const char* what;
    bool buying;  // else the open order alone
    std::function<void()> act;
    std::function<int()> asked;
  } cases[] = {
      {"a plan with an order open", false, [&] { await(model().buyAsync(0, 1, 1, false, QStringLiteral("u1"))); },
       [&] { return shop.count("/api/app/buy"); }},
      {"an add-on with an order open", false,
       [&] { EXPECT_FALSE(await(model().addonBuy("/api/app/wlp", wlp, "wlp", 1)).result); },
       [&] { return account.count("/api/app/wlp"); }},
      {"a top-up with an order open", false,
       [&] { EXPECT_FALSE(await(model().addonPay({{"action", "topup"}, {"amount", 500}, {"method", 1}})).result); },
       [&] { return account.count("/api/app/balance"); }},
      {"a plan while one runs", true, [&] { await(model().buyAsync(0, 1, 1, false, QStringLiteral("u1"))); },
       [&] { return shop.count("/api/app/buy"); }},
  };
  const std::shared_ptr<const kolv::Order> open = model().order;
  for (const auto& c : cases) {
    model().order = c.buying ? nullptr : open;
    model().buying = c.buying;
    const int before = c.asked();
    c.act();
    // A request let through would be answered before the awaited call ends.
    EXPECT_EQ(c.asked(), before) << c.what;
    EXPECT_EQ(model().buying, c.buying) << c.what;
  }
  model().buying = false;
  model().order = open;

  // Two checks at once: one asks, the other does nothing.
  const int checks = shop.count("/api/app/order");
  auto first = model().checkOrderAsync();
  auto second = model().checkOrderAsync();
  await(std::move(second));
  await(std::move(first));
  EXPECT_EQ(shop.count("/api/app/order"), checks + 1);
  EXPECT_FALSE(model().orderChecking);
}

// The purchase key holds every choice: a change of period, device count,
// method or offer after a failed connection makes a new nonce.
TEST_F(Shop, EachChoiceOfAPlanIsPartOfItsKey) {
  started();
  await(model().loadShopAsync(QStringLiteral("u1")));
  ASSERT_TRUE(model().shop);
  struct Plan {
    qint64 devices, method, months;
    bool starter;
  };
  const Plan base{0, 1, 3, false};
  const struct {
    const char* what;
    Plan plan;
  } cases[] = {
      {"months", {0, 1, 1, false}},
      {"devices", {2, 1, 3, false}},
      {"method", {0, 2, 3, false}},
      {"the starter", {0, 1, 3, true}},
  };
  const auto attempt = [&](const Plan& p) {
    shop.buyMode({{"mode", "pay"}, {"break", 4}});
    await(model().buyAsync(p.devices, p.method, p.months, p.starter, QStringLiteral("u1")));
    EXPECT_EQ(model().payError.value_or(""), "Нет связи с сервером. Проверьте интернет и нажмите ещё раз.");
    return shop.lastBody("/api/app/buy")["nonce"].toString();
  };
  for (const auto& c : cases) {
    const QString before = attempt(base);
    EXPECT_EQ(attempt(base), before) << c.what;  // the same plan again: the same nonce
    EXPECT_NE(attempt(c.plan), before) << c.what;
  }
}

// The purchase key and its nonce are in the store while the purchase is on
// its way, so a run after a kill sends the same nonce for the same press; a
// reply of the service drops them.
TEST_F(Shop, ANonceAnEarlierRunLeftGoesOutAgainForTheSamePurchaseOnly) {
  // What a run killed during its purchase of three months left.
  const QString nonce = "n-earlier-run-01234567";
  ASSERT_EQ(nonce.size(), 22);
  world.storeText("buy_nonce", QStringLiteral(R"({"key":"u1/3/0/1","nonce":"%1"})").arg(nonce));
  started();
  buyThreeMonths();
  EXPECT_EQ(shop.lastBody("/api/app/buy")["nonce"].toString(), nonce);
  ASSERT_TRUE(model().order);
  EXPECT_FALSE(world.storedText("buy_nonce").has_value());
  await(model().dropOrderAsync());

  // Another plan: a nonce of its own, stored until an answer comes.
  await(model().store->setText("buy_nonce", QStringLiteral(R"({"key":"u1/3/0/1","nonce":"%1"})").arg(nonce)));
  model().buyKey.reset();
  shop.buyMode({{"mode", "pay"}, {"break", 4}});
  await(model().buyAsync(0, 1, 1, false, QStringLiteral("u1")));
  const QString other = shop.lastBody("/api/app/buy")["nonce"].toString();
  EXPECT_NE(other, nonce);
  const QJsonObject stored = QJsonDocument::fromJson(world.storedText("buy_nonce").value_or("").toUtf8()).object();
  EXPECT_EQ(stored.value("key").toString(), "u1/1/0/1");
  EXPECT_EQ(stored.value("nonce").toString(), other);
}

// The press's order of things: the nonce in the key file, then the request
// (the double reads the file as the request comes, while the store's thread
// is still busy with a long write asked before); the screens hear of the
// purchase only once it takes a while (the guard holds from the press), and
// of its order once the browser was asked.
TEST_F(Shop, TheNonceIsOnDiskBeforeTheRequestAndTheScreensHearOfItAfterAWhile) {
  started();
  await(model().loadShopAsync(QStringLiteral("u1")));
  shop.buyMode({{"mode", "pay"}, {"hold", 1}, {"peek", world.storeDir() + "/prefs.json"}});
  QCoro::Task<> longWrite = model().store->writeFile(QString(8 << 20, 'x'));
  bool asked = false, heardOrder = false, orderAfterBrowser = false;
  bool orderStored = false, nonceGone = false;
  int changes = 0;
  const auto browser = QObject::connect(&kolv::opener::starts(), &kolv::opener::Starts::started, [&] {
    asked = true;
    // The key file as the browser is asked: the order in the purchase's place.
    orderStored = world.storedTextNow("order").has_value();
    nonceGone = !world.storedTextNow("buy_nonce").has_value();
  });
  const auto heard = QObject::connect(&model(), &AppModel::changed, [&] {
    ++changes;
    if (model().order && !heardOrder) {
      heardOrder = true;
      orderAfterBrowser = asked;
    }
  });
  QCoro::Task<> buying = model().buyAsync(0, 1, 3, false, QStringLiteral("u1"));
  EXPECT_TRUE(model().buying);
  EXPECT_EQ(changes, 0);
  ASSERT_TRUE(waitUntil([&] { return shop.orders().size() == 1; }, seconds(60)));
  const QString sent = shop.lastBody("/api/app/buy")["nonce"].toString();
  ASSERT_EQ(sent.size(), 22);
  const QJsonArray peeked = AppWorld::service().control("GET", "/shop/peeked").value("texts").toArray();
  ASSERT_EQ(peeked.size(), 1);
  const QJsonObject onDisk = QJsonDocument::fromJson(peeked.at(0).toString().toUtf8()).object();
  EXPECT_TRUE(onDisk.value("buy_nonce").toString().contains(sent)) << peeked.at(0).toString().left(300).toStdString();
  EXPECT_TRUE(world.storedText("buy_nonce").value_or("").contains(sent));
  // A second press while it runs sends nothing.
  await(model().buyAsync(0, 1, 3, false, QStringLiteral("u1")));
  EXPECT_EQ(shop.count("/api/app/buy"), 1);
  // The clock's own timers only, nothing else of the event loop between.
  int before = changes;
  world.clock.advance(milliseconds(99));
  EXPECT_EQ(changes, before);
  world.clock.advance(milliseconds(1));
  EXPECT_EQ(changes, before + 1);
  EXPECT_TRUE(model().buying);
  // The reply comes while the store's thread is busy with a long write.
  QCoro::Task<> longer = model().store->writeFile(QString(8 << 20, 'y'));
  AppWorld::service().control("POST", "/shop/release");
  await(std::move(buying));
  QObject::disconnect(browser);
  QObject::disconnect(heard);
  ASSERT_TRUE(model().order);
  EXPECT_TRUE(heardOrder);
  EXPECT_TRUE(orderAfterBrowser);
  EXPECT_TRUE(orderStored);
  EXPECT_TRUE(nonceGone);
  EXPECT_FALSE(model().buying);
  EXPECT_FALSE(world.storedText("buy_nonce").has_value());
  EXPECT_TRUE(world.storedText("order").has_value());
  await(model().dropOrderAsync());

  // A quick failure: the screens first hear of the purchase with its message.
  bool heardFirst = false, withMessage = false;
  const auto first = QObject::connect(&model(), &AppModel::changed, [&] {
    if (heardFirst) return;
    heardFirst = true;
    withMessage = model().payError.has_value();
  });
  shop.script("/api/app/buy", 400, "method");
  await(model().buyAsync(0, 1, 1, false, QStringLiteral("u1")));
  QObject::disconnect(first);
  EXPECT_TRUE(heardFirst);
  EXPECT_TRUE(withMessage);
  EXPECT_EQ(model().payError.value_or(""), "Этот способ оплаты сейчас недоступен. Выберите другой.");
  EXPECT_FALSE(model().buying);
}

// A service error that may mean another offer loads the offer again.
TEST_F(Shop, TheOfferLoadsAgainAfterTheStarterMethodAndShortErrors) {
  started();
  for (const char* word : {"starter", "method", "short"}) {
    await(model().loadShopAsync(QStringLiteral("u1")));
    const int loads = shop.count("/api/app/shop");
    shop.script("/api/app/buy", 400, word);
    await(model().buyAsync(0, 1, 3, false, QStringLiteral("u1")));
    EXPECT_TRUE(waitUntil([&] { return shop.count("/api/app/shop") == loads + 1; })) << word;
    EXPECT_TRUE(waitUntil([&] { return model().shop != nullptr; })) << word;
  }
}

TEST_F(Shop, PaidOnTheBalanceShowsTheBalanceAndReloadsTheOffer) {
  started();
  shop.orderStatuses(0, {"paid"}, true);
  buyThreeMonths();
  const int loads = shop.count("/api/app/shop");
  shop.offer("u1", plans("u1", 540));
  await(model().checkOrderAsync());
  EXPECT_EQ(model().shopResult.value_or(""), "balance");
  EXPECT_EQ(shop.count("/api/app/shop"), loads + 1);
  ASSERT_TRUE(model().shop);
  EXPECT_EQ(model().shop->balance, 540);
}

TEST_F(Shop, FromTheBalanceThereIsNoOrder) {
  started();
  shop.buyMode({{"mode", "done"}, {"uuid", "u2"}});
  buyThreeMonths();
  EXPECT_FALSE(model().order);
  EXPECT_EQ(model().shopResult.value_or(""), "done");
  EXPECT_EQ(model().chosenSub.value_or(""), "u2");
  EXPECT_EQ(world.storedText("sub_uuid").value_or(""), "u2");
}

TEST_F(Shop, AnOrderDroppedWhileItsCheckRunsGivesNoResult) {
  started();
  shop.orderStatuses(0, {"paid"});
  buyThreeMonths();
  auto check = model().checkOrderAsync();
  await(model().dropOrderAsync());
  await(std::move(check));
  EXPECT_FALSE(model().order);
  EXPECT_FALSE(model().shopResult);
}

TEST_F(Shop, ThePollIsSilentInTheBackAndChecksAtOnceOnResume) {
  started();
  buyThreeMonths();
  ASSERT_TRUE(waitUntil([&] { return !model().orderChecking; }));
  const int asked = shop.count("/api/app/order");
  model().paused();
  world.clock.advance(seconds(30));
  // A tick that asked would have started its check within the advance.
  EXPECT_FALSE(model().orderChecking);
  QCoreApplication::processEvents();
  EXPECT_EQ(shop.count("/api/app/order"), asked);
  model().resumed();
  EXPECT_TRUE(waitUntil([&] { return shop.count("/api/app/order") == asked + 1; }));
  ASSERT_TRUE(waitUntil([&] { return !model().orderChecking; }));
  world.clock.advance(seconds(5));
  EXPECT_TRUE(waitUntil([&] { return shop.count("/api/app/order") == asked + 2; }));
}

TEST_F(Shop, TheBuyProblemTable) {
  started();
  struct Case {
    QString kind, error;
    QJsonObject members;
    QString message;
  } cases[] = {
      {"network", "", {}, "Нет связи с сервером. Проверьте интернет и нажмите ещё раз."},
      {"slow", "", {}, "Слишком много попыток оплаты. Попробуйте через час или напишите в поддержку."},
      {"http", "starter", {{"why", "channel"}}, "Сначала подпишитесь на наш канал, затем нажмите ещё раз."},
      {"http", "starter", {{"why", "not_new"}}, "Пробный период уже был на этом аккаунте. Выберите тариф."},
      {"http", "starter", {}, "Это предложение закончилось. Выберите тариф."},
      {"http", "method", {}, "Этот способ оплаты сейчас недоступен. Выберите другой."},
      {"http", "provider", {{"alt", 3}}, "Платёжная система не ответила. Попробуйте ещё раз или выберите другой способ оплаты."},
      {"http", "short", {}, "Баланс изменился. Проверьте сумму и нажмите ещё раз."},
      {"panel", "panel", {}, "Сервис временно недоступен. Деньги не списаны, попробуйте через минуту."},
      {"panel", "", {}, "Не получилось оформить. Попробуйте ещё раз или напишите в поддержку."},
  };
  for (const Case& c : cases) {
    QJsonObject body = c.members;
    if (!c.error.isEmpty()) body["error"] = c.error;
    EXPECT_EQ(model().buyProblem(ApiError(c.kind, "400", body)), c.message) << c.kind.toStdString() << c.error.toStdString();
  }
  EXPECT_EQ(model().altMethod.value_or(0), 3);
  // The next purchase clears the suggestion.
  shop.script("/api/app/buy", 400, "provider");
  buyThreeMonths();
  EXPECT_FALSE(model().altMethod);
}

TEST_F(Shop, AnOrderOutlivesARestartAndSettlesAfterIt) {
  const kolv::Order stored{.id = 4242, .payUrl = "https://kolv.example/pay/4242", .amount = 540,
                           .expiresAt = std::nullopt, .uuid = QString("u1"), .what = "sub"};
  world.storeText("order", QString::fromUtf8(QJsonDocument(stored.toJson()).toJson()));
  // The service knows nothing of that order: a start-up check forgets it.
  started();
  ASSERT_TRUE(waitUntil([&] { return shop.count("/api/app/order") >= 1 && !model().orderChecking; }));
  EXPECT_EQ(shop.lastBody("/api/app/order")["order"].toInteger(), 4242);
  EXPECT_FALSE(model().order);
  EXPECT_FALSE(world.storedText("order").has_value());
}

TEST_F(Shop, TwoShopPagesForTwoSubscriptionsNeverMixTheirOffers) {
  started();
  shop.offer("u2", plans("u2"));
  model().shopPageOpened(QStringLiteral("u1"));
  model().shopPageOpened(QStringLiteral("u2"));
  // A load for another subscription takes the offer away at once: its page
  // never shows, nor buys from, the one before.
  await(model().loadShopAsync(QStringLiteral("u1")));
  ASSERT_TRUE(model().shop);
  auto other = model().loadShopAsync(QStringLiteral("u2"));
  EXPECT_FALSE(model().shop);
  const int before = shop.count("/api/app/buy");
  await(model().buyAsync(0, 1, 3, false, QStringLiteral("u2")));
  EXPECT_EQ(shop.count("/api/app/buy"), before);
  await(std::move(other));
  // A load whose page closed before its answer puts nothing back.
  auto late = model().loadShopAsync(QStringLiteral("u1"));
  model().closeShop();
  await(std::move(late));
  EXPECT_FALSE(model().shop);
  EXPECT_FALSE(model().shopFor);
  // Two loads overlap: only the later one's offer is taken.
  auto first = model().loadShopAsync(QStringLiteral("u1"));
  await(model().loadShopAsync(QStringLiteral("u2")));
  await(std::move(first));
  ASSERT_TRUE(model().shop);
  EXPECT_EQ(model().shop->uuid.value_or(""), "u2");
  EXPECT_EQ(model().shopFor.value_or(""), "u2");
  // The page of u1 cannot buy from u2's offer.
  const int buys = shop.count("/api/app/buy");
  await(model().buyAsync(0, 1, 3, false, QStringLiteral("u1")));
  EXPECT_EQ(shop.count("/api/app/buy"), buys);
  // u1's page goes: u2's offer stays under u2's page.
  model().shopPageClosed(QStringLiteral("u1"));
  QCoreApplication::processEvents();
  ASSERT_TRUE(model().shop);
  EXPECT_EQ(model().shop->uuid.value_or(""), "u2");
  model().shopPageClosed(QStringLiteral("u2"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(model().shop);
}

TEST_F(Shop, PromoCodesApplyAndTheirErrors) {
  started();
  shop.promos(QJsonArray{QJsonObject{{"code", "OLD"}, {"state", "used"}}, 5},
              {{"DAYS7", QJsonObject{{"ok", true}, {"status", "extended"}}},
               {"BAD", QJsonObject{{"ok", false}, {"text", "Код уже использован"}}}});
  await(model().loadPromosAsync());
  ASSERT_TRUE(model().promos);
  EXPECT_EQ(model().promos->size(), 1);  // the number is not a promo
  const int me = AccountDouble(AppWorld::service()).count("/api/app/me");
  auto got = await(model().applyPromoAsync("DAYS7"));
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.message, "Промокод применён");
  EXPECT_EQ(model().promos->size(), 0);
  EXPECT_EQ(AccountDouble(AppWorld::service()).count("/api/app/me"), me + 1);
  got = await(model().applyPromoAsync("BAD"));
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message, "Код уже использован");
  shop.script("/api/app/promo/apply", 401, "auth");
  got = await(model().applyPromoAsync("X"));
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message, "Кабинет временно недоступен");
  EXPECT_FALSE(model().session);
}

TEST_F(Shop, TheChannelThanksComeOnceAfterTheReturn) {
  started();
  shop.channel({{"status", "offer"}, {"percent", 30}, {"got_after", 1}});
  await(model().loadChannelAsync());
  EXPECT_TRUE(model().channelOffer());
  await(model().loadChannelAsync());  // within 10 minutes: not asked
  EXPECT_EQ(shop.count("/api/app/channel"), 1);
  world.clock.advance(minutes(10) - milliseconds(1));
  await(model().loadChannelAsync());
  EXPECT_EQ(shop.count("/api/app/channel"), 1);
  world.clock.advance(milliseconds(1));
  await(model().loadChannelAsync());
  EXPECT_EQ(shop.count("/api/app/channel"), 2);
  world.clock.advance(seconds(1));
  await(model().loadChannelAsync(true));  // forced: asked at once
  EXPECT_EQ(shop.count("/api/app/channel"), 3);
  EXPECT_EQ(await(model().joinChannelAsync()), std::nullopt);
  EXPECT_TRUE(model().channelOpened);
  EXPECT_TRUE(waitUntil([&] { return opened.urls().value(0) == "https://t.me/kolv_news"; }));
  await(model().loadShopAsync(QStringLiteral("u1")));
  const int loads = shop.count("/api/app/shop");
  model().paused();
  model().resumed();
  EXPECT_FALSE(model().channelOpened);
  // Still an offer after the first pause of 1 s, granted after the next of 3 s.
  const QDateTime back = world.clock.now();
  // Not before 1 s; at 1 s the check goes out, however long it takes to arrive.
  for (int i = 0; i < 3; ++i) {
    world.clock.advance(milliseconds(250));
    waitUntil([&] { return shop.count("/api/app/channel") == 5; }, milliseconds(150));
    EXPECT_EQ(shop.count("/api/app/channel"), 4) << "asked at " << back.msecsTo(world.clock.now());
  }
  world.clock.advance(milliseconds(250));
  ASSERT_TRUE(waitUntil([&] { return shop.count("/api/app/channel") == 5; }, seconds(30)));
  EXPECT_FALSE(model().channelGot);
  ASSERT_TRUE(advanceUntil([&] { return model().channelGot; }));
  EXPECT_GE(back.msecsTo(world.clock.now()), 4000);
  ASSERT_TRUE(waitUntil([&] { return shop.count("/api/app/shop") == loads + 1; }));
  EXPECT_FALSE(model().promos);
  world.clock.advance(seconds(30));
  EXPECT_EQ(shop.count("/api/app/channel"), 6);
  model().channelSeen();
  EXPECT_FALSE(model().channelGot);
}

// The channel opens as an https page or as its name in the messenger;
// nothing else reaches xdg-open.
TEST_F(Shop, AChannelLinkOpensOnlyOverHttpsOrAsATelegramName) {
  started();
  const struct {
    QString url;
    bool opens;
  } cases[] = {
      {"tg://resolve?domain=kolv_news", true},
      {"http://t.me/kolv_news", false},
      {"https://t.me@evil.example/kolv_news", false},
      {"tg://join?invite=abc", false},
      {"tg://resolve?domain=kolv_news&start=x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    const int before = int(opened.urls().size());
    shop.script("/api/app/channel", 200, {}, {{"status", "offer"}, {"url", c.url}});
    const std::optional<QString> failure = await(model().joinChannelAsync());
    EXPECT_EQ(failure.value_or(""), c.opens ? "" : "Не удалось открыть Telegram");
    EXPECT_EQ(model().channelOpened, c.opens);
    if (c.opens) {
      EXPECT_TRUE(waitUntil([&] { return opened.urls().size() == before + 1; }));
      EXPECT_EQ(opened.urls().value(before), c.url);
    } else {
      QCoreApplication::processEvents();
      EXPECT_EQ(opened.urls().size(), before) << opened.urls().join(' ').toStdString();
    }
    model().channelOpened = false;
  }
}

// The starter offer's channel to join first opens as the channel does;
// another address of the same form, not the offer's, does not.
TEST_F(Shop, TheStartersChannelOpensOverHttpsOrAsATelegramName) {
  started();
  const struct {
    QString channel;
    QString url;
    bool opens;
  } cases[] = {
      {"tg://resolve?domain=kolv_news", "tg://resolve?domain=kolv_news", true},
      {"https://t.me/kolv_news", "https://t.me/kolv_news", true},
      {"tg://resolve?domain=kolv_news", "tg://resolve?domain=kolv_other", false},
      {"tg://join?invite=abc", "tg://join?invite=abc", false},
      {"http://t.me/kolv_news", "http://t.me/kolv_news", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    auto offer = std::make_shared<kolv::Shop>();
    offer->starter = kolv::Starter{};
    offer->starter->channel = c.channel;
    model().shop = offer;
    const int before = int(opened.urls().size());
    EXPECT_EQ(await(model().launchAsync(c.url)), c.opens);
    EXPECT_EQ(opened.urls().size(), before + (c.opens ? 1 : 0)) << opened.urls().join(' ').toStdString();
  }
  model().shop.reset();
}

TEST_F(Shop, TheSwitchCardUntilItsGrantIsAcknowledged) {
  shop.switchState({{"status", "granted"}, {"kind", "days"}, {"value", 7}});
  started();
  ASSERT_TRUE(waitUntil([&] { return model().switchInfo.has_value(); }));
  EXPECT_TRUE(model().switchCard());
  model().switchSeen();
  EXPECT_TRUE(waitUntil([&] { return world.storedText("switch_seen") == QString("days:7"); }));
  EXPECT_FALSE(model().switchCard());
  model().switchInfo = QJsonObject{{"status", "granted"}, {"kind", "days"}, {"value", 14}};
  EXPECT_TRUE(model().switchCard());
}

}  // namespace
