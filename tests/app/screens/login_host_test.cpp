// The browser sign-in through the real kolv program: a click on its Google
// button as a person clicks (found on the drawn window by the mark's
// colours), the browser a recording xdg-open, the service double granting
// the sign-in, then a second start with the return link that hands it to the
// running program. A private X server and D-Bus (session.sh), a keyring
// unlocked in the test's HOME, the real kolvd on a socket of its own.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QUrl>

#include <optional>

#include "account_double.h"
#include "host_daemon.h"
#include "host_testing.h"
#include "kolv_run.h"
#include "launcher.h"
#include "test_keyring.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;
using testing::AccountDouble;

const QString kEmail = "olga@example.ru";

// The keyring the program keeps its secrets in (the browser sign-in's
// verifier among them).
bool unlockKeyring() {
  const QString failed = kolv::test::startKeyring();
  if (!failed.isEmpty()) ADD_FAILURE() << failed.toStdString();
  return failed.isEmpty();
}

QString windowOf(qint64 pid) { return kolv::test::windowOf(pid, kLimit); }

// Where the window shows the Google mark's yellow arc (a colour nothing else
// on the screens uses), in window coordinates; none when it is not drawn.
std::optional<QPoint> googleMark(const QString& id) {
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(id.toULongLong()).toImage();
  QRect found;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - 0xFB) < 12 && std::abs(c.green() - 0xBC) < 12 && std::abs(c.blue() - 0x05) < 24)
        found = found.united(QRect(x, y, 1, 1));
    }
  }
  // The arc is a few pixels across at 18 × 18; stray pixels are not it.
  if (found.width() < 2 || found.height() < 3 || found.width() > 40) return std::nullopt;
  return found.center();
}

QString challengeOf(const QString& verifier) {
  return QString::fromLatin1(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QJsonObject prefs() {
  QFile f(qEnvironmentVariable("XDG_DATA_HOME") + "/KOLV/KOLV/prefs.json");
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

TEST(BrowserSignIn, TheButtonThenTheReturnLinkThroughASecondStartSignsTheRunningProgramIn) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(unlockKeyring());
  testing::ServiceDouble service;
  AccountDouble fake(service);
  fake.addAccount(kEmail, QJsonObject{{"account", QJsonObject{{"email", kEmail}}}, {"subs", QJsonArray{}}});
  testing::Opened opened;  // first on PATH from here on
  Daemon daemon(root);
  ASSERT_TRUE(daemon.up());

  // Consent given in an earlier run; nobody signed in.
  const QString store = qEnvironmentVariable("XDG_DATA_HOME") + "/KOLV/KOLV";
  ASSERT_TRUE(QDir().mkpath(store));
  {
    QFile f(store + "/prefs.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"consent":"2"})");
  }

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KOLV_API_MIRRORS", service.addresses().join(','));
  env.insert("KOLV_TEST_CA", service.caPath());
  env.insert("KOLV_SOCKET", daemon.socket());
  // The daemon and the proxy settings touch no desktop of the machine.
  env.insert("KOLV_DATA_ROOT", root);
  env.insert("KOLV_USERS_DIR", root + "/data-users");
  env.insert("KOLV_GSETTINGS", root + "/no-gsettings");
  env.insert("KOLV_CHECK_PAGES", service.address(0) + "/generate_204");

  WindowManager wm;
  ASSERT_TRUE(wm.ready());
  Kolv kolv({}, env);
  const QString id = windowOf(kolv.pid());
  ASSERT_FALSE(id.isEmpty()) << kolv.output();

  // The list of ways is drawn: the person clicks the Google button.
  std::optional<QPoint> mark;
  ASSERT_TRUE(waitUntil([&] { return (mark = googleMark(id)).has_value(); }, kLimit)) << kolv.output();
  tool("xdotool", {"mousemove", "--window", id, QString::number(mark->x()), QString::number(mark->y()),
                   "click", "1"});
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }, kLimit)) << kolv.output();
  EXPECT_EQ(opened.urls().size(), 1) << opened.urls().join(' ');
  EXPECT_TRUE(QUrl(opened.urls().value(0)).path() == "/google/signin" && opened.urls().value(0).startsWith("https://"))
      << opened.urls().join(' ');
  EXPECT_EQ(fake.count("/api/app/login/google/start"), 1);
  const QString challenge = fake.lastBody("/api/app/login/google/start").value("challenge").toString();
  EXPECT_EQ(challenge.size(), 43) << challenge;

  // The person signs in in the browser; its page opens the return link,
  // which the desktop hands to a second start.
  const QString grant = fake.googleGrant(kEmail);
  ASSERT_FALSE(grant.isEmpty());
  {
    Kolv second({"kolv://login?grant=" + grant}, env);
    ASSERT_TRUE(second.ended());
    EXPECT_EQ(second.code(), 0) << second.output();
  }

  // The running program finished the sign-in with the verifier of its own
  // challenge and keeps the session.
  ASSERT_TRUE(waitUntil([&] { return fake.count("/api/app/login/google/finish") == 1; }, kLimit))
      << kolv.output();
  const QJsonObject finish = fake.lastBody("/api/app/login/google/finish");
  EXPECT_EQ(finish.value("grant").toString(), grant);
  EXPECT_EQ(challengeOf(finish.value("verifier").toString()), challenge);
  ASSERT_TRUE(waitUntil([&] { return prefs().value("me").toString().contains(kEmail); }, kLimit))
      << QJsonDocument(prefs()).toJson().toStdString() << kolv.output().toStdString();
  const QString session = tool("secret-tool", {"lookup", "server", "KOLV", "user", "session"});
  EXPECT_TRUE(session.startsWith("s-")) << session;
  EXPECT_EQ(fake.lastHeaders("/api/app/me").value("Authorization").toString(), "Bearer " + session);
  // The sign-in screen made way for the shell; one program still runs.
  EXPECT_TRUE(waitUntil([&] { return !googleMark(id).has_value(); }, kLimit));
  EXPECT_TRUE(kolv.running());
}

}  // namespace
}  // namespace kolv::test
