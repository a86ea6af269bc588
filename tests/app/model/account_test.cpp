// Account data, server lists and every sign-in way, through the real model on
// the real store and kolvd, against the service double.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>

#include "account_double.h"
#include "app/service/api.h"
#include "app/service/keychain_memory.h"
#include "app/model/model.h"
#include "app/service/store.h"
#include "app/records/releases.h"
#include "app/records/subscription.h"
#include "app_world.h"
#include "harness.h"

using kolv::AppModel;
using kolv::test::AppWorld;
using kolv::test::await;
using kolv::test::waitUntil;
using kolv::testing::AccountDouble;
using kolv::testing::location;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The address is written in the form the model sends, trimmed and in small letters, so it can be
// compared directly with request bodies and used as the double's key for the account.
const QString kEmail = "ivan@example.ru";
// The double and the keychain must both be given this value for a start that is already signed in.
// signedInStart does so.
const QString kSession = "s-test-session-0001";

// Each test gets a new world with its own model, while the service double and the recorder of
// opened addresses are shared by the suite. That is why tests compare counts of opened addresses
// with a value taken before, and why SetUp clears the double.
class Account : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { opened_ = new kolv::testing::Opened; }
  static void TearDownTestSuite() {
    delete opened_;
    opened_ = nullptr;
  }

  void SetUp() override {
    world_ = std::make_unique<AppWorld>();
    fake().clear();
  }
  void TearDown() override { world_.reset(); }

  // A new handle on each call. Accounts, scripts and counters live in the service behind it, so
  // what one handle sets the next one sees.
  AccountDouble fake() { return AccountDouble(AppWorld::service()); }
  AppWorld& world() { return *world_; }
  AppModel& model() { return world().model(); }

  // An account with one subscription whose list the double serves.
  QJsonObject me(const QJsonArray& subs) {
    return QJsonObject{{"account", QJsonObject{{"name", "Иван"}, {"email", kEmail}, {"balance", 150}}},
                       {"subs", subs}};
  }
  // The "url" leads to the list that serve publishes under the same key, so both must be given the
  // same one. "ok" and "days" decide whether the subscription blocks; "status_text" is shown when
  // it does so with days left.
  QJsonObject sub(const QString& uuid, const QString& key, bool ok = true, int days = 20) {
    return QJsonObject{{"uuid", uuid},   {"name", "Дом"}, {"status_text", "Приостановлена"},
                       {"url", fake().linkUrl(1, key)}, {"ok", ok}, {"days", days}};
  }
  // Calling it again with the same key replaces the list. The userinfo text carries the limits,
  // such as an expiry time or a traffic total.
  void serve(const QString& key, const QStringList& names, const QString& userinfo = {}) {
    QJsonArray list;
    for (const QString& n : names) list.append(location(n));
    fake().link(key, list, userinfo);
  }

  // Started and ready.
  void start(bool consent = true) {
    // Without consent the start asks the service nothing. Most tests pass false to have each
    // request under their own control and to count from zero.
    if (consent) world().storeText("consent", "2");
    world().start();
    ASSERT_TRUE(world().waitReady());
  }
  // The account is registered under a fixed session and the same session is put into the keychain
  // before the start, so the model comes up signed in without going through a sign-in.
  void signedInStart(const QJsonArray& subs, bool consent = true) {
    fake().addAccount(kEmail, me(subs), {}, {}, kSession);
    world().storeSecret("session", kSession);
    start(consent);
  }
  QStringList names() const {
    QStringList out;
    if (world_->model().subData)
      for (const auto& l : world_->model().subData->locations) out << l.remarks;
    return out;
  }
  // Waits for quiet only and says nothing of success, so it also fits a sign-in that failed. Use
  // loaded when a session and account data must be there.
  bool settled() {
    return waitUntil([&] { return !model().refreshing && !model().refreshRun && !model().loginBusy; });
  }
  // Signed in to the account and its data loaded: the end of a sign-in.
  bool loaded() {
    return waitUntil([&] {
      return model().session && model().me && !model().refreshing && !model().refreshRun &&
             !model().loginBusy;
    });
  }

  // A second start of the application on the same store and keychain.
  std::unique_ptr<AppModel> restarted() {
    // The store takes ownership of the keychain it is given, while the secrets must outlive it and
    // be seen by two models at once. This wrapper is what the store owns; it passes each call on
    // to the shared keychain.
    struct Shared : kolv::Keychain {
      std::shared_ptr<kolv::MemoryKeychain> inner;
      QCoro::Task<std::optional<QString>> read(QString k) override { return inner->read(k); }
      QCoro::Task<> write(QString k, QString v) override { return inner->write(k, v); }
      QCoro::Task<> remove(QString k) override { return inner->remove(k); }
    };
    const QString where = world().storeDir();
    auto secrets = world().secrets;
    // The lambda holds copies of the directory and the keychain pointer, so the new model opens
    // the same data without reaching back into the fixture. The world's own model stays alive
    // beside it.
    auto next = std::make_unique<AppModel>(world().clock, [where, secrets]() {
      auto k = std::make_unique<Shared>();
      k->inner = secrets;
      return kolv::Store::open(std::move(k), where);
    });
    QCoro::Task<> starting = next->init();
    // A failed start ends the wait as well, so the caller has to check ready before it relies on
    // the model.
    EXPECT_TRUE(waitUntil([&] { return next->ready || next->startError; }));
    return next;
  }
  static QStringList namesOf(const AppModel& m) {
    QStringList out;
    if (m.subData)
      for (const auto& l : m.subData->locations) out << l.remarks;
    return out;
  }

  std::unique_ptr<AppWorld> world_;
  static kolv::testing::Opened* opened_;
};
kolv::testing::Opened* Account::opened_ = nullptr;

TEST_F(Account, TwoRefreshesAtOnceAskForTheAccountOnceAndALaterOneAgain) {
  serve("home", {"Германия"});
  signedInStart({sub("u1", "home")}, false);
  EXPECT_EQ(fake().count("/api/app/me"), 0);  // no consent yet: nothing asked
  QCoro::Task<> first = model().refreshAsync();
  // Started while the first is still running, so it must join that run and not begin its own. Both
  // tasks end, yet the service sees one request.
  QCoro::Task<> second = model().refreshAsync();
  EXPECT_TRUE(model().refreshing);
  await(std::move(first));
  await(std::move(second));
  EXPECT_EQ(fake().count("/api/app/me"), 1);
  EXPECT_FALSE(model().refreshing);
  EXPECT_EQ(names(), QStringList{"Германия"});
  // The shared run must be forgotten once it is over: a refresh that comes later has to ask again
  // and not be handed the finished one.
  await(model().refreshAsync());
  EXPECT_EQ(fake().count("/api/app/me"), 2);
}

// Both sources can block. A subscription that is not ok gives its status text in small letters
// while days are left, and "закончилась" at 0 days. For an active one the list's limits decide: 60
// + 40 reaches a total of 100 and blocks, while a total of 0 means no limit.
TEST_F(Account, BlockingReasonsOfTheAccountAndTheServerList) {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  struct Case {
    const char* name;
    QJsonArray subs;
    QString userinfo;
    QVariant blocked;  // null: nothing blocks
  } cases[] = {
      {"inactive with days", {sub("u1", "k", false, 3)}, {}, "Подписка: приостановлена"},
      {"inactive without days", {sub("u1", "k", false, 0)}, {}, "Подписка закончилась"},
      {"no subscription", {}, {}, "У вас пока нет подписки"},
      {"list expired", {sub("u1", "k")}, QString("expire=%1").arg(now - 60), "Подписка закончилась"},
      {"traffic used up",
       {sub("u1", "k")},
       "upload=60; download=40; total=100",
       "Трафик подписки закончился"},
      {"no traffic limit", {sub("u1", "k")}, "upload=60; download=40; total=0", QVariant()},
      {"active", {sub("u1", "k")}, QString("expire=%1; total=100").arg(now + 86400), QVariant()},
  };
  serve("k", {"Германия"});
  signedInStart({}, false);
  for (const Case& c : cases) {
    serve("k", {"Германия"}, c.userinfo);
    // Registering the same address again replaces the account's data, so each case starts from its
    // own subscriptions while the session stays valid.
    fake().addAccount(kEmail, me(c.subs), {}, {}, kSession);
    await(model().refreshAsync());
    const std::optional<QString> got = model().blocked();
    if (c.blocked.isNull())
      EXPECT_FALSE(got) << c.name << ": " << got.value_or("").toStdString();
    else
      EXPECT_EQ(got.value_or("none"), c.blocked.toString()) << c.name;
  }
}

TEST_F(Account, AccountFactsAndTheChosenSubscription) {
  serve("a", {"Германия"});
  serve("b", {"Финляндия", "Швеция"});
  signedInStart({sub("ua", "a"), sub("ub", "b")}, false);
  await(model().refreshAsync());
  EXPECT_EQ(model().accountName(), "Иван");
  EXPECT_EQ(model().accountEmail(), kEmail);
  EXPECT_EQ(model().balance(), 150);
  EXPECT_FALSE(model().hasTotp());
  // Until one is chosen the first subscription is the current one, so its list is the one loaded.
  EXPECT_EQ(model().sub()->uuid, "ua");
  EXPECT_EQ(names(), QStringList{"Германия"});

  // Choosing does three things that belong together: it makes the subscription current, loads its
  // list in place of the old one and stores the choice.
  await(model().chooseSubAsync("ub"));
  EXPECT_EQ(model().sub()->uuid, "ub");
  EXPECT_EQ(names(), (QStringList{"Финляндия", "Швеция"}));
  EXPECT_EQ(world().storedText("sub_uuid").value_or(""), "ub");

  // What the screens read of the subscriptions: both, the same view while nothing changed.
  const auto shown = [&] {
    QStringList uuids;
    for (const QVariant& v : model().property("subs").toList()) uuids << v.toMap().value("uuid").toString();
    return uuids;
  };
  EXPECT_EQ(shown(), (QStringList{"ua", "ub"}));
  EXPECT_EQ(shown(), (QStringList{"ua", "ub"}));

  // The chosen one leaves the account: the first is current, the old list goes.
  fake().addAccount(kEmail, me({sub("ua", "a")}), {}, {}, kSession);
  // The stored choice now names a subscription that is gone. The model must fall back to the first
  // one and load its list, or the servers of the lost one would stay on show.
  await(model().refreshAsync());
  EXPECT_EQ(model().sub()->uuid, "ua");
  EXPECT_EQ(names(), QStringList{"Германия"});
  EXPECT_EQ(shown(), QStringList{"ua"});
  // Another record of the same length is shown, not the view of the old one.
  fake().addAccount(kEmail, me({sub("uc", "a")}), {}, {}, kSession);
  await(model().refreshAsync());
  EXPECT_EQ(shown(), QStringList{"uc"});
}

TEST_F(Account, ABadSubscriptionLeavesTheNewAccountDataBesideTheOldSubscriptions) {
  serve("a", {"Германия"});
  QJsonObject first = me({sub("ua", "a")});
  first.insert("release", QJsonObject{{"build", 9000}});
  fake().addAccount(kEmail, first, {}, {}, kSession);
  world().storeSecret("session", kSession);
  start(false);
  await(model().refreshAsync());
  ASSERT_EQ(model().subs.size(), 1);

  // A text where a number belongs makes the element unreadable although it is an object.
  QJsonObject bad = sub("ub", "a");
  bad.insert("days", "many");
  const struct {
    const char* what;
    QJsonValue subs;
  } cases[] = {
      {"an element of the wrong type inside", QJsonArray{sub("ua", "a"), bad}},
      {"an element that is no object", QJsonArray{sub("ub", "a"), 7}},
      {"a list that is no list", "none"},
  };
  // Gives each round a new name, so that a round in which the account data was not replaced cannot
  // pass on the name left by the one before.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QJsonObject changed = me({});
    changed.insert("subs", c.subs);
    changed.insert("account", QJsonObject{{"name", QString("Пётр %1").arg(++n)}});
    changed.insert("release", QJsonObject{{"build", 9100}});
    fake().addAccount(kEmail, changed, {}, {}, kSession);
    await(model().refreshAsync());
    // The service adds this member to the reply, and the model keeps the reply whole, so it has to
    // be part of what is compared.
    changed.insert("ok", true);
    EXPECT_EQ(*model().me, changed);
    EXPECT_EQ(model().accountName(), QString("Пётр %1").arg(n));
    ASSERT_EQ(model().subs.size(), 1);
    // The subscriptions are taken all or none: a good element beside a bad one is not used, as the
    // second case shows, where "ub" is readable and "ua" still stays.
    EXPECT_EQ(model().subs.first()->uuid, "ua");
    // The release was to be read after the subscriptions: the old one stays.
    ASSERT_TRUE(model().release);
    EXPECT_EQ(model().release->value("build").toInt(), 9000);
    // The reply is kept as it came.
    EXPECT_EQ(QJsonDocument::fromJson(world().storedText("me").value_or("").toUtf8()).object(), changed);
  }
}

// useLink returns nothing on success and the message on failure. The first four links are turned
// down for their form: no https, no path beyond a slash, or no address at all. A 404, a 410 and a
// web page mean there is no subscription, and a refused connection has a sentence of its own.
TEST_F(Account, SubscriptionLinkSignInAndItsFailures) {
  start(false);
  serve("good", {"Германия", "Нидерланды"});
  fake().rawLink("gone", 404, "no");
  fake().rawLink("ended", 410, "no");
  fake().rawLink("page", 200, "<!doctype html><p>Войдите</p>", "text/html");
  struct Case {
    QString link;
    QVariant message;
  } cases[] = {
      {"http://example.com/sub/x", "Это не похоже на ссылку подписки. Она начинается с https://"},
      {"https://example.com", "Это не похоже на ссылку подписки. Она начинается с https://"},
      {"https://example.com/", "Это не похоже на ссылку подписки. Она начинается с https://"},
      {"ссылка", "Это не похоже на ссылку подписки. Она начинается с https://"},
      {fake().linkUrl(1, "gone"), "По этой ссылке нет подписки KOLV"},
      {fake().linkUrl(1, "ended"), "По этой ссылке нет подписки KOLV"},
      {fake().linkUrl(1, "page"), "По этой ссылке нет подписки KOLV"},
      {"https://127.0.0.1:1/sub/none", "Не удалось открыть ссылку: нет связи с сервером"},
  };
  for (const Case& c : cases) {
    const std::optional<QString> got = await(model().useLink(c.link));
    EXPECT_EQ(got.value_or("none"), c.message.toString()) << c.link.toStdString();
    // A link that failed must not be kept, or the model would count as signed in by it.
    EXPECT_FALSE(model().subUrl);
  }
  // A stalled server ends at the limit as no connection. (Only here is the
  // limit short: a fetch that answers may take longer on a busy machine.)
  AppWorld::service().setMode(2, "stall");
  // The limit is saved and put back, as the good link below has to be fetched under the ordinary
  // one.
  const milliseconds limit = model().subFetchLimit;
  model().subFetchLimit = milliseconds(1500);
  EXPECT_EQ(await(model().useLink(AppWorld::service().address(2) + "/sub/good")).value_or(""),
            "Не удалось открыть ссылку: нет связи с сервером");
  model().subFetchLimit = limit;
  AppWorld::service().setMode(2, "service");

  const QString link = fake().linkUrl(1, "good");
  // The spaces and the line end of a pasted link are cut, and the trimmed form is what gets
  // stored.
  EXPECT_FALSE(await(model().useLink("  " + link + "\n")));
  EXPECT_EQ(model().subUrl.value_or(""), link);
  EXPECT_EQ(names(), (QStringList{"Германия", "Нидерланды"}));
  // The link goes into the keychain and not among the stored texts. The list's record names "link"
  // as its owner, which later decides for whom the cached list may be shown.
  EXPECT_EQ(world().secrets->items.value("sub_url"), link);
  EXPECT_TRUE(world().storedText("sub_meta").value_or("").contains("\"owner\":\"link\""));
  EXPECT_EQ(model().owner(), "link");
}

TEST_F(Account, ServerListFailuresKeepTheListAndSayWhy) {
  serve("a", {"Германия"});
  signedInStart({sub("ua", "a")}, false);
  await(model().refreshAsync());
  struct Case {
    int status;
    const char* body;
    QString message;
  } cases[] = {
      {404, "no", "Ссылка подписки больше не действует"},
      {410, "no", "Ссылка подписки больше не действует"},
      {200, "<html></html>", "Сервер подписки ответил непонятно"},
      {502, "bad gateway", "Не удалось обновить список серверов"},
  };
  // Each failure sets its message and leaves the list loaded before in place, so the person can go
  // on with the servers already known. The same 404 has other words here than at sign-in, since
  // this link did work once.
  for (const Case& c : cases) {
    fake().rawLink("a", c.status, c.body, "text/html");
    await(model().refreshAsync());
    EXPECT_EQ(model().dataError.value_or(""), c.message) << c.status;
    EXPECT_EQ(names(), QStringList{"Германия"});
  }
  // The cabinet itself out of reach.
  for (int i = 0; i < AppWorld::service().addresses().size(); ++i)
    AppWorld::service().setMode(i, "refuse");
  // Each address has to be given up in turn before the call fails. A shorter unit keeps that from
  // taking long.
  model().api->setTimeoutUnit(milliseconds(100));
  await(model().loadMe());
  EXPECT_EQ(model().dataError.value_or(""), "Нет связи с кабинетом");
  EXPECT_EQ(model().accountName(), "Иван");
  // A full refresh goes on to the server list after the account call has failed, so the message of
  // the later failure is the one that remains.
  await(model().refreshAsync());
  EXPECT_EQ(model().dataError.value_or(""), "Не удалось обновить список серверов");
  EXPECT_EQ(names(), QStringList{"Германия"});
}

TEST_F(Account, ARestartShowsTheCachedListWithNoRequestAndOnlyForItsOwner) {
  serve("a", {"Германия", "Польша"});
  signedInStart({sub("ua", "a")}, false);
  await(model().refreshAsync());
  ASSERT_EQ(names().size(), 2);

  // Offline: the list is there before anything is asked.
  for (int i = 0; i < AppWorld::service().addresses().size(); ++i)
    AppWorld::service().setMode(i, "refuse");
  // The total over all requests is compared, not one path, so a request of any kind during the
  // restart would be noticed.
  const int before = AppWorld::requests();
  std::unique_ptr<AppModel> again = restarted();
  ASSERT_TRUE(again->ready);
  EXPECT_EQ(namesOf(*again), (QStringList{"Германия", "Польша"}));
  EXPECT_EQ(again->sub()->uuid, "ua");
  EXPECT_EQ(AppWorld::requests(), before);
}

// The cache is read on a worker: a list that comes meanwhile is newer.
TEST_F(Account, AListThatComesWhileTheCacheIsReadWins) {
  serve("a", {"Германия", "Польша"});
  signedInStart({sub("ua", "a")}, false);
  await(model().refreshAsync());
  ASSERT_EQ(names().size(), 2);
  // A copy in a new pointer. The checks below compare pointers, so they tell the list set here
  // from one read from the cache even though both hold the same servers.
  const auto fresh = std::make_shared<const kolv::SubData>(*model().subData);
  QCoro::Task<> reading = model().readCachedData();
  model().subData = fresh;
  await(std::move(reading));
  EXPECT_EQ(model().subData, fresh);
  await(model().readCachedData());
  // The counterpart of the first check: with nothing set in between, the same read does replace
  // the list. Without it a reader that did nothing would pass as well.
  EXPECT_NE(model().subData, fresh);
  EXPECT_EQ(names(), (QStringList{"Германия", "Польша"}));
  // Also over a cache that is not there: the list that came stays.
  await(model().store->writeFile(std::nullopt));
  const auto newer = std::make_shared<const kolv::SubData>(*model().subData);
  QCoro::Task<> missing = model().readCachedData();
  model().subData = newer;
  await(std::move(missing));
  EXPECT_EQ(model().subData, newer);
}

// A list on its way when its link or its owner changes is not the new
// owner's: it is neither shown nor cached for them.
TEST_F(Account, AListThatComesAfterItsLinkChangedIsDropped) {
  // The link changes (the owner stays "link").
  serve("a", {"Германия"});
  serve("b", {"Польша"});
  start(false);
  ASSERT_FALSE(await(model().useLink(fake().linkUrl(1, "a"))));
  ASSERT_EQ(names(), QStringList{"Германия"});
  serve("a", {"Франция"});
  QCoro::Task<> late = model().loadData();
  // The field is changed directly and not through useLink, so no new fetch begins. What is left to
  // notice is that the link differs from the one the running request was started with.
  model().subUrl = fake().linkUrl(1, "b");
  await(std::move(late));
  EXPECT_EQ(names(), QStringList{"Германия"});
  // The file is read as well as the model, because a dropped list must not reach the cache either,
  // where a restart would show it.
  QFile cached(world().storeDir() + "/sub.json");
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  EXPECT_FALSE(QString::fromUtf8(cached.readAll()).contains("Франция"));
}

TEST_F(Account, AListThatComesAfterTheChosenSubscriptionChangedIsDropped) {
  // Two subscriptions of one link: only the owner changes.
  serve("c", {"Италия"});
  signedInStart({sub("ua", "c"), sub("ub", "c")}, false);
  await(model().refreshAsync());
  ASSERT_EQ(names(), QStringList{"Италия"});
  ASSERT_EQ(model().owner(), "ua");
  serve("c", {"Испания"});
  QCoro::Task<> late = model().loadData();
  // The link is the same for both subscriptions, so comparing links would let this list through.
  // The owner has to be compared too.
  model().chosenSub = "ub";
  await(std::move(late));
  EXPECT_EQ(names(), QStringList{"Италия"});
  EXPECT_TRUE(world().storedText("sub_meta").value_or("").contains("\"owner\":\"ua\""));
}

TEST_F(Account, ACachedListOfAnotherOwnerIsNotShown) {
  // The cache is laid out by hand before the start and names "link" as its owner, while the
  // account that signs in has "ua" as its current subscription.
  world().storeText("sub_meta", R"({"at":1700000000000,"owner":"link"})");
  // The world has not started yet, so its directory may not exist and the file could not be opened
  // without this.
  QDir().mkpath(world().storeDir());
  QFile f(world().storeDir() + "/sub.json");
  f.open(QIODevice::WriteOnly);
  f.write(QJsonDocument(QJsonArray{location("Германия")}).toJson());
  f.close();
  serve("a", {"Германия"});
  signedInStart({sub("ua", "a")}, false);
  // With no consent there is no fetch that could fill the list, so an empty one means the cached
  // one was turned down, even though it holds the same server name.
  EXPECT_FALSE(model().subData);
}

// --- the bot way ---------------------------------------------------------------------------

TEST_F(Account, BotSignInPollsUntilConfirmedThenLoadsTheAccount) {
  serve("a", {"Германия"});
  fake().addAccount(kEmail, me({sub("ua", "a")}));
  start(false);
  // Gets the code and the bot's address and leaves a timer running. The step is no longer busy
  // after that; the polls go on by the clock.
  await(model().startLoginAsync());
  ASSERT_TRUE(model().loginCode);
  EXPECT_TRUE(model().loginBot.value_or("").startsWith("https://t.me/"));
  EXPECT_FALSE(model().loginBusy);

  world().clock.advance(seconds(2));
  // The count alone would be reached while the reply is still on its way. Waiting for the end of
  // polling as well makes sure that the first answer, not yet confirmed, has been handled before
  // the session is checked.
  ASSERT_TRUE(waitUntil([&] { return fake().count("/api/app/login/poll") == 1 && !model().polling; }));
  EXPECT_FALSE(model().session);
  ASSERT_TRUE(fake().confirmBot(*model().loginCode, kEmail));
  world().clock.advance(seconds(2));
  ASSERT_TRUE(waitUntil([&] { return model().session.has_value(); }));
  ASSERT_TRUE(loaded());
  EXPECT_FALSE(model().loginCode);
  EXPECT_EQ(world().secrets->items.value("session"), *model().session);
  EXPECT_EQ(model().accountName(), "Иван");
  EXPECT_EQ(names(), QStringList{"Германия"});
  EXPECT_EQ(world().clock.pending() > 0, true);
  // The poll timer is gone: more time asks nothing more.
  const int polls = fake().count("/api/app/login/poll");
  // Ten seconds would be five more polls if the timer were still there.
  world().clock.advance(seconds(10));
  QCoreApplication::processEvents();
  EXPECT_EQ(fake().count("/api/app/login/poll"), polls);
}

TEST_F(Account, BotSignInEndsWhenTheCodeRunsOutOrIsRefused) {
  start(false);
  fake().setTtl(10);
  await(model().startLoginAsync());
  // Polls come every 2 seconds and the code lives for 10: the ticks at 2, 4, 6, 8 and 10 ask, and
  // the sixth, at 12, finds the time over and ends the sign-in without a request. Hence six steps
  // and five polls.
  for (int i = 0; i < 6; ++i) {
    world().clock.advance(seconds(2));
    waitUntil([&] { return !model().polling; });
  }
  EXPECT_EQ(fake().count("/api/app/login/poll"), 5);
  EXPECT_EQ(model().loginError.value_or(""), "Время вышло. Начните вход заново.");
  EXPECT_FALSE(model().loginCode);

  await(model().startLoginAsync());
  // A code refused in the bot ends the sign-in at the next poll, with other words than a code that
  // ran out.
  fake().goneBot(*model().loginCode);
  world().clock.advance(seconds(2));
  ASSERT_TRUE(waitUntil([&] { return !model().loginCode; }));
  EXPECT_EQ(model().loginError.value_or(""),
            "Вход не подтверждён. Начните заново и выберите в боте код, который показывает "
            "приложение.");
}

TEST_F(Account, ACancelledBotSignInDropsEvenAReadyReply) {
  fake().addAccount(kEmail, me({}));
  start(false);
  await(model().startLoginAsync());
  // Confirmed before the poll leaves, so the reply on its way does carry a sign-in. Cancelling has
  // to win over it, with no session and no message left behind.
  fake().confirmBot(*model().loginCode, kEmail);
  world().clock.advance(seconds(2));  // the poll is on its way
  ASSERT_TRUE(model().polling);
  model().cancelLogin();
  ASSERT_TRUE(waitUntil([&] { return !model().polling; }));
  EXPECT_FALSE(model().session);
  EXPECT_FALSE(model().loginError);
}

TEST_F(Account, ASignInReplyWithoutWhatItNeedsEndsTheStep) {
  start(false);
  // The code and the bot alone are not enough to begin the step. The reply counts as a server
  // failure, and no half-started code stays on the screen.
  fake().script("/api/app/login/start", 200, {}, {{"code", "1234"}, {"bot", "https://t.me/x"}});
  await(model().startLoginAsync());
  EXPECT_FALSE(model().loginBusy);
  EXPECT_FALSE(model().loginCode);
  EXPECT_EQ(model().loginError.value_or(""), "Сервер временно недоступен. Попробуйте позже.");

  await(model().sendEmailCodeAsync(kEmail));
  // "ready" promises a session, but none comes with it. The step must end with a message and not
  // stay busy or count as signed in.
  fake().script("/api/app/login/code", 200, {}, {{"state", "ready"}});
  await(model().submitEmailCodeAsync("123456"));
  EXPECT_FALSE(model().loginBusy);
  EXPECT_FALSE(model().session);
  EXPECT_EQ(model().loginError.value_or(""), "Сервер временно недоступен. Попробуйте позже.");
}

// --- the e-mail way -----------------------------------------------------------------------------

TEST_F(Account, EmailCodeSignInWithTheResendCountdown) {
  fake().addAccount(kEmail, me({}));
  start(false);
  // An address without a dot in its domain is turned down before anything is sent, as the count of
  // 0 shows.
  EXPECT_FALSE(await(model().sendEmailCodeAsync("ivan@example")));
  EXPECT_EQ(model().loginError.value_or(""), "Проверьте адрес почты: в нём есть ошибка.");
  EXPECT_EQ(fake().count("/api/app/login/email"), 0);

  EXPECT_TRUE(await(model().sendEmailCodeAsync("  Ivan@Example.RU ")));
  EXPECT_EQ(fake().lastBody("/api/app/login/email").value("email").toString(), kEmail);
  EXPECT_EQ(model().loginEmail.value_or(""), kEmail);
  EXPECT_FALSE(model().loginError);
  EXPECT_EQ(model().mailAgainIn(), 60);
  // The seconds left are rounded up: after 59.5 s half a second remains and reads as 1. Another
  // 501 ms pass the full minute, and it reads 0. Rounding down would offer the resend too early.
  world().clock.advance(milliseconds(59'500));
  EXPECT_EQ(model().mailAgainIn(), 1);
  world().clock.advance(milliseconds(501));
  EXPECT_EQ(model().mailAgainIn(), 0);

  await(model().submitEmailCodeAsync("000000"));
  EXPECT_EQ(model().loginError.value_or(""),
            "Код не подошёл или устарел. Проверьте письмо или запросите новый.");
  // A wrong code keeps the step open, so the person can type again without a new letter. A
  // successful sign-in clears the address.
  EXPECT_TRUE(model().loginEmail);
  await(model().submitEmailCodeAsync(" " + fake().mailedCode(kEmail) + " "));
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(model().session);
  EXPECT_FALSE(model().loginEmail);
  EXPECT_EQ(fake().lastBody("/api/app/login/code").value("device").toObject().value("os"),
            model().device->os);
}

TEST_F(Account, SecondFactorAfterTheEmailCode) {
  fake().addAccount(kEmail, me({}), "424242", {"ab-cd-ef"});
  start(false);
  await(model().sendEmailCodeAsync(kEmail));
  // The account has a second factor, so a right e-mail code gives no session yet. pending2fa marks
  // the step between, and the address is kept until the sign-in is complete.
  await(model().submitEmailCodeAsync(fake().mailedCode(kEmail)));
  ASSERT_TRUE(model().pending2fa);
  EXPECT_TRUE(model().loginEmail);
  EXPECT_FALSE(model().session);

  await(model().submitSecondFactorAsync("111111"));
  EXPECT_EQ(model().loginError.value_or(""), "Код не подошёл. Проверьте и введите ещё раз.");
  EXPECT_TRUE(model().pending2fa);
  // One of the account's spare codes, accepted in place of the six digits, with the spaces around
  // it cut.
  await(model().submitSecondFactorAsync(" ab-cd-ef "));
  ASSERT_TRUE(loaded());
  EXPECT_TRUE(model().session);
  EXPECT_FALSE(model().pending2fa);
}

TEST_F(Account, TooManyWrongSecondFactorsEndTheSignIn) {
  fake().addAccount(kEmail, me({}), "424242");
  start(false);
  await(model().sendEmailCodeAsync(kEmail));
  await(model().submitEmailCodeAsync(fake().mailedCode(kEmail)));
  // The attempts are awaited one by one. After the fifth the whole sign-in is dropped, the e-mail
  // step included, so the person has to begin with a new code.
  for (int i = 0; i < 5; ++i) await(model().submitSecondFactorAsync("000000"));
  EXPECT_EQ(model().loginError.value_or(""), "Слишком много попыток. Начните вход заново.");
  EXPECT_FALSE(model().pending2fa);
  EXPECT_FALSE(model().loginEmail);
}

TEST_F(Account, SignInProblemsByKindAndWord) {
  start(false);
  struct Case {
    int status;
    const char* error;
    const char* message;
  } cases[] = {
      {429, "", "Слишком много попыток. Подождите немного."},
      {400, "email", "Проверьте адрес почты: в нём есть ошибка."},
      {400, "mail", "Письмо отправить не получилось. Попробуйте позже или войдите другим способом."},
      {400, "google", "Вход через Google сейчас недоступен. Войдите по почте."},
      {500, "boom", "Сервер временно недоступен. Попробуйте позже."},
  };
  for (const Case& c : cases) {
    fake().script("/api/app/login/email", c.status, c.error);
    EXPECT_FALSE(await(model().sendEmailCodeAsync(kEmail)));
    EXPECT_EQ(model().loginError.value_or(""), c.message) << c.error;
  }
  for (int i = 0; i < AppWorld::service().addresses().size(); ++i)
    AppWorld::service().setMode(i, "refuse");
  // With all addresses refusing, the short unit lets the call run through them quickly and end as
  // no connection, the one message that points to the link sign-in.
  model().api->setTimeoutUnit(milliseconds(100));
  EXPECT_FALSE(await(model().sendEmailCodeAsync(kEmail)));
  EXPECT_EQ(model().loginError.value_or(""),
            "Нет связи с сервером. Проверьте интернет или войдите по ссылке подписки.");
}

// --- outside links -----------------------------------------------------------------------------

// The account data's support, privacy and bot are the service's: the
// privacy page opens only over https; the support and the bot also as a
// Telegram name or a mail of recipients, subject and body. The built-in ones
// are the program's own.
TEST_F(Account, TheAccountsLinksOpenOnlyOverHttpsOrAsTheirContacts) {
  start(false);
  struct Case {
    QString url;
    QString contact;  // what xdg-open gets for the support and the bot; empty: nothing
    bool privacy;     // the privacy page opens
  } cases[] = {
      {"https://t.me/kolv_help", "https://t.me/kolv_help", true},
      {"tg://resolve?domain=kolv_help", "tg://resolve?domain=kolv_help", false},
      {"mailto:help@kolv.example?subject=x&attach=/etc/passwd", "mailto:help@kolv.example?subject=x", false},
      {"https://kolv.example@evil.example/pay", "", false},
      {"tg://resolve?domain=kolv_help&start=x", "", false},
      {"tg://proxy?server=evil.example&port=443&secret=ab", "", false},
      {"http://kolv.example/help", "", false},
      {"market://details?id=kolv", "", false},
      {"file:///etc/passwd", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    // The account data is set in the model directly, so the addresses reach the checks with no
    // request in between.
    model().me = QJsonObject{{"account", QJsonObject{}}, {"support", c.url}, {"bot", c.url}};
    for (const QString& url : {model().supportUrl(), model().botUrl()}) {
      // The recorder is shared by the whole suite and keeps growing, so each step compares with
      // the count taken just before it.
      const int before = int(opened_->urls().size());
      EXPECT_EQ(await(model().launchAsync(url)), !c.contact.isEmpty());
      ASSERT_EQ(opened_->urls().size(), before + (c.contact.isEmpty() ? 0 : 1));
      if (!c.contact.isEmpty()) {
        // What was opened is compared with the contact and not with the address given: the mail
        // case loses its extra parameter on the way and keeps its subject.
        EXPECT_EQ(opened_->urls().last(), c.contact);
      }
    }
    model().me = QJsonObject{{"account", QJsonObject{}}, {"privacy", c.url}};
    const int before = int(opened_->urls().size());
    // The same text can open as a support contact and be refused as the privacy page. The tg and
    // mailto cases are the ones where the two differ.
    EXPECT_EQ(await(model().launchAsync(model().privacyUrl())), c.privacy);
    EXPECT_EQ(opened_->urls().size(), before + (c.privacy ? 1 : 0));
  }
  // Without account data: the built-in addresses, which open.
  model().me.reset();
  EXPECT_EQ(model().supportUrl(), AppModel::builtInSupportUrl());
  for (const QString& url : {model().supportUrl(), model().privacyUrl(), model().botUrl()}) {
    EXPECT_TRUE(await(model().launchAsync(url))) << url.toStdString();
    EXPECT_EQ(opened_->urls().last(), url);
  }
}

// --- the browser way ---------------------------------------------------------------------------

// A desktop without a browser or Telegram: xdg-open fails, and each way
// of signing in says so in its own words instead of waiting.
TEST_F(Account, ABrowserOrTelegramThatDoesNotOpenSaysSo) {
  start(false);
  for (const char* failing : {"exit 3", "exit 4", "kill -9 $$"}) {
    SCOPED_TRACE(failing);
    // While it lives this recorder stands in for the suite's own and gives the opener a failing
    // end: two exit codes and a death by signal, all of which must be taken as not opened. It
    // still notes the addresses it was asked for.
    kolv::testing::Opened none(QString::fromLatin1(failing));
    await(model().startGoogleAsync());
    EXPECT_FALSE(model().googleWaiting);
    EXPECT_EQ(model().loginError.value_or(""), "Не удалось открыть браузер. Войдите по почте.");
    await(model().telegramAsync());
    // The bot sign-in itself has started, so its address stays although Telegram did not open. The
    // message is added to the step and does not end it.
    ASSERT_TRUE(model().loginBot);
    EXPECT_EQ(model().loginError.value_or(""),
              "Не удалось открыть Telegram. Установите его или войдите по ссылке подписки.");
    EXPECT_EQ(none.urls().size(), 2);
    EXPECT_EQ(none.urls().last(), *model().loginBot);
    // Without an account the cabinet is the bot, which says so too.
    model().note.reset();
    await(model().openCabinetAsync(QStringLiteral("partner")));
    EXPECT_EQ(none.urls().last(), model().botUrl());
    EXPECT_EQ(model().note.value_or(""), "Не удалось открыть браузер");
  }
}

TEST_F(Account, BrowserSignInThroughTheReturnLink) {
  fake().addAccount(kEmail, me({}));
  start(false);
  await(model().startGoogleAsync());
  ASSERT_TRUE(model().googleWaiting) << model().loginError.value_or("").toStdString()
                                     << " " << qgetenv("QT_QPA_PLATFORM").toStdString();
  ASSERT_TRUE(waitUntil([&] { return !opened_->urls().isEmpty(); }));
  // The double's own sign-in page, on the mirror that answered.
  const QUrl page(opened_->urls().last());
  EXPECT_EQ(page.scheme(), "https");
  EXPECT_EQ(page.host(), "127.0.0.1");
  EXPECT_EQ(page.path(), "/google/signin");
  EXPECT_TRUE(page.query().startsWith("state=g-")) << page.toString().toStdString();
  // The verifier is kept in the keychain and not just in memory, which is what lets a later run of
  // the application finish the sign-in.
  const QString verifier = world().secrets->items.value("google_verifier");
  EXPECT_EQ(verifier.size(), 43);
  // The challenge is the S256 of the verifier.
  const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
  EXPECT_EQ(fake().lastBody("/api/app/login/google/start").value("challenge").toString(),
            QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding |
                                                QByteArray::OmitTrailingEquals)));

  const QString grant = fake().googleGrant(kEmail);
  model().onLink(QUrl("kolv://login?grant=" + grant));
  ASSERT_TRUE(waitUntil([&] { return model().session.has_value(); }));
  ASSERT_TRUE(loaded());
  EXPECT_FALSE(model().googleWaiting);
  // Finishing uses the verifier up. That is what makes the second link stale: with no verifier
  // there is nothing to finish.
  EXPECT_FALSE(world().secrets->items.contains("google_verifier"));
  // A second link now is stale.
  model().onLink(QUrl("kolv://login?grant=" + grant));
  QCoreApplication::processEvents();
  EXPECT_EQ(fake().count("/api/app/login/google/finish"), 1);
}

TEST_F(Account, LoginLinksAreReadForTheirGrant) {
  start(false);
  // Sixteen characters, the shortest grant accepted. The cases go one past each end: 15 and 129
  // are refused, 16 and 128 are taken. The letters, digits, "-" and "_" used here pass, while a
  // "." does not.
  const QString ok16 = "abcdefghij-_0123";
  struct Case {
    QString link;
    bool finishes;
  } cases[] = {
      {"kolv://login?grant=" + ok16.left(15), false},
      {"kolv://login?grant=" + QString(129, 'a'), false},
      {"kolv://login?grant=abcdefgh.ijklmnop", false},
      // Encoded, a "+" stays one and fails the pattern; a letter is a letter.
      {"kolv://login?grant=%2Bbcdefghij-_0123", false},
      {"kolv://login?grant=%61bcdefghij-_0123", true},
      {"kolv://other?grant=" + ok16, false},
      {"https://login?grant=" + ok16, false},
      {"kolv://login", false},
      {"kolv://login?grant=", false},
      {"kolv://login?code=" + ok16, false},
      {"kolv://login?grant=" + QString(128, 'a'), true},
      // What else the link carries does not refuse it.
      {"kolv://login?grant=" + ok16 + "&x=1", true},
      {"kolv://login?state=s&grant=" + ok16, true},
      {"kolv://login?grant=" + ok16 + "&grant=" + ok16, true},
      {"kolv://login/?grant=" + ok16 + "#top", true},
  };
  for (const Case& c : cases) {
    // A verifier as a browser sign-in of this or an earlier run left it.
    world().secrets->items.insert("google_verifier", AppModel::token(32));
    const int before = fake().count("/api/app/login/google/finish");
    model().onLink(QUrl(c.link));
    // A finish starts at once, before its request can reach the service.
    EXPECT_EQ(model().googleFinishing(), c.finishes) << c.link.toStdString();
    if (c.finishes) {
      ASSERT_TRUE(waitUntil([&] { return fake().count("/api/app/login/google/finish") > before; }));
      // The finish must be over before the next round, or its end could remove the verifier that
      // round puts in.
      ASSERT_TRUE(settled());
      EXPECT_EQ(fake().lastBody("/api/app/login/google/finish").value("grant").toString().size(),
                c.link.contains(QString(128, 'a')) ? 128 : 16);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(fake().count("/api/app/login/google/finish") - before, c.finishes ? 1 : 0)
        << c.link.toStdString() << " " << model().loginError.value_or("-").toStdString();
    // A link that finishes uses up the verifier even when the service refuses its grant. A link
    // that is refused for its form leaves it for the right one.
    EXPECT_EQ(world().secrets->items.contains("google_verifier"), !c.finishes) << c.link.toStdString();
  }
  EXPECT_EQ(model().loginError.value_or(""), "Вход через Google не завершён. Попробуйте ещё раз.");
}

// The stored verifier says whether a browser sign-in waits for its link:
// also after a restart, and while another sign-in step runs; once used, or
// with a session, a link does nothing.
TEST_F(Account, ALoginLinkIsTakenWheneverAVerifierIsStoredAndNoSession) {
  fake().addAccount(kEmail, me({}));
  start(false);
  // Well formed, so that it is not turned down for its shape: what stops it is the missing
  // verifier here and the existing session at the end.
  const QString stale = "abcdefghij-_0123";
  // No verifier: nothing is asked and no step is touched.
  model().onLink(QUrl("kolv://login?grant=" + stale));
  ASSERT_TRUE(waitUntil([&] { return !model().googleFinishing(); }));
  EXPECT_FALSE(model().loginBusy);
  EXPECT_EQ(fake().count("/api/app/login/google/finish"), 0);

  await(model().startGoogleAsync());
  ASSERT_TRUE(model().googleWaiting);
  const QString grant = fake().googleGrant(kEmail);
  // The link comes to the next run of the app, while its e-mail step runs.
  std::unique_ptr<AppModel> again = restarted();
  ASSERT_TRUE(again->ready);
  EXPECT_FALSE(again->googleWaiting);
  // Left running on purpose, so that both links arrive while another step holds loginBusy. The
  // finish has to wait its turn and not be dropped.
  QCoro::Task<bool> mailing = again->sendEmailCodeAsync(kEmail);
  ASSERT_TRUE(again->loginBusy);
  // Of two links in one turn, the first is used and the second dropped.
  again->onLink(QUrl("kolv://login?grant=" + grant + "&from=browser"));
  again->onLink(QUrl("kolv://login?grant=" + grant));
  EXPECT_TRUE(await(std::move(mailing)));
  // Signed in, its account data loaded: the end of the sign-in.
  ASSERT_TRUE(waitUntil([&] {
    return again->session && again->me && !again->refreshRun && !again->loginBusy && !again->googleFinishing();
  }));
  QCoreApplication::processEvents();
  EXPECT_EQ(fake().count("/api/app/login/google/finish"), 1);
  EXPECT_EQ(fake().lastBody("/api/app/login/google/finish").value("grant").toString(), grant);
  EXPECT_FALSE(world().secrets->items.contains("google_verifier"));

  // Signed in: a verifier left over changes nothing.
  world().secrets->items.insert("google_verifier", AppModel::token(32));
  again->onLink(QUrl("kolv://login?grant=" + stale));
  ASSERT_TRUE(waitUntil([&] { return !again->googleFinishing(); }));
  EXPECT_FALSE(again->loginBusy);
  EXPECT_EQ(fake().count("/api/app/login/google/finish"), 1);
  EXPECT_TRUE(world().secrets->items.contains("google_verifier"));
}

// --- ends of a sign-in ---------------------------------------------------------------------------

TEST_F(Account, SignOutForgetsTheSessionEvenWhenTheKeychainCannotDeleteIt) {
  serve("a", {"Германия"});
  signedInStart({sub("ua", "a")}, false);
  await(model().refreshAsync());
  // From here on the keychain fails to delete. Signing out must still clear all the model shows
  // and the stored files, and must raise no note about it.
  world().secrets->faults.remove = true;
  await(model().signOutAsync());
  EXPECT_EQ(fake().count("/api/app/logout"), 1);
  EXPECT_FALSE(model().session);
  EXPECT_FALSE(model().me);
  EXPECT_FALSE(model().subData);
  EXPECT_FALSE(model().note);
  EXPECT_FALSE(world().storedText("me"));
  EXPECT_FALSE(world().storedText("sub_meta"));
  EXPECT_FALSE(QFile::exists(world().storeDir() + "/sub.json"));
  // The keychain still holds it; the store does not hand it out again.
  EXPECT_TRUE(world().secrets->items.contains("session"));

  // The real proof: a new model on the same keychain, where the session is still present, has to
  // come up signed out.
  std::unique_ptr<AppModel> again = restarted();
  ASSERT_TRUE(again->ready);
  EXPECT_FALSE(again->session);
  EXPECT_FALSE(again->me);
  EXPECT_FALSE(again->subData);
}

TEST_F(Account, ARefusedSessionEndsWithANote) {
  signedInStart({}, false);
  fake().script("/api/app/me", 401, "auth");
  await(model().refreshAsync());
  EXPECT_FALSE(model().session);
  EXPECT_EQ(model().note.value_or(""), "Сеанс завершён. Войдите снова.");
}

TEST_F(Account, ALinkSignInWhileSignedInLeavesOneSignIn) {
  serve("a", {"Германия"});
  serve("own", {"Канада"});
  signedInStart({sub("ua", "a")}, false);
  await(model().refreshAsync());
  // Signing in by link replaces the account: session, account data and the stored secret go, so a
  // restart cannot find two sign-ins side by side.
  EXPECT_FALSE(await(model().useLink(fake().linkUrl(1, "own"))));
  EXPECT_FALSE(model().session);
  EXPECT_TRUE(model().subUrl);
  EXPECT_FALSE(model().me);
  EXPECT_EQ(names(), QStringList{"Канада"});
  EXPECT_FALSE(world().secrets->items.contains("session"));

  // And an account sign-in replaces the link.
  fake().addAccount(kEmail, me({sub("ua", "a")}));
  await(model().sendEmailCodeAsync(kEmail));
  await(model().submitEmailCodeAsync(fake().mailedCode(kEmail)));
  ASSERT_TRUE(loaded());
  EXPECT_TRUE(model().session);
  EXPECT_FALSE(model().subUrl);
  EXPECT_FALSE(world().secrets->items.contains("sub_url"));
  EXPECT_EQ(names(), QStringList{"Германия"});
}

TEST_F(Account, AccountDeletion) {
  signedInStart({}, false);
  await(model().refreshAsync());
  // Small letters are not accepted as the confirming word here; the last call shows that capitals
  // with spaces around them are, and that they are sent trimmed.
  EXPECT_FALSE(await(model().deleteAccountAsync("удалить", "")));
  EXPECT_EQ(model().deleteError.value_or(""), "Чтобы подтвердить, введите слово УДАЛИТЬ или DELETE.");
  fake().script("/api/app/account/delete", 400, "partner");
  EXPECT_FALSE(await(model().deleteAccountAsync("DELETE", "")));
  EXPECT_EQ(model().deleteError.value_or(""),
            "На аккаунте есть невыплаченное партнёрское вознаграждение. Напишите в поддержку: "
            "выплатим и удалим аккаунт.");
  model().clearDeleteError();
  EXPECT_FALSE(model().deleteError);
  EXPECT_TRUE(await(model().deleteAccountAsync(" УДАЛИТЬ ", "")));
  EXPECT_EQ(fake().lastBody("/api/app/account/delete").value("confirm").toString(), "УДАЛИТЬ");
  EXPECT_FALSE(model().session);
  EXPECT_EQ(model().note.value_or(""), "Аккаунт удалён.");
  // The flag has to be down again after success as well as after the two refusals, or the dialog
  // would stay locked.
  EXPECT_FALSE(model().deleting);
}

// --- release information for a signed-in person ------------------------------------

TEST_F(Account, TheAccountDataBringsTheReleaseAndTheListPlaces) {
  kolv::testing::ServiceDouble& d = AppWorld::service();
  // The double signs its lists with a key of its own. It has to be among the accepted keys before
  // the signed list at the end can be believed.
  kolv::ReleaseList::standKeys() << d.control("GET", "/releases/key").value("key").toString();
  d.control("POST", "/releases/reset");
  const QString place = d.address(0) + "/lists/me.json";
  const QString builtIn = AppModel::builtInListPlace();
  QJsonObject data = me({});
  data.insert("release", QJsonObject{{"build", 9000}, {"version", "9.0"}, {"notes", "новое"}});
  data.insert("lists", QJsonArray{"http://plain.example/l", place, place});
  signedInStart({}, false);
  // signedInStart has just registered an empty account, so the data with the release must be set
  // after it or it would be overwritten.
  fake().addAccount(kEmail, data, {}, {}, kSession);
  await(model().refreshAsync());
  ASSERT_TRUE(model().release);
  EXPECT_EQ(model().release->value("build").toInt(), 9000);
  EXPECT_TRUE(model().updateAvailable());
  EXPECT_FALSE(model().updateRequired());
  // Three places went in and two come out: the one without https is dropped, the repeated one is
  // kept once, and the built-in place is added at the end.
  EXPECT_EQ(model().listPlaces, (QStringList{place, builtIn}));
  EXPECT_EQ(world().storedText("lists"), QString(R"([")" + place + R"(",")" + builtIn + R"("])"));
  // The stored account data gives the same release at the next start.
  {
    // Kept in a scope of its own so that the second model is gone before the first goes on working
    // with the same store.
    std::unique_ptr<AppModel> again = restarted();
    ASSERT_TRUE(again->release);
    EXPECT_EQ(again->release->value("build").toInt(), 9000);
  }
  // A required build makes the update screen.
  data.insert("release", QJsonObject{{"build", 9001}, {"min_build", 9001}});
  fake().addAccount(kEmail, data, {}, {}, kSession);
  await(model().refreshAsync());
  // The update becomes required through "min_build" and not through the newer build alone: 9000
  // without a minimum was merely available.
  EXPECT_TRUE(model().updateRequired());
  // A reply without a release offers none.
  data.remove("release");
  fake().addAccount(kEmail, data, {}, {}, kSession);
  await(model().refreshAsync());
  EXPECT_FALSE(model().release);
  EXPECT_FALSE(model().updateAvailable());

  // The service out of reach: the signed list from the places the account
  // data named, with its urgent word and its mirrors.
  const QJsonObject notice{{"id", 7}, {"title", "Важно"}, {"text", "Новые адреса"},
                           {"cabinet", QJsonArray{"https://cabinet.example"}}};
  const QJsonObject doc{{"format", 1}, {"made", 5}, {"notice", notice}};
  ASSERT_TRUE(d.control("POST", "/releases/list",
                        QJsonObject{{"document", doc}, {"key", "run"}, {"path", "/lists/me.json"}})
                  .value("ok")
                  .toBool());
  // The failure is set once for each address, so a single refresh runs out of mirrors and turns to
  // the signed list.
  fake().unreachable("/api/app/me", AppWorld::service().addresses().size());
  await(model().refreshAsync());
  EXPECT_EQ(model().dataError.value_or(""), "Нет связи с кабинетом");
  // The list is fetched after the refresh has reported its failure, so its result has to be waited
  // for.
  ASSERT_TRUE(waitUntil([&] { return model().urgent.has_value(); }));
  EXPECT_EQ(model().urgent->value("title").toString(), "Важно");
  EXPECT_EQ(model().listMade, 5);
  // The mirror named in the notice goes to the front, so the next call tries it before the
  // addresses that have just failed.
  EXPECT_EQ(model().api->addresses().first(), "https://cabinet.example");
  EXPECT_TRUE(model().me);  // the old account data stays
}

TEST_F(Account, SignOutAsksForTheReleaseInformationWithoutAnAccount) {
  kolv::testing::ServiceDouble& d = AppWorld::service();
  d.control("POST", "/releases/reset");
  QJsonObject data = me({});
  data.insert("release", QJsonObject{{"build", 9000}});
  signedInStart({}, false);
  fake().addAccount(kEmail, data, {}, {}, kSession);
  await(model().refreshAsync());
  ASSERT_TRUE(model().release);
  // Another build than the account's 9000, so the check below can tell a release asked for after
  // signing out from one left over.
  d.control("POST", "/releases/release",
            QJsonObject{{"starter", "trial"}, {"mail", false},
                        {"release", QJsonObject{{"build", 8000}}}});
  await(model().signOutAsync());
  ASSERT_TRUE(waitUntil([&] { return model().starterOffer.has_value(); }));
  EXPECT_EQ(d.control("GET", "/releases/asked").value("release").toInt(), 1);
  EXPECT_EQ(model().starterOffer, "trial");
  EXPECT_FALSE(model().mailLogin);
  ASSERT_TRUE(model().release);
  EXPECT_EQ(model().release->value("build").toInt(), 8000);
  // The store writes on its own thread: the file follows.
  EXPECT_TRUE(waitUntil([&] {
    // "google" is true although the reply did not name it: a way of signing in that is not
    // mentioned counts as offered.
    return world().storedText("ways") == R"({"google":true,"mail":false,"offer":"trial"})";
  })) << world().storedText("ways").value_or("none").toStdString();
}

// The account's call answers after the person signed out (or the session
// ended): the answer belongs to no one here and nothing of it is kept.
TEST_F(Account, AnAccountReplyAfterTheSessionEndedIsNotKept) {
  serve("a", {"Германия"});
  signedInStart({sub("ua", "a")}, false);
  await(model().refreshAsync());
  ASSERT_TRUE(world().storedText("me"));
  QJsonObject later = me({sub("ub", "a")});
  later.insert("account", QJsonObject{{"name", "Пётр"}});
  fake().addAccount(kEmail, later, {}, {}, kSession);
  // The request leaves with a valid session and the double will answer it with the new name. The
  // point is what happens to an answer that arrives after forget.
  QCoro::Task<> refreshing = model().refreshAsync();
  ASSERT_TRUE(model().refreshRun);  // its request is on its way
  // Signed out before the answer: the session goes at once.
  QCoro::Task<> forgetting = model().forget();
  // The session is gone as soon as forget is called, before its task has finished. That is what
  // the late reply is checked against.
  ASSERT_FALSE(model().session);
  await(std::move(forgetting));
  await(std::move(refreshing));
  // Two requests show that the late one did reach the service, so the empty model below comes from
  // dropping its answer and not from a call that was never made.
  EXPECT_EQ(fake().count("/api/app/me"), 2);
  EXPECT_FALSE(model().me);
  EXPECT_TRUE(model().subs.isEmpty());
  EXPECT_FALSE(model().subData);
  EXPECT_FALSE(world().storedText("me"));
  EXPECT_FALSE(world().storedText("sub_meta"));
  std::unique_ptr<AppModel> again = restarted();
  ASSERT_TRUE(again->ready);
  EXPECT_FALSE(again->me);
  EXPECT_EQ(again->accountName(), "");
}

// Signed in by a link alone, the news run brings the release information
// (no account data does); with an account it asks nothing of the kind.
TEST_F(Account, TheNewsRunAsksForTheReleaseOnlyForALinkSignIn) {
  kolv::testing::ServiceDouble& d = AppWorld::service();
  d.control("POST", "/releases/reset");
  d.control("POST", "/releases/release", QJsonObject{{"release", QJsonObject{{"build", 8000}}}});
  const auto asked = [&] { return d.control("GET", "/releases/asked").value("release").toInt(); };
  serve("own", {"Канада"});
  start();
  // Signed out after consent: asked once.
  ASSERT_TRUE(waitUntil([&] { return world().storedText("ways").has_value(); }));
  ASSERT_EQ(asked(), 1);
  EXPECT_FALSE(await(model().useLink(fake().linkUrl(1, "own"))));
  // Cleared so that a release found afterwards must have come from the news run and not from the
  // start.
  model().release.reset();
  await(model().newsRun(true));
  EXPECT_EQ(asked(), 2);
  ASSERT_TRUE(model().release);
  EXPECT_EQ(model().release->value("build").toInt(), 8000);

  fake().addAccount(kEmail, me({}));
  await(model().sendEmailCodeAsync(kEmail));
  await(model().submitEmailCodeAsync(fake().mailedCode(kEmail)));
  ASSERT_TRUE(loaded());
  // Signing in may have asked for it as well, so the count is taken afresh and compared with
  // itself after the run.
  const int signedIn = asked();
  await(model().newsRun(true));
  EXPECT_EQ(asked(), signedIn);
}

TEST(AccountRules, TokensAddressesAndLaunch) {
  const QString t = AppModel::token(32);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, and the "=" that would
  // fill up to 44 is left out. The browser sign-in checks its verifier for the same length.
  EXPECT_EQ(t.size(), 43);
  EXPECT_FALSE(t.contains('='));
  EXPECT_NE(t, AppModel::token(32));
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"ivan@example.ru", true},   {"a.b+c@mail.co.uk", true}, {"ivan@example", false},
      {"ivan example@x.ru", false}, {"\"i\"@x.ru", false},      {"@x.ru", false},
      {"ivan@x.r", false},          {"ivan@x.ru1", false},      {"ivan@x_y.ru", false},
      {"Ivan@X.RU", true},
  };
  // The domain decides most cases: it needs a dot, an ending of at least two characters made of
  // letters, and no underscore. Before the "@" dots and "+" pass, while a space, quotes or nothing
  // at all do not. Capitals are accepted.
  for (const Case& c : cases) EXPECT_EQ(AppModel::emailOk(c.address), c.ok) << c.address;
}

}  // namespace
