// The account and invitation pages' states against the service double, and
// their texts as tables: the plural rule, money with a fraction, the level
// and buy lines, the deletion gate, the passkey line, the closing words of
// the Telegram link.
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "account_double.h"
#include "app/model/model.h"
#include "app/service/api.h"
#include "app/records/shop_data.h"
#include "app/ui/account_page.h"
#include "app/ui/invite_page.h"
#include "app_world.h"
#include "harness.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// Russian counts take three word forms, and the samples sit where they change: 1 and 21 take
// "день", 2 takes "дня", 5 and 0 take "дней". 11 is the trap: it ends in 1 but still takes "дней",
// so a rule looking at the last digit alone would fail here.
TEST(AccountTexts, DaysAndMonthsFollowThePluralRule) {
  const struct {
    qint64 days;
    const char* terms;
  } cases[] = {
      {1, "Друг получит +1 день к первой оплате"},   {2, "Друг получит +2 дня к первой оплате"},
      {5, "Друг получит +5 дней к первой оплате"},   {11, "Друг получит +11 дней к первой оплате"},
      {21, "Друг получит +21 день к первой оплате"}, {0, "Друг получит +0 дней к первой оплате"},
  };
  // Only the first half of the sentence is compared, since the plural sits there. The percentage
  // is passed just to fill the second half, which has its own checks in the next test.
  for (const auto& c : cases)
    EXPECT_TRUE(InvitePage::termsOf({{"invitee_days", c.days}, {"pct", 20}}).startsWith(QString::fromUtf8(c.terms)))
        << c.days << ' ' << InvitePage::termsOf({{"invitee_days", c.days}}).toStdString();
  // Of these counts 12 alone turns into a year. 24 stays "24 месяца", so this is a special case
  // for one number and not a division by twelve.
  const std::pair<qint64, const char*> months[] = {{1, "1 месяц"},    {3, "3 месяца"},   {6, "6 месяцев"},
                                                   {11, "11 месяцев"}, {12, "1 год"},     {21, "21 месяц"},
                                                   {24, "24 месяца"}};
  for (const auto& [n, word] : months) EXPECT_EQ(InvitePage::monthsWord(n), QString::fromUtf8(word)) << n;
}

TEST(AccountTexts, TermsLevelsMoneyAndTheBuyButton) {
  // Two percentages are given on purpose: the 25 inside "tier" must win over the 10 at the top
  // level.
  EXPECT_EQ(InvitePage::termsOf({{"invitee_days", 7}, {"tier", QJsonObject{{"pct", 25}}}, {"pct", 10}}),
            "Друг получит +7 дней к первой оплате, а вы — 25% с каждой его оплаты деньгами: на баланс или в USDT.");
  // A "terms" text takes the place of the percentage altogether, and with neither of them the
  // sentence falls back to the bare word "процент" instead of showing a gap.
  EXPECT_TRUE(InvitePage::termsOf({{"terms", "особые"}}).contains("а вы — особые с каждой"));
  EXPECT_TRUE(InvitePage::termsOf({}).contains("а вы — процент с каждой"));

  EXPECT_EQ(InvitePage::levelTitleOf({{"tier", QJsonObject{{"level", 2}, {"pct", 15}}}}), "Уровень 2 · 15%");
  EXPECT_EQ(InvitePage::levelTitleOf({{"custom", true}}), "Особые условия");
  // With no data the level falls back to 1, while the percentage has no fallback: the title ends
  // in a lone "%".
  EXPECT_EQ(InvitePage::levelTitleOf({}), "Уровень 1 · %");
  // The next level is the current one plus one, so level 2 speaks of level 3. The count still
  // missing is the "left" member, 6, which here agrees with 10 less the 4 brought.
  EXPECT_EQ(InvitePage::levelLineOf({{"brought", 4}, {"tier", QJsonObject{{"level", 2}, {"next_at", 10}, {"left", 6}}}}),
            "Пришли по ссылке: 4 · до уровня 3: ещё 6 платящих");
  // Without a tier the part about the next level is dropped and a missing count reads as 0.
  EXPECT_EQ(InvitePage::levelLineOf({}), "Пришли по ссылке: 0");

  // A fraction is written with a comma and filled up to two digits, while a whole sum must look
  // exactly as the shop writes it, without ",00".
  EXPECT_EQ(InvitePage::money(12.5), "12,50 ₽");
  EXPECT_EQ(InvitePage::money(1200), shop_data::rub(1200));

  // The arguments are price and balance. 450 with 400 in hand is 50 short, yet the button asks for
  // 100, so the top-up is not always the bare difference. 900 with 100 is 800 short and asks for
  // exactly that.
  EXPECT_EQ(InvitePage::buyLabelOf(450, 400), "Пополнить на " + shop_data::rub(100) + " и подарить");
  EXPECT_EQ(InvitePage::buyLabelOf(900, 100), "Пополнить на " + shop_data::rub(800) + " и подарить");
  // A balance equal to the price is enough, so the switch to a top-up must be made on strictly
  // less. Zero against zero follows the same path.
  EXPECT_EQ(InvitePage::buyLabelOf(500, 500), "Подарить за " + shop_data::rub(500));
  EXPECT_EQ(InvitePage::buyLabelOf(0, 0), "Подарить за " + shop_data::rub(0));
}

TEST(AccountTexts, TheDeletionGate) {
  // The word is trimmed and compared without regard to case, in either language. The code counts
  // only when totp is set, and then needs six characters after trimming: "12345 " has six with its
  // space and stays shut. "abcdef" opens, so the length is checked and not the digits. A good code
  // does not make up for an empty word.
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
  // For an unknown word the second argument decides: a problem text that came with it is shown as
  // it is, and the general sentence stands in when there is none.
  EXPECT_EQ(AccountPage::telegramMessage("other", std::nullopt), "Не получилось. Попробуйте ещё раз.");
  EXPECT_EQ(AccountPage::telegramMessage("other", QString("Нет связи с сервером. Проверьте интернет.")),
            "Нет связи с сервером. Проверьте интернет.");
  EXPECT_EQ(EmailLink::codeProblem("code", std::nullopt), "Неверный или устаревший код.");
  EXPECT_EQ(EmailLink::codeProblem("whatever", std::nullopt), "Не получилось. Попробуйте ещё раз.");
}

// Brings the model to a signed-in state with a balance of 400 and no subscriptions before each
// test. The order in SetUp matters: the account must be known to the double, and the consent and
// session must be in the store, before the world starts and reads them.
class AccountPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is reached through a static call and not through this fixture's world, so
    // profile and invitation data set by an earlier test has to be cleared first.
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
    // Readiness comes before the account data. Waiting for it here keeps the start's own request
    // from mixing with the requests that the tests count and script.
    ASSERT_TRUE(waitUntil([&] { return model().me.has_value(); }, 20s));
    // The pages find the model as QML does.
    AppModel::setInstance(&model());
  }
  AppModel& model() { return world.model(); }
  testing::AccountDouble double_{AppWorld::service()};
  AppWorld world;
};

TEST_F(AccountPages, EveryActionCarriesTheDeviceFirstAndALateReplyIsDropped) {
  // Held by pointer so that the page can be destroyed in the middle of its own request further
  // down.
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
  // A condition that cannot hold turns this into a plain wait of 300 ms, during which the late
  // reply arrives with its page already gone. Coming through it without a crash is the result.
  waitUntil([] { return false; }, 300ms);
  SUCCEED();
}

// The dialog asks until the service gives a word or the person cancels:
// no limit of time or count, and a reply after the end changes nothing.
TEST_F(AccountPages, TheTelegramPollGoesOnUntilAWordAndALateReplyChangesNothing) {
  TelegramLink link;
  QSignalSpy finished(&link, &TelegramLink::finished);
  // Counts all requests to this path, not just polls, so nothing else may call it while the
  // numbers are compared.
  const auto polls = [&] { return double_.count("/api/app/account"); };
  link.start("tl-none");
  // "wait", no status at all, or one that is no text: it keeps asking, also
  // long past the code's ten minutes in the bot.
  double_.script("/api/app/account", 200, {}, {{"status", "wait"}}, 300);
  // The last argument is how many times the reply is given: 300 + 5 + 5 makes the 310 polls that
  // the loop below waits for.
  double_.script("/api/app/account", 200, {}, {}, 5);
  double_.script("/api/app/account", 200, {}, {{"status", 5}}, 5);
  const int before = polls();
  std::chrono::milliseconds elapsed{0};
  // The condition also drives the clock: each time it is evaluated with no poll running it moves
  // on by one period, which sets off the next poll. The elapsed time is therefore the simulated
  // one, and far more than ten minutes pass well inside the real limit of 60 s.
  ASSERT_TRUE(waitUntil([&] {
    if (polls() >= before + 310) return true;
    if (link.polling()) return false;
    world.clock.advance(TelegramLink::kPeriod);
    elapsed += TelegramLink::kPeriod;
    return false;
  }, 60s));
  EXPECT_GT(elapsed, 10min);
  // A tick that comes while a poll runs is skipped, never queued.
  EXPECT_LE(polls() - before, elapsed / TelegramLink::kPeriod);
  EXPECT_EQ(finished.count(), 0);
  // The bot confirmed: the next poll ends it with that word.
  double_.script("/api/app/account", 200, {}, {{"status", "merged"}});
  ASSERT_TRUE(waitUntil([&] {
    if (!link.polling()) world.clock.advance(TelegramLink::kPeriod);
    return finished.count() == 1;
  }));
  EXPECT_EQ(finished.at(0).at(0).toString(), "merged");
  // Once the word has come the timer must be gone: a further simulated minute may not add a single
  // request.
  const int ended = polls();
  world.clock.advance(1min);
  QCoreApplication::processEvents();
  EXPECT_EQ(polls(), ended);

  // Ticks while a poll waits for its answer ask nothing more.
  TelegramLink busy;
  busy.start("tl-busy");
  double_.script("/api/app/account", 200, {}, {{"status", "wait"}}, 3);
  const int idle = polls();
  world.clock.advance(TelegramLink::kPeriod);
  // The tick starts the poll within the advance itself, so the two advances after this line fall
  // while it is still waiting.
  ASSERT_TRUE(busy.polling());
  world.clock.advance(TelegramLink::kPeriod);
  world.clock.advance(TelegramLink::kPeriod);
  ASSERT_TRUE(waitUntil([&] { return !busy.polling(); }));
  // The expected result is a timeout: half a second is left for a queued poll to show itself, and
  // the count may not pass the one request already made.
  EXPECT_FALSE(waitUntil([&] { return polls() > idle + 1; }, 500ms));
  busy.stop();

  // «Отмена» while a poll runs: its answer comes, and nothing follows.
  TelegramLink cancelled;
  QSignalSpy words(&cancelled, &TelegramLink::finished);
  cancelled.start("tl-late");
  double_.script("/api/app/account", 200, {}, {{"status", "ok"}});
  // Calling poll directly gives the test a task to await, so it can stop the dialog in between and
  // still know when the poll has run to its end.
  QCoro::Task<> running = cancelled.poll();
  cancelled.stop();
  await(std::move(running));
  EXPECT_EQ(words.count(), 0);
  // Nor when the dialog was started anew meanwhile.
  double_.script("/api/app/account", 200, {}, {{"status", "ok"}});
  QCoro::Task<> late = cancelled.poll();
  // Starting again puts the dialog back to work under another code while the old poll is still
  // out. The old poll is then awaited, so the spy is read after it has finished.
  cancelled.start("tl-again");
  await(std::move(late));
  EXPECT_EQ(words.count(), 0);
}

// The comparison is with exactly "ok": capitals, a boolean, another word or a missing status all
// leave the code unsent, and those without a sentence of their own show no error either.
TEST_F(AccountPages, ACodeIsSentOnlyWhenTheServiceSaysOk) {
  const struct {
    int status;
    QJsonObject members;
    bool sent;
    QVariant error;  // null: none
  } cases[] = {
      {200, {{"status", "ok"}}, true, QVariant()},
      {200, {{"status", "has"}}, false, "К аккаунту уже привязана почта."},
      {200, {{"status", "mail"}}, false, "Не получилось отправить письмо. Попробуйте позже."},
      {200, {{"status", "sent"}}, false, QVariant()},
      {200, {{"status", "OK"}}, false, QVariant()},
      {200, {}, false, QVariant()},
      {200, {{"status", true}}, false, QVariant()},
      {400, {}, false, "Проверьте адрес почты."},
  };
  for (const auto& c : cases) {
    EmailLink page;
    double_.script("/api/app/account", c.status, c.status == 200 ? QString() : QString("email"), c.members);
    const int before = double_.count("/api/app/account");
    page.send(" olga2@example.ru ");
    // Both halves are needed: the count shows that the request reached the service, and the end of
    // busy shows that the page has dealt with the reply.
    ASSERT_TRUE(waitUntil([&] { return double_.count("/api/app/account") > before && !page.busy(); }));
    const QString what = QJsonDocument(c.members).toJson(QJsonDocument::Compact);
    EXPECT_EQ(page.sent(), c.sent) << what.toStdString();
    if (c.error.isNull())
      EXPECT_TRUE(page.property("error").isNull()) << what.toStdString();
    else
      EXPECT_EQ(page.property("error").toString(), c.error.toString()) << what.toStdString();
    EXPECT_EQ(double_.lastBody("/api/app/account").value("email").toString(), "olga2@example.ru");
  }
}

TEST_F(AccountPages, EnterWhileTheFirstCodeIsCheckedSendsNothingMore) {
  TwofaSetup setup;
  QSignalSpy enabled(&setup, &TwofaSetup::enabled);
  double_.script("/api/app/account", 200, {}, {{"status", "ok"}, {"codes", QJsonArray{"a-1", "b-2"}}});
  const int before = double_.count("/api/app/account");
  setup.enable(" 123456 ");
  // The page is busy before the first call returns. That is what lets the two calls below be
  // dropped on the spot instead of sending a second code.
  ASSERT_TRUE(setup.busy());
  setup.enable("654321");
  setup.enable("654321");
  ASSERT_TRUE(waitUntil([&] { return enabled.count() == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(double_.count("/api/app/account"), before + 1);
  EXPECT_EQ(double_.lastBody("/api/app/account").value("code").toString(), "123456");
  EXPECT_EQ(enabled.at(0).at(0).toStringList(), (QStringList{"a-1", "b-2"}));
}

TEST_F(AccountPages, ASharedTextIsSaidToBeCopiedOnlyOnceTheClipboardHasIt) {
  InvitePage page;
  QSignalSpy shared(&page, &InvitePage::shared);
  page.share("KOLV VPN — по ссылке");
  ASSERT_TRUE(waitUntil([&] { return shared.count() == 1; }));
  // The signal carries whether the copy worked, so true has to agree with what the clipboard holds
  // at that moment.
  EXPECT_TRUE(shared.at(0).at(0).toBool());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "KOLV VPN — по ссылке");
}

// Every page's call to the service ends the session when the service no
// longer accepts it, with the one note, and leaves no message of its own.
TEST_F(AccountPages, AnAuthAnswerFromAnyPagesCallEndsTheSession) {
  // The first two calls use a temporary page that is destroyed as soon as its request has started.
  // Ending the session therefore cannot depend on the page still being there for the reply.
  const struct {
    const char* path;
    std::function<void()> call;
  } cases[] = {
      {"/api/app/account", [] { AccountPage().load(); }},
      {"/api/app/invite", [] { InvitePage().load(); }},
      {"/api/app/support", [this] { model().supportList(); }},
      {"/api/app/routers", [this] { model().routersList(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Signed in again as the double still knows the session.
    model().session = "s-1";
    // The model and its service client each hold the session. The round before has ended it, so
    // both must be set again or the next call would go out without one.
    model().api->setSession(QStringLiteral("s-1"));
    model().note.reset();
    double_.script(c.path, 401, "auth");
    const int before = double_.count(c.path);
    c.call();
    ASSERT_TRUE(waitUntil([&] { return !model().session && model().note; }));
    EXPECT_EQ(double_.count(c.path), before + 1);
    EXPECT_EQ(model().note.value_or(""), "Сеанс завершён. Войдите снова.");
    EXPECT_FALSE(model().addonError);
    EXPECT_FALSE(model().me);
  }
}

TEST_F(AccountPages, AGiftFromTheBalanceOnceAndTheShortBalanceOpensAPayment) {
  testing::Opened opened;
  // The lists hold misfits on purpose: a gift option with no price and a method that is a number
  // must be skipped, while an option with an extra third item is still accepted.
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
  // The first option is chosen without a call to choose, and the balance of 400 covers its 300.
  // The gift then leaves 100, on which the top-up figures further down rest.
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
  // Paying through a method is another action than buying from the balance, and it carries no
  // nonce.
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
  // The scripted failure has been used up, so this press reaches the double's ordinary answer and
  // the gift is bought.
  page.gift();
  ASSERT_TRUE(waitUntil([&] { return page.gifts().size() == 1; }));
  const QJsonArray bodies = double_.asked("/api/app/invite").value("bodies").toArray();
  QStringList nonces;
  // Loading the page posts to the same path, so the bodies are filtered by action before their
  // nonces are compared. Equal nonces let a retry be told from a second purchase, which is why a
  // failed attempt must not draw a new one.
  for (const QJsonValue& b : bodies)
    if (b.toObject().value("action") == "gift_buy") nonces << b.toObject().value("nonce").toString();
  EXPECT_EQ(nonces, (QStringList{first, first}));
}

}  // namespace
}  // namespace kolv::test
