// The service double as the app meets it over HTTPS: no reply comes
// compressed (the library's own choice is brotli at its slowest level, the
// double's cost in every load test), and one account's money and terms read
// the same on every page and move as a service's would when it is paid.
#include <httplib.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "launcher.h"

namespace {

using kolv::testing::ServiceDouble;

constexpr char kEmail[] = "pay@example.ru";
constexpr char kSession[] = "s-pay";

// Ended in main before the application, so its temporary folder goes too.
std::unique_ptr<ServiceDouble>& held() {
  static std::unique_ptr<ServiceDouble> d;
  return d;
}

ServiceDouble& service() {
  if (!held()) held() = std::make_unique<ServiceDouble>(2);
  return *held();
}

int portOf(const QString& address) { return address.section(':', -1).toInt(); }

struct Answer {
  int status = 0;
  std::string encoding;
  std::string location;  // where a redirect sends the browser
  QJsonObject body;
  std::string raw;
};

// One request to mirror 0 as a client that takes every compression.
Answer ask(const std::string& method, const std::string& path, const QJsonObject& body = {},
           bool signedIn = true) {
  httplib::SSLClient client("127.0.0.1", portOf(service().address(0)));
  client.enable_server_certificate_verification(false);
  client.set_decompress(false);
  client.set_read_timeout(30, 0);
  client.set_connection_timeout(30, 0);
  httplib::Headers headers{{"Accept-Encoding", "br, gzip, deflate"}};
  if (signedIn) headers.emplace("Authorization", std::string("Bearer ") + kSession);
  const std::string sent = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
  httplib::Result r = method == "GET" ? client.Get(path, headers)
                                      : client.Post(path, headers, sent, "application/json");
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.encoding = r->get_header_value("Content-Encoding");
  a.location = r->get_header_value("Location");
  a.raw = r->body;
  a.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
  return a;
}

QJsonObject sub(int days) {
  return {{"uuid", "u1"},  {"name", "Дом"},           {"status_text", "Активна"}, {"ok", true},
          {"days", days},  {"autorenew", true},       {"renew_price", 298},       {"url", "https://x/sub/k"}};
}

// An account with a balance and one subscription, and the pages that show
// them, each fed a balance of its own that the account's must replace.
void feedAccount(int balance, int days) {
  ServiceDouble& d = service();
  d.control("POST", "/account/clear");
  d.control("POST", "/addons/clear");
  d.control("POST", "/shop/reset");
  d.control("POST", "/invite/clear");
  d.control("POST", "/routers/reset");
  d.control("POST", "/account/add",
            {{"email", kEmail},
             {"session", kSession},
             {"me", QJsonObject{{"account", QJsonObject{{"email", kEmail}, {"balance", balance}}},
                                {"subs", QJsonArray{sub(days)}}}}});
  for (const char* path : {"/api/app/sub", "/api/app/wlp"})
    d.control("POST", "/addons/page",
              {{"email", kEmail},
               {"path", path},
               {"data", QJsonObject{{"uuid", "u1"}, {"sub", sub(days)}, {"balance", 999999}}}});
  d.control("POST", "/addons/page",
            {{"email", kEmail}, {"path", "/api/app/balance"}, {"data", QJsonObject{{"history", QJsonArray{}}, {"live", true}}}});
  d.control("POST", "/invite/set", {{"email", kEmail}, {"ref", QJsonObject{}}});
  d.control("POST", "/routers/feed",
            {{"email", kEmail},
             {"routers", QJsonArray{QJsonObject{{"name", "Дом"}, {"status", "active"},
                                                {"expires", qint64(std::time(nullptr)) + days * 86400}}}}});
}

// Whole days from now to the end the router was paid to.
int routerDays() {
  const QJsonArray routers = ask("POST", "/api/app/routers", {{"action", "list"}}).body["routers"].toArray();
  if (routers.isEmpty()) return -1;
  return int((routers[0].toObject()["expires"].toInteger() - std::time(nullptr) + 3600) / 86400);
}

// The balance each page of the account shows.
std::vector<std::pair<std::string, int>> balances() {
  const QJsonObject uuid{{"uuid", "u1"}};
  QJsonObject info = uuid;
  info["action"] = "info";
  return {
      {"me", ask("POST", "/api/app/me").body["account"].toObject()["balance"].toInt(-1)},
      {"shop", ask("POST", "/api/app/shop", uuid).body["balance"].toInt(-1)},
      {"sub", ask("POST", "/api/app/sub", info).body["balance"].toInt(-1)},
      {"wlp", ask("POST", "/api/app/wlp", info).body["balance"].toInt(-1)},
      {"balance", ask("POST", "/api/app/balance", {{"action", "info"}}).body["balance"].toInt(-1)},
      {"invite", ask("POST", "/api/app/invite", {{"action", "info"}}).body["balance"].toInt(-1)},
      {"routers", ask("POST", "/api/app/routers", {{"action", "list"}}).body["balance"].toInt(-1)},
  };
}

void expectBalanceEverywhere(int balance) {
  for (const auto& [page, shown] : balances()) EXPECT_EQ(shown, balance) << page;
}

int daysOf(const QJsonObject& me) { return me["subs"].toArray().first().toObject()["days"].toInt(-1); }

TEST(Replies, NoneIsCompressedWhateverTheClientTakes) {
  feedAccount(0, 12);
  ServiceDouble& d = service();
  d.control("POST", "/account/link",
            {{"key", "big"}, {"locations", QJsonArray{QJsonObject{{"remarks", QString(4000, 'a')}}}}});
  d.control("POST", "/shop/buy", {{"mode", "pay"}});
  const QJsonObject order =
      ask("POST", "/api/app/buy", {{"uuid", "u1"}, {"months", 1}, {"devices", 1}, {"nonce", "n-zip"}}).body;
  ASSERT_TRUE(order.contains("order"));

  struct Case {
    const char* what;
    std::string method, path;
    QJsonObject body;
    int status;
  };
  const Case cases[] = {
      {"an account reply", "POST", "/api/app/me", {}, 200},
      {"a refusal", "POST", "/api/app/sub", {{"uuid", "none"}, {"action", "info"}}, 400},
      {"a subscription link", "GET", "/sub/big", {}, 200},
      {"a payment page", "GET", "/pay/" + std::to_string(order["order"].toInteger()), {}, 302},
  };
  for (const Case& c : cases) {
    const Answer a = ask(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.encoding, "") << c.what;
    EXPECT_FALSE(a.raw.empty()) << c.what;
  }
  // A page a mirror is set to serve as it stands.
  d.setFixed(1, 200, QByteArray(20000, 'x'), {{"Content-Type", "text/html"}});
  httplib::SSLClient mirror("127.0.0.1", portOf(d.address(1)));
  mirror.enable_server_certificate_verification(false);
  mirror.set_decompress(false);
  const httplib::Result page = mirror.Get("/", {{"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(page->body.size(), 20000u);
  d.reset();
}

TEST(Account, EveryPageShowsTheAccountsOwnBalance) {
  feedAccount(350, 12);
  expectBalanceEverywhere(350);
  // The shop's offer renews that subscription as it stands.
  const QJsonObject target = ask("POST", "/api/app/shop", {{"uuid", "u1"}}).body["target"].toObject();
  EXPECT_EQ(target["days"].toInt(), 12);
  EXPECT_EQ(target["name"].toString(), "Дом");
  // Its renewal is covered: the balance page says so.
  const QJsonObject upcoming = ask("POST", "/api/app/balance", {{"action", "info"}}).body["upcoming"].toObject();
  ASSERT_EQ(upcoming["rows"].toArray().size(), 1);
  EXPECT_EQ(upcoming["rows"].toArray()[0].toObject()["price"].toInt(), 298);
  EXPECT_EQ(upcoming["rows"].toArray()[0].toObject()["short"].toInt(), 0);
  EXPECT_EQ(upcoming["need"].toInt(), 0);
}

// A renewal of three months at two devices (539 + 269 in the default offer)
// with 350 on the balance: the order asks the rest, and its payment adds the
// months and spends the balance.
TEST(Account, ARenewalPaidOnThePageAddsItsMonthsAndSpendsTheBalance) {
  feedAccount(350, 12);
  const QJsonObject buy{{"uuid", "u1"}, {"months", 3}, {"devices", 2}, {"method", 1}, {"nonce", "n-3m"}};
  const QJsonObject order = ask("POST", "/api/app/buy", buy).body;
  ASSERT_EQ(order["status"].toString(), "pay");
  EXPECT_EQ(order["amount"].toInt(), 808 - 350);
  // Nothing is bought before the payment.
  EXPECT_EQ(daysOf(ask("POST", "/api/app/me").body), 12);
  EXPECT_EQ(routerDays(), 12);
  expectBalanceEverywhere(350);

  EXPECT_EQ(ask("GET", "/pay/" + std::to_string(order["order"].toInteger())).status, 302);
  EXPECT_EQ(daysOf(ask("POST", "/api/app/me").body), 12 + 90);
  EXPECT_EQ(ask("POST", "/api/app/sub", {{"uuid", "u1"}, {"action", "info"}}).body["sub"].toObject()["days"].toInt(),
            12 + 90);
  EXPECT_EQ(ask("POST", "/api/app/shop", {{"uuid", "u1"}}).body["target"].toObject()["days"].toInt(), 12 + 90);
  // Its router is paid to the same end.
  EXPECT_EQ(routerDays(), 12 + 90);
  expectBalanceEverywhere(0);
  // The second visit of the page pays nothing more.
  ask("GET", "/pay/" + std::to_string(order["order"].toInteger()));
  EXPECT_EQ(daysOf(ask("POST", "/api/app/me").body), 12 + 90);
  const QJsonObject lists = ask("POST", "/api/app/balance", {{"action", "info"}}).body;
  ASSERT_FALSE(lists["history"].toArray().isEmpty());
  EXPECT_EQ(lists["history"].toArray()[0].toObject()["amount"].toInt(), -350);
  ASSERT_FALSE(lists["orders"].toArray().isEmpty());
  EXPECT_EQ(lists["orders"].toArray()[0].toObject()["amount"].toInt(), 808 - 350);
}

TEST(Account, OrdersAskWhatWasChosenAndTheBalanceCoversWhatItCan) {
  struct Case {
    int balance, months, devices;
    const char* status;
    int amount, balanceAfter, daysAfter;
  };
  const Case cases[] = {
      {0, 1, 1, "pay", 199, 0, 12},        // the order alone; days come with its payment
      {0, 12, 2, "pay", 1790 + 895, 0, 12},
      {100, 6, 1, "pay", 999 - 100, 100, 12},
      {1000, 1, 2, "done", 0, 1000 - 298, 12 + 30},  // all from the balance, at once
      {298, 1, 2, "done", 0, 0, 12 + 30},
  };
  for (const Case& c : cases) {
    feedAccount(c.balance, 12);
    const std::string nonce = "n-" + std::to_string(c.months) + "-" + std::to_string(c.balance);
    const QJsonObject reply = ask("POST", "/api/app/buy",
                                  {{"uuid", "u1"}, {"months", c.months}, {"devices", c.devices},
                                   {"method", 1}, {"nonce", QString::fromStdString(nonce)}})
                                  .body;
    const std::string label = nonce;
    EXPECT_EQ(reply["status"].toString().toStdString(), c.status) << label;
    if (std::string(c.status) == "pay") EXPECT_EQ(reply["amount"].toInt(), c.amount) << label;
    else EXPECT_EQ(reply["uuid"].toString(), "u1") << label;
    const QJsonObject me = ask("POST", "/api/app/me").body;
    EXPECT_EQ(me["account"].toObject()["balance"].toInt(), c.balanceAfter) << label;
    EXPECT_EQ(daysOf(me), c.daysAfter) << label;
    // The same purchase asked again is the same answer, never a second one.
    const QJsonObject again = ask("POST", "/api/app/buy",
                                  {{"uuid", "u1"}, {"months", c.months}, {"devices", c.devices},
                                   {"method", 1}, {"nonce", QString::fromStdString(nonce)}})
                                  .body;
    EXPECT_EQ(again["status"], reply["status"]) << label;
    EXPECT_EQ(daysOf(ask("POST", "/api/app/me").body), c.daysAfter) << label;
  }
  // A plan the offer does not have is refused, not sold at some price.
  feedAccount(0, 12);
  const Answer none = ask("POST", "/api/app/buy", {{"uuid", "u1"}, {"months", 2}, {"devices", 1}, {"nonce", "n-2"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["error"].toString(), "plan");
}

// A renewal paid on the payment page brings its period (a year is 365 days,
// a month 30) and the devices bought: the subscription page's places, the
// next offer's current count and a monthly renewal at them (199 + 99.5 per
// more device in the default offer, whole roubles).
TEST(Account, APaidRenewalBringsItsPeriodAndItsDevices) {
  const struct {
    int months, devices, days, renewal;
  } cases[] = {{12, 3, 365, 398}, {6, 1, 180, 199}, {1, 2, 30, 298}, {24, 2, 730, 298}};
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.months) + " × " + std::to_string(c.devices);
    feedAccount(0, 12);
    QJsonObject page{{"uuid", "u1"}, {"sub", sub(12)}, {"limit", 2}, {"devices", QJsonArray{}},
                     {"slots", QJsonObject{{"options", QJsonArray{QJsonArray{1, 149}}}, {"total", 2}}}};
    service().control("POST", "/addons/page", {{"email", kEmail}, {"path", "/api/app/sub"}, {"data", page}});
    if (c.months == 24) {
      // A period the default offer lacks, fed with its price.
      QJsonObject offer = ask("POST", "/api/app/shop", {{"uuid", "u1"}}).body;
      QJsonObject prices = offer["prices"].toObject();
      prices["24"] = QJsonObject{{"2", 3000}};
      offer["prices"] = prices;
      offer["months"] = QJsonArray{1, 24};
      service().control("POST", "/shop/offer", {{"uuid", "u1"}, {"offer", offer}});
    }
    const QJsonObject order = ask("POST", "/api/app/buy",
                                  {{"uuid", "u1"}, {"months", c.months}, {"devices", c.devices}, {"method", 1},
                                   {"nonce", QString::fromStdString("n-" + label)}})
                                  .body;
    ASSERT_EQ(order["status"].toString(), "pay") << label;
    ASSERT_EQ(ask("GET", "/pay/" + std::to_string(order["order"].toInteger())).status, 302) << label;
    const QJsonObject me = ask("POST", "/api/app/me").body;
    EXPECT_EQ(daysOf(me), 12 + c.days) << label;
    EXPECT_EQ(me["subs"].toArray()[0].toObject()["renew_price"].toInt(), c.renewal) << label;
    const QJsonObject shown = ask("POST", "/api/app/sub", {{"uuid", "u1"}, {"action", "info"}}).body;
    EXPECT_EQ(shown["limit"].toInt(), c.devices) << label;
    EXPECT_EQ(shown["slots"].toObject()["total"].toInt(), c.devices) << label;
    EXPECT_EQ(shown["sub"].toObject()["renew_price"].toInt(), c.renewal) << label;
    EXPECT_EQ(shown["sub"].toObject()["days"].toInt(), 12 + c.days) << label;
    if (c.months != 24) {
      EXPECT_EQ(ask("POST", "/api/app/shop", {{"uuid", "u1"}}).body["devices"].toObject()["now"].toInt(), c.devices)
          << label;
    }
    const QJsonArray upcoming = ask("POST", "/api/app/balance", {{"action", "info"}}).body["upcoming"].toObject()["rows"].toArray();
    ASSERT_EQ(upcoming.size(), 1) << label;
    EXPECT_EQ(upcoming[0].toObject()["price"].toInt(), c.renewal) << label;
  }
}

// The browser's side of a sign-in by Google: the start's address is the
// mirror's own page, which offers the accounts; choosing one sends the
// browser back to the app with a grant that the app's verifier redeems once.
TEST(Account, TheGoogleSignInPageSendsTheBrowserBackWithAGrant) {
  feedAccount(0, 12);
  const QByteArray verifier(43, 'v');
  const QString challenge = QString::fromLatin1(
      QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(QByteArray::Base64UrlEncoding |
                                                                             QByteArray::OmitTrailingEquals));
  const QString url = ask("POST", "/api/app/login/google/start", {{"challenge", challenge}}, false).body["url"].toString();
  const QString mirror = service().address(0);
  ASSERT_TRUE(url.startsWith(mirror + "/google/signin?state=g-")) << url.toStdString();
  const std::string path = url.mid(mirror.size()).toStdString();
  const Answer page = ask("GET", path, {}, false);
  ASSERT_EQ(page.status, 200);
  const QRegularExpressionMatch choice =
      QRegularExpression(R"re(href="(/google/signin/ok\?[^"]*email=pay%40example\.ru)")re").match(QString::fromStdString(page.raw));
  ASSERT_TRUE(choice.hasMatch()) << page.raw;
  const std::string chosen = choice.captured(1).replace("&amp;", "&").toStdString();
  const Answer back = ask("GET", chosen, {}, false);
  EXPECT_EQ(back.status, 302);
  ASSERT_EQ(back.location.rfind("kolv://login?grant=G", 0), 0u) << back.location;
  const QString grant = QString::fromStdString(back.location.substr(std::string("kolv://login?grant=").size()));
  // The page is spent: a second choice and the page itself are refused.
  EXPECT_EQ(ask("GET", chosen, {}, false).status, 404);
  EXPECT_EQ(ask("GET", path, {}, false).status, 404);
  const QJsonObject done = ask("POST", "/api/app/login/google/finish",
                               {{"grant", grant}, {"verifier", QString::fromLatin1(verifier)}, {"device", QJsonObject{}}},
                               false)
                               .body;
  EXPECT_EQ(done["state"].toString(), "ready");
  EXPECT_TRUE(done["session"].toString().startsWith("s-"));
  EXPECT_EQ(ask("POST", "/api/app/login/google/finish",
                {{"grant", grant}, {"verifier", QString::fromLatin1(verifier)}, {"device", QJsonObject{}}}, false)
                .body["state"]
                .toString(),
            "bad");
}

// The web account's one-time link opens a page on the mirror; a token the
// double never gave does not.
TEST(Account, TheWebAccountLinkOpensItsPage) {
  feedAccount(0, 12);
  const QString url = ask("POST", "/api/app/open", {{"to", "subs"}}).body["url"].toString();
  const qsizetype at = url.indexOf("/app/open/");
  ASSERT_GE(at, 0) << url.toStdString();
  const Answer page = ask("GET", url.mid(at).toStdString(), {}, false);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.raw.find("Личный кабинет KOLV"), std::string::npos) << page.raw;
  EXPECT_NE(page.raw.find("Раздел: подписки."), std::string::npos) << page.raw;
  EXPECT_EQ(ask("GET", "/app/open/t-1", {}, false).status, 404);
  EXPECT_EQ(ask("GET", "/app/open/", {}, false).status, 404);
}

// The add-on's mode rides on the subscription link after its own locations,
// its countries in the order the mode tries them; a purchase gives the
// subscription the add-on and its places to the devices in their order.
TEST(Addon, ItsModeRidesOnTheLinkAndAPurchaseGivesItsPlacesToTheDevices) {
  feedAccount(500, 12);
  ServiceDouble& d = service();
  d.control("POST", "/account/link", {{"key", "k"}, {"locations", QJsonArray{QJsonObject{{"remarks", "🌐 Авто"}}}}});
  d.control("POST", "/addons/page",
            {{"email", kEmail},
             {"path", "/api/app/wlp"},
             {"data", QJsonObject{{"uuid", "u1"},
                                  {"on", false},
                                  {"choices", QJsonArray{QJsonArray{1, 149}}},
                                  {"slots", QJsonObject{{"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"on", false}},
                                                                               QJsonObject{{"id", "d2"}, {"on", false}}}},
                                                        {"total", 0}, {"free", 0}}},
                                  {"countries", QJsonArray{QJsonArray{"de", "Германия", "🇩🇪", false},
                                                           QJsonArray{"nl", "Нидерланды", "🇳🇱", true}}}}}});
  d.control("POST", "/addons/mode",
            {{"key", "k"}, {"email", kEmail}, {"uuid", "u1"},
             {"location", QJsonObject{{"remarks", "x"}, {"outbounds", QJsonArray{QJsonObject{{"protocol", "vless"}}}}}}});
  const auto link = [&] { return QJsonDocument::fromJson(QByteArray::fromStdString(ask("GET", "/sub/k").raw)).array(); };
  QJsonArray locations = link();
  ASSERT_EQ(locations.size(), 2);
  EXPECT_EQ(locations[0].toObject()["remarks"].toString(), "🌐 Авто");
  EXPECT_EQ(locations[1].toObject()["remarks"].toString(), "⚡ Zizuz evirar+");
  EXPECT_EQ(locations[1].toObject()["meta"].toObject()["serverDescription"].toString(), "Нидерланды, Германия");
  EXPECT_EQ(locations[1].toObject()["outbounds"].toArray().size(), 1);
  // Another country first: the next list says so.
  ask("POST", "/api/app/wlp", {{"uuid", "u1"}, {"action", "country"}, {"cc", "de"}});
  EXPECT_EQ(link()[1].toObject()["meta"].toObject()["serverDescription"].toString(), "Германия, Нидерланды");

  EXPECT_EQ(ask("POST", "/api/app/wlp", {{"uuid", "u1"}, {"action", "buy"}, {"devices", 1}, {"nonce", "n-w"}})
                .body["status"]
                .toString(),
            "ok");
  EXPECT_EQ(ask("POST", "/api/app/me").body["subs"].toArray()[0].toObject()["wlp"], QJsonValue(true));
  const QJsonObject page = ask("POST", "/api/app/wlp", {{"uuid", "u1"}, {"action", "info"}}).body;
  const QJsonArray devices = page["slots"].toObject()["devices"].toArray();
  EXPECT_EQ(devices[0].toObject()["on"], QJsonValue(true));
  EXPECT_EQ(devices[1].toObject()["on"], QJsonValue(false));
  EXPECT_EQ(page["slots"].toObject()["total"].toInt(), 1);
  EXPECT_EQ(page["slots"].toObject()["free"].toInt(), 0);
  EXPECT_EQ(ask("POST", "/api/app/me").body["account"].toObject()["balance"].toInt(), 500 - 149);
}

// A blog entry's thumb: a picture of its own over the mirror's https; other
// names are not pictures.
TEST(Pictures, EachNumberHasAPictureAndOtherNamesNone) {
  const Answer one = ask("GET", "/pictures/1.png", {}, false), two = ask("GET", "/pictures/2.png", {}, false);
  ASSERT_EQ(one.status, 200);
  // A PNG whose header says 320 by 180.
  EXPECT_EQ(one.raw.rfind("\x89PNG\r\n\x1a\n", 0), 0u);
  EXPECT_EQ(one.raw.substr(12, 12), std::string("IHDR\0\0\x01\x40\0\0\0\xb4", 12));
  EXPECT_NE(one.raw, two.raw);
  for (const char* name : {"/pictures/x.png", "/pictures/.png", "/pictures/1.ppm", "/pictures/1.png.png"})
    EXPECT_EQ(ask("GET", name, {}, false).status, 404) << name;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  held().reset();
  return code;
}
