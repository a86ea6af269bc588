// Service messages, notifications and the diagnostics report: the real model
// on the real store against the service double, with the desktop's
// notification service played by notice_recorder on this test's own session
// bus (the test runs under dbus-run-session).
#include <gtest/gtest.h>

#include <atomic>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include "account_double.h"
#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "app/service/keychain_memory.h"
#include "app/link/desktop_vpn.h"
#include "app/records/releases.h"
#include "app/model/model.h"
#include "app/records/news.h"
#include "app/service/notices.h"
#include "app/service/store.h"
#include "app_world.h"
#include "harness.h"

// Failure messages print texts as they are.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QJsonValue& v, std::ostream* os) {
  *os << QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

using kolv::AppModel;
using kolv::Message;
using kolv::NewsState;
using kolv::Notices;
using kolv::test::AppWorld;
using kolv::test::await;
using kolv::test::waitUntil;
using kolv::testing::AccountDouble;
using kolv::testing::Opened;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const QString kEmail = "olga@example.ru";
const QString kSession = "s-news-session-0001";

// The notification service of this bus.
class Recorder {
 public:
  explicit Recorder(bool markup = false) {
    process_.setProgram(KOLV_NOTICE_RECORDER);
    if (markup) process_.setArguments({"--markup"});
    process_.start();
    EXPECT_TRUE(waitUntil([&] { return lines().contains(QJsonObject{{"event", "ready"}}); }));
  }
  ~Recorder() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill(), process_.waitForFinished();
  }
  QList<QJsonObject> lines() {
    // The recorder writes its line before it answers, so whatever the app
    // has seen answered is in the pipe already: read all that is there, not
    // only what the event loop has fetched so far.
    while (process_.waitForReadyRead(0)) {
    }
    buffer_ += process_.readAllStandardOutput();
    QList<QJsonObject> out;
    for (const QByteArray& l : buffer_.split('\n'))
      if (!l.isEmpty()) out << QJsonDocument::fromJson(l).object();
    return out;
  }
  QList<QJsonObject> events(const QString& kind) {
    QList<QJsonObject> out;
    for (const QJsonObject& o : lines())
      if (o.value("event") == kind) out << o;
    return out;
  }
  // The service's id of the notification titled so, 0 when none.
  int idOf(const QString& title) {
    for (const QJsonObject& o : events("notify"))
      if (o.value("title") == title) return o.value("id").toInt();
    return 0;
  }
  void click(int id) { process_.write(QStringLiteral("click %1\n").arg(id).toUtf8()); }

 private:
  QProcess process_;
  QByteArray buffer_;
};


QJsonObject msg(qint64 id, const QString& title, const QString& action = {},
                const QString& target = {}, qint64 until = 0) {
  QJsonObject o{{"id", id}, {"title", title}, {"text", "Текст " + title}};
  if (!action.isEmpty()) o.insert("action", action);
  if (!target.isEmpty()) o.insert("target", target);
  if (until) o.insert("until", until);
  return o;
}

QJsonObject control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
  return AppWorld::service().control(method, path, body);
}

void feed(const QJsonArray& messages, int fail = 0) {
  control("POST", "/news/messages", {{"messages", messages}, {"fail", fail}});
}

// The bodies of the message asks that got an answer, in order.
QList<QJsonObject> answeredAsks() {
  QList<QJsonObject> out;
  for (const QJsonValue& a : control("GET", "/news/asked").value("asks").toArray())
    if (!a.toObject().value("failed").toBool()) out << a.toObject().value("body").toObject();
  return out;
}

// Every mark the service was told of, as "ID:what".
QStringList deliveredMarks() {
  QStringList out;
  for (const QJsonObject& body : answeredAsks())
    for (const QJsonValue& m : body.value("marks").toArray())
      out << QStringLiteral("%1:%2").arg(m.toObject().value("id").toInteger()).arg(m.toObject().value("what").toString());
  return out;
}

QStringList inboxIds(const AppModel& m) {
  QStringList out;
  for (const auto& x : m.inbox) out << QString::number(x->id) + (x->seen ? "s" : "");
  return out;
}

class News : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { opened_ = new Opened; }
  static void TearDownTestSuite() {
    delete opened_;
    opened_ = nullptr;
  }
  void SetUp() override {
    Notices::reset();
    world_ = std::make_unique<AppWorld>();
    AccountDouble(AppWorld::service()).clear();
    control("POST", "/news/reset");
  }
  void TearDown() override {
    // Runs still on their way end before the model goes: a reply that came
    // later would resume on a model that is gone.
    if (world_->model().ready) {
      EXPECT_TRUE(waitUntil([&] { return model().newsChain->finished() && !model().refreshRun; }));
    }
    // A signed-out start asks for the release answer, not awaited; storing
    // the sign-in ways is its last step.
    if (signedOut_) {
      EXPECT_TRUE(waitUntil([&] { return world_->storedText("ways").has_value(); }));
    }
    world_.reset();
    Notices::reset();
  }
  AppModel& model() { return world_->model(); }

  void signedInStart(const QJsonObject& me = {{"account", QJsonObject{{"name", "Ольга"}}}, {"subs", QJsonArray{}}}) {
    AccountDouble(AppWorld::service()).addAccount(kEmail, me, {}, {}, kSession);
    world_->storeSecret("session", kSession);
    world_->storeText("consent", "2");
    world_->start();
    ASSERT_TRUE(world_->waitReady());
  }
  // Started and ready without a session: no runs of its own.
  void plainStart() {
    signedOut_ = true;
    world_->storeText("consent", "2");
    world_->start();
    ASSERT_TRUE(world_->waitReady());
  }
  // The running model's stored inbox.
  void storeInbox(const QJsonArray& messages) {
    await(model().store->setText("news_inbox",
                                 QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact))));
  }

  std::unique_ptr<AppWorld> world_;
  bool signedOut_ = false;
  static Opened* opened_;
};
Opened* News::opened_ = nullptr;

// --- the stored state, on a store of its own -----------------------------------------

class NewsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = await(kolv::Store::open(std::make_unique<kolv::MemoryKeychain>(), dir_.path()));
    state_ = await(NewsState::open(*store_, clock_));
  }
  void inbox(const QList<qint64>& ids) {
    QList<Message> list;
    for (qint64 id : ids) list << *Message::from(msg(id, QString::number(id)));
    await(state_->setInbox(list));
  }
  QList<qint64> ids() {
    QList<qint64> out;
    for (const Message& m : state_->inbox()) out << m.id;
    return out;
  }
  QStringList marks() {
    QStringList out;
    for (const QJsonObject& m : state_->marks())
      out << QStringLiteral("%1:%2").arg(m.value("id").toInteger()).arg(m.value("what").toString());
    return out;
  }

  QTemporaryDir dir_;
  kolv::ManualClock clock_{QDateTime::fromSecsSinceEpoch(1'700'000'000)};
  std::unique_ptr<kolv::Store> store_;
  std::shared_ptr<NewsState> state_;
};

TEST(MessageRead, OnlyWhatTheServiceMeantIsTaken) {
  struct Case {
    const char* json;
    bool taken;
    qint64 until;
    bool important;
  } cases[] = {
      {R"({"id":5,"title":"a","text":"b"})", true, 0, false},
      {R"({"id":5,"title":"a","text":"b","until":1.5,"important":1})", true, 0, false},
      {R"({"id":5,"title":"a","text":"b","until":99,"important":true,"seen":"true"})", true, 99, true},
      {R"({"id":"5","title":"a","text":"b"})", false, 0, false},
      {R"({"id":5.5,"title":"a","text":"b"})", false, 0, false},
      {R"({"id":5,"title":7,"text":"b"})", false, 0, false},
      {R"({"id":5,"title":"a"})", false, 0, false},
      {R"([1])", false, 0, false},
  };
  for (const Case& c : cases) {
    const QJsonDocument doc = QJsonDocument::fromJson(c.json);
    const auto m = Message::from(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
    EXPECT_EQ(m.has_value(), c.taken) << c.json;
    if (!m) continue;
    EXPECT_EQ(m->until, c.until) << c.json;
    EXPECT_EQ(m->important, c.important) << c.json;
    EXPECT_FALSE(m->seen) << c.json;
    EXPECT_EQ(QJsonDocument(m->toJson()).object().keys().size(), 8);
  }
}

TEST(MessageRead, NotificationIdsNeverMeetTheUpdate) {
  const std::pair<qint64, int> cases[] = {
      {0, 1000}, {42, 1042}, {999'999, 1'000'999}, {1'000'000, 1000}, {1'000'001, 1001}, {-5, 1'000'995}};
  for (const auto& [id, notice] : cases) EXPECT_EQ(kolv::news::noticeId(id), notice) << id;
}

TEST_F(NewsStore, InboxKeepsTheTenNewestAliveAndMarksTheLastTwenty) {
  inbox({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  QList<Message> more = state_->inbox();
  more << *Message::from(msg(11, "11")) << *Message::from(msg(12, "12"));
  await(state_->setInbox(more));
  EXPECT_EQ(ids(), (QList<qint64>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // An ended message reads as gone.
  await(state_->setInbox({*Message::from(msg(20, "x", {}, {}, 1'700'000'100))}));
  EXPECT_EQ(ids(), QList<qint64>{20});
  clock_.set(QDateTime::fromSecsSinceEpoch(1'700'000'100));
  EXPECT_TRUE(ids().isEmpty());

  for (int i = 1; i <= 20; ++i) await(state_->mark(i, "shown"));
  await(state_->mark(21, "tap"));
  EXPECT_EQ(marks().size(), 20);
  EXPECT_EQ(marks().first(), "2:shown");
  EXPECT_EQ(marks().last(), "21:tap");

  // Unreadable lists read as empty.
  await(store_->setText("news_inbox", "{nope"));
  await(store_->setText("news_marks", "[1, {\"id\": 3, \"what\": \"tap\"}]"));
  EXPECT_TRUE(ids().isEmpty());
  EXPECT_EQ(marks(), QStringList{"3:tap"});
}

TEST_F(NewsStore, SeenOnceAndCloseLeavesTheOthers) {
  inbox({1, 2, 3});
  await(state_->seen(2));
  await(state_->seen(2));
  await(state_->seen(9));
  EXPECT_EQ(marks(), QStringList{"2:shown"});
  EXPECT_TRUE(state_->inbox().at(1).seen);
  EXPECT_FALSE(state_->inbox().at(0).seen);
  await(state_->close(2));
  EXPECT_EQ(ids(), (QList<qint64>{1, 3}));
  // The stored keys keep the field order.
  EXPECT_TRUE(store_->text("news_inbox")->startsWith(
      R"([{"id":1,"title":"1","text":"Текст 1","action":"","target":"","important":false,"until":0,"seen":false})"));
}

TEST_F(NewsStore, AFailedExchangePutsItsMarksBackBeforeTheNewOnes) {
  await(state_->mark(1, "shown"));
  await(state_->mark(2, "shown"));
  await(state_->mark(3, "tap"));
  QJsonObject sent;
  NewsState* state = state_.get();
  kolv::Api::Caller failing = [&sent, state](QString, QJsonObject body, int) -> QCoro::Task<QJsonObject> {
    sent = body;
    // A tap while the call is on its way.
    co_await state->mark(4, "tap");
    throw kolv::ApiError("network", "refused");
  };
  EXPECT_THROW(await(kolv::news::fetchNews(*state_, failing)), kolv::ApiError);
  EXPECT_EQ(sent.value("marks").toArray().size(), 3);
  EXPECT_EQ(sent.value("since"), QJsonValue(QJsonValue::Null));
  EXPECT_EQ(marks(), (QStringList{"1:shown", "2:shown", "3:tap", "4:tap"}));

  // Past the limit only when the next mark comes.
  for (int i = 5; i <= 20; ++i) await(state_->mark(i, "shown"));
  EXPECT_THROW(await(kolv::news::fetchNews(*state_, failing)), kolv::ApiError);
  EXPECT_EQ(marks().size(), 21);
  await(state_->mark(30, "tap"));
  EXPECT_EQ(marks().size(), 20);
  EXPECT_EQ(marks().first(), "3:tap");
}

TEST_F(NewsStore, OnlyMessagesAboveSinceAndAliveComeAndTheSwitchIsSent) {
  await(store_->setText("news_since", "10"));
  await(state_->setOn(false));
  QJsonObject sent;
  kolv::Api::Caller answer = [&sent](QString, QJsonObject body, int) -> QCoro::Task<QJsonObject> {
    sent = body;
    co_return QJsonObject{{"ok", true},
                          {"latest", 14},
                          {"messages", QJsonArray{msg(9, "old"), msg(12, "new"),
                                                  msg(13, "ended", {}, {}, 1'600'000'000), "junk",
                                                  msg(14, "newest")}}};
  };
  const QList<Message> came = await(kolv::news::fetchNews(*state_, answer));
  ASSERT_EQ(came.size(), 2);
  EXPECT_EQ(came[0].id, 12);
  EXPECT_EQ(came[1].id, 14);
  EXPECT_EQ(sent.value("since").toInteger(), 10);
  EXPECT_EQ(sent.value("news"), QJsonValue(false));
  EXPECT_FALSE(sent.contains("marks"));
  EXPECT_EQ(state_->since(), 14);
  EXPECT_EQ(ids(), (QList<qint64>{12, 14}));
  // No notification service on this bus's side here: unseen.
  EXPECT_FALSE(state_->inbox().at(0).seen);
}

// --- against the service and the notification recorder ---------------------------------

TEST_F(News, MessagesArriveAsNotificationsAndAClickOpensTheSectionAndMarksIt) {
  Recorder recorder;
  feed({msg(7, "Новые серверы", "section", "locations"), msg(1'000'001, "<b>Скидка</b> & код")});
  signedInStart();
  ASSERT_TRUE(waitUntil([&] { return recorder.events("notify").size() == 2; })) << inboxIds(model()).join(",").toStdString();
  const QJsonObject first = recorder.events("notify").at(0);
  EXPECT_EQ(first.value("app"), "KOLV");
  EXPECT_EQ(first.value("entry"), "kolv");
  EXPECT_EQ(first.value("title"), "Новые серверы");
  EXPECT_EQ(first.value("body"), "Текст Новые серверы");
  EXPECT_EQ(first.value("actions").toArray().first(), "default");
  // Both were shown, so the service hears of both at once.
  ASSERT_TRUE(waitUntil([&] { return deliveredMarks().size() == 2; }));
  EXPECT_EQ(deliveredMarks(), (QStringList{"7:shown", "1000001:shown"}));
  const QJsonObject firstAsk = answeredAsks().first();
  EXPECT_EQ(firstAsk.value("since"), QJsonValue(QJsonValue::Null));
  EXPECT_EQ(firstAsk.value("news"), QJsonValue(true));
  EXPECT_EQ(inboxIds(model()), (QStringList{"7s", "1000001s"}));
  EXPECT_EQ(world_->storedText("news_since"), "1000001");

  recorder.click(recorder.idOf("Новые серверы"));
  ASSERT_TRUE(waitUntil([&] { return model().target == QStringLiteral("locations"); }));
  ASSERT_TRUE(waitUntil([&] { return deliveredMarks().contains("7:tap"); }));
  // Acted on, so it leaves the inbox and the desktop.
  EXPECT_EQ(inboxIds(model()), QStringList{"1000001s"});
  ASSERT_TRUE(waitUntil([&] { return recorder.events("close").size() == 1; }));
  EXPECT_EQ(recorder.events("close").first().value("id").toInt(), recorder.idOf("Новые серверы"));
  // The service's numbers are never asked again.
  EXPECT_EQ(recorder.events("notify").size(), 2);
}

TEST_F(News, OnlyTheMessagesTheInboxKeepsAreAnnounced) {
  Recorder recorder;
  QJsonArray backlog;
  for (int id = 1; id <= 15; ++id) backlog.append(msg(id, QStringLiteral("Новость %1").arg(id)));
  feed(backlog);
  signedInStart();
  ASSERT_TRUE(waitUntil([&] { return deliveredMarks().size() == 10; }));
  QStringList titles;
  for (const QJsonObject& o : recorder.events("notify")) titles << o.value("title").toString();
  ASSERT_EQ(titles.size(), 10);
  EXPECT_EQ(titles.first(), "Новость 6");
  EXPECT_EQ(titles.last(), "Новость 15");
  EXPECT_EQ(inboxIds(model()).size(), 10);
  EXPECT_EQ(world_->storedText("news_since"), "15");
}

TEST_F(News, ServiceTextsStayPlainOnADesktopThatReadsMarkup) {
  Recorder recorder(/*markup=*/true);
  feed({msg(3, "Акция")});
  control("POST", "/news/messages",
          {{"messages", QJsonArray{QJsonObject{{"id", 3}, {"title", "Акция"}, {"text", "<b>-20%</b> & ещё"}}}}});
  signedInStart();
  ASSERT_TRUE(waitUntil([&] { return recorder.events("notify").size() == 1; }));
  EXPECT_EQ(recorder.events("notify").first().value("body"), "&lt;b&gt;-20%&lt;/b&gt; &amp; ещё");
}

TEST_F(News, AFailedRunKeepsItsMarksForTheNext) {
  world_->storeText("news_marks", R"([{"id":1,"what":"shown"},{"id":2,"what":"tap"},{"id":3,"what":"shown"}])");
  feed({}, /*fail=*/1);
  plainStart();
  model().session = kSession;
  model().api->setSession(kSession);
  await(model().newsRun(true));
  EXPECT_EQ(control("GET", "/news/asked").value("asks").toArray().size(), 1);
  EXPECT_EQ(model().news->marks().size(), 3);
  EXPECT_TRUE(deliveredMarks().isEmpty());

  await(model().newsRun(true));
  EXPECT_EQ(deliveredMarks(), (QStringList{"1:shown", "2:tap", "3:shown"}));
  EXPECT_EQ(world_->storedText("news_marks"), "[]");
  // Within 15 minutes an unforced run asks nothing.
  await(model().newsRun());
  EXPECT_EQ(answeredAsks().size(), 1);
}

TEST_F(News, WithoutANotificationServiceMessagesStillReachTheInbox) {
  feed({msg(5, "Тихо")});
  signedInStart();
  // In front, the newest one counts as seen on screen (marked just after it
  // reaches the inbox).
  ASSERT_TRUE(waitUntil([&] { return inboxIds(model()) == QStringList{"5s"}; }))
      << inboxIds(model()).join(' ').toStdString();
  EXPECT_FALSE(Notices::ready());
  ASSERT_TRUE(waitUntil([&] { return deliveredMarks() == QStringList{"5:shown"}; }));
}

TEST_F(News, TheUpdateIsAnnouncedOncePerBuild) {
  Recorder recorder;
  plainStart();
  EXPECT_TRUE(await(kolv::news::tellUpdate(*model().news, 120, "2.1.0")));
  EXPECT_FALSE(await(kolv::news::tellUpdate(*model().news, 120, "2.1.0")));
  EXPECT_FALSE(await(kolv::news::tellUpdate(*model().news, 119, "2.0.9")));
  EXPECT_TRUE(await(kolv::news::tellUpdate(*model().news, 121, "2.1.1")));
  const auto shown = recorder.events("notify");
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[0].value("title"), "Доступна версия 2.1.0");
  EXPECT_EQ(shown[0].value("body"), "Откройте KOLV, чтобы обновить приложение.");
  // The same notification id: the second one replaces the first.
  EXPECT_EQ(shown[1].value("replaces"), shown[0].value("id"));
  recorder.click(shown[1].value("id").toInt());
  ASSERT_TRUE(waitUntil([&] { return model().target == QStringLiteral("settings"); }));
}

TEST_F(News, ARunRemovesTheDownloadedInstallerOnceNoUpdateIsOffered) {
  signedInStart();
  ASSERT_TRUE(waitUntil([&] { return model().newsAt && model().newsChain->finished(); }));
  const QString path = await(model().store->cacheFile(kolv::DesktopVpn::updateName()));
  QTemporaryDir elsewhere;
  const QString target = elsewhere.filePath("kept");
  auto put = [&](bool link) {
    QFile::remove(path);
    if (link) {
      QFile t(target);
      ASSERT_TRUE(t.open(QIODevice::WriteOnly));
      ASSERT_TRUE(QFile::link(target, path));
    } else {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("#!/bin/sh\n");
    }
  };
  struct Case {
    const char* what;
    std::optional<qint64> ahead;  // the release's build over the running one
    bool link, removed;
  } cases[] = {
      {"the running build offered", 0, false, true},
      {"an older build offered", -3, false, true},
      {"a link in its place: the link goes, not what it names", 0, true, true},
      {"a newer build offered: the download is the update's", 1, false, false},
      {"no release known", std::nullopt, false, false},
  };
  const qint64 running = model().device->build;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model().release =
        c.ahead ? kolv::releases::releaseOf(QJsonObject{{"build", running + *c.ahead}}) : std::nullopt;
    put(c.link);
    await(model().newsRun(true));
    EXPECT_EQ(!QFileInfo(path).isSymLink() && !QFileInfo::exists(path), c.removed);
    if (c.link) {
      EXPECT_TRUE(QFile::exists(target));
    }
  }
}

TEST_F(News, ActingOnAMessageByItsAction) {
  struct Case {
    QString action, target;
    bool account;  // account data loaded
    std::optional<QString> opens;
    bool stays;
    QString url;
  } cases[] = {
      {"section", "support", true, "support", false, {}},
      {"section", "support", false, "vpn", false, {}},
      {"section", "help", false, "help", false, {}},
      {"section", "sub", true, "profile", false, {}},
      {"update", "", false, "settings", false, {}},
      {"", "", false, "vpn", true, {}},
      {"other", "", false, "vpn", false, {}},
      {"url", "http://kolv.example/plain", false, std::nullopt, false, {}},
      {"url", "https://kolv.example/news/1", false, std::nullopt, false, "https://kolv.example/news/1"},
  };
  plainStart();
  int id = 100;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE((c.action + " " + c.target).toStdString());
    storeInbox({msg(id, "m", c.action, c.target)});
    if (c.account) model().me = QJsonObject{{"account", QJsonObject{}}};
    else model().me.reset();
    model().target.reset();
    const int before = int(opened_->urls().size());
    await(model().openMessageAsync(model().news->inbox().first()));
    EXPECT_EQ(model().target, c.opens);
    EXPECT_EQ(inboxIds(model()), c.stays ? QStringList{QString::number(id) + "s"} : QStringList{});
    if (!c.url.isEmpty()) {
      ASSERT_TRUE(waitUntil([&] { return opened_->urls().size() == before + 1; }));
      EXPECT_EQ(opened_->urls().last(), c.url);
    } else {
      EXPECT_EQ(opened_->urls().size(), before);
    }
    EXPECT_TRUE(model().news->marks().contains(QJsonObject{{"id", id}, {"what", "tap"}}));
  }
}

TEST_F(News, TapsByPayload) {
  plainStart();
  storeInbox({msg(42, "сорок два", "section", "settings")});
  await(model().store->setText("news_inbox", *world_->storedText("news_inbox")));
  const std::pair<QString, std::optional<QString>> cases[] = {
      {"m:43", std::nullopt}, {"m:сорок", std::nullopt}, {"m:", std::nullopt},
      {"other", std::nullopt}, {"update", "settings"},
  };
  for (const auto& [payload, target] : cases) {
    model().target.reset();
    model().onNotice(payload);
    EXPECT_EQ(model().target, target) << payload.toStdString();
  }
  model().target.reset();
  model().onNotice("m:42");
  ASSERT_TRUE(waitUntil([&] { return model().target == QStringLiteral("settings"); }));
  ASSERT_TRUE(waitUntil([&] { return model().inbox.isEmpty(); }));
}

TEST_F(News, TheUrgentNoticeStaysClosedAndHelpIsAskedAtMostEveryHalfHour) {
  plainStart();
  model().urgent = QJsonObject{{"id", 7}, {"title", "Важно"}};
  await(model().closeUrgentAsync());
  EXPECT_FALSE(model().urgent);
  EXPECT_EQ(world_->storedText("urgent_seen"), "7");
  model().urgent = QJsonObject{{"title", "без номера"}};
  await(model().closeUrgentAsync());
  EXPECT_EQ(world_->storedText("urgent_seen"), "null");

  const QJsonObject help{{"guides", QJsonArray{QJsonObject{{"url", "https://kolv.example/guide/tv/"}}}},
                         {"blog_url", "https://kolv.example/blog"}};
  QJsonObject failing = help;
  failing.insert("fail", 1);
  control("POST", "/news/help", failing);
  await(model().loadHelpAsync());
  EXPECT_FALSE(model().help);
  await(model().loadHelpAsync());  // a failure asks again at once
  ASSERT_TRUE(model().help);
  EXPECT_EQ(model().help->value("blog_url"), "https://kolv.example/blog");
  EXPECT_EQ(QJsonDocument::fromJson(world_->storedText("help")->toUtf8()).object(), *model().help);
  await(model().loadHelpAsync());
  world_->clock.advance(std::chrono::minutes(29));
  await(model().loadHelpAsync());
  EXPECT_EQ(control("GET", "/news/asked").value("help").toInt(), 2);
  world_->clock.advance(std::chrono::minutes(1));
  await(model().loadHelpAsync());
  EXPECT_EQ(control("GET", "/news/asked").value("help").toInt(), 3);
}

TEST_F(News, SupportCountAndLink) {
  plainStart();
  EXPECT_EQ(model().supportUnread(), 0);
  EXPECT_EQ(model().supportUrl(), AppModel::builtInSupportUrl());
  model().me = QJsonObject{{"support_unread", 2}, {"support", "https://t.me/helpdesk"}};
  EXPECT_EQ(model().supportUnread(), 0);  // without a session
  model().session = kSession;
  EXPECT_EQ(model().supportUnread(), 2);
  EXPECT_EQ(model().supportUrl(), "https://t.me/helpdesk");
  int changes = 0;
  QObject::connect(&model(), &AppModel::changed, [&] { ++changes; });
  model().supportSeen();
  model().supportSeen();
  EXPECT_EQ(model().supportUnread(), 0);
  EXPECT_EQ(changes, 1);
}

// --- the diagnostics report ----------------------------------------------------------

TEST(Diagnostics, TheZoneKeepsItsSign) {
  const std::pair<int, const char*> cases[] = {
      {3 * 3600, " (UTC+3)"}, {0, " (UTC+0)"}, {-(3 * 3600 + 1800), " (UTC-3)"},
      {-1800, " (UTC-0)"},     {5 * 3600 + 1800, " (UTC+5)"}, {-10 * 3600, " (UTC-10)"}};
  for (const auto& [offset, text] : cases) EXPECT_EQ(AppModel::zoneText(offset), text) << offset;
}

// Qt's word for a POST that says no type of its body.
std::atomic<int> g_untyped{0};
QtMessageHandler g_beforeUntyped = nullptr;
void noteUntyped(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.contains("content-type missing")) ++g_untyped;
  if (g_beforeUntyped) g_beforeUntyped(type, context, text);
}

TEST_F(News, TheReportLineByLineWithMirrorsServingStallingAndAnsweringWithoutOk) {
  auto& service = AppWorld::service();
  // Mirror 0 is the service; 1 stalls; 2 answers 200 with "ok" only inside a
  // text; 3 answers 503.
  control("POST", "/releases/release", {});
  service.setMode(1, "stall");
  service.setFixed(2, 200, R"({"status":"ok","text":"not \"ok\""})");
  service.setFixed(3, 503, R"({"ok":true})");
  kolv::connectivity::settings().pages = {service.address(0) + "/generate_204"};
  world_->clock.set(QDateTime(QDate(2024, 3, 5), QTime(9, 7, 30), Qt::LocalTime));
  plainStart();

  QString report;
  bool done = false;
  auto run = [&]() -> QCoro::Task<> {
    report = co_await model().diagnose();
    done = true;
  };
  g_untyped = 0;
  g_beforeUntyped = qInstallMessageHandler(noteUntyped);
  QCoro::Task<> running = run();
  // Everything but the stalled mirror settles; then its limit passes.
  ASSERT_TRUE(waitUntil([&] { return model().probesOut == 1; }));
  world_->clock.advance(seconds(10));
  ASSERT_TRUE(waitUntil([&] { return done; }));
  qInstallMessageHandler(g_beforeUntyped);
  // Every mirror's POST said its body is JSON.
  EXPECT_EQ(g_untyped, 0);

  // Four mirrors on one host: each line names its own by the port.
  const auto place = [&](int i) {
    const QUrl url(service.address(i));
    return url.host() + ":" + QString::number(url.port());
  };
  QStringList lines = report.split('\n');
  for (QString& l : lines) l.replace(QRegularExpression(", \\d+ мс$"), ", N мс");
  const QStringList top = lines.mid(0, 2);
  EXPECT_TRUE(top[0].startsWith("KOLV ")) << top[0].toStdString();
  EXPECT_TRUE(top[0].contains(" · V2Ray ")) << top[0].toStdString();
  EXPECT_EQ(lines.mid(2, 3), (QStringList{"Время: 2024-03-05 09:07 (UTC-3)",
                                          "Вход по ключу: не поддерживается",
                                          "VPN: отключено · —"}))
      << report.toStdString();
  EXPECT_TRUE(QStringList({"Сеть: Wi-Fi", "Сеть: мобильная", "Сеть: кабель", "Сеть: нет",
                           "Сеть: неизвестно"})
                  .contains(lines.value(5)))
      << lines.value(5).toStdString();
  const QStringList expected{
      "Вход: по ссылке",
      "Список серверов: нет",
      "интернет — есть, N мс",
      "кабинет " + place(0) + " — работает, N мс",
      "кабинет " + place(1) + " — нет ответа, N мс",
      "кабинет " + place(2) + " — HTTP 200, N мс",
      "кабинет " + place(3) + " — HTTP 503, N мс",
  };
  EXPECT_EQ(lines.mid(6), expected) << report.toStdString();
  EXPECT_TRUE(report.split('\n').at(10).endsWith(", 10000 мс"));
  EXPECT_FALSE(report.endsWith('\n'));
  // Places only: no path or scheme of any address.
  EXPECT_FALSE(report.contains("https://"));
  EXPECT_FALSE(report.contains("/api/"));
}

}  // namespace
