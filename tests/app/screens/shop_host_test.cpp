// The payment page's way back through the real kolv program: an order that
// an earlier run opened waits in the program's store, the person pays on the
// service double's page, the page sends the browser on to kolv://paid, and
// the desktop hands that link to a second start, which passes it to the
// running program; the program asks about the order and settles it. A
// private X server and D-Bus (session.sh), a keyring unlocked in the test's
// HOME holding the account's session, the real kolvd on a socket of its own.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <qt6keychain/keychain.h>

#include "account_double.h"
#include "host_daemon.h"
#include "host_testing.h"
#include "kolv_run.h"
#include "launcher.h"
#include "shop_double.h"
#include "test_keyring.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

// The keyring, with the account's session in it as the program keeps it.
bool keyringWithSession(const QString& session) {
  const QString failed = kolv::test::startKeyring();
  if (!failed.isEmpty()) {
    ADD_FAILURE() << failed.toStdString();
    return false;
  }
  QKeychain::WritePasswordJob job(QStringLiteral("KOLV"));
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  job.setKey(QStringLiteral("session"));
  job.setTextData(session);
  bool done = false;
  QObject::connect(&job, &QKeychain::Job::finished, [&] { done = true; });
  job.start();
  return waitUntil([&] { return done; }, kLimit) && job.error() == QKeychain::NoError;
}

QString storeDir() { return qEnvironmentVariable("XDG_DATA_HOME") + "/KOLV/KOLV"; }

QJsonObject prefs() {
  QFile f(storeDir() + "/prefs.json");
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

TEST(PaymentPage, ItsReturnLinkThroughASecondStartSettlesTheRunningProgramsOrder) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(keyringWithSession("s-1"));
  testing::ServiceDouble service;
  testing::AccountDouble account(service);
  testing::ShopDouble shop(service);
  const QJsonObject sub{{"uuid", "u1"}, {"name", "Дом"}, {"ok", true}, {"days", 12},
                        {"url", service.address(0) + "/sub/k1"}};
  account.addAccount("olga@example.ru",
                     {{"account", QJsonObject{{"email", "olga@example.ru"}}}, {"subs", QJsonArray{sub}}}, {}, {},
                     "s-1");
  account.link("k1", QJsonArray{testing::location("🇩🇪 Германия", 1)});
  testing::Opened opened;  // first on PATH from here on: no browser starts
  Daemon daemon(root);
  ASSERT_TRUE(daemon.up());

  // An earlier run bought a renewal and left its order open.
  const QJsonObject made =
      shop.buy({{"uuid", "u1"}, {"months", 3}, {"devices", 1}, {"method", 1}, {"nonce", "n-earlier-run"}}, "s-1");
  ASSERT_EQ(made.value("status").toString(), "pay") << QJsonDocument(made).toJson().toStdString();
  const qint64 id = made.value("order").toInteger();
  const QString payUrl = made.value("pay_url").toString();
  ASSERT_TRUE(payUrl.startsWith("https://")) << payUrl;
  const QJsonObject order{{"id", id},        {"pay_url", payUrl}, {"amount", made.value("amount")},
                          {"expires_at", QJsonValue()}, {"uuid", "u1"}, {"what", "sub"}};
  ASSERT_TRUE(QDir().mkpath(storeDir()));
  {
    QFile f(storeDir() + "/prefs.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{"consent", "2"},
                                      {"order", QString::fromUtf8(QJsonDocument(order).toJson(QJsonDocument::Compact))}})
                .toJson(QJsonDocument::Compact));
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
  // Signed in from the keyring, the program asks about the order it found
  // at start-up: not paid yet, so it keeps it.
  ASSERT_TRUE(waitUntil([&] { return shop.count("/api/app/order") >= 1; }, kLimit)) << kolv.output().toStdString();
  EXPECT_EQ(shop.lastBody("/api/app/order").value("order").toInteger(), id);
  EXPECT_TRUE(prefs().contains("order"));
  EXPECT_TRUE(kolv.running()) << kolv.output().toStdString();

  // The person pays; the page sends the browser on to the app's link, which
  // the desktop hands to a second start.
  const QString back = shop.pay(payUrl);
  ASSERT_EQ(back, "kolv://paid");
  {
    Kolv second({back}, env);
    ASSERT_TRUE(second.ended());
    EXPECT_EQ(second.code(), 0) << second.output().toStdString();
  }

  // The running program asked again, heard "paid" and forgot the order; one
  // order stands at the service, paid.
  ASSERT_TRUE(waitUntil([&] { return !prefs().contains("order"); }, kLimit))
      << QJsonDocument(prefs()).toJson().toStdString() << kolv.output().toStdString();
  EXPECT_GE(shop.count("/api/app/order"), 2);
  const QJsonArray orders = shop.orders();
  ASSERT_EQ(orders.size(), 1);
  EXPECT_TRUE(orders.at(0).toObject().value("paid").toBool());
  EXPECT_TRUE(opened.urls().isEmpty()) << opened.urls().join(' ').toStdString();
  EXPECT_TRUE(kolv.running());
}

}  // namespace
}  // namespace kolv::test
