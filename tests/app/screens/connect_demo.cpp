// The local demo of the whole app (scripts/run): the service double with a
// demo subscription link whose locations are v2ray servers on loopback (one
// of them dead), a local web page and 204 page, kolvd on a socket of its own.
// The tunnel runs in proxy mode only: run as root, kolvd has no right to
// change the computer's network, so the whole-computer mode cannot come up
// on the machine itself.
// The demo account is a whole one: its subscription with devices and extra
// places, the add-on, the balance with its operations, invitations and
// gifts, a home router and news, all served by the double, which keeps its
// balance and terms in step across the pages.
//   KOLV_DEMO_HOST=<kolv>  starts the real program against them in the
//                          environment this program was started with (the
//                          person's display, desktop settings, session bus
//                          and tray), with a store of its own, prints the
//                          code of each letter the demo account is sent,
//                          and waits until the person quits it or this
//                          program is asked to end (kolvd must lie beside
//                          that kolv); the tunnel is stopped and the
//                          desktop's proxy setting put back on the way out;
//   otherwise              walks sign-in → connect → a page through the
//                          tunnel → disconnect → a renewal bought in the
//                          shop and paid on the double's payment page on
//                          the real root screen and saves a screenshot of
//                          each step in KOLV_SHOTS.
#include <QDateTime>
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
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "account_double.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/records/shop_data.h"
#include "app/records/subscription.h"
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

// Unix seconds and an ISO 8601 time some days from now.
qint64 daysFromNow(int days) { return QDateTime::currentSecsSinceEpoch() + qint64(days) * 86400; }
QString isoDaysFromNow(int days) {
  return QDateTime::fromSecsSinceEpoch(daysFromNow(days), Qt::UTC).toString(Qt::ISODate);
}

QJsonArray methods() {
  return {QJsonObject{{"id", 1}, {"label", "Банковская карта"}},
          QJsonObject{{"id", 2}, {"label", "СБП"}, {"fee", 2.5}}};
}

// The demo account in every topic of the double: what its pages read.
// The add-on's mode rides on the link key "demo" with the server given.
void seedDemoAccount(kolv::testing::ServiceDouble& service, const QString& email, const QString& link,
                     const QJsonObject& modeServer) {
  const QString uuid = QStringLiteral("demo");
  const int days = 12;
  const qint64 gb = 1024LL * 1024 * 1024;
  // Renewed by the month at the two devices it has: the shop's own price.
  const int renewal = 298;
  const QJsonObject sub{{"uuid", uuid},          {"name", "Основная"},
                        {"status_text", "Активна"}, {"ok", true},
                        {"days", days},          {"expire_at", isoDaysFromNow(days)},
                        {"used", 37 * gb / 10},  {"cap", 0},
                        {"autorenew", true},     {"renew_price", renewal},
                        {"wlp", false},          {"url", link}};
  kolv::testing::AccountDouble(service).addAccount(
      email, {{"account", QJsonObject{{"name", "Демо"}, {"email", email}, {"tg", false}, {"totp", false},
                                      {"balance", 350}}},
              {"offers", QJsonObject{{"wlp", true}, {"routers", true}, {"switch", false}}},
              {"subs", QJsonArray{sub}}});
  service.control("POST", "/profile/set", {{"email", email}, {"mail", true}});

  const auto page = [&](const QString& path, QJsonObject data) {
    service.control("POST", "/addons/page", {{"email", email}, {"path", path}, {"data", data}});
  };
  page("/api/app/sub",
       {{"uuid", uuid},
        {"sub", sub},
        {"username", "Основная"},
        {"limit", 2},
        {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"name", "Этот компьютер"}, {"this", true},
                                           {"info", "Linux · KOLV"}, {"seen", isoDaysFromNow(0)}},
                               QJsonObject{{"id", "d2"}, {"name", "Телефон"}, {"info", "Android"},
                                           {"seen", isoDaysFromNow(-2)}}}},
        {"slots", QJsonObject{{"options", QJsonArray{QJsonArray{1, 149}, QJsonArray{2, 279}, QJsonArray{3, 399}}},
                              {"months", 1},
                              {"total", 2},
                              {"hint", "новые места оплачиваются"}}},
        {"methods", methods()},
        {"balance", 350}});
  page("/api/app/wlp",
       {{"uuid", uuid},
        {"on", false},
        {"status", "ok"},
        {"choices", QJsonArray{QJsonArray{1, 149}, QJsonArray{3, 349}}},
        {"packs", QJsonArray{QJsonArray{10, 150}, QJsonArray{50, 490}}},
        {"traffic_gb", 30},
        {"months", 1},
        {"renews", true},
        {"balance", 350},
        {"slots", QJsonObject{{"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"name", "Этот компьютер"},
                                                                 {"info", "Linux"}, {"on", false}}}},
                              {"total", 0},
                              {"free", 0},
                              {"swap_days", 7}}},
        {"countries", QJsonArray{QJsonArray{"de", "Германия", "🇩🇪", true}, QJsonArray{"nl", "Нидерланды", "🇳🇱", false},
                                 QJsonArray{"fi", "Финляндия", "🇫🇮", false}}}});
  service.control("POST", "/addons/mode", {{"key", "demo"}, {"email", email}, {"uuid", uuid}, {"location", modeServer}});
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  page("/api/app/balance",
       {{"presets", QJsonArray{100, 300, 500, 1000}},
        {"live", true},
        {"methods", methods()},
        {"min", 100},
        {"max", 30000},
        {"history", QJsonArray{QJsonObject{{"ts", now - 3 * 86400}, {"kind", "Пополнение"}, {"note", ""}, {"amount", 500}},
                               QJsonObject{{"ts", now - 18 * 86400}, {"kind", "Списание"},
                                           {"note", "Подарочный код"}, {"amount", -199}},
                               QJsonObject{{"ts", now - 25 * 86400}, {"kind", "Бонус"},
                                           {"note", "За приглашённого друга"}, {"amount", 49}}}},
        {"orders", QJsonArray{QJsonObject{{"ts", now - 3 * 86400}, {"title", "Пополнение баланса"},
                                          {"status", "paid"}, {"status_text", "Оплачен"}, {"amount", 500}}}}});
  service.control("POST", "/invite/set",
                  {{"email", email},
                   {"ref", QJsonObject{{"invitee_days", 7},
                                       {"site", "https://kolv.example/r/demo"},
                                       {"brought", 4},
                                       {"ready", 240},
                                       {"hold", 120.5},
                                       {"tier", QJsonObject{{"level", 2}, {"pct", 25}, {"next_at", 10}, {"left", 3}}}}},
                   {"gift_options", QJsonArray{QJsonArray{1, 199}, QJsonArray{3, 539}, QJsonArray{12, 1790}}},
                   {"methods", methods()},
                   {"gift_days", 365},
                   {"gifts", QJsonArray{QJsonObject{{"code", "GIFT-DEMO7K2Q"}, {"months", 1},
                                                    {"link", "https://kolv.example/gift/GIFT-DEMO7K2Q"},
                                                    {"expires", daysFromNow(300)}}}}});
  service.control("POST", "/routers/feed",
                  {{"email", email},
                   {"routers", QJsonArray{QJsonObject{{"name", "Основная"}, {"status", "active"}, {"online", true},
                                                      {"fetched", true}, {"setup_ok", true}, {"seen", now - 600},
                                                      {"traffic", 18 * gb}, {"expires", daysFromNow(days)}}}},
                   {"addable", QJsonArray{QJsonObject{{"uuid", uuid}, {"name", "Основная"}, {"price", 390}, {"months", 1}}}},
                   {"on_sale", true}});
  // The help page's guides for other devices and the blog, whose pictures
  // the app reads from the double over https.
  const QString mirror = service.address(0);
  const struct {
    const char* title;
    const char* tag;
    int daysAgo;
  } articles[] = {{"Как обойти белые списки мобильного оператора", "Инструкции", 2},
                  {"Новые серверы в Нидерландах и Финляндии", "Новости", 9},
                  {"VPN на роутере: вся квартира под защитой", "Инструкции", 21},
                  {"Почему VPN не подключается в отеле и что делать", "Советы", 40}};
  QJsonArray blog;
  int picture = 0;
  for (const auto& a : articles)
    blog.append(QJsonObject{{"url", QStringLiteral("https://kolv.example/blog/%1").arg(++picture)},
                            {"thumb", mirror + QStringLiteral("/pictures/%1.png").arg(picture)},
                            {"title", a.title},
                            {"tag", a.tag},
                            {"date", daysFromNow(-a.daysAgo)}});
  service.control(
      "POST", "/news/help",
      {{"guides", QJsonArray{QJsonObject{{"url", "https://kolv.example/guide/tv/"}, {"title", "На телевизоре"},
                                         {"text", "Android TV и Google TV"}},
                             QJsonObject{{"url", "https://kolv.example/guide/router/"}, {"title", "На роутере"},
                                         {"text", "Keenetic, MikroTik, OpenWrt"}},
                             QJsonObject{{"url", "https://kolv.example/guide/abroad/"}, {"title", "За границей"},
                                         {"text", "Как подключаться в поездке"}}}},
       {"blog", blog},
       {"blog_url", "https://kolv.example/blog"}});
  service.control("POST", "/news/messages",
                  {{"messages",
                    QJsonArray{QJsonObject{{"id", 12}, {"title", "Новые локации"},
                                           {"text", "В списке появились серверы в Нидерландах и Финляндии."},
                                           {"action", "section"}, {"target", "locations"}},
                               QJsonObject{{"id", 11}, {"title", "Приглашайте друзей"},
                                           {"text", "Друг получит неделю к первой оплате, а вы — процент с его оплат."},
                                           {"action", "section"}, {"target", "invite"}}}}});
}

// The demo's second account: signed in by Telegram (the demo confirms the
// bot's code itself), without an e-mail, so the account page offers to link
// one. It shares the demo subscription's link.
const QString kTelegramAccount = QStringLiteral("telegram-demo");
void seedTelegramAccount(kolv::testing::ServiceDouble& service, const QString& link) {
  const int days = 30;
  const QJsonObject sub{{"uuid", "demo-tg"},       {"name", "Телеграм"},
                        {"status_text", "Активна"}, {"ok", true},
                        {"days", days},           {"expire_at", isoDaysFromNow(days)},
                        {"used", 0},              {"cap", 0},
                        {"autorenew", false},     {"renew_price", 149},
                        {"wlp", false},           {"url", link}};
  kolv::testing::AccountDouble(service).addAccount(
      kTelegramAccount, {{"account", QJsonObject{{"name", "Демо в Telegram"}, {"tg", true}, {"tg_name", "@kolv_demo"},
                                                 {"totp", false}, {"balance", 0}}},
                         {"subs", QJsonArray{sub}}});
  service.control("POST", "/profile/set", {{"email", kTelegramAccount}, {"mail", true}});
}

// A line of kolv's log that QML wrote: a binding's or a script's error
// names its file and line ("qrc:/…/ToolTip.qml:11: TypeError: …").
bool isQmlWarning(const QString& line) {
  static const QRegularExpression where(QStringLiteral(R"(\.qml:\d+|^(qrc|file):|^<Unknown File>|: QML )"));
  return where.match(line).hasMatch();
}

// Whether the program was asked to end (Ctrl-C at the terminal).
volatile std::sig_atomic_t g_asked = 0;
void askedToEnd(int) { g_asked = 1; }

// The store of the real program in the demo's folder: the proxy mode
// chosen, as the walk has it; the person gives consent on its steps.
void seedStore(const QString& dataHome) {
  const QString store = dataHome + "/KOLV/KOLV";
  QDir().mkpath(store);
  QFile prefs(store + "/prefs.json");
  if (prefs.open(QIODevice::WriteOnly | QIODevice::Truncate)) prefs.write(R"({"desktop_mode":"proxy"})");
}

// The real program at the person's display, until it ends or this program
// is asked to end; then the tunnel stops and the desktop's proxy setting
// follows the settings record back.
void runAtDisplay(AppWorld& world, const QString& host, const QString& email, const QString& link,
                  const QString& checkUrl) {
  // The desktop as the person has it: none of the fixed platform, theme,
  // fonts and scaling this harness gives its screens, the real gsettings.
  // The desktop's own controls style stays: kolv keeps it for what it starts.
  QProcessEnvironment env = startEnvironment();
  for (const char* name : {"QT_QPA_PLATFORM", "QT_QUICK_CONTROLS_MATERIAL_THEME", "QT_FONT_DPI",
                           "QT_ENABLE_HIGHDPI_SCALING", "KOLV_GSETTINGS",
                           "KOLV_TEST_GUI", "KOLV_DEMO_HOST", "KOLV_SHOTS"})
    env.remove(name);
  // Its own store, cache and saved desktop values in the demo's folder. The
  // runtime folder stays the person's: kolv:// links that the browser hands
  // to a new kolv find the running one through it.
  const QString home = world.dir.filePath("kolv-home");
  for (const char* d : {"data", "cache", "state"}) QDir(home).mkpath(d);
  // The programs kolv starts (the browser, kolvd proxy-changed) are the
  // person's: they get the person's own folders back, so the browser finds
  // the kolv:// handler and the desktop's proxy values are kept where the
  // product keeps them.
  const QProcessEnvironment person = env;
  QJsonObject own;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    own.insert(name, person.contains(name) ? QJsonValue(person.value(name)) : QJsonValue(QJsonValue::Null));
  env.insert("KOLV_PERSON_ENV", QString::fromUtf8(QJsonDocument(own).toJson(QJsonDocument::Compact)));
  env.insert("XDG_DATA_HOME", home + "/data");
  env.insert("XDG_CACHE_HOME", home + "/cache");
  env.insert("XDG_STATE_HOME", home + "/state");
  seedStore(home + "/data");
  // The demo's service, daemon and pages, and where that daemon keeps the
  // person's settings record, which kolvd proxy-changed applies.
  for (const char* name : {"KOLV_API_MIRRORS", "KOLV_TEST_CA", "KOLV_USERS_DIR", "KOLV_DATA_ROOT"})
    env.insert(name, qEnvironmentVariable(name));
  env.insert("KOLV_SOCKET", world.dir.filePath("kolvd.sock"));
  env.insert("KOLV_PING_URL", checkUrl);
  env.insert("KOLV_CHECK_PAGES", checkUrl + "," + checkUrl);

  QProcess kolv;
  kolv.setProcessEnvironment(env);
  // Its log goes on to the terminal; QML's warnings in it fail the demo.
  kolv.setProcessChannelMode(QProcess::ForwardedOutputChannel);
  QStringList qmlWarnings;
  QByteArray partial;
  const auto readLog = [&] {
    partial += kolv.readAllStandardError();
    for (qsizetype end; (end = partial.indexOf('\n')) >= 0; partial.remove(0, end + 1)) {
      const QByteArray line = partial.left(end);
      std::fprintf(stderr, "%s\n", line.constData());
      if (isQmlWarning(QString::fromUtf8(line))) qmlWarnings << QString::fromUtf8(line);
    }
    std::fflush(stderr);
  };
  QObject::connect(&kolv, &QProcess::readyReadStandardError, readLog);
  say("sign in", "by e-mail " + email + " (every letter's code shows here once it is sent),");
  say("", "by Telegram (the bot's code is confirmed here: an account without e-mail),");
  say("", "by Google: the browser opens the double's own sign-in page (its certificate is the demo's");
  say("", "test CA, which the browser asks about); choose " + email + " there and the browser hands");
  say("", "kolv://login back to kolv,");
  say("", "or with the subscription link " + link);
  kolv.start(host, {});
  ASSERT_TRUE(kolv.waitForStarted());
  say("kolv", "running; quit it from its tray menu or end this script with Ctrl-C");

  std::signal(SIGINT, askedToEnd);
  std::signal(SIGTERM, askedToEnd);
  // Printing to a pipe that a Ctrl-C ended too must not end this program
  // before it has put things back.
  std::signal(SIGPIPE, SIG_IGN);
  kolv::testing::AccountDouble account(AppWorld::service());
  QSet<QString> told;
  QTimer letters;
  QObject::connect(&letters, &QTimer::timeout, [&] {
    for (const auto& [address, code] : account.letters()) {
      if (told.contains(address + ' ' + code)) continue;
      told.insert(address + ' ' + code);
      say("code", code + " (the letter to " + address + ")");
    }
    // The person picks the code in the bot.
    for (const QString& code : account.waitingBotCodes())
      if (account.confirmBot(code, kTelegramAccount))
        say("telegram", "the bot confirmed " + code + ": signed in as @kolv_demo, without an e-mail");
  });
  letters.start(1000);
  waitUntil([&] { return kolv.state() == QProcess::NotRunning || g_asked; }, std::chrono::hours(24));
  letters.stop();
  if (kolv.state() != QProcess::NotRunning) {
    kolv.terminate();
    if (!kolv.waitForFinished(10000)) kolv.kill();
    kolv.waitForFinished(5000);
  }
  readLog();
  EXPECT_TRUE(qmlWarnings.isEmpty()) << "kolv logged QML warnings:\n" << qmlWarnings.join('\n').toStdString();
  // The tunnel may still be on (quitting kolv leaves it to the daemon).
  const QString daemon = DesktopVpn::settings().daemonPath;
  QProcess stop;
  stop.start(daemon, {"-socket", world.dir.filePath("kolvd.sock"), "call", "stop"});
  stop.waitForFinished(20000);
  QProcess changed;
  QProcessEnvironment changedEnv = person;
  // Where that daemon keeps the person's settings record.
  for (const char* name : {"KOLV_USERS_DIR", "KOLV_DATA_ROOT"})
    if (env.contains(name)) changedEnv.insert(name, env.value(name));
  changed.setProcessEnvironment(changedEnv);
  changed.start(daemon, {"proxy-changed"});
  changed.waitForFinished(20000);
  // A start-at-login entry the person made in the demo names its copy of kolv.
  const QString config = env.value("XDG_CONFIG_HOME", env.value("HOME") + "/.config");
  QFile entry(config + "/autostart/kolv.desktop");
  if (entry.open(QIODevice::ReadOnly) && entry.readAll().contains(host.toUtf8())) {
    entry.close();
    entry.remove();
  }
  say("kolv", "ended; the tunnel is off and the desktop's proxy setting is as before");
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
  kolv::testing::ShopDouble shop(AppWorld::service());
  shop.reset();
  seedDemoAccount(AppWorld::service(), email, link, location("", amsterdam.vmess, ""));
  seedTelegramAccount(AppWorld::service(), link);
  world.storeText("consent", "2");
  world.storeText("desktop_mode", "proxy");
  say("locations", QStringLiteral("v2ray VMess on 127.0.0.1:%1 and :%2, a dead one on :%3")
                       .arg(frankfurt.vmess).arg(amsterdam.vmess).arg(dead));
  say("service", AppWorld::service().address(0) + " (the service double)");
  say("pages", "web " + webUrl + ", check " + checkUrl);
  say("daemon", "kolvd run on " + world.dir.filePath("kolvd.sock"));

  if (const QString host = qEnvironmentVariable("KOLV_DEMO_HOST"); !host.isEmpty()) {
    runAtDisplay(world, host, email, link, checkUrl);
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
  screen.shot("01-signed-in");

  ASSERT_TRUE(screen.click("Подключить VPN"));
  ASSERT_TRUE(screen.waitFor("Отключить VPN", 30s));
  ASSERT_TRUE(waitUntil([&] { return world.model().vpnStatus.on(); }, 30s));
  ASSERT_TRUE(screen.waitFor("Подключено", 30s));
  say("connect", "on, location " + world.model().locationLabel());
  screen.shot("02-connected");


  const auto proxy = connectivity::personProxy();
  ASSERT_TRUE(proxy.has_value());
  const auto [status, text] = fetchThrough(webUrl, *proxy);
  const QString via = QStringLiteral("%1:%2").arg(proxy->hostName()).arg(proxy->port());
  say("fetch", QStringLiteral("%1 through the person's proxy %2 -> HTTP %3: %4").arg(webUrl, via).arg(status).arg(text));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text.toUtf8(), kPageText);
  shotWithPage(screen, "03-page-through-the-tunnel",
               {"$ curl -x http://" + via + " " + webUrl, QStringLiteral("HTTP %1").arg(status), text});

  ASSERT_TRUE(screen.click("Отключить VPN"));
  ASSERT_TRUE(screen.waitFor("Нажмите, чтобы подключиться", 30s));
  EXPECT_FALSE(connectivity::personProxy().has_value());
  say("disconnect", "off; the person's proxy setting is off again");
  settle(screen);
  screen.shot("04-disconnected");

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
  // The balance goes first; the payment page takes the rest.
  const qint64 price = model.shopPrice(3, model.shop->nowDevices);
  const qint64 toPay = price - std::min(price, model.shop->balance);
  const int daysBefore = model.sub() ? model.sub()->days : 0;
  ASSERT_GT(model.shop->balance, 0);
  ASSERT_GT(toPay, 0);
  const QString pay = "Перейти к оплате · " + shop_data::rub(toPay);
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
  screen.shot("05-shop");

  ASSERT_TRUE(screen.click(pay));
  ASSERT_TRUE(waitUntil([&] { return !opened.urls().isEmpty(); }, 30s));
  ASSERT_TRUE(model.order);
  EXPECT_EQ(model.order->amount, toPay);
  ASSERT_TRUE(screen.waitFor("Ждём оплату " + shop_data::rub(toPay)));
  const QString page = opened.urls().last();
  say("payment", "order " + QString::number(model.order->id) + ", the browser asked to open " + page);
  settle(screen);
  screen.shot("06-waiting-for-the-payment");

  // The person pays; the page sends the browser on to kolv://paid, which the
  // desktop hands to the running app.
  const QString back = shop.pay(page);
  ASSERT_EQ(back, "kolv://paid");
  model.onLink(QUrl(back));
  ASSERT_TRUE(screen.waitFor("Готово!", 30s));
  EXPECT_FALSE(model.order);
  // The three months are added once the account data is loaded again.
  const QString term = "осталось " + shop_data::days(daysBefore + 90);
  ASSERT_TRUE(screen.waitFor("Подписка активна: " + term + ". Можно подключаться.", 30s))
      << term.toStdString() << ", days " << (model.sub() ? model.sub()->days : -1) << "\n"
      << screen.dump().toStdString();
  EXPECT_EQ(model.balance(), 0);
  say("paid", "the page sent the browser to " + back + "; the order is paid: «Готово!», " + term);
  settle(screen);
  screen.shot("07-paid");

  // The rest of the account, as the double keeps it after the purchase.
  ASSERT_TRUE(screen.click("На главную"));
  ASSERT_TRUE(screen.waitFor("Нажмите, чтобы подключиться", 20s));
  ASSERT_TRUE(screen.waitFor("Приглашайте друзей", 20s));
  settle(screen);
  screen.shot("08-home-with-news");
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Пригласить и подарить", 20s));
  settle(screen);
  screen.shot("09-account");
  struct Page {
    const char* row;
    QString shows;
    const char* shot;
  };
  const Page pages[] = {
      {"Подписка", "Устройства · 2 из 2", "10-subscription"},
      {"Zizuz evirar+", "На скольких устройствах", "11-addon"},
      {"Баланс", "Ближайшие списания", "12-balance"},
      {"Пригласить и подарить", "Уровень 2 · 25%", "13-invitations"},
      {"Роутеры", "VPN для роутера", "14-routers"},
  };
  QStringList seen;
  for (const Page& p : pages) {
    ASSERT_TRUE(screen.tap(p.row)) << p.row;
    ASSERT_TRUE(screen.waitFor(p.shows, 20s)) << p.shows.toStdString() << "\n" << screen.dump().toStdString();
    settle(screen);
    screen.shot(p.shot);
    seen << QString::fromUtf8(p.row);
    screen.key(Qt::Key_Escape);
    ASSERT_TRUE(screen.waitFor("Пригласить и подарить", 20s));
    ASSERT_TRUE(waitUntil([&] {
      for (QQuickItem* i : screen.root()->findChildren<QQuickItem*>())
        if (i->inherits("QQuickStackView") && i->property("busy").toBool()) return false;
      return true;
    }));
  }
  say("account", "the account's pages with the double's data: " + seen.join(", "));

  // The help page: the service's guides and its blog, pictures and all.
  ASSERT_TRUE(screen.openSection("Помощь"));
  ASSERT_TRUE(waitUntil([&] { return screen.anywhere("На роутере") != nullptr; }, 20s)) << screen.dump().toStdString();
  ASSERT_TRUE(screen.reveal("Как обойти белые списки мобильного оператора"));
  settle(screen);
  screen.shot("15-help");
  say("help", "the guides and the blog with its pictures, read from the double over https");

  // Out, and in by Telegram to the account without an e-mail: its account
  // page links one with a letter's code.
  const auto clickButton = [&](const QString& text) {
    QQuickItem* last = nullptr;
    for (QQuickItem* i : screen.collect(text))
      if (i->inherits("QQuickAbstractButton")) last = i;
    return screen.clickAt(last);
  };
  ASSERT_TRUE(screen.openSection("Настройки"));
  ASSERT_TRUE(screen.tap("Выйти", 20s));
  ASSERT_TRUE(screen.waitFor("Выйти из приложения?", 20s));
  ASSERT_TRUE(clickButton("Выйти"));
  // The question fades out over the sign-in page: tapped as a person does
  // once it is gone.
  ASSERT_TRUE(screen.tap("Войти через Telegram", 30s));
  ASSERT_TRUE(screen.waitFor("Выберите этот код в боте", 20s)) << screen.dump().toStdString();
  ASSERT_TRUE(waitUntil([&] { return !account.waitingBotCodes().isEmpty(); }, 20s));
  for (const QString& code : account.waitingBotCodes()) ASSERT_TRUE(account.confirmBot(code, kTelegramAccount));
  ASSERT_TRUE(world.untilTicking([&] { return model.session.has_value(); }, 30));
  ASSERT_TRUE(screen.openSection("Аккаунт"));
  ASSERT_TRUE(screen.waitFor("Telegram привязан", 20s)) << screen.dump().toStdString();
  ASSERT_TRUE(screen.tap("Telegram привязан"));
  ASSERT_TRUE(screen.waitFor("@kolv_demo", 20s)) << screen.dump().toStdString();
  ASSERT_TRUE(screen.tap("Привязать почту", 20s));
  ASSERT_TRUE(screen.waitFor("Пришлём код на эту почту.", 20s));
  QQuickItem* field = screen.findAs("Почта", "QQuickTextField");
  ASSERT_TRUE(field && screen.clickAt(field));
  for (const QChar c : QStringLiteral("me@kolv.example")) QTest::keyClick(&screen.window(), c.toLatin1());
  ASSERT_TRUE(screen.click("Получить код"));
  // The letter's code shows at the terminal as a person at the display has it.
  const auto mailed = [&] {
    for (const auto& [address, code] : account.letters())
      if (address == "me@kolv.example" && !code.isEmpty()) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(mailed, 20s));
  settle(screen);
  screen.shot("16-email-link");
  say("e-mail", "in by Telegram as @kolv_demo, «Привязать почту»: a letter to me@kolv.example");
}

}  // namespace
}  // namespace kolv::test
