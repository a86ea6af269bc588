// The local demo of the whole app (scripts/run): the service double with a
// demo subscription link whose locations are v2ray servers on loopback (one
// of them dead), a local web page and 204 page, kolvd on a socket of its own.
// The tunnel runs in proxy mode only: run as root, kolvd has no right to
// change the computer's network, so the whole-computer mode cannot come up
// on the machine itself.
//   KOLV_DEMO_HOST=<kolv>  starts the real program against them, with a
//                          store of its own, and waits until the person
//                          quits it (kolvd must lie beside that kolv);
//   otherwise              walks sign-in → connect → a page through the
//                          tunnel → disconnect → a renewal bought in the
//                          shop and paid on the double's payment page on
//                          the real root screen and saves a screenshot of
//                          each step in KOLV_SHOTS.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPainter>
#include <QProcess>
#include <QQuickItem>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "harness.h"
#include "screen.h"
#include "shop_double.h"
#include "support.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

QJsonObject location(const QString& remarks, int port, const QString& description) {
  return {{"remarks", remarks},
          {"meta", QJsonObject{{"serverDescription", description}}},
          {"outbounds", QJsonArray{QJsonDocument::fromJson(QByteArray::fromStdString(
                                                               enginetest::vmessOutbound("proxy", port)))
                                       .object(),
                                   QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}}}},
          {"routing", QJsonObject{{"domainStrategy", "AsIs"}, {"rules", QJsonArray{}}}}};
}

void say(const char* step, const QString& text) {
  std::printf("%-10s %s\n", step, text.toUtf8().constData());
  std::fflush(stdout);
}

const QByteArray kPageText = "Привет из локального сайта: эта страница пришла через туннель KOLV.";

// A local web page with a line of text, on loopback.
class WebPage {
 public:
  WebPage() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* c = server_.nextPendingConnection()) {
        QObject::connect(c, &QTcpSocket::readyRead, c, [c] {
          if (!c->readAll().contains("\r\n\r\n")) return;
          const QByteArray body = kPageText + "\n";
          c->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                   "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
          c->disconnectFromHost();
        });
        QObject::connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
      }
    });
  }
  int port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// The page's status and text, fetched through the person's proxy setting.
std::pair<int, QString> fetchThrough(const QString& url, const QNetworkProxy& proxy) {
  QNetworkAccessManager net;
  net.setProxy(proxy);
  std::unique_ptr<QNetworkReply> reply(net.get(QNetworkRequest(QUrl(url))));
  waitUntil([&] { return reply->isFinished(); }, 10s);
  return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
          QString::fromUtf8(reply->readAll()).trimmed()};
}

// The window beside a terminal's view of the fetch, in one picture.
void shotWithPage(Screen& screen, const QString& name, const QStringList& lines) {
  const QString dir = qEnvironmentVariable("KOLV_SHOTS");
  if (dir.isEmpty()) return;
  const QImage app = screen.window().grabWindow();
  QImage out(app.width() + 620, app.height(), QImage::Format_RGB32);
  out.fill(QColor(0x1e, 0x1e, 0x1e));
  QPainter p(&out);
  p.drawImage(0, 0, app);
  QFont mono(QStringLiteral("monospace"));
  mono.setPixelSize(15);
  p.setFont(mono);
  p.setPen(QColor(0xe0, 0xe0, 0xe0));
  p.drawText(QRect(app.width() + 20, 24, 580, app.height() - 48), Qt::TextWordWrap, lines.join("\n\n"));
  p.end();
  QDir().mkpath(dir);
  out.save(QDir(dir).filePath(name + ".png"));
}

// Waits until the window draws the same picture a while apart: fades and
// the list's changes are over.
void settle(Screen& screen) {
  QImage before = screen.window().grabWindow();
  waitUntil([&] {
    QTest::qWait(300);
    QImage now = screen.window().grabWindow();
    const bool same = now == before;
    before = std::move(now);
    return same;
  }, 10s);
}

// The store of the real program in the demo's folder: consent given and
// the proxy mode chosen, as the walk has them.
void seedStore(const QString& dataHome) {
  const QString store = dataHome + "/KOLV/KOLV";
  QDir().mkpath(store);
  QFile prefs(store + "/prefs.json");
  if (prefs.open(QIODevice::WriteOnly | QIODevice::Truncate))
    prefs.write(R"({"consent":"2","desktop_mode":"proxy"})");
}

TEST(ConnectDemo, Walk) {
  enginetest::ServerEngine frankfurt, amsterdam;
  const enginetest::DeadPort dead;
  enginetest::HttpServer check(204);
  WebPage web;
  AppWorld::Options options;
  // Root's kolvd without the right to change the network: proxy mode only.
  if (::geteuid() == 0) options.daemonPrefix = {"setpriv", "--bounding-set=-net_admin,-net_raw"};
  AppWorld world(options);
  const QString checkUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(check.port());
  const QString webUrl = QStringLiteral("http://127.0.0.1:%1/").arg(web.port());
  DesktopVpn::settings().pingUrl = checkUrl;
  connectivity::settings().pages = {checkUrl, checkUrl};

  const QString link = AppWorld::service().address(0) + "/sub/demo";
  kolv::testing::AccountDouble account(AppWorld::service());
  account.link("demo", {location("🌐 Авто", frankfurt.vmess, "самая быстрая"),
                        location("🇩🇪 Германия", frankfurt.vmess, "Франкфурт"),
                        location("🇳🇱 Нидерланды", amsterdam.vmess, "Амстердам"),
                        location("🇫🇮 Финляндия", dead, "не отвечает")});
  // The demo account, whose one subscription is that link: renewals go
  // through its shop.
  const QString email = QStringLiteral("demo@kolv.example");
  account.addAccount(email, {{"account", QJsonObject{{"name", "Демо"}, {"email", email}}},
                             {"subs", QJsonArray{QJsonObject{{"uuid", "demo"}, {"name", "Основная"},
                                                             {"status_text", "Активна"}, {"ok", true},
                                                             {"days", 12}, {"url", link}}}}});
  kolv::testing::ShopDouble shop(AppWorld::service());
  shop.reset();
  world.storeText("consent", "2");
  world.storeText("desktop_mode", "proxy");
  say("locations", QStringLiteral("v2ray VMess on 127.0.0.1:%1 and :%2, a dead one on :%3")
                       .arg(frankfurt.vmess).arg(amsterdam.vmess).arg(dead));
  say("service", AppWorld::service().address(0) + " (the service double)");
  say("pages", "web " + webUrl + ", check " + checkUrl);
  say("daemon", "kolvd run on " + world.dir.filePath("kolvd.sock"));

  if (const QString host = qEnvironmentVariable("KOLV_DEMO_HOST"); !host.isEmpty()) {
    QProcess kolv;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Its own store, settings and cache; the person's desktop (display,
    // session bus, tray) as it is.
    const QString home = world.dir.filePath("kolv-home");
    for (const char* d : {"data", "config", "cache", "state"}) QDir(home).mkpath(d);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_STATE_HOME", home + "/state");
    seedStore(home + "/data");
    env.insert("KOLV_SOCKET", world.dir.filePath("kolvd.sock"));
    env.insert("KOLV_PING_URL", checkUrl);
    env.insert("KOLV_CHECK_PAGES", checkUrl + "," + checkUrl);
    kolv.setProcessEnvironment(env);
    kolv.setProcessChannelMode(QProcess::ForwardedChannels);
    say("sign in", "with the subscription link " + link);
    kolv.start(host, {});
    ASSERT_TRUE(kolv.waitForStarted());
    say("kolv", "running; quit it from its tray menu or close this script with Ctrl-C");
    waitUntil([&] { return kolv.state() == QProcess::NotRunning; }, std::chrono::hours(24));
    return;
  }

  // The browser is a recording xdg-open: the walk reads the page it was
  // asked to open and pays there itself.
  kolv::testing::Opened opened;
  Screen screen(world, QSize(1100, 760));
  world.start();
  ASSERT_TRUE(world.waitReady());
  AppModel& model = world.model();
  ASSERT_TRUE(await(model.sendEmailCodeAsync(email)));
  const QString code = account.mailedCode(email);
  ASSERT_FALSE(code.isEmpty());
  await(model.submitEmailCodeAsync(code));
  ASSERT_TRUE(waitUntil([&] { return model.session.has_value(); }, 30s));
  ASSERT_TRUE(screen.waitFor("Германия", 30s));
  ASSERT_TRUE(screen.waitFor("нет ответа", 60s));
  say("sign-in", "to " + email + " by the code in its letter; its subscription's dead location shows «нет ответа»");
  screen.shot("1-signed-in");

  ASSERT_TRUE(screen.click("Подключить VPN"));
  ASSERT_TRUE(screen.waitFor("Отключить VPN", 30s));
  ASSERT_TRUE(waitUntil([&] { return world.model().vpnStatus.on(); }, 30s));
  ASSERT_TRUE(screen.waitFor("Подключено", 30s));
  say("connect", "on, location " + world.model().locationLabel());
  screen.shot("2-connected");


  const auto proxy = connectivity::personProxy();
  ASSERT_TRUE(proxy.has_value());
  const auto [status, text] = fetchThrough(webUrl, *proxy);
  const QString via = QStringLiteral("%1:%2").arg(proxy->hostName()).arg(proxy->port());
  say("fetch", QStringLiteral("%1 through the person's proxy %2 -> HTTP %3: %4").arg(webUrl, via).arg(status).arg(text));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text.toUtf8(), kPageText);
  shotWithPage(screen, "3-page-through-the-tunnel",
               {"$ curl -x http://" + via + " " + webUrl, QStringLiteral("HTTP %1").arg(status), text});

  ASSERT_TRUE(screen.click("Отключить VPN"));
  ASSERT_TRUE(screen.waitFor("Нажмите, чтобы подключиться", 30s));
  EXPECT_FALSE(connectivity::personProxy().has_value());
  say("disconnect", "off; the person's proxy setting is off again");
  settle(screen);
  screen.shot("4-disconnected");

  // A renewal: the home page's "Продлить", three months, the payment page.
  ASSERT_TRUE(screen.click("Продлить"));
  ASSERT_TRUE(screen.waitFor("Продление", 20s));
  // The page fades in; its stack takes no clicks until then.
  ASSERT_TRUE(waitUntil([&] {
    for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
      if (i->inherits("QQuickStackView") && i->property("busy").toBool()) return false;
    return true;
  }));
  ASSERT_TRUE(waitUntil([&] { return model.shop != nullptr; }));
  const QString pay = "Перейти к оплате · " + shop_data::rub(model.shopPrice(3, model.shop->nowDevices));
  // On a busy machine a click can land while the plans still move into place
  // and choose nothing: it is made again until the three months' price shows.
  bool chosen = false;
  for (int i = 0; i < 6 && !chosen; ++i) {
    ASSERT_TRUE(screen.click("3 месяца"));
    chosen = screen.waitFor(pay, 10s);
  }
  ASSERT_TRUE(chosen) << pay.toStdString();
  say("shop", "«Продлить» → «Продление», 3 месяца: «" + pay + "»");
  settle(screen);
  screen.shot("5-shop");

  ASSERT_TRUE(screen.click(pay));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }, 30s));
  ASSERT_TRUE(model.order);
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(model.order->amount)));
  const QString page = opened.urls().last();
  say("payment", "order " + QString::number(model.order->id) + ", the browser asked to open " + page);
  settle(screen);
  screen.shot("6-waiting-for-the-payment");

  // The person pays; the page sends the browser on to kolv://paid, which the
  // desktop hands to the running app.
  const QString back = shop.pay(page);
  ASSERT_EQ(back, "kolv://paid");
  model.onLink(QUrl(back));
  ASSERT_TRUE(screen.waitFor("Готово!", 30s));
  EXPECT_FALSE(model.order);
  say("paid", "the page sent the browser to " + back + "; the order is paid: «Готово!»");
  settle(screen);
  screen.shot("7-paid");
}

}  // namespace
}  // namespace kolv::test
