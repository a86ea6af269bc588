// The real kolv program and its purchases. The payment page's way back: an
// order that an earlier run opened waits in the program's store, the person
// pays on the service double's page, the page sends the browser on to
// kolv://paid, and the desktop hands that link to a second start, which
// passes it to the running program; the program asks about the order and
// settles it. A purchase that outlives a kill: the program is killed while
// the service holds back the reply to a purchase it made, and the same press
// in the next run makes no second order. A private X server and D-Bus
// (session.sh), a keyring unlocked in the test's HOME holding the account's
// session, the real kolvd on a socket of its own.
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>

#include <optional>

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

QString storeDir() { return qEnvironmentVariable("XDG_DATA_HOME") + "/KOLV/KOLV"; }

QJsonObject prefs() {
  QFile f(storeDir() + "/prefs.json");
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

// The store's key file as a run before this one left it.
bool writePrefs(const QJsonObject& keys) {
  QFile f(storeDir() + "/prefs.json");
  return QDir().mkpath(storeDir()) && f.open(QIODevice::WriteOnly) &&
         f.write(QJsonDocument(keys).toJson(QJsonDocument::Compact)) > 0;
}

QProcessEnvironment programEnvironment(const testing::ServiceDouble& service, const QString& root,
                                       const QString& socket) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KOLV_API_MIRRORS", service.addresses().join(','));
  env.insert("KOLV_TEST_CA", service.caPath());
  env.insert("KOLV_SOCKET", socket);
  // The daemon and the proxy settings touch no desktop of the machine.
  env.insert("KOLV_DATA_ROOT", root);
  env.insert("KOLV_USERS_DIR", root + "/data-users");
  env.insert("KOLV_GSETTINGS", root + "/no-gsettings");
  env.insert("KOLV_CHECK_PAGES", service.address(0) + "/generate_204");
  return env;
}

QString windowOf(qint64 pid) { return kolv::test::windowOf(pid, kLimit); }

// The lowest button filled with the accent colour (0xF6CA2F, which only
// the accent buttons, the chosen section and the account's mark use) at
// least minWidth wide and 20 high, in window coordinates, once two looks a
// moment apart agree (a page that slides in has stopped); none when there
// is none.
std::optional<QRect> lowestAccent(const QString& id, int minWidth) {
  // The pointer off every button: a hovered one is drawn darker.
  tool("xdotool", {"mousemove", "--window", id, "300", "20"});
  const auto look = [&]() -> std::optional<QRect> {
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(id.toULongLong()).toImage();
    const auto accent = [&](int x, int y) {
      const QColor c = shot.pixelColor(x, y);
      return std::abs(c.red() - 0xF6) < 10 && std::abs(c.green() - 0xCA) < 10 && std::abs(c.blue() - 0x2F) < 16;
    };
    // Bands of rows with accent in them, then runs of columns in a band.
    std::optional<QRect> found;
    int top = -1;
    const auto close = [&](int bottom) {
      if (top < 0) return;
      if (bottom - top >= 20) {
        int start = -1, gap = 0;
        for (int x = 0; x <= shot.width(); ++x) {
          bool any = false;
          for (int y = top; x < shot.width() && y < bottom && !any; ++y) any = accent(x, y);
          if (any) {
            if (start < 0) start = x;
            gap = 0;
          } else if (start >= 0 && ++gap > 3) {
            const int end = x - gap + 1;
            // Filled, not a card's ring.
            const QRect run(start, top, end - start, bottom - top);
            int filled = 0;
            for (int fy = run.top(); fy <= run.bottom(); ++fy)
              for (int fx = run.left(); fx <= run.right(); ++fx) filled += accent(fx, fy) ? 1 : 0;
            if (run.width() >= minWidth && filled * 2 >= run.width() * run.height()) found = run;
            start = -1;
          }
        }
      }
      top = -1;
    };
    for (int y = 0; y < shot.height(); ++y) {
      bool any = false;
      for (int x = 0; x < shot.width() && !any; ++x) any = accent(x, y);
      if (any && top < 0) top = y;
      if (!any) close(y);
    }
    close(shot.height());
    return found;
  };
  const std::optional<QRect> first = look();
  if (!first) return std::nullopt;
  QEventLoop pause;
  QTimer::singleShot(300, &pause, &QEventLoop::quit);
  pause.exec();
  const std::optional<QRect> second = look();
  return second == first ? second : std::nullopt;
}

// The window as it is now into $KOLV_SHOTS, when set.
void shot(const QString& id, const QString& name) {
  const QString dir = qEnvironmentVariable("KOLV_SHOTS");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  QGuiApplication::primaryScreen()->grabWindow(id.toULongLong()).save(dir + "/" + name + ".png");
}

// The account "olga@example.ru" (session "s-1") with one subscription "Дом"
// of that many days left, whose link serves one location.
void signedUp(testing::ServiceDouble& service, testing::AccountDouble& account, int days) {
  const QJsonObject sub{{"uuid", "u1"}, {"name", "Дом"}, {"ok", true}, {"days", days},
                        {"url", service.address(0) + "/sub/k1"}};
  account.addAccount("olga@example.ru",
                     {{"account", QJsonObject{{"email", "olga@example.ru"}}}, {"subs", QJsonArray{sub}}}, {}, {},
                     "s-1");
  account.link("k1", QJsonArray{testing::location("🇩🇪 Германия", 1)});
}

void click(const QString& id, const QPoint& at) {
  tool("xdotool", {"mousemove", "--window", id, QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

// The renewal on the home card, then the shop's pay button.
void press(Kolv& kolv, testing::ShopDouble& shop) {
  const QString id = windowOf(kolv.pid());
  ASSERT_FALSE(id.isEmpty()) << kolv.output();
  std::optional<QRect> renew;
  ASSERT_TRUE(waitUntil([&] { return (renew = lowestAccent(id, 40)).has_value(); }, kLimit)) << kolv.output();
  const int loads = shop.count("/api/app/shop");
  shot(id, "host-home-renew");
  click(id, renew->center());
  ASSERT_TRUE(waitUntil([&] { return shop.count("/api/app/shop") > loads; }, kLimit)) << kolv.output();
  std::optional<QRect> pay;
  const bool drawn = waitUntil([&] { return (pay = lowestAccent(id, 260)).has_value(); }, kLimit);
  shot(id, "host-shop-pay");
  ASSERT_TRUE(drawn) << kolv.output();
  click(id, pay->center());
}

// A renewal of one month by card, the home card's renewal an accent button.
void renewalOffer(testing::ShopDouble& shop) {
  shop.offer("u1", {{"target", QJsonObject{{"uuid", "u1"}, {"name", "Дом"}, {"days", 2}}},
                    {"months", QJsonArray{1}},
                    {"prices", QJsonObject{{"1", QJsonObject{{"0", 200}}}}},
                    {"methods", QJsonArray{QJsonObject{{"id", 1}, {"label", "Банковская карта"}}}}});
}

TEST(PaymentPage, ItsReturnLinkThroughASecondStartSettlesTheRunningProgramsOrder) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(keyringWithSession("s-1"));
  testing::ServiceDouble service;
  testing::AccountDouble account(service);
  testing::ShopDouble shop(service);
  signedUp(service, account, 12);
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
  ASSERT_TRUE(writePrefs(
      {{"consent", "2"}, {"order", QString::fromUtf8(QJsonDocument(order).toJson(QJsonDocument::Compact))}}));

  const QProcessEnvironment env = programEnvironment(service, root, daemon.socket());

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


// The program is killed while the service, which has made the order, holds
// back its reply; the next run's press of the same purchase sends the same
// nonce, and the service answers with that order instead of a second one.
TEST(Purchase, AKillDuringThePurchaseThenTheSamePressMakesOneOrder) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(keyringWithSession("s-1"));
  testing::ServiceDouble service;
  testing::AccountDouble account(service);
  testing::ShopDouble shop(service);
  // Two days left: the home card's renewal is an accent button.
  signedUp(service, account, 2);
  renewalOffer(shop);
  shop.buyMode({{"mode", "pay"}, {"hold", 1}});
  testing::Opened opened;
  Daemon daemon(root);
  ASSERT_TRUE(daemon.up());
  ASSERT_TRUE(writePrefs({{"consent", "2"}}));
  const QProcessEnvironment env = programEnvironment(service, root, daemon.socket());
  WindowManager wm;
  ASSERT_TRUE(wm.ready());

  QString first;
  {
    Kolv kolv({}, env);
    press(kolv, shop);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return shop.orders().size() == 1; }, kLimit)) << kolv.output();
    first = shop.lastBody("/api/app/buy").value("nonce").toString();
    ASSERT_EQ(first.size(), 22);
    // Stored before the request left.
    EXPECT_TRUE(prefs().value("buy_nonce").toString().contains(first)) << QJsonDocument(prefs()).toJson().toStdString();
    ASSERT_EQ(::kill(pid_t(kolv.pid()), SIGKILL), 0);
    ASSERT_TRUE(kolv.ended());
  }
  EXPECT_FALSE(prefs().contains("order"));
  service.control("POST", "/shop/release");

  Kolv again({}, env);
  press(again, shop);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitUntil([&] { return shop.count("/api/app/buy") == 2; }, kLimit)) << again.output();
  EXPECT_EQ(shop.lastBody("/api/app/buy").value("nonce").toString(), first);
  // The service's answer is the first run's order, opened and kept.
  ASSERT_TRUE(waitUntil([&] { return prefs().contains("order") && !prefs().contains("buy_nonce"); }, kLimit))
      << QJsonDocument(prefs()).toJson().toStdString() << again.output().toStdString();
  const QJsonArray orders = shop.orders();
  ASSERT_EQ(orders.size(), 1);
  EXPECT_EQ(orders.at(0).toObject().value("nonce").toString(), first);
  EXPECT_TRUE(prefs().value("order").toString().contains(QString::number(orders.at(0).toObject().value("id").toInteger())));
  EXPECT_TRUE(waitUntil([&] { return opened.urls().size() == 1; }, kLimit)) << opened.urls().join(' ');
}

// The program is killed while the desktop opens the payment page of the
// order the service made: the order is stored and its purchase over. The
// next run follows the order to its end, and the same press then buys
// again: a new order, not the paid one.
TEST(Purchase, AKillWhileThePaymentPageOpensThenTheSamePressMakesANewOrder) {
  const QString root = sandboxRoot();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_TRUE(keyringWithSession("s-1"));
  testing::ServiceDouble service;
  testing::AccountDouble account(service);
  testing::ShopDouble shop(service);
  signedUp(service, account, 2);
  renewalOffer(shop);
  shop.buyMode({{"mode", "pay"}});
  // The desktop's handler records the page and holds it open while the
  // hold file stands.
  QTemporaryDir holdDir;
  const QString hold = holdDir.filePath("hold");
  ASSERT_TRUE(QFile(hold).open(QIODevice::WriteOnly));
  testing::Opened opened(QStringLiteral("while [ -e '%1' ]; do sleep 0.05; done").arg(hold));
  Daemon daemon(root);
  ASSERT_TRUE(daemon.up());
  ASSERT_TRUE(writePrefs({{"consent", "2"}}));
  const QProcessEnvironment env = programEnvironment(service, root, daemon.socket());
  WindowManager wm;
  ASSERT_TRUE(wm.ready());

  QString first;
  {
    Kolv kolv({}, env);
    press(kolv, shop);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return opened.urls().size() == 1; }, kLimit)) << kolv.output();
    ASSERT_EQ(::kill(pid_t(kolv.pid()), SIGKILL), 0);
    ASSERT_TRUE(kolv.ended());
  }
  QFile::remove(hold);
  first = shop.lastBody("/api/app/buy").value("nonce").toString();
  ASSERT_EQ(first.size(), 22);
  ASSERT_EQ(shop.orders().size(), 1);
  EXPECT_TRUE(prefs().contains("order")) << QJsonDocument(prefs()).toJson().toStdString();
  EXPECT_FALSE(prefs().contains("buy_nonce")) << QJsonDocument(prefs()).toJson().toStdString();

  // Paid meanwhile; the next run settles it.
  shop.orderStatuses(0, {"paid"});
  Kolv again({}, env);
  ASSERT_TRUE(waitUntil([&] { return shop.count("/api/app/order") >= 1 && !prefs().contains("order"); }, kLimit))
      << QJsonDocument(prefs()).toJson().toStdString() << again.output().toStdString();
  // The settled purchase is the home card's: the shop opened anew shows its
  // plans, and the same press buys again.
  press(again, shop);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitUntil([&] { return shop.count("/api/app/buy") == 2; }, kLimit)) << again.output();
  EXPECT_NE(shop.lastBody("/api/app/buy").value("nonce").toString(), first);
  EXPECT_TRUE(waitUntil([&] { return shop.orders().size() == 2; }, kLimit));
  EXPECT_TRUE(waitUntil([&] { return opened.urls().size() == 2; }, kLimit)) << opened.urls().join(' ');
  const QStringList urls = opened.urls();
  if (urls.size() == 2) {
    EXPECT_NE(urls.at(0), urls.at(1));
  }
}

}  // namespace
}  // namespace kolv::test
