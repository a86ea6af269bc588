// The real kolv program quits at once while a service picture is being
// decoded: signed in from the keyring, it shows the service's message as a
// notification, the tap opens the help page, whose blog picture comes from a
// hostile server and takes two minutes to decode (a test hook); the tray's
// "Выйти" then ends the process long before that, and the next start is
// the program's first instance again. A private X server and D-Bus
// (session.sh), the real kolvd on a socket of its own.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <qt6keychain/keychain.h>

#include "account_double.h"
#include "host_daemon.h"
#include "host_testing.h"
#include "hostile.h"
#include "kolv_run.h"
#include "launcher.h"
#include "test_keyring.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// The desktop's notification service, recording what it is asked.
class Notifications {
 public:
  Notifications() {
    process_.start(QStringLiteral(KOLV_NOTICE_RECORDER), QStringList{});
    ready_ = waitUntil([&] { return !events("ready").isEmpty(); });
  }
  ~Notifications() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill(), process_.waitForFinished();
  }
  bool ready() const { return ready_; }
  QList<QJsonObject> events(const QString& event) {
    out_ += process_.readAllStandardOutput();
    QList<QJsonObject> found;
    for (const QByteArray& line : out_.split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("event") == event) found << o;
    }
    return found;
  }
  void click(int id) {
    process_.write(QStringLiteral("click %1\n").arg(id).toUtf8());
    process_.waitForBytesWritten();
  }

 private:
  QProcess process_;
  QByteArray out_;
  bool ready_ = false;
};

// Clicks the tray menu's item labelled label, as a desktop does; false when
// there is none.
bool clickTrayItem(const QString& item, const QString& label) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const qsizetype slash = item.indexOf('/');
  const QString service = item.left(slash);
  const auto ask = [&](const QDBusMessage& m) {
    QDBusPendingCallWatcher watcher(bus.asyncCall(m));
    waitUntil([&] { return watcher.isFinished(); });
    return watcher.reply();
  };
  auto get = QDBusMessage::createMethodCall(service, item.mid(slash), "org.freedesktop.DBus.Properties", "Get");
  get << "org.kde.StatusNotifierItem" << "Menu";
  const QString menu = ask(get).arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  auto layoutCall = QDBusMessage::createMethodCall(service, menu, "com.canonical.dbusmenu", "GetLayout");
  layoutCall << 0 << -1 << QStringList{};
  std::optional<int> found;
  for (const auto& [id, props] : trayMenuEntries(ask(layoutCall).arguments().value(1)))
    if (props.value("label").toString().remove('_') == label) found = id;
  if (!found) return false;
  auto event = QDBusMessage::createMethodCall(service, menu, "com.canonical.dbusmenu", "Event");
  event << *found << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  return ask(event).type() == QDBusMessage::ReplyMessage;
}

TEST(Quit, EndsTheProgramAtOnceWhileAPictureIsDecoded) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(keyringWithSession("s-1"));
  kolv::testing::ServiceDouble service;
  kolv::testing::AccountDouble account(service);
  account.addAccount("olga@example.ru", {{"account", QJsonObject{{"email", "olga@example.ru"}}}, {"subs", QJsonArray{}}},
                     {}, {}, "s-1");
  kolv::testing::HostileServer hostile;
  const QString thumb = hostile.https("/png/640x480/thumb.png");
  service.control("POST", "/news/help",
                  {{"blog", QJsonArray{QJsonObject{{"url", "https://kolv.example/blog/1"},
                                                   {"title", "Как выбрать сервер"},
                                                   {"thumb", thumb},
                                                   {"tag", "Новости"},
                                                   {"date", 1'700'000'000}}}},
                   {"blog_url", "https://kolv.example/blog"}});
  service.control("POST", "/news/messages",
                  {{"messages", QJsonArray{QJsonObject{{"id", 5},
                                                       {"title", "Как выбрать сервер"},
                                                       {"text", "Статья в блоге"},
                                                       {"action", "section"},
                                                       {"target", "help"}}}},
                   {"latest", 5}});
  const QString store = qEnvironmentVariable("XDG_DATA_HOME") + "/KOLV/KOLV";
  ASSERT_TRUE(QDir().mkpath(store));
  {
    QFile f(store + "/prefs.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"consent":"2"})");
  }
  Daemon daemon(root);
  ASSERT_TRUE(daemon.up());
  QTemporaryDir ca;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KOLV_API_MIRRORS", service.addresses().join(','));
  env.insert("KOLV_TEST_CA", kolv::testing::joinedCa(ca.path(), {service.caPath(), hostile.caPath()}));
  env.insert("KOLV_SOCKET", daemon.socket());
  env.insert("KOLV_DATA_ROOT", root);
  env.insert("KOLV_USERS_DIR", root + "/data-users");
  env.insert("KOLV_GSETTINGS", root + "/no-gsettings");
  env.insert("KOLV_CHECK_PAGES", service.address(0) + "/generate_204");
  // Far longer than the test waits for the program to end.
  env.insert("KOLV_TEST_SLOW_PICTURE", "120000");

  Notifications notifications;
  ASSERT_TRUE(notifications.ready());
  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  TrayWatcher tray;
  ASSERT_TRUE(tray.ready());
  Kolv kolv({}, env);

  // The message's notification; its tap opens the help page and its blog.
  ASSERT_TRUE(waitUntil([&] { return !notifications.events("notify").isEmpty(); }, kLimit)) << kolv.output();
  notifications.click(notifications.events("notify").first().value("id").toInt());
  // The picture is handed out whole: its decoding has begun.
  ASSERT_TRUE(waitUntil([&] { return hostile.sent(thumb).requests >= 1; }, kLimit)) << kolv.output();

  ASSERT_TRUE(waitUntil([&] { return !tray.items().isEmpty(); }, kLimit));
  QElapsedTimer quitting;
  quitting.start();
  ASSERT_TRUE(clickTrayItem(tray.items().first(), "Выйти"));
  ASSERT_TRUE(kolv.ended()) << kolv.output();
  RecordProperty("quit_ms", int(quitting.elapsed()));
  EXPECT_EQ(kolv.code(), 0) << kolv.output();

  // The instance is free again: the next start is the program itself, not a
  // hand-over to one still ending.
  Kolv again({}, env);
  EXPECT_FALSE(windowOf(again.pid(), kLimit).isEmpty()) << again.output();
  EXPECT_TRUE(again.running());
}

}  // namespace
}  // namespace kolv::test
