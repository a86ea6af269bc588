// The account and invitation pages' states against the service double, and
// their texts as tables: the plural rule, money with a fraction, the level
// and buy lines, the deletion gate, the passkey line, the closing words of
// the Telegram link.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/ui/account_page.h"
#include "app/ui/invite_page.h"
#include "app_world.h"
#include "harness.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

TEST(AccountTexts, DaysAndMonthsFollowThePluralRule) {
  const struct {
    qint64 days;
    const char* terms;
  } cases[] = {
      {1, "Друг получит +1 день к первой оплате"},   {2, "Друг получит +2 дня к первой оплате"},
      {5, "Друг получит +5 дней к первой оплате"},   {11, "Друг получит +11 дней к первой оплате"},
      {21, "Друг получит +21 день к первой оплате"}, {0, "Друг получит +0 дней к первой оплате"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(InvitePage::termsOf({{"invitee_days", c.days}, {"pct", 20}}).startsWith(QString::fromUtf8(c.terms)))
        << c.days << ' ' << InvitePage::termsOf({{"invitee_days", c.days}}).toStdString();
  const std::pair<qint64, const char*> months[] = {{1, "1 месяц"},    {3, "3 месяца"},   {6, "6 месяцев"},
                                                   {11, "11 месяцев"}, {12, "1 год"},     {21, "21 месяц"},
                                                   {24, "24 месяца"}};
  for (const auto& [n, word] : months) EXPECT_EQ(InvitePage::monthsWord(n), QString::fromUtf8(word)) << n;
}

TEST(AccountTexts, TermsLevelsMoneyAndTheBuyButton) {
  EXPECT_EQ(InvitePage::termsOf({{"invitee_days", 7}, {"tier", QJsonObject{{"pct", 25}}}, {"pct", 10}}),
            "Друг получит +7 дней к первой оплате, а вы — 25% с каждой его оплаты деньгами: на баланс или в USDT.");
  EXPECT_TRUE(InvitePage::termsOf({{"terms", "особые"}}).contains("а вы — особые с каждой"));
  EXPECT_TRUE(InvitePage::termsOf({}).contains("а вы — процент с каждой"));

  EXPECT_EQ(InvitePage::levelTitleOf({{"tier", QJsonObject{{"level", 2}, {"pct", 15}}}}), "Уровень 2 · 15%");
  EXPECT_EQ(InvitePage::levelTitleOf({{"custom", true}}), "Особые условия");
  EXPECT_EQ(InvitePage::levelTitleOf({}), "Уровень 1 · %");
  EXPECT_EQ(InvitePage::levelLineOf({{"brought", 4}, {"tier", QJsonObject{{"level", 2}, {"next_at", 10}, {"left", 6}}}}),
            "Пришли по ссылке: 4 · до уровня 3: ещё 6 платящих");
  EXPECT_EQ(InvitePage::levelLineOf({}), "Пришли по ссылке: 0");

  EXPECT_EQ(InvitePage::money(12.5), "12,50 ₽");
  EXPECT_EQ(InvitePage::money(1200), shop_data::rub(1200));

  EXPECT_EQ(InvitePage::buyLabelOf(450, 400), "Пополнить на " + shop_data::rub(100) + " и подарить");
  EXPECT_EQ(InvitePage::buyLabelOf(900, 100), "Пополнить на " + shop_data::rub(800) + " и подарить");
  EXPECT_EQ(InvitePage::buyLabelOf(500, 500), "Подарить за " + shop_data::rub(500));
  EXPECT_EQ(InvitePage::buyLabelOf(0, 0), "Подарить за " + shop_data::rub(0));
}

TEST(AccountTexts, TheDeletionGate) {
  const struct {
    const char* word;
    const char* code;
    bool totp;
    bool open;
  } cases[] = {
      {" delete ", "", false, true}, {"удалить", "", false, true}, {"УДАЛИТЬ", "", false, true},
      {"delet", "", false, false},   {"DELETE", "12345", true, false}, {"DELETE", "12345 ", true, false},
      {"DELETE", "abcdef", true, true}, {"DELETE", "123456", true, true}, {"", "123456", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppModel::deletionTyped(QString::fromUtf8(c.word), c.code, c.totp), c.open) << c.word << '/' << c.code;
}

TEST(AccountTexts, TheTelegramLinksClosingWords) {
  EXPECT_EQ(AccountPage::telegramMessage("ok", std::nullopt), "Telegram привязан: теперь можно входить и через него.");
  EXPECT_EQ(AccountPage::telegramMessage("gone", std::nullopt),
            "Время вышло или в боте выбран не тот код. Попробуйте ещё раз.");
  EXPECT_EQ(AccountPage::telegramMessage("other", std::nullopt), "Не получилось. Попробуйте ещё раз.");
  EXPECT_EQ(AccountPage::telegramMessage("other", QString("Нет связи с сервером. Проверьте интернет.")),
            "Нет связи с сервером. Проверьте интернет.");
  EXPECT_EQ(EmailLink::codeProblem("code", std::nullopt), "Неверный или устаревший код.");
  EXPECT_EQ(EmailLink::codeProblem("whatever", std::nullopt), "Не получилось. Попробуйте ещё раз.");
}

class AccountPages : public ::testing::Test {
 protected:
  void SetUp() override {
    AppWorld::service().control("POST", "/profile/clear", {});
    AppWorld::service().control("POST", "/invite/clear", {});
    world.storeText("consent", "2");
    double_.addAccount("olga@example.ru",
                       {{"account", QJsonObject{{"name", "Ольга"}, {"email", "olga@example.ru"}, {"balance", 400}}},
                        {"subs", QJsonArray{}}},
                       {}, {}, "s-1");
    world.storeSecret("session", "s-1");
    world.start();
    ASSERT_TRUE(world.waitReady());
    ASSERT_TRUE(waitUntil([&] { return model().me.has_value(); }, 20s));
    // The pages find the model as QML does.
    AppModel::setInstance(&model());
  }
  AppModel& model() { return world.model(); }
  testing::AccountDouble double_{AppWorld::service()};
  AppWorld world;
};

TEST_F(AccountPages, EveryActionCarriesTheDeviceFirstAndALateReplyIsDropped) {
  auto page = std::make_unique<AccountPage>();
  QSignalSpy changed(page.get(), &AccountPage::changed);
  page->load();
  ASSERT_TRUE(waitUntil([&] { return page->account().has_value(); }));
  const QJsonObject body = double_.lastBody("/api/app/account");
  EXPECT_EQ(body.value("action").toString(), "info");
  EXPECT_EQ(body.value("device").toObject().value("os").toString(), model().device->os);
  // The page goes while its action waits: nothing reaches it, nothing breaks.
  double_.script("/api/app/account", 200, {}, {{"status", "ok"}, {"account", QJsonObject{}}});
  page->logoutOthers();
  page.reset();
  waitUntil([] { return false; }, 300ms);
  SUCCEED();
}

TEST_F(AccountPages, TheTelegramPollStopsAfterTenMinutes) {
  TelegramLink link;
  QSignalSpy finished(&link, &TelegramLink::finished);
  link.start("tl-none");
  const auto polls = [&] {
    int n = 0;
    for (const QJsonValue& b : double_.asked("/api/app/account").value("bodies").toArray())
      if (b.toObject().value("action") == "tg_poll") ++n;
    return n;
  };
  const int before = double_.count("/api/app/account");
  // Scripted "wait" answers keep it asking.
  double_.script("/api/app/account", 200, {}, {{"status", "wait"}}, 400);
  // A tick that comes while a poll runs is skipped, so ticks go on until
  // five polls have gone.
  std::chrono::milliseconds elapsed{0};
  ASSERT_TRUE(waitUntil([&] {
    if (double_.count("/api/app/account") >= before + 5) return true;
    if (link.polling()) return false;
    world.clock.advance(TelegramLink::kPeriod);
    elapsed += TelegramLink::kPeriod;
    return false;
  }, 20s));
  waitUntil([] { return false; }, 200ms);
  EXPECT_EQ(polls(), double_.count("/api/app/account") - before);
  EXPECT_LE(polls(), elapsed / TelegramLink::kPeriod);
  ASSERT_LT(elapsed, std::chrono::milliseconds(TelegramLink::kLimit));
  EXPECT_FALSE(link.timedOut());
  world.clock.advance(std::chrono::milliseconds(TelegramLink::kLimit) - elapsed);
  ASSERT_TRUE(waitUntil([&] { return link.timedOut(); }));
  waitUntil([] { return false; }, 300ms);  // a poll the last tick started
  const int asked = double_.count("/api/app/account");
  world.clock.advance(1min);
  waitUntil([] { return false; }, 300ms);
  EXPECT_EQ(double_.count("/api/app/account"), asked);
  EXPECT_EQ(finished.count(), 0);
}

TEST_F(AccountPages, AGiftFromTheBalanceOnceAndTheShortBalanceOpensAPayment) {
  testing::Opened opened;
  AppWorld::service().control("POST", "/invite/set",
                              {{"email", "olga@example.ru"},
                               {"ref", QJsonObject{{"invitee_days", 3}, {"site", "https://kolv.example/r/olga"}}},
                               {"gift_options", QJsonArray{QJsonArray{1, 300}, QJsonArray{12}, QJsonArray{12, 900, 1}}},
                               {"methods", QJsonArray{QJsonObject{{"id", 3}, {"label", "Карта"}}, 5}}});
  InvitePage page;
  QSignalSpy ready(&page, &InvitePage::giftReady);
  page.load();
  ASSERT_TRUE(waitUntil([&] { return page.hasData(); }));
  EXPECT_EQ(page.options().size(), 2);  // the one-item entry is skipped
  EXPECT_EQ(page.methods().size(), 1);
  EXPECT_EQ(page.price(), 300);
  EXPECT_FALSE(page.isShort());
  EXPECT_EQ(page.shareText(), "KOLV VPN — быстрый VPN без настроек. По моей ссылке +3 дня к первой оплате: https://kolv.example/r/olga");
  page.gift();
  ASSERT_TRUE(waitUntil([&] { return ready.count() == 1; }));
  EXPECT_TRUE(ready.at(0).at(1).toBool());
  EXPECT_TRUE(ready.at(0).at(0).toMap().value("code").toString().startsWith("GIFT-"));
  EXPECT_EQ(page.gifts().size(), 1);

  // 12 months for 900 with 100 left: a top-up of 800 through the one method.
  page.choose(12);
  EXPECT_TRUE(page.isShort());
  EXPECT_EQ(page.buyLabel(), "Пополнить на " + shop_data::rub(800) + " и подарить");
  // The code's outcome was closed: the column shows again under its dialog.
  EXPECT_FALSE(model().shopResult.has_value());
  page.gift();
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }));
  EXPECT_TRUE(opened.urls().first().contains("/pay/")) << opened.urls().first().toStdString();
  const QJsonObject pay = double_.lastBody("/api/app/invite");
  EXPECT_EQ(pay.value("action").toString(), "gift_pay");
  EXPECT_EQ(pay.value("method").toInt(), 3);
  EXPECT_FALSE(pay.contains("nonce"));
  // The shared order of the payment views, of kind gift.
  ASSERT_TRUE(waitUntil([&] { return model().order != nullptr; }));
  EXPECT_EQ(model().order->amount, 800);
  EXPECT_EQ(model().order->what, "gift");
  // While it waits, another press buys nothing.
  const int asked = double_.count("/api/app/invite");
  page.gift();
  waitUntil([] { return false; }, 200ms);
  EXPECT_EQ(double_.count("/api/app/invite"), asked);
}

TEST_F(AccountPages, AGiftPressedAgainAfterNoAnswerSendsTheSameNonce) {
  AppWorld::service().control("POST", "/invite/set",
                              {{"email", "olga@example.ru"}, {"gift_options", QJsonArray{QJsonArray{1, 300}}}});
  InvitePage page;
  page.load();
  ASSERT_TRUE(waitUntil([&] { return page.hasData(); }));
  double_.script("/api/app/invite", 400, "provider");
  page.gift();
  ASSERT_TRUE(waitUntil([&] { return !model().buying && !page.property("giftError").isNull(); }));
  EXPECT_EQ(page.property("giftError").toString(),
            "Платёжная система не ответила. Попробуйте ещё раз или выберите другой способ оплаты.");
  const QString first = double_.lastBody("/api/app/invite").value("nonce").toString();
  ASSERT_FALSE(first.isEmpty());
  page.gift();
  ASSERT_TRUE(waitUntil([&] { return page.gifts().size() == 1; }));
  const QJsonArray bodies = double_.asked("/api/app/invite").value("bodies").toArray();
  QStringList nonces;
  for (const QJsonValue& b : bodies)
    if (b.toObject().value("action") == "gift_buy") nonces << b.toObject().value("nonce").toString();
  EXPECT_EQ(nonces, (QStringList{first, first}));
}

}  // namespace
}  // namespace kolv::test
