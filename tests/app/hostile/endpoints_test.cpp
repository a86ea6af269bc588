// Every service path a page asks, against a hostile service: a reply that
// never ends, is cut off, is nested a hundred thousand deep, holds a million
// items, has every member of the wrong type, or huge and negative numbers.
// Each ends with the text its page shows for it, what the server could hand
// out stays near the reply bound, and the app's thread never works long
// without a turn of its event loop (a tap waits for no reply).
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>

#include "account_double.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/service/api.h"
#include "app/ui/addon_call.h"
#include "app_world.h"
#include "harness.h"
#include "hostile_suite.h"
#include "shop_double.h"

namespace {

using kolv::AppModel;
using kolv::test::AppWorld;
using kolv::test::await;
using kolv::test::waitUntil;
using kolv::testing::HostileServer;
using namespace std::chrono_literals;

// The most the app's thread may work in one go while a reply is read: a tap
// answered within this is answered at once for a person.
constexpr qint64 kTurnMs = 100;

// How a page's request ended, as the page shows it: its failure text, or
// "reply" when the reply reached the page to be read.
using Run = std::function<QCoro::Task<QString>(AppModel&)>;

QCoro::Task<QString> asked(QString path, QJsonObject body) {
  kolv::AddonCall page;
  QString outcome;
  bool done = false;
  QObject::connect(&page, &kolv::AddonCall::answered,
                   [&](const QString&, const QVariant& reply, const QVariant& error) {
                     outcome = error.isNull() ? (reply.isNull() ? QStringLiteral("nothing") : QStringLiteral("reply"))
                                              : error.toString();
                     done = true;
                   });
  page.ask(QStringLiteral("t"), path, body.toVariantMap());
  while (!done) co_await QCoro::sleepFor(10ms);
  co_return outcome;
}

Run addon(const char* path, QJsonObject body) {
  return [path = QString::fromLatin1(path), body](AppModel&) { return asked(path, body); };
}

const QString kNoNet = QStringLiteral("Нет связи с сервером. Проверьте интернет.");

struct Endpoint {
  const char* path;
  Run run;
  QString refused;  // the page's text for a reply that is not the service's
  QString types;    // for the service's own with members of the wrong types
  QString numbers;  // and with huge and negative numbers
  // What the page holds before it asks, from the sound service.
  std::function<void(AppModel&)> before = [](AppModel&) {};
};

class Endpoints : public kolv::testing::HostileSuite {
 protected:

  void SetUp() override {
    kolv::testing::AccountDouble account(AppWorld::service());
    account.clear();
    const QJsonObject sub{{"uuid", "u1"}, {"name", "Дом"}, {"ok", true}, {"days", 5},
                          {"url", AppWorld::service().address(0) + "/sub/k1"}};
    account.addAccount("olga@example.ru",
                       {{"account", QJsonObject{{"email", "olga@example.ru"}, {"balance", 100}}},
                        {"subs", QJsonArray{sub}}},
                       {}, {}, "s-1");
    account.link("k1", QJsonArray{kolv::testing::location("🇩🇪 Германия", 1)});
    kolv::testing::ShopDouble shop(AppWorld::service());
    shop.reset();
    shop.offer("u1", {{"target", QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"days", 5}}},
                      {"months", QJsonArray{1}},
                      {"prices", QJsonObject{{"1", QJsonObject{{"0", 200}}}}},
                      {"balance", 0},
                      {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Карта"}}}}});
    world.storeText("consent", "2");
    world.storeSecret("session", "s-1");
    world.start();
    ASSERT_TRUE(world.waitReady());
    ASSERT_TRUE(waitUntil([&] { return model().sub() != nullptr && !model().refreshing; }, 30s));
    AppModel::setInstance(&model());
  }

  // From here on the service at base answers every request (none: the
  // sound one again).
  void serviceAt(const std::optional<QString>& base) {
    AppModel& m = model();
    if (!sound_) sound_.emplace(*m.api);
    if (!base) {
      *m.api = *sound_;
      return;
    }
    *m.api = kolv::Api("KOLV/0.9.8/Linux/30", {*base}, "x64", "AAAAAAAAAAAAAAAAAAAAAA", "Linux");
    m.api->setSession(sound_->session());
  }
  std::optional<kolv::Api> sound_;

  AppModel& model() { return world.model(); }

  AppWorld world;
};

TEST_F(Endpoints, EachPageGivesItsOwnTextKeepsItsMemoryAndTheWindowAnswers) {
  const QString noShop = QStringLiteral("Магазин временно недоступен. Попробуйте через минуту.");

  const Endpoint endpoints[] = {
      {"/api/app/shop",
       [](AppModel& m) -> QCoro::Task<QString> {
         co_await m.loadShopAsync(QStringLiteral("u1"));
         co_return m.shopError.value_or(m.shop ? QStringLiteral("reply") : QStringLiteral("nothing"));
       },
       kNoNet, noShop, noShop},
      {"/api/app/buy",
       [](AppModel& m) -> QCoro::Task<QString> {
         co_await m.buyAsync(0, 1, 1, false, QStringLiteral("u1"));
         co_return m.payError.value_or(m.shopResult.value_or(m.order ? QStringLiteral("order") : QStringLiteral("nothing")));
       },
       // The service's own reply without "pay" is a purchase made.
       "Нет связи с сервером. Проверьте интернет и нажмите ещё раз.", "done", "done",
       // The offer the purchase is made from.
       [](AppModel& m) { await(m.loadShopAsync(QStringLiteral("u1"))); }},
      {"/api/app/order",
       [](AppModel& m) -> QCoro::Task<QString> {
         kolv::Order o;
         o.id = 5;
         o.payUrl = QStringLiteral("https://pay.example/5");
         m.order = std::make_shared<const kolv::Order>(o);
         co_await m.checkOrderAsync();
         // An answer that is no definite end leaves the order to be asked again.
         co_return m.order ? QStringLiteral("asked again") : m.shopResult.value_or(QStringLiteral("closed"));
       },
       // A status it does not know, or one that is no word, ends the order as failed.
       "asked again", "failed", "failed"},
      {"/api/app/promo/apply",
       [](AppModel& m) -> QCoro::Task<QString> {
         const AppModel::PromoOutcome out = co_await m.applyPromoAsync(QStringLiteral("SPRING"));
         co_return out.message;
       },
       // Any reply of the service without its own text reads as applied.
       "Нет связи с кабинетом. Проверьте интернет.", "Промокод применён", "Промокод применён"},
      {"/api/app/open",
       [](AppModel& m) -> QCoro::Task<QString> {
         co_await m.openCabinetAsync(QStringLiteral("renew"));
         co_return m.note.value_or(QStringLiteral("nothing"));
       },
       "Нет связи с кабинетом. Попробуйте ещё раз.", "Не удалось открыть браузер", "Не удалось открыть браузер"},
      {"/api/app/sub", addon("/api/app/sub", {{"uuid", "u1"}, {"action", "info"}}), kNoNet, "reply", "reply"},
      {"/api/app/wlp", addon("/api/app/wlp", {{"uuid", "u1"}, {"action", "info"}}), kNoNet, "reply", "reply"},
      {"/api/app/balance", addon("/api/app/balance", {{"action", "info"}}), kNoNet, "reply", "reply"},
      {"/api/app/account", addon("/api/app/account", {{"action", "info"}}), kNoNet, "reply", "reply"},
      {"/api/app/invite", addon("/api/app/invite", {{"action", "info"}}), kNoNet, "reply", "reply"},
      {"/api/app/support", addon("/api/app/support", {{"action", "list"}}), kNoNet, "reply", "reply"},
      {"/api/app/routers", addon("/api/app/routers", {{"action", "list"}}), kNoNet, "reply", "reply"},
  };
  enum Class { refused, types, numbers };
  struct Kind {
    const char* prefix;
    Class is;
  } kinds[] = {{"/endless-json", refused}, {"/malformed", refused}, {"/deep", refused},
               {"/million", refused},      {"/types", types},      {"/numbers", numbers}};

  int n = 0;
  for (const Endpoint& e : endpoints) {
    for (const Kind& k : kinds) {
      const QString base = hostile().https(QString::fromLatin1(k.prefix) + "/e" + QString::number(++n));
      const std::string what = std::string(e.path) + " " + k.prefix;
      serviceAt(std::nullopt);
      e.before(model());
      serviceAt(base);
      model().payError.reset();
      model().note.reset();
      model().shopResult.reset();
      kolv::testing::LoopProbe probe;
      const QString shown = await(e.run(model()));
      const QString expected = k.is == refused ? e.refused : k.is == types ? e.types : e.numbers;
      EXPECT_EQ(shown.toStdString(), expected.toStdString()) << what;
      EXPECT_LT(probe.longestMs(), kTurnMs) << what << ": the window waited";
      const HostileServer::Sent sent = hostile().sent(base + e.path);
      EXPECT_EQ(sent.requests, 1) << what;
      EXPECT_GE(sent.bytes, 0) << what;
      EXPECT_LE(sent.bytes, kolv::testing::mostLetIn(kolv::api::kMaxReplyBytes)) << what;
      // The purchase's own state goes, so that the next one starts anew.
      model().order.reset();
      model().buyKey.reset();
    }
  }
}

}  // namespace
