// The local demo of the whole app (scripts/run): the service double with a
// demo subscription link whose locations are v2ray servers on loopback (one
// of them dead), a local web page and 204 page, kolvd on a socket of its own.
//   KOLV_DEMO_HOST=<kolv>  starts the real program against them and waits
//                          until the person quits it;
//   otherwise              walks sign-in → connect → a page through the
//                          tunnel → disconnect on the real root screen and
//                          saves a screenshot of each step in KOLV_SHOTS.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <cstdio>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "harness.h"
#include "screen.h"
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

TEST(ConnectDemo, Walk) {
  enginetest::ServerEngine frankfurt, amsterdam;
  const int dead = enginetest::freePort();
  enginetest::HttpServer check(204), web(200);
  AppWorld world;
  const QString checkUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(check.port());
  const QString webUrl = QStringLiteral("http://127.0.0.1:%1/").arg(web.port());
  DesktopVpn::settings().pingUrl = checkUrl;
  connectivity::settings().pages = {checkUrl, checkUrl};

  const QString link = AppWorld::service().address(0) + "/sub/demo";
  kolv::testing::AccountDouble(AppWorld::service())
      .link("demo", {location("🌐 Авто", frankfurt.vmess, "самая быстрая"),
                     location("🇩🇪 Германия", frankfurt.vmess, "Франкфурт"),
                     location("🇳🇱 Нидерланды", amsterdam.vmess, "Амстердам"),
                     location("🇫🇮 Финляндия", dead, "не отвечает")});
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

  Screen screen(world, QSize(1100, 760));
  world.start();
  ASSERT_TRUE(world.waitReady());
  std::optional<QString> refused = await(world.model().useLink(link));
  ASSERT_FALSE(refused.has_value()) << refused->toStdString();
  ASSERT_TRUE(screen.waitFor("Германия", 30s));
  ASSERT_TRUE(screen.waitFor("нет ответа", 60s));
  say("sign-in", "by the subscription link; the dead location shows «нет ответа»");
  screen.shot("1-signed-in");

  ASSERT_TRUE(screen.click("Подключить VPN"));
  ASSERT_TRUE(screen.waitFor("Отключить VPN", 30s));
  ASSERT_TRUE(waitUntil([&] { return world.model().vpnStatus.on(); }, 30s));
  ASSERT_TRUE(screen.waitFor("Подключено", 30s));
  say("connect", "on, location " + world.model().locationLabel());
  screen.shot("2-connected");

  const auto proxy = connectivity::personProxy();
  ASSERT_TRUE(proxy.has_value());
  const int status = await(connectivity::get(webUrl, 10s, proxy));
  say("fetch", QStringLiteral("%1 through the person's proxy %2:%3 -> HTTP %4")
                   .arg(webUrl, proxy->hostName())
                   .arg(proxy->port())
                   .arg(status));
  EXPECT_EQ(status, 200);
  screen.shot("3-page-through-the-tunnel");

  ASSERT_TRUE(screen.click("Отключить VPN"));
  ASSERT_TRUE(screen.waitFor("Нажмите, чтобы подключиться", 30s));
  EXPECT_FALSE(connectivity::personProxy().has_value());
  say("disconnect", "off; the person's proxy setting is off again");
  screen.shot("4-disconnected");
}

}  // namespace
}  // namespace kolv::test
