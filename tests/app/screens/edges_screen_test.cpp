// Every page at the window's edges: the smallest window with the largest
// text and the everyday size, in both schemes. A page fails where a text is
// cut, overflows its box, breaks inside a word or lies over another text
// (Screen::faults, by the items' geometry). Screenshots go to $KOLV_SHOTS.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "harness.h"
#include "release_double.h"
#include "screen.h"
#include "support.h"

namespace kolv::test {
namespace {

using namespace std::chrono_literals;

struct Look {
  QSize size;
  double scale;
  const char* name;
};

QJsonObject location(const QString& remarks, int port, const QString& description = {}) {
  QJsonObject o{
      {"remarks", remarks},
      {"outbounds",
       QJsonArray{QJsonDocument::fromJson(QByteArray::fromStdString(enginetest::vmessOutbound("proxy", port))).object(),
                  QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}}}},
      {"routing", QJsonObject{{"domainStrategy", "AsIs"}, {"rules", QJsonArray{}}}}};
  if (!description.isEmpty()) o.insert("meta", QJsonObject{{"serverDescription", description}});
  return o;
}

QJsonObject sub(const QString& uuid, const QString& name, int days, const QString& link, bool ok = true) {
  return {{"uuid", uuid}, {"name", name}, {"status_text", ok ? "Активна" : "Приостановлена"},
          {"url", link},  {"ok", ok},     {"days", days}};
}

class Edges : public ::testing::TestWithParam<Look> {
 protected:
  void SetUp() override {
    DesktopVpn::settings().pingUrl = QStringLiteral("http://127.0.0.1:%1/").arg(page.port());
    connectivity::settings().pages = {QStringLiteral("http://127.0.0.1:%1/").arg(page.port())};
    screen.resize(GetParam().size);
    screen.setTextScale(GetParam().scale);
  }

  void signedIn() {
    const QString link = AppWorld::service().address(0) + "/sub/k1";
    const QJsonObject me{
        {"account", QJsonObject{{"name", "🇫🇮 Аня"}, {"email", "a@example.org"}}},
        {"subs", QJsonArray{sub("u1", "Семейная подписка на весь год для всех", 12, link),
                            sub("u2", "", 2, link), sub("u3", "Старая", 0, link, false)}}};
    QJsonArray list{location("🌐 Авто", server.vmess), location("🇩🇪 Германия", server.vmess, "Франкфурт"),
                    location("🇳🇱 Нидерланды", server.vmess, "Амстердам")};
    // Finland does not answer: its badge's "нет ответа" leaves its name the least room.
    list.append(location("🇫🇮 Финляндия", dead));
    for (const char* c : {"🇸🇪 Швеция", "🇵🇱 Польша", "🇫🇷 Франция", "🇪🇸 Испания"})
      list.append(location(QString::fromUtf8(c), server.vmess));
    list.append(location("🧪 Тест", dead));
    signIn(world, me, list, "a@example.org");
    world.storeText("consent", "2");
    world.storeText("desktop_mode", "proxy");
  }

  // The service offers version 1.0.0; below minBuild it is required.
  void offerRelease(int minBuild) { testing::offerRelease(AppWorld::service(), "#!/bin/sh\n", minBuild); }

  // The page as it stands, light then dark: its faults, and a picture of each.
  void look(const QString& name) {
    const QString tag = QString("%1-%2").arg(name, GetParam().name);
    screen.setDark(false);
    EXPECT_TRUE(screen.shot(tag + "-light"));
    const QStringList faults = screen.faults();
    EXPECT_TRUE(faults.isEmpty()) << tag.toStdString() << ":\n" << faults.join("\n").toStdString();
    screen.setDark(true);
    EXPECT_TRUE(screen.shot(tag + "-dark"));
    screen.setDark(false);
  }

  void section(const QString& label, const QString& shows) {
    ASSERT_TRUE(screen.click(label));
    ASSERT_TRUE(screen.waitFor(shows)) << screen.dump().toStdString();
    ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  }

  enginetest::HttpServer page{204};
  enginetest::ServerEngine server;
  const enginetest::DeadPort dead;
  AppWorld world;
  Screen screen{world, QSize(1100, 760)};
};

TEST_P(Edges, TheScreensBeforeTheShell) {
  world.start();
  ASSERT_TRUE(screen.waitFor("Согласен, дальше"));
  look("consent");
  ASSERT_TRUE(screen.click("Согласен, дальше"));
  ASSERT_TRUE(screen.waitGone("Шаг 1 из 2. Прежде чем начать, расскажем, как приложение работает с вашим трафиком."));
  ASSERT_TRUE(screen.waitFor("Принимаю"));
  look("consent-data");
  ASSERT_TRUE(screen.click("Принимаю"));
  ASSERT_TRUE(screen.waitFor("Продолжить с почтой"));
  look("login-ways");
  ASSERT_TRUE(screen.click("Продолжить с почтой"));
  ASSERT_TRUE(screen.waitFor("Вход по почте"));
  look("login-email");
}

TEST_P(Edges, TheRequiredUpdate) {
  offerRelease(31);
  world.storeText("consent", "2");
  world.start();
  ASSERT_TRUE(screen.waitFor("Пора обновиться"));
  look("update-screen");
}

TEST_P(Edges, TheUpdateCardOverTheSignIn) {
  offerRelease(1);
  world.storeText("consent", "2");
  world.start();
  ASSERT_TRUE(screen.waitFor("Продолжить с почтой"));
  ASSERT_TRUE(waitUntil([&] { return world.model().property("updateAvailable").toBool(); }));
  look("login-update");
}

TEST_P(Edges, TheShellsPages) {
  signedIn();
  world.start();
  ASSERT_TRUE(screen.waitFor("Германия"));
  ASSERT_TRUE(waitUntil([&] { return !world.model().property("pinging").toBool(); }, 30s));
  look("home");
  // A name stands whole beside or above its latency (Finland's «нет ответа»
  // is the widest).
  for (const char* name : {"Германия", "Нидерланды", "Финляндия"}) {
    QQuickItem* text = screen.findAs(QString::fromUtf8(name), "QQuickText");
    ASSERT_NE(text, nullptr) << name;
    EXPECT_FALSE(text->property("truncated").toBool()) << name << " is cut";
  }
  EXPECT_TRUE(screen.shows("нет ответа"));
  // Hovering an icon button lights it and nothing beyond it (the stock
  // button's circle was drawn in the window's corner by the software
  // renderer).
  QQuickItem* reload = screen.find("Обновить список серверов");
  ASSERT_NE(reload, nullptr);
  const QRect spill = screen.hoverSpill(reload);
  EXPECT_TRUE(spill.isEmpty()) << "hovering the reload button draws at " << spill.x() << "," << spill.y() << " "
                               << spill.width() << "x" << spill.height();

  section("Настройки", "Российские сайты напрямую");
  look("settings");
  ASSERT_TRUE(screen.reveal("Данные и конфиденциальность"));
  ASSERT_TRUE(screen.click("Данные и конфиденциальность"));
  ASSERT_TRUE(screen.waitFor("Конфиденциальность")) << screen.dump().toStdString();
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  look("privacy");
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitGone("Конфиденциальность"));
  section("Помощь", "Не подключается?");
  look("help");
  ASSERT_TRUE(screen.reveal("Диагностика"));
  ASSERT_TRUE(screen.click("Диагностика"));
  ASSERT_TRUE(screen.waitFor("Отчёт", 30s));
  ASSERT_TRUE(waitUntil([&] { return screen.settled(); }));
  look("diagnostics");
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitGone("Отчёт"));

  section("Аккаунт", "Аккаунт");
  // The section asks for the channel offer; a modal sign-in screen closes at
  // the next change while signed in, so it opens once that answer is in.
  ASSERT_TRUE(waitUntil([&] { return world.model().channel.has_value(); }));
  ASSERT_TRUE(screen.openOver(QUrl("qrc:/qt/qml/Kolv/qml/login/LoginScreen.qml"), {{"modal", true}, {"topInset", 32}}));
  ASSERT_TRUE(screen.waitFor("Вход в аккаунт"));
  look("login-modal");
  screen.key(Qt::Key_Escape);
  ASSERT_TRUE(screen.waitGone("Вход в аккаунт"));

  section("VPN", "Подключить VPN");
  ASSERT_TRUE(screen.click("Подписки"));
  ASSERT_TRUE(screen.waitFor("Приложение подключается с выбранной. У каждой свой срок и свои устройства."));
  look("subscriptions");
}

TEST_P(Edges, TheHomeOnceANewsCardCloses) {
  AppWorld::service().control("POST", "/news/reset", {});
  AppWorld::service().control(
      "POST", "/news/messages",
      {{"messages", QJsonArray{QJsonObject{{"id", 7}, {"title", "Новые серверы"},
                                           {"text", "В Финляндии и Швеции теперь по два сервера."}}}}});
  signedIn();
  world.start();
  ASSERT_TRUE(screen.waitFor("Новые серверы", 20s));
  ASSERT_TRUE(waitUntil([&] { return !world.model().property("pinging").toBool(); }, 30s));
  look("home-news");
  QQuickItem* connect = screen.find("Подключить VPN");
  ASSERT_NE(connect, nullptr);
  const double y = connect->mapToScene(QPointF(0, 0)).y();
  ASSERT_TRUE(screen.click("Закрыть"));
  ASSERT_TRUE(screen.waitGone("Новые серверы"));
  // The card's room goes with it, at once: the button comes back up.
  ASSERT_TRUE(waitUntil([&] { return connect->mapToScene(QPointF(0, 0)).y() < y - 20; }))
      << "the button stays at " << y;
  look("home-news-closed");
}

INSTANTIATE_TEST_SUITE_P(Sizes, Edges,
                         ::testing::Values(Look{QSize(896, 620), 1.5, "small"},
                                           Look{QSize(1100, 760), 1.0, "everyday"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolv::test
