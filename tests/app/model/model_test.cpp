// AppModel's state, start-up, consent and periodic work: the real model on the
// real store, the real kolvd and the service double, time on a manual clock.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <stdexcept>

#include "account_double.h"
#include "app/service/api.h"
#include "app/records/billing.h"
#include "app/service/store.h"
#include "app/ui/invite_page.h"
#include "app_world.h"
#include "harness.h"

namespace kolv {
// PrintTo is GoogleTest's hook for showing a value. The quotes let an empty string or a trailing
// space be seen where this prints it.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }
}  // namespace kolv

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// --- the clock ----------------------------------------------------------------

TEST(ManualClockTest, TimersFireInOrderAtTheirOwnTimeAndStopWithTheirHandle) {
  // Starting at 1,000,000 ms makes the expected stamps plain sums: 25 s gives 1025000, 60 s gives
  // 1060000, and the third tick of the periodic timer falls exactly on the end of the advance,
  // 1075000, which still counts.
  ManualClock clock(QDateTime::fromMSecsSinceEpoch(1'000'000));
  QStringList fired;
  auto once = clock.after(60s, [&] { fired << "once@" + QString::number(clock.nowMs()); });
  auto every = clock.every(25s, [&] { fired << "every@" + QString::number(clock.nowMs()); });
  auto dropped = clock.after(10s, [&] { fired << "dropped"; });
  // The handle owns the timer: letting go of it before its 10 s are up cancels the callback, so
  // "dropped" must not appear in the list.
  dropped.reset();
  // One jump over several due times must run each callback at its own moment, not at the end of
  // the jump: inside the callbacks nowMs() gives the due time, and the one-shot at 60 s lands
  // between the ticks at 50 s and 75 s.
  clock.advance(75s);
  EXPECT_EQ(fired, (QStringList{"every@1025000", "every@1050000", "once@1060000", "every@1075000"}));
  EXPECT_EQ(clock.nowMs(), 1'075'000);
  EXPECT_EQ(clock.pending(), 1);  // the one-shot is spent, the periodic one stays
  every.reset();
  EXPECT_EQ(clock.pending(), 0);
}

TEST(ManualClockTest, SleepEndsWhenTimePasses) {
  ManualClock clock;
  bool woke = false;
  // The lambda needs a name that outlives the task: the coroutine reaches clock and woke through
  // the lambda object, even after it was suspended, so calling a temporary here would leave those
  // captures dangling.
  auto sleeper = [&]() -> QCoro::Task<> {
    co_await clock.sleep(8s);
    woke = true;
  };
  // A QCoro task runs at once up to its first suspension, so the sleep is already armed when the
  // clock moves below.
  QCoro::Task<> task = sleeper();
  clock.advance(7999ms);
  EXPECT_FALSE(woke);
  // 7999 ms plus 1 ms is exactly the 8 s asked for. The sleeper resumes inside advance() itself,
  // without a turn of the event loop, so the flag can be checked right after.
  clock.advance(1ms);
  EXPECT_TRUE(woke);
}

TEST(ManualClockTest, ATimerMayStopItselfOrArmAnother) {
  ManualClock clock;
  // Both handles live outside the callback, since it has to reset one and fill the other. A handle
  // local to the callback would cancel the new timer as soon as the callback returned.
  std::unique_ptr<Timer> self, next;
  int ticks = 0, later = 0;
  // Within the one advance of 10 s the ticks come at 1 s and 2 s. The second drops its own timer
  // while that timer's callback is still running and arms a one-shot for 3 s, which the same
  // advance must also reach. So ticks ends at 2, not 10, and later at 1.
  self = clock.every(1s, [&] {
    if (++ticks == 2) {
      self.reset();
      next = clock.after(1s, [&] { ++later; });
    }
  });
  clock.advance(10s);
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(later, 1);
}

// --- fields -------------------------------------------------------------------

TEST(AppModelFields, InitialValuesAsTheTableGives) {
  // Nothing starts this model, so what is checked is the state it is constructed with, before a
  // store, a daemon or the service has had a say.
  ManualClock clock;
  AppModel model(clock);
  EXPECT_FALSE(model.ready);
  EXPECT_FALSE(model.consent);
  EXPECT_EQ(model.coreVersion, "");
  EXPECT_EQ(model.listPlaces, QStringList{AppModel::builtInListPlace()});
  EXPECT_TRUE(model.listPlaces.first().startsWith("https://"));
  EXPECT_EQ(model.vpnStatus, VpnStatus());
  EXPECT_TRUE(model.mailLogin);
  EXPECT_TRUE(model.googleLogin);
  EXPECT_TRUE(model.inFront);
  EXPECT_TRUE(model.ruDirect);
  EXPECT_EQ(model.shopWhat, "sub");
  EXPECT_EQ(model.appRulesMode, "all");
  // The two runs rest differently: newsChain exists from the start as a finished run, so
  // finished() can be asked of it at once, while refreshRun is null when no refresh is going on.
  EXPECT_TRUE(model.newsChain && model.newsChain->finished());
  EXPECT_FALSE(model.refreshRun);
  EXPECT_FALSE(model.session || model.subUrl || model.target || model.note);
  EXPECT_EQ(model.startSeq, 0);
}

TEST(AppModelFields, SetOnceFieldsNameThemselvesWhenReadEarlyOrSetTwice) {
  ManualClock clock;
  AppModel model(clock);
  // Gives the text of a logic_error, or "no error" when the call goes through. An exception of
  // another kind is not caught and fails the test.
  const auto message = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "no error";
  };
  // The arrow itself throws, before a member of the missing object is touched. The message carries
  // the field's name, which tells a use before init from a plain null pointer crash.
  EXPECT_EQ(message([&] { (void)model.device->os; }), "AppModel.device is read before init set it");
  EXPECT_EQ(message([&] { (void)model.store->dir(); }), "AppModel.store is read before init set it");
  EXPECT_EQ(message([&] { (void)model.api->base(); }), "AppModel.api is read before init set it");
  EXPECT_EQ(message([&] { (void)model.news.get(); }), "AppModel.news is read before init set it");
  // The first set stands outside message(), so a throw here would fail the test. The second is
  // refused although it brings an equal, empty Device: what counts is that the field was set, not
  // what it holds.
  model.device.set(std::make_shared<const Device>());
  EXPECT_EQ(message([&] { model.device.set(std::make_shared<const Device>()); }),
            "AppModel.device is set twice");
}

TEST(AppModelFields, EveryPropertyReadsBeforeStartUpAndNoneIsNull) {
  ManualClock clock;
  AppModel model(clock);
  const QMetaObject* meta = model.metaObject();
  int seen = 0;
  // Starting at propertyOffset() leaves out what QObject brings along: its objectName is writable
  // and would fail the first check.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QMetaProperty p = meta->property(i);
    EXPECT_FALSE(p.isWritable()) << p.name();
    // The properties share one notify signal, so a single changed() makes QML read its bindings
    // again. A property with another signal, or with none, would keep showing an old value.
    EXPECT_EQ(p.notifySignal().name(), "changed") << p.name();
    (void)p.read(&model);
    ++seen;
  }
  // A floor, not an exact count: it catches a loop that went over nothing, yet lets properties be
  // added.
  EXPECT_GT(seen, 50);
  // A value that is not there has to reach QML as null, not as an empty string or object, so that
  // the screens can tell "none" from "empty".
  for (const char* none : {"session", "subUrl", "device", "note", "me", "help", "promos"})
    EXPECT_TRUE(model.property(none).isNull()) << none;
  EXPECT_EQ(model.property("vpnStatus").toMap().value("state"), "off");
  EXPECT_EQ(model.property("ready"), false);
}

// --- payment ways -------------------------------------------------------------

TEST(ShopWays, WayOfFacts) {
  // The optional keeps two cases apart: nullopt means no facts are known, while an object may be
  // known and still lack a country.
  const auto facts = [](const char* json) {
    return std::optional<QJsonObject>(QJsonDocument::fromJson(json).object());
  };
  struct Row {
    std::optional<QJsonObject> facts;
    bool store;
    ShopWay way;
  };
  // Outside the store the way is own, whatever the country. In the store the country decides
  // first: DE with a Russian SIM gives play. Without a country, RU from either the SIM or the
  // network is enough for own; KZ with BY gives none, as do missing facts.
  const Row rows[] = {
      {std::nullopt, false, ShopWay::own},
      {facts(R"({"country":"US"})"), false, ShopWay::own},
      {std::nullopt, true, ShopWay::none},
      {facts(R"({"country":"RU"})"), true, ShopWay::own},
      {facts(R"({"country":"DE","sim":"RU"})"), true, ShopWay::play},
      {facts(R"({"sim":"RU"})"), true, ShopWay::own},
      {facts(R"({"net":"RU"})"), true, ShopWay::own},
      {facts(R"({"sim":"KZ","net":"BY"})"), true, ShopWay::none},
  };
  for (const Row& r : rows) EXPECT_EQ(billing::shopWayOf(r.facts, r.store), r.way);
}

TEST(ShopWays, StoredWaysText) {
  struct Row {
    std::optional<QString> text;
    std::optional<QString> offer;
    bool mail, google;
  };
  // Only a JSON false switches a login way off: 0 and "no" leave it on. An offer may be a string,
  // null or absent; with the number 5 the whole text is set aside, so the "mail":false beside it
  // has no effect. Text that is not JSON, or is an array, leaves the defaults too.
  const Row rows[] = {
      {std::nullopt, std::nullopt, true, true},
      {R"({"mail":false})", std::nullopt, false, true},
      {R"({"offer":"trial","google":false})", "trial", true, false},
      {R"({"offer":null,"mail":0,"google":"no"})", std::nullopt, true, true},
      {"not json", std::nullopt, true, true},
      {R"({"offer":5,"mail":false})", std::nullopt, true, true},
      {R"(["mail"])", std::nullopt, true, true},
  };
  for (const Row& r : rows) {
    // A new model for each row, so that a way switched off by one row cannot carry over into the
    // next.
    ManualClock clock;
    AppModel model(clock);
    model.readWays(r.text);
    EXPECT_EQ(model.starterOffer, r.offer) << r.text.value_or("none").toStdString();
    EXPECT_EQ(model.mailLogin, r.mail) << r.text.value_or("none").toStdString();
    EXPECT_EQ(model.googleLogin, r.google) << r.text.value_or("none").toStdString();
  }
}

TEST(ShopWays, ThisSystemBuysInItsOwnShop) {
  ManualClock clock;
  AppModel model(clock);
  // The device has to be set before shopWay() is asked, since reading it early throws. The store
  // "site" is what makes the US below come out as own.
  model.device.set(std::make_shared<const Device>(Device{.hwid = {}, .os = {}, .osVersion = {}, .model = {}, .appVersion = {}, .build = 0, .store = "site", .abi = {}}));
  model.storeInfo = QJsonObject{{"country", "US"}};
  EXPECT_EQ(model.shopWay(), ShopWay::own);
  EXPECT_TRUE(model.ownShop());
}

// --- start-up -----------------------------------------------------------------

// The paths the service was asked for, on every mirror.
QStringList askedPaths() {
  // The order is by mirror, then by request within it, not by time across mirrors. Repeats are
  // kept, so comparing with a list of one path also proves that it was asked for once, on one
  // mirror.
  QStringList out;
  testing::ServiceDouble& d = AppWorld::service();
  for (int i = 0; i < d.addresses().size(); ++i)
    for (const QJsonValue& r : d.seen(i).value("requests").toArray())
      out << r.toObject().value("path").toString();
  return out;
}

TEST(AppModelStart, FirstStartAsksNothingAndWaitsForConsent) {
  AppWorld world;
  QSignalSpy changes(&world.model(), &AppModel::changed);
  world.start();
  ASSERT_TRUE(world.waitReady()) << world.model().startError.value_or("").toStdString();
  AppModel& m = world.model();
  EXPECT_FALSE(m.consent);
  EXPECT_FALSE(m.session || m.subUrl);
  EXPECT_EQ(m.device->store, "site");
  EXPECT_FALSE(m.coreVersion.isEmpty());
  EXPECT_EQ(m.vpnStatus.state, "off");
  EXPECT_EQ(m.api->addresses(), AppWorld::service().addresses());
  EXPECT_GE(changes.count(), 1);
  // Only the clean-up of update copies is armed; no periodic work.
  EXPECT_EQ(world.clock.pending(), 1);
  // Four hours would hold eight account refreshes of 30 minutes each, so a periodic timer armed
  // before consent would show in the count of requests or stay pending.
  world.clock.advance(4h);
  EXPECT_EQ(world.clock.pending(), 0);
  EXPECT_EQ(AppWorld::requests(), 0);
  // Nothing of consent was stored.
  EXPECT_FALSE(world.storedText("consent"));
}

TEST(AppModelStart, AcceptingConsentStoresItAndBeginsOnce) {
  AppWorld world;
  world.start();
  ASSERT_TRUE(world.waitReady());
  AppModel& m = world.model();
  world.clock.advance(61s);  // the one-shot clean-up is spent
  m.acceptConsent();
  // The second press comes before the event loop has run again, so it can meet the first one's
  // work half done. It must not arm a second pair of timers.
  m.acceptConsent();  // a double tap
  ASSERT_TRUE(waitUntil([&] { return world.clock.pending() == 2; }));
  EXPECT_TRUE(m.consent);
  EXPECT_EQ(world.storedText("consent"), "2");
  ASSERT_TRUE(waitUntil([&] { return world.clock.pending() >= 2; }));
  // A turn of the event loop gives a second beginning, if there were one, the chance to arm its
  // timers; the exact count is taken after that.
  QCoreApplication::processEvents();
  EXPECT_EQ(world.clock.pending(), 2);  // one account timer, one news timer
  // Signed out: the release answer, once, and nothing else for a day.
  ASSERT_TRUE(waitUntil([&] { return world.storedText("ways").has_value(); }));
  world.clock.advance(24h);
  EXPECT_EQ(world.clock.pending(), 2);
  QCoreApplication::processEvents();
  EXPECT_EQ(askedPaths(), QStringList{"/api/app/release"});
}

// The key file cannot be written (its temporary name is a folder): the
// consent screen stays, says why, and the same press stores it once it can.
TEST(AppModelStart, AConsentThatCannotBeStoredStaysAskedAndCanBeGivenAgain) {
  AppWorld world;
  world.start();
  ASSERT_TRUE(world.waitReady());
  AppModel& m = world.model();
  world.clock.advance(61s);  // the one-shot clean-up is spent
  const QString blocker = world.storeDir() + "/prefs.json.tmp";
  ASSERT_TRUE(QDir().mkpath(blocker));
  // Watching begins only now, so the signals of the start are not counted as the one that shows
  // the error.
  QSignalSpy changes(&m, &AppModel::changed);
  m.acceptConsent();
  ASSERT_TRUE(waitUntil([&] { return m.consentError.has_value(); }));
  EXPECT_EQ(*m.consentError, "Не удалось сохранить согласие. Попробуйте ещё раз.");
  EXPECT_EQ(m.property("consentError").toString(), *m.consentError);
  EXPECT_FALSE(m.consent);
  EXPECT_FALSE(m.property("consent").toBool());
  EXPECT_GE(changes.count(), 1);
  EXPECT_EQ(world.clock.pending(), 0);  // nothing periodic began
  EXPECT_FALSE(world.storedText("consent"));

  ASSERT_TRUE(QDir(blocker).removeRecursively());
  m.acceptConsent();
  // The second press begins the periodic work, which the failed one must not have done: the count
  // goes from 0 to 2. The old error is cleared as well, or it would stay on the screen after
  // success.
  ASSERT_TRUE(waitUntil([&] { return world.clock.pending() == 2; }));
  EXPECT_TRUE(m.consent);
  EXPECT_FALSE(m.consentError);
  EXPECT_TRUE(m.property("consentError").isNull());
  EXPECT_EQ(world.storedText("consent"), "2");
}

TEST(AppModelStart, ConsentIsKnownBeforeTheKeychainOrTheDaemonIsAsked) {
  AppWorld world;
  world.storeSecret("session", "s-1");
  QSignalSpy changes(&world.model(), &AppModel::changed);
  world.start();
  // The start has gone as far as it goes without waiting: the daemon's
  // version is the first thing it waits for, and the keychain comes after.
  AppModel& m = world.model();
  // No event loop runs between start() and these checks, so they see just what the start did
  // before its first wait. The session is already in the keychain but is not read yet.
  EXPECT_TRUE(m.consentRead);
  EXPECT_FALSE(m.consent);
  EXPECT_FALSE(m.ready);
  EXPECT_FALSE(m.session);
  EXPECT_TRUE(m.coreVersion.isEmpty());
  // Without stored consent the model signals once, so the consent screen can show while the start
  // goes on. With consent stored it stays silent at this point.
  EXPECT_EQ(changes.count(), 1);
  EXPECT_TRUE(m.property("consentRead").toBool());
  ASSERT_TRUE(world.waitReady());
  EXPECT_EQ(m.session, "s-1");
}

TEST(AppModelStart, ConsentAcceptedBeforeTheStartEndsBeginsOnceWhenItEnds) {
  AppWorld world;
  world.start();
  AppModel& m = world.model();
  ASSERT_FALSE(m.ready);
  // Consent is taken at once, but the periodic work waits: it needs what the rest of the start
  // sets up. The end of the start then finds the consent given and begins, once.
  m.acceptConsent();
  EXPECT_TRUE(m.consent);
  EXPECT_EQ(world.clock.pending(), 0);  // nothing periodic before the start ends
  ASSERT_TRUE(world.waitReady());
  ASSERT_TRUE(waitUntil([&] { return world.storedText("consent") == QString("2"); }));
  ASSERT_TRUE(waitUntil([&] { return world.storedText("ways").has_value(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(world.clock.pending(), 3);  // the copies' clean-up, the account and news timers
  EXPECT_EQ(askedPaths(), QStringList{"/api/app/release"});
}

TEST(AppModelStart, StoredConsentIsReadFirstAndNotifiesNothingOfItsOwn) {
  AppWorld world;
  world.storeText("consent", "2");
  QSignalSpy changes(&world.model(), &AppModel::changed);
  world.start();
  EXPECT_TRUE(world.model().consentRead);
  EXPECT_TRUE(world.model().consent);
  EXPECT_EQ(changes.count(), 0);  // the splash stays until the start is over
  ASSERT_TRUE(world.waitReady());
}

TEST(AppModelStart, StoredConsentWithoutSessionBeginsAndSendsNoLaunch) {
  AppWorld world;
  world.storeText("consent", "2");
  world.start();
  ASSERT_TRUE(world.waitReady());
  EXPECT_TRUE(world.model().consent);
  ASSERT_TRUE(waitUntil([&] { return world.clock.pending() == 3; }));
  // The release answer is stored as its last step; no launch event, no
  // account, no news for a signed-out person.
  ASSERT_TRUE(waitUntil([&] { return world.storedText("ways").has_value(); }));
  // Three hours are six periods of the account timer. It keeps firing while signed out but finds
  // no account or link to refresh, so the release request stays the only one.
  world.clock.advance(3h);
  QCoreApplication::processEvents();
  EXPECT_EQ(askedPaths(), QStringList{"/api/app/release"});
}

TEST(AppModelStart, StoredValuesAreReadAsTheyStand) {
  struct Row {
    const char* key;
    const char* value;  // nullptr: absent
    std::function<bool(AppModel&)> holds;
  };
  const QStringList mirrors = AppWorld::service().addresses();
  // Values must match exactly or fall back: only "off" turns ru_direct off, "OFF" does not;
  // consent "1" does not count and is asked again; help has to be a JSON object; a list_made that
  // is no number gives 0. A cabinet list is taken whole or not at all: one number among the
  // addresses brings back the mirrors.
  const Row rows[] = {
      {"ru_direct", "off", [](AppModel& m) { return !m.ruDirect; }},
      {"ru_direct", "on", [](AppModel& m) { return m.ruDirect; }},
      {"ru_direct", "OFF", [](AppModel& m) { return m.ruDirect; }},
      {"ru_direct", nullptr, [](AppModel& m) { return m.ruDirect; }},
      {"consent", "1", [](AppModel& m) { return !m.consent; }},
      {"consent", "2", [](AppModel& m) { return m.consent; }},
      {"desktop_mode", "proxy", [](AppModel& m) { return m.desktopProxy; }},
      {"desktop_mode", "tun", [](AppModel& m) { return !m.desktopProxy; }},
      {"sub_uuid", "u-1", [](AppModel& m) { return m.chosenSub == "u-1"; }},
      {"location", "🇩🇪 Берлин", [](AppModel& m) { return m.chosenLocation == "🇩🇪 Берлин"; }},
      {"help", R"({"guides":[]})", [](AppModel& m) { return m.help && m.help->contains("guides"); }},
      {"help", "[1]", [](AppModel& m) { return !m.help; }},
      {"help", "{bad", [](AppModel& m) { return !m.help; }},
      {"ways", R"({"mail":false})", [](AppModel& m) { return !m.mailLogin && m.googleLogin; }},
      {"list_made", "17", [](AppModel& m) { return m.listMade == 17; }},
      {"list_made", "x", [](AppModel& m) { return m.listMade == 0; }},
      {"cabinet", R"(["https://a.example"])",
       [](AppModel& m) { return m.api->addresses().first() == "https://a.example"; }},
      {"cabinet", R"({"a":1})", [mirrors](AppModel& m) { return m.api->addresses() == mirrors; }},
      {"cabinet", R"(["https://a.example",3])",
       [mirrors](AppModel& m) { return m.api->addresses() == mirrors; }},
  };
  for (const Row& r : rows) {
    // The start becomes ready without a daemon too, so these rows, which look only at stored
    // values, do without one.
    AppWorld world(AppWorld::Options{.daemon = false, .daemonPrefix = {}});
    if (r.value) world.storeText(r.key, QString::fromUtf8(r.value));
    world.start();
    ASSERT_TRUE(world.waitReady()) << r.key;
    EXPECT_TRUE(r.holds(world.model())) << r.key << " = " << (r.value ? r.value : "(absent)");
  }
}

TEST(AppModelStart, BadListsLeaveListMadeUnread) {
  AppWorld world(AppWorld::Options{.daemon = false, .daemonPrefix = {}});
  // An object where a list is expected. The stamp 17 is good in itself and is read when it stands
  // alone, but beside unreadable lists it is ignored, and the built-in place stays.
  world.storeText("lists", "{}");
  world.storeText("list_made", "17");
  world.start();
  ASSERT_TRUE(world.waitReady());
  EXPECT_EQ(world.model().listMade, 0);
  EXPECT_EQ(world.model().listPlaces, QStringList{AppModel::builtInListPlace()});
}

TEST(AppModelStart, SessionAndLinkComeFromTheSecureStore) {
  AppWorld world(AppWorld::Options{.daemon = false, .daemonPrefix = {}});
  world.storeSecret("session", "s-1");
  world.storeSecret("sub_url", "https://sub.example/x");
  world.start();
  ASSERT_TRUE(world.waitReady());
  EXPECT_EQ(world.model().session, "s-1");
  // The start has to pass the session on to the api as well; the model's field alone would not
  // sign the requests in.
  EXPECT_EQ(world.model().api->session(), "s-1");
  EXPECT_EQ(world.model().subUrl, "https://sub.example/x");
  EXPECT_EQ(world.model().property("session").toString(), "s-1");
}

TEST(AppModelStart, AFailedStartShowsWhyAndCanBeTriedAgain) {
  AppWorld world(AppWorld::Options{.daemon = false, .daemonPrefix = {}});
  // A key file that cannot be read stops the store from opening.
  QDir(world.storeDir()).mkpath("prefs.json");
  world.start();
  ASSERT_TRUE(waitUntil([&] { return world.model().startError.has_value(); }));
  EXPECT_FALSE(world.model().ready);
  EXPECT_TRUE(world.model().startError->startsWith("Не удалось запустить приложение: "));
  EXPECT_FALSE(world.model().property("startError").isNull());

  QDir(world.storeDir() + "/prefs.json").removeRecursively();
  // The retry goes through the start again in the same model. The device is already set and
  // refuses a second set, so the retry must keep the one it has, or it would fail with "set
  // twice".
  world.model().retryStart();
  ASSERT_TRUE(world.waitReady());
  EXPECT_FALSE(world.model().startError);
  EXPECT_TRUE(world.model().device.isSet());  // kept from the first try
}

TEST(AppModelStart, TunnelStatusFollowsTheStreamAfterStartUp) {
  AppWorld world;
  world.start();
  ASSERT_TRUE(world.waitReady());
  QSignalSpy changes(&world.model(), &AppModel::changed);
  VpnStatus connecting;
  connecting.state = "connecting";
  // The status is sent straight into the stream the model listens to, so no tunnel has to be
  // brought up. The model must have subscribed by the time it is ready.
  emit Vpn::states()->status(connecting);
  ASSERT_TRUE(waitUntil([&] { return world.model().vpnStatus.state == "connecting"; }));
  EXPECT_GE(changes.count(), 1);
}

// --- the periodic refresh ---------------------------------------------------------

// Every 30 minutes, and only while signed in by an account or a link.
TEST(AppModelBegin, TheAccountIsRefreshedEvery30MinutesWhileSignedIn) {
  enum class By { account, link, none };
  const struct {
    const char* what;
    By by;
  } rows[] = {{"an account", By::account}, {"a subscription link", By::link}, {"signed out", By::none}};
  testing::AccountDouble fake(AppWorld::service());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The service double is shared by the rows, so the accounts and links of the row before are
    // removed first.
    fake.clear();
    fake.link("k", QJsonArray{testing::location("Германия")});
    AppWorld world;
    world.storeText("consent", "2");
    if (r.by == By::account) {
      // The account's subscription points at the same link "k", so a refresh by account asks for
      // both /api/app/me and /sub/k, while one by link asks only for /sub/k.
      const QJsonObject sub{{"uuid", "u1"}, {"url", fake.linkUrl(0, "k")}, {"ok", true}, {"days", 5}};
      fake.addAccount("olga@example.ru", {{"subs", QJsonArray{sub}}}, {}, {}, "s-1");
      world.storeSecret("session", "s-1");
    }
    if (r.by == By::link) world.storeSecret("sub_url", fake.linkUrl(0, "k"));
    world.start();
    ASSERT_TRUE(world.waitReady());
    AppModel& m = world.model();
    // The copies' clean-up, the account and the news timers; the first refresh over.
    ASSERT_TRUE(waitUntil([&] { return world.clock.pending() == 3 && !m.refreshRun; }));
    bool ran = false;
    // A refresh may begin and end before the test looks at refreshRun. Noting the refreshing flag
    // at each changed() catches such a short one too.
    const QMetaObject::Connection watching =
        QObject::connect(&m, &AppModel::changed, [&] { ran = ran || m.refreshing; });
    // The counts are taken once the first refresh is over, so its own requests do not mix with the
    // periodic ones.
    const int me = fake.count("/api/app/me");
    const int link = fake.count("/sub/k");
    for (int period = 1; period <= 2; ++period) {
      // 1799 s is one second short of 30 minutes and must bring nothing; the next second completes
      // the 1800 s. The second round shows that the timer repeats, and from the same beat.
      world.clock.advance(1799s);
      QCoreApplication::processEvents();
      EXPECT_FALSE(m.refreshRun) << period;
      EXPECT_FALSE(ran) << period;
      world.clock.advance(1s);
      EXPECT_EQ(m.refreshRun != nullptr || ran, r.by != By::none) << period;
      ASSERT_TRUE(waitUntil([&] { return !m.refreshRun; }));
      ran = false;
      // Counted from the base above, so after the first period the difference is 1 and after the
      // second it is 2; signed out, it stays 0.
      EXPECT_EQ(fake.count("/api/app/me") - me, r.by == By::account ? period : 0);
      EXPECT_EQ(fake.count("/sub/k") - link, r.by == By::none ? 0 : period);
    }
    // The callback writes to ran, which is destroyed before the world and its model. Without this,
    // a changed() sent while the world closes would write to a dead variable.
    QObject::disconnect(watching);
  }
}

// --- sharing ----------------------------------------------------------------------

TEST(Sharing, WithoutAClipboardNothingIsSaidToBeCopied) {
  InvitePage page;
  QSignalSpy shared(&page, &InvitePage::shared);
  page.share("KOLV VPN");
  // The result comes by the signal, possibly after share() has returned. Its first argument tells
  // whether the text was copied.
  ASSERT_TRUE(waitUntil([&] { return shared.count() == 1; }));
  EXPECT_FALSE(shared.at(0).at(0).toBool());
}

// --- reconnect after a self-update -----------------------------------------------

TEST(AppModelBegin, UpdateStampAges) {
  const qint64 now = 1'700'000'000'000;
  struct Row {
    qint64 age;
    bool again;
  };
  // The window runs from 0 up to, but not including, 600,000 ms: 599,999 connects again, 600,000
  // does not. A negative age is a stamp from the future, as after the clock was set back, and is
  // refused even when off by 1 ms.
  const Row rows[] = {{0, true},           {5 * 60'000, true}, {599'999, true},
                      {600'000, false},    {11 * 60'000, false}, {-1, false},
                      {-5 * 60'000, false}};
  for (const Row& r : rows) EXPECT_EQ(AppModel::reconnectsAfterUpdate(now, now - r.age), r.again) << r.age;
}

TEST(AppModelBegin, UpdateStampIsRemovedWhenItParses) {
  struct Row {
    QString stamp;
    bool removed;
  };
  const QDateTime now = QDateTime::currentDateTime();
  const qint64 ms = now.toMSecsSinceEpoch();
  // Removal does not depend on the age: stamps 5 and 11 minutes old and one a minute ahead all go,
  // though only the first is recent enough to connect again. Text that is not a number stays as it
  // was.
  const Row rows[] = {{QString::number(ms - 5 * 60'000), true},
                      {QString::number(ms - 11 * 60'000), true},
                      {QString::number(ms + 60'000), true},
                      {"soon", false}};
  for (const Row& r : rows) {
    AppWorld world(AppWorld::Options{.daemon = false, .daemonPrefix = {}});
    // The manual clock is set to the moment the stamps were reckoned from, so their ages are
    // exactly those of the rows.
    world.clock.set(now);
    world.storeText("consent", "2");
    world.storeSecret("session", "s-1");
    world.storeText("update_connected", r.stamp);
    world.start();
    ASSERT_TRUE(world.waitReady());
    // The periodic timers are armed before the stamp is looked at.
    ASSERT_TRUE(waitUntil([&] { return world.clock.pending() == 3; }));
    if (r.removed) {
      EXPECT_TRUE(waitUntil([&] { return !world.storedText("update_connected"); })) << r.stamp.toStdString();
    } else {
      // There is no change to wait for when a stamp is kept, so the event loop gets a turn and the
      // stamp must still be there.
      QCoreApplication::processEvents();
      EXPECT_EQ(world.storedText("update_connected"), r.stamp);
    }
  }
}

// --- foreground and background ------------------------------------------------

TEST(AppModelLifecycle, PausedAndResumedSetInFront) {
  AppWorld world(AppWorld::Options{.daemon = false, .daemonPrefix = {}});
  AppModel& m = world.model();
  QSignalSpy changes(&m, &AppModel::changed);
  m.paused();
  EXPECT_FALSE(m.inFront);
  m.resumed();  // before ready: only inFront
  EXPECT_TRUE(m.inFront);
  // One signal for each of the two calls, sent even before the start.
  EXPECT_EQ(changes.count(), 2);
  world.start();
  ASSERT_TRUE(world.waitReady());
  m.paused();
  m.resumed();  // before consent: only inFront
  EXPECT_TRUE(m.inFront);
  // Coming to the front must not reach the service before consent, even when the start is over.
  EXPECT_EQ(AppWorld::requests(), 0);
}

}  // namespace
}  // namespace kolv::test
