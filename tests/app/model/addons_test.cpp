// The add-on requests, paid add-ons, top-ups and web account links of the
// model, against the service double's pages on the real store.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "app/service/api.h"
#include "app/records/shop_data.h"
#include "app/ui/addon_call.h"
#include "app_world.h"
#include "harness.h"

namespace kolv::test {
namespace {

using testing::AccountDouble;

// Each test gets a fresh AppWorld whose model is signed in as one account with a balance of 100,
// while the service double is shared between tests, so SetUp wipes what earlier ones left there.
// Tests queue one-off answers with script(), let the model send its requests, then compare the
// model's state, the stored texts and the request bodies the double recorded.
class Addons : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<AppWorld>();
    fake().clear();
    AppWorld::service().control("POST", "/addons/clear", {});
    fake().addAccount("ivan@example.ru",
                      {{"account", QJsonObject{{"name", "Иван"}, {"email", "ivan@example.ru"}, {"balance", 100}}},
                       {"subs", QJsonArray{}}},
                      {}, {}, "s-1");
    // The stored session has to match the "s-1" given to addAccount, and both must be there before
    // start(), which is when the model picks up its sign-in.
    world().storeSecret("session", "s-1");
    world().storeText("consent", "2");
    world().start();
    ASSERT_TRUE(world().waitReady());
    // Each option is a number of places and its price: one place costs 150, which the balance of
    // 100 does not cover, and two cost 50, which it does. Tests choose the paid or the short path
    // through "to".
    page("/api/app/sub", {{"uuid", "u1"},
                          {"sub", QJsonObject{{"uuid", "u1"}, {"ok", true}}},
                          {"slots", QJsonObject{{"options", QJsonArray{QJsonArray{1, 150}, QJsonArray{2, 50}}}}},
                          {"balance", 100}});
  }
  void TearDown() override { world_.reset(); }
  AccountDouble fake() { return AccountDouble(AppWorld::service()); }
  AppWorld& world() { return *world_; }
  AppModel& model() { return world().model(); }
  void page(const QString& path, const QJsonObject& data) {
    AppWorld::service().control("POST", "/addons/page",
                                {{"email", "ivan@example.ru"}, {"path", path}, {"data", data}});
  }
  // Recorded bodies come oldest first. Tests read from the end or from a count taken earlier, so
  // requests made before the step under test do not shift what they look at.
  QJsonArray bodies(const QString& path) { return fake().asked(path).value("bodies").toArray(); }
  std::unique_ptr<AppWorld> world_;
};

TEST_F(Addons, EachPageHearsItsOwnAnswerAndTheTableSaysIt) {
  // A scripted answer is used up by one request to its path; the word "slots" is what later turns
  // into the message about adding devices.
  fake().script("/api/app/wlp", 400, "slots");
  // Two pages ask at once: one fails, the other is answered; neither takes
  // the other's message, and a page closed before its answer hears nothing.
  struct Heard {
    bool done = false;
    // A null QVariant marks the side that did not come: an answered call has a null error, a
    // failed one a null reply.
    QVariant reply, error;
  };
  // The calls below are made without naming a model, so this test's model has to be the instance
  // before they ask.
  AppModel::setInstance(&model());
  AddonCall wlpPage, subPage;
  // On the heap, unlike the other two, so that it can be destroyed in the middle of the test.
  auto* closed = new AddonCall;
  Heard wlp, sub, late;
  const auto listen = [](AddonCall* call, Heard* heard) {
    QObject::connect(call, &AddonCall::answered, [heard](const QString&, const QVariant& reply, const QVariant& error) {
      *heard = {true, reply, error};
    });
  };
  listen(&wlpPage, &wlp);
  listen(&subPage, &sub);
  listen(closed, &late);
  wlpPage.ask("info", "/api/app/wlp", {{"uuid", "u1"}, {"action", "info"}});
  // Same path, id and body as subPage's request, so an answer delivered by anything but the
  // calling object would show up in the wrong record.
  closed->ask("info", "/api/app/sub", {{"uuid", "u1"}, {"action", "info"}});
  subPage.ask("info", "/api/app/sub", {{"uuid", "u1"}, {"action", "info"}});
  // The page goes away after asking and before the wait below, so its answer has no object left to
  // arrive at.
  delete closed;
  // Waiting for running() to reach 0 as well checks that the count of open requests drops on both
  // the failed and the answered path.
  ASSERT_TRUE(waitUntil([&] { return wlp.done && sub.done && wlpPage.running() == 0 && subPage.running() == 0; }));
  EXPECT_TRUE(wlp.reply.isNull());
  EXPECT_EQ(wlp.error.toString(), "Добавить устройства к этой подписке сейчас нельзя.");
  EXPECT_EQ(sub.reply.toMap().value("sub").toMap().value("uuid").toString(), "u1");
  EXPECT_TRUE(sub.error.isNull());
  EXPECT_FALSE(late.done);

  struct Case {
    QString kind, word, text;
  };
  const Case cases[] = {
      {"network", "", "Нет связи с сервером. Проверьте интернет."},
      {"slow", "", "Слишком много попыток. Попробуйте через час."},
      {"http", "method", "Этот способ оплаты сейчас недоступен. Выберите другой."},
      {"http", "provider", "Платёжная система не ответила. Попробуйте ещё раз или выберите другой способ оплаты."},
      {"http", "enough", "Баланса уже хватает. Нажмите ещё раз."},
      {"http", "not_owned", "Этой подписки нет в вашем аккаунте."},
      {"http", "email", "Проверьте адрес почты."},
      {"http", "other", "Не получилось. Попробуйте через минуту или напишите в поддержку."},
  };
  // The status is "400" in every row, so only the kind and, for "http", the word in the body can
  // select the text; a word without its own text gets the general one.
  for (const Case& c : cases)
    EXPECT_EQ(AppModel::addonProblem(ApiError(c.kind, "400", QJsonObject{{"error", c.word}})), c.text) << c.word.toStdString();
}

TEST_F(Addons, APurchasePaidFromTheBalanceIsDoneAndAFailedOneKeepsItsNonce) {
  // The balance covers two places for 50: paid at once.
  const AppModel::AddonBought paid = await(model().addonBuy(
      "/api/app/sub", {{"uuid", "u1"}, {"hwid", ""}, {"action", "slots_buy"}, {"to", 2}}, "slots", 1, "slots_pay"));
  EXPECT_EQ(paid.result, QString("ok"));
  EXPECT_EQ(model().shopResult, QString("done"));
  EXPECT_EQ(model().shopWhat, QString("slots"));
  EXPECT_FALSE(model().buying);
  // The outcome stays in the model after the purchase ends, so it is cleared by hand before the
  // next one.
  model().shopResult.reset();

  // A broken first request keeps the nonce for the same purchase; the next
  // press sends it again and the service's answer drops it.
  fake().script("/api/app/sub", 502, "gateway");
  const QJsonObject body{{"uuid", "u1"}, {"hwid", ""}, {"action", "slots_buy"}, {"to", 1}};
  const AppModel::AddonBought broken = await(model().addonBuy("/api/app/sub", body, "slots", 1, "slots_pay"));
  EXPECT_FALSE(broken.result);
  // A failed purchase has an error and no result, unlike one that never started, which has
  // neither.
  ASSERT_TRUE(broken.error);
  const QString first = bodies("/api/app/sub").last().toObject().value("nonce").toString();
  EXPECT_EQ(first.size(), 22);
  // The same body object is passed again, because the nonce is kept for the same purchase only. No
  // answer is scripted now, so the double replies from its page.
  await(model().addonBuy("/api/app/sub", body, "slots", 1, "slots_pay"));
  const QJsonArray sent = bodies("/api/app/sub");
  // One place costs more than the balance, so the retry is followed by a payment step that has no
  // nonce. The retry itself is therefore the last body but one.
  EXPECT_EQ(sent[sent.size() - 2].toObject().value("nonce").toString(), first);
  EXPECT_FALSE(model().buyKey);
}

// The payment step follows the first step, without its nonce, while the
// nonce's removal goes to the disk; a failure of the payment step still
// shows its message, and the nonce is gone from the key file by then.
TEST_F(Addons, ThePaymentStepFollowsTheFirstAndItsFailureShowsWithTheNonceGone) {
  const QJsonObject body{{"uuid", "u1"}, {"hwid", ""}, {"action", "slots_buy"}, {"to", 1}};
  // Two answers queue up on one path: "short" goes to the slots_buy request and sends the model on
  // to payment, and the refusal goes to the slots_pay request that follows.
  fake().script("/api/app/sub", 200, {}, QJsonObject{{"status", "short"}});
  fake().script("/api/app/sub", 400, "provider");
  // Counted first so that the two new bodies can be found by index, whatever was asked on this
  // path before.
  const int before = int(bodies("/api/app/sub").size());
  const AppModel::AddonBought b = await(model().addonBuy("/api/app/sub", body, "slots", 1, "slots_pay"));
  EXPECT_FALSE(b.result);
  const QString provider = "Платёжная система не ответила. Попробуйте ещё раз или выберите другой способ оплаты.";
  EXPECT_EQ(b.error.value_or(""), provider);
  EXPECT_EQ(model().addonError.value_or(""), provider);
  const QJsonArray sent = bodies("/api/app/sub");
  ASSERT_EQ(sent.size(), before + 2);
  const QJsonObject first = sent[before].toObject(), second = sent[before + 1].toObject();
  EXPECT_EQ(first.value("action").toString(), "slots_buy");
  EXPECT_EQ(first.value("nonce").toString().size(), 22);
  // The last two arguments of addonBuy shape this body: "slots_pay" replaces the action and 1
  // becomes the method.
  EXPECT_EQ(second.value("action").toString(), "slots_pay");
  EXPECT_EQ(second.value("method").toInt(), 1);
  EXPECT_FALSE(second.contains("nonce"));
  // The nonce lives both on disk and in buyKey, and both copies have to go; one left on disk could
  // be sent again after a restart.
  EXPECT_FALSE(world().storedText("buy_nonce").has_value());
  EXPECT_FALSE(model().buyKey);
  EXPECT_FALSE(model().buying);
  EXPECT_FALSE(model().order);

  // A first step that fails keeps its nonce in the key file for the next press.
  fake().script("/api/app/sub", 502, "gateway");
  EXPECT_FALSE(await(model().addonBuy("/api/app/sub", body, "slots", 1, "slots_pay")).result);
  const QString kept = bodies("/api/app/sub").last().toObject().value("nonce").toString();
  // A substring check, so the test does not depend on what else the stored record holds beside the
  // nonce.
  EXPECT_TRUE(world().storedText("buy_nonce").value_or("").contains(kept));
}

TEST_F(Addons, NothingStartsWhileAnotherPurchaseRuns) {
  // Set by hand to stand for a purchase in progress; both addonBuy and addonPay have to respect
  // this one flag.
  model().buying = true;
  const int before = fake().asked("/api/app/sub").value("count").toInt();
  const AppModel::AddonBought none = await(model().addonBuy("/api/app/sub", {{"uuid", "u1"}}, "slots", 1));
  // With neither result nor error, the caller can tell an ignored press from a failure and shows
  // no message.
  EXPECT_FALSE(none.result);
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(await(model().addonPay({{"action", "topup"}})).result);
  EXPECT_EQ(fake().asked("/api/app/sub").value("count").toInt(), before);
  model().buying = false;
}

// A top-up's reply is its order whatever its "status" and "ok" say; one
// without an order number opens nothing and leaves no message.
TEST_F(Addons, ATopUpReplyIsItsOrderWhateverItsStatus) {
  const QJsonObject order{{"order", 7001}, {"pay_url", "https://pay.kolv.example/pay/7001"}, {"amount", 500}};
  // The members are laid over a good order, and opens says whether the mixture still counts as
  // one. A missing order number and one sent as the string "7001" both fail, while "ok": false
  // does not matter.
  const struct {
    QJsonObject members;
    bool opens;
  } cases[] = {
      {{{"ok", false}, {"status", "error"}}, true},
      {{{"status", "whatever"}}, true},
      {{}, true},
      {{{"ok", false}, {"order", QJsonValue()}}, false},
      {{{"order", "7001"}}, false},
  };
  for (const auto& c : cases) {
    const std::string name = QJsonDocument(c.members).toJson(QJsonDocument::Compact).toStdString();
    QJsonObject reply = order;
    for (auto it = c.members.begin(); it != c.members.end(); ++it) reply[it.key()] = it.value();
    // A null in the table means that the key is absent from the reply, so it is taken out instead
    // of being sent as null.
    if (reply.value("order").isNull()) reply.remove("order");
    fake().script("/api/app/balance", 200, {}, reply);
    const AppModel::AddonBought r = await(model().addonPay({{"action", "topup"}, {"amount", 500}, {"method", 1}}));
    EXPECT_EQ(r.result, c.opens ? std::optional<QString>("pay") : std::nullopt) << name;
    EXPECT_EQ(r.error, std::nullopt) << name;
    EXPECT_EQ(model().addonError, std::nullopt) << name;
    EXPECT_EQ(bool(model().order), c.opens) << name;
    // The order in memory and its stored copy must appear together or not at all.
    EXPECT_EQ(world().storedText("order").has_value(), c.opens) << name;
    if (model().order) {
      EXPECT_EQ(model().order->what, "topup");
    }
    EXPECT_FALSE(model().buying) << name;
    // Removes the order, in memory and on disk, so that the next row does not see it and pass or
    // fail for the wrong reason.
    await(model().dropOrderAsync());
  }
}

TEST_F(Addons, AnAddOnPaymentReplyThatIsRefusedOrWithoutItsOrderOpensNothing) {
  const QJsonObject order{{"status", "pay"}, {"order", 7001}, {"pay_url", "https://pay.kolv.example/pay/7001"}, {"amount", 500}};
  // This reply has a valid order number and still opens nothing: for an add-on payment "ok": false
  // refuses, while a top-up ignores it.
  QJsonObject refused = order;
  refused["ok"] = false;
  QJsonObject bare = order;
  bare.remove("order");
  for (const QJsonObject& reply : {refused, bare}) {
    // The second step of a purchase the balance does not cover.
    fake().script("/api/app/sub", 200, {}, QJsonObject{{"status", "short"}});
    fake().script("/api/app/sub", 200, {}, reply);
    const AppModel::AddonBought b = await(model().addonBuy(
        "/api/app/sub", {{"uuid", "u1"}, {"hwid", ""}, {"action", "slots_buy"}, {"to", 1}}, "slots", 1, "slots_pay"));
    EXPECT_FALSE(b.result);
    // Here the person gets a message, whereas a top-up reply without its order leaves none.
    EXPECT_TRUE(b.error);
    EXPECT_FALSE(model().order);
    EXPECT_FALSE(world().storedText("order"));
  }
}

// A top-up asked again after a broken connection carries the same nonce,
// so the service makes one order; its answer drops the nonce.
TEST_F(Addons, ATopUpAskedAgainAfterABrokenConnectionMakesOneOrder) {
  // Gives the double a top-up page, so that requests without a scripted answer can make a real
  // order.
  page("/api/app/balance", {{"presets", QJsonArray{300}}, {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}}}});
  const QJsonObject body{{"action", "topup"}, {"amount", 300}, {"method", 1}};
  fake().script("/api/app/balance", 502, "gateway");
  EXPECT_FALSE(await(model().addonPay(body)).result);
  const QString first = bodies("/api/app/balance").last().toObject().value("nonce").toString();
  EXPECT_EQ(first.size(), 22);
  EXPECT_EQ(await(model().addonPay(body)).result, QString("pay"));
  EXPECT_EQ(bodies("/api/app/balance").last().toObject().value("nonce").toString(), first);
  // The answer has arrived, so the nonce must be gone from disk even though the order itself is
  // still open.
  EXPECT_FALSE(world().storedText("buy_nonce"));
  await(model().dropOrderAsync());
  // Another amount is another top-up.
  QJsonObject more = body;
  more["amount"] = 500;
  EXPECT_EQ(await(model().addonPay(more)).result, QString("pay"));
  // The first nonce was dropped with its answer, so this top-up has to carry a new one; reusing
  // the old one could tie it to the finished order.
  EXPECT_NE(bodies("/api/app/balance").last().toObject().value("nonce").toString(), first);
}

}  // namespace
}  // namespace kolv::test
