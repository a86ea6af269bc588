// Server lists: parsing, the subscription information headers, the cache's
// meta, and fetching from links that answer in every way a server may.
#include "app/records/subscription.h"

#include <gtest/gtest.h>

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "account_double.h"
#include "harness.h"
#include "launcher.h"

using kolv::ReplyHeaders;
using kolv::SubData;
using kolv::SubError;
using kolv::SubFormatError;
namespace json = kolv::json;

namespace {

using kolv::test::await;

// A fixed clock of 1,700,000,000 seconds since the epoch. Parsing takes the time as an argument,
// so the tests can compare stored times and days left exactly instead of depending on when they
// run.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);

// Passes no cached meta, so whatever the result says about traffic, expiry and fallback can only
// have come from the headers.
SubData parseHeaders(const QString& body, const ReplyHeaders& headers) {
  return SubData::parse(body, &headers, nullptr, kNow);
}

// Gives the exception's text, or "parsed" when nothing was thrown, so a body that is wrongly
// accepted shows up as a plain string mismatch. Exceptions of other types are not caught here and
// fail the test by themselves.
QString formatFailure(const QString& body) {
  try {
    SubData::parse(body, nullptr, nullptr, kNow);
  } catch (const SubFormatError& e) {
    return QString::fromUtf8(e.what());
  }
  return "parsed";
}

// The body has six elements and three survive: the full entry, the one with remarks 42 and the
// last one. The element without outbounds, the bare 7 and the one whose outbounds is an object are
// dropped without failing the rest of the list.
TEST(SubDataParse, TakesObjectsWithOutboundsInOrderAndKeepsThemLosslessly) {
  // The number spellings 8.0 and 1e2 and the unsorted keys are deliberate: reading into doubles or
  // a sorted map and writing back would change them, and the comparison with config() below would
  // fail.
  const QString entry =
      R"({"remarks":"🇩🇪 Германия","meta":{"serverDescription":"Быстрый"},)"
      R"("outbounds":[{"protocol":"vless","mux":{"concurrency":8.0},"z":1,"a":1e2}]})";
  const QString body = "[" + entry + R"(,{"remarks":"no outbounds"},7,{"outbounds":{}},)" +
                       R"({"remarks":42,"outbounds":[]},{"outbounds":[]}])";
  const SubData d = SubData::parse(body, nullptr, nullptr, kNow);
  ASSERT_EQ(d.locations.size(), 3u);
  EXPECT_EQ(d.locations[0].remarks, "🇩🇪 Германия");
  EXPECT_EQ(d.locations[0].serverDescription.value_or(""), "Быстрый");
  // The configuration goes to the daemon as the server wrote it.
  EXPECT_EQ(QString::fromStdString(json::encode(d.locations[0].config())), entry);
  // Remarks that are a number are taken as their text. An entry with no remarks at all gets the
  // default name "Сервер".
  EXPECT_EQ(d.locations[1].remarks, "42");
  EXPECT_FALSE(d.locations[1].serverDescription);
  EXPECT_EQ(d.locations[2].remarks, "Сервер");
  EXPECT_EQ(d.raw, body.toUtf8());
  EXPECT_EQ(d.at, kNow);
  // With no headers and no meta given, the traffic figures stay unset. This differs from a reply
  // that has headers but no userinfo among them, where used is 0.
  EXPECT_FALSE(d.expire);
  EXPECT_FALSE(d.used);
  EXPECT_FALSE(d.total);
}

// Two failures are told apart: a body that is not a JSON array, the empty body included, and an
// array in which no element has an outbounds array. FailuresByKind expects the first text again as
// the detail of a fetch error.
TEST(SubDataParse, UnreadableBodiesAreFormatFailures) {
  EXPECT_EQ(formatFailure("<!doctype html><html><body>Hi</body></html>"), "not a list of configs");
  EXPECT_EQ(formatFailure(R"({"outbounds":[]})"), "not a list of configs");
  EXPECT_EQ(formatFailure(""), "not a list of configs");
  EXPECT_EQ(formatFailure(R"([{"remarks":"a"},{"outbounds":"x"}])"), "no configs");
  EXPECT_EQ(formatFailure("[]"), "no configs");
}

// The list as a whole tree reads it: what the one pass over the body must
// give for every body, duplicates, odd kinds and nesting included.
struct Read {
  QString remarks;
  std::optional<QString> description;
  // The entry encoded back to text, so that comparing two of these also compares key order and
  // number spelling.
  std::string config;
  bool operator==(const Read&) const = default;
};
// Gives nullopt when the body does not decode or is not an array. An array without usable entries
// gives an empty vector here, whereas byPass gives nullopt for it; the test below allows for that
// difference.
std::optional<std::vector<Read>> byTree(const std::string& body) {
  const std::optional<json::Value> list = json::decode(body);
  if (!list || !list->isArray()) return std::nullopt;
  // Strings come without quotes, numbers as they were spelled and booleans as words; objects and
  // arrays become their JSON text. Both remarks and serverDescription go through this, and the
  // callers keep null out.
  const auto text = [](const json::Value& v) {
    switch (v.type()) {
      case json::Type::String: return QString::fromStdString(v.str());
      case json::Type::Number: return QString::fromStdString(v.numberText());
      case json::Type::Bool: return QString(v.boolean() ? "true" : "false");
      default: return QString::fromStdString(json::encode(v));
    }
  };
  std::vector<Read> out;
  for (const json::Value& e : list->items()) {
    const json::Value* o = e.find("outbounds");
    if (!o || !o->isArray()) continue;
    Read r;
    const json::Value* remarks = e.find("remarks");
    // A null counts as missing: such remarks get the default name, and a null description stays
    // unset.
    r.remarks = remarks && !remarks->isNull() ? text(*remarks) : QString("Сервер");
    if (const json::Value* m = e.find("meta"); m && m->isObject())
      if (const json::Value* s = m->find("serverDescription"); s && !s->isNull()) r.description = text(*s);
    r.config = json::encode(e);
    out.push_back(std::move(r));
  }
  return out;
}
// Runs the parser under test and reduces its result to the same shape as byTree. Only a format
// failure becomes nullopt, so any other exception still surfaces.
std::optional<std::vector<Read>> byPass(const std::string& body) {
  try {
    const SubData d = SubData::parseUtf8(QByteArray::fromStdString(body), nullptr, nullptr, kNow);
    std::vector<Read> out;
    for (const kolv::Location& l : d.locations)
      out.push_back({l.remarks, l.serverDescription, json::encode(l.config())});
    return out;
  } catch (const SubFormatError&) {
    return std::nullopt;
  }
}

TEST(SubDataParse, OnePassReadsWhatTheWholeTreeReads) {
  // The reader's bound: 10,000 open containers, the list's own included.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  // Placed inside the outer list, the first string reaches 9,999 + 1 = 10,000 open containers,
  // exactly the bound, and this one reaches 10,001. The entry before it is already closed and adds
  // nothing to the depth.
  const std::string tooDeep = std::string(10000, '[') + std::string(10000, ']');
  const std::string bodies[] = {
      R"([{"remarks":"a","outbounds":[],"remarks":"b"}])",
      R"([{"remarks":"a","outbounds":[]},{"remarks":"b","outbounds":{}},{"outbounds":[],"outbounds":5}])",
      R"([{"outbounds":5,"outbounds":[1]}, {"remarks":null,"outbounds":[]}])",
      R"([{"remarks":{"x":[1,2.50]},"outbounds":[]},{"remarks":[true],"outbounds":[]}])",
      R"([{"remarks":true,"meta":{"serverDescription":1.0e3},"outbounds":[]}])",
      R"([{"meta":{"serverDescription":"a"},"meta":7,"outbounds":[]}])",
      R"([{"meta":{"serverDescription":"a"},"meta":{"x":1},"outbounds":[]}])",
      R"([{"meta":{"serverDescription":"a","serverDescription":null},"outbounds":[]}])",
      R"([{"meta":{"serverDescription":{"b":"c"}},"outbounds":[]}])",
      R"([{"meta":{"inner":{"serverDescription":"no"}},"x":{"remarks":"no","outbounds":[]},"outbounds":[]}])",
      R"([[{"remarks":"inner","outbounds":[]}],{"remarks":"\u00e9\ud83c\udde9\ud83c\uddea \"q\"","outbounds":[ ]}])",
      " \n[ {\"remarks\" : \"spaced\" ,\n \"outbounds\" : [ {\"a\" : 1} ] } ] trailing",
      R"([{"remarks":"a\udc00","outbounds":[]}])",
      R"([{"\udc00":1,"outbounds":[]}])",
      R"([{"remarks":"a","outbounds":[]},)",
      R"({"outbounds":[]})",
      "\"text\"",
      "[{\"remarks\":\"\xff\",\"outbounds\":[]}]",
      "[{\"outbounds\":[]}," + deep + "]",
      "[{\"outbounds\":[]}," + tooDeep + "]",
  };
  for (const std::string& body : bodies) {
    const auto want = byTree(body);
    const auto got = byPass(body);
    // The parser throws for a list without usable entries, so an empty result of the tree must
    // match a failure of the pass. It is an ASSERT because want is dereferenced below whenever got
    // has a value.
    ASSERT_EQ(got.has_value(), want.has_value() && !want->empty()) << body.substr(0, 80);
    if (got) {
      EXPECT_TRUE(*got == *want) << body.substr(0, 80);
    }
  }
  // The loop only shows that the two readers agree. These lines fix the answers themselves: the
  // depth bound, a lone surrogate failing the whole body, and the last of two duplicate keys
  // winning.
  EXPECT_TRUE(byPass("[{\"outbounds\":[]}," + deep + "]"));
  EXPECT_FALSE(byPass("[{\"outbounds\":[]}," + tooDeep + "]"));
  EXPECT_FALSE(byPass(R"([{"remarks":"a\udc00","outbounds":[]}])"));
  EXPECT_EQ(byPass(R"([{"remarks":"a","outbounds":[],"remarks":"b"}])")->at(0).remarks, "b");
}

TEST(SubDataParse, SubscriptionInformationHeader) {
  const QString body = R"([{"outbounds":[]}])";
  // Used is upload plus download, so 10 + 5 gives 15 and a missing part adds nothing. In
  // "upload=1=2; download=5; total=x" the first part is ignored, which leaves 5, and the
  // unreadable total becomes 0 rather than unset. Blanks around a part and empty parts are
  // skipped: 3 + 4 gives 7. Without the header used is 0, while total and expire stay unset.
  struct Case {
    const char* userinfo;  // nullptr: no header
    std::optional<qint64> used, total, expire;
  } cases[] = {
      {"upload=10; download=5; total=100; expire=1700086400", 15, 100, 1700086400},
      {"upload=10; download=5", 15, std::nullopt, std::nullopt},
      {"download=7", 7, std::nullopt, std::nullopt},
      {"upload=1=2; download=5; total=x", 5, 0, std::nullopt},
      {"  upload=3 ;download=4;; total=9000000000000", 7, 9'000'000'000'000, std::nullopt},
      {nullptr, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ReplyHeaders h;
    // The name is in mixed case here and in lower case in the round trip test below, so the lookup
    // must ignore case.
    if (c.userinfo) h.append({QByteArray("Subscription-Userinfo"), QByteArray(c.userinfo)});
    const SubData d = parseHeaders(body, h);
    EXPECT_EQ(d.used, c.used) << (c.userinfo ? c.userinfo : "none");
    EXPECT_EQ(d.total, c.total) << (c.userinfo ? c.userinfo : "none");
    EXPECT_EQ(d.expire, c.expire) << (c.userinfo ? c.userinfo : "none");
  }
}

TEST(SubDataParse, FallbackOnlyOverHttps) {
  const QString body = R"([{"outbounds":[]}])";
  EXPECT_EQ(parseHeaders(body, {{"fallback-url", "https://b.example/s/1"}}).fallback.value_or(""),
            "https://b.example/s/1");
  // A plain HTTP fallback is dropped, but the list itself still parses.
  EXPECT_FALSE(parseHeaders(body, {{"fallback-url", "http://b.example/s/1"}}).fallback);
  EXPECT_FALSE(parseHeaders(body, {}).fallback);
}

TEST(SubDataParse, MetaRoundTripsAndACacheWithoutItsTimeIsOld) {
  const QString body = R"([{"outbounds":[]}])";
  const SubData fresh = parseHeaders(
      body, {{"subscription-userinfo", "upload=1; download=2; total=30; expire=1800000000"},
             {"fallback-url", "https://b.example/s"}});
  const json::Value meta = fresh.meta();
  // The clock passed here is deliberately not kNow: at can equal kNow below only if it was
  // restored from the meta.
  const SubData back = SubData::parse(body, nullptr, &meta, QDateTime::currentDateTime());
  EXPECT_EQ(back.at, kNow);
  EXPECT_EQ(back.used, 3);
  EXPECT_EQ(back.total, 30);
  EXPECT_EQ(back.expire, 1800000000);
  EXPECT_EQ(back.fallback.value_or(""), "https://b.example/s");

  // Meta members are read leniently: 1.9e9 is accepted as a whole number, while a null used and a
  // fallback of the wrong type are left unset instead of failing the parse.
  const json::Value noTime = *json::decode(R"({"expire":1.9e9,"used":null,"fallback":5})");
  const SubData old = SubData::parse(body, nullptr, &noTime, kNow);
  // The missing time becomes the epoch, not the kNow passed in, so such a cache looks as old as it
  // can be.
  EXPECT_EQ(old.at.toMSecsSinceEpoch(), 0);
  EXPECT_EQ(old.expire, 1'900'000'000);
  EXPECT_FALSE(old.used);
  EXPECT_FALSE(old.fallback);
}

// A part of a day counts as a whole one: 129,600 seconds are 1.5 days and give 2, and a single
// second gives 1. At the very second of expiry 0 days are left but it is not yet expired; one
// second later it is. An expiry of 0 means the same as none, and a huge one is capped at the
// largest int instead of overflowing.
TEST(SubDataParse, DaysLeftAndExpiry) {
  SubData d = SubData::parse(R"([{"outbounds":[]}])", nullptr, nullptr, kNow);
  const qint64 now = kNow.toSecsSinceEpoch();
  struct Case {
    std::optional<qint64> expire;
    std::optional<int> days;
    bool expired;
  } cases[] = {
      {now + 86'400 + 43'200, 2, false},  // 1.5 days
      {now + 86'400, 1, false},
      {now + 1, 1, false},
      {now, 0, false},
      {now - 1, 0, true},
      {0, std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {std::numeric_limits<qint64>::max(), std::numeric_limits<int>::max(), false},
  };
  for (const Case& c : cases) {
    d.expire = c.expire;
    EXPECT_EQ(d.daysLeft(kNow), c.days) << c.expire.value_or(-1);
    EXPECT_EQ(d.expired(kNow), c.expired) << c.expire.value_or(-1);
  }
}

TEST(SubRecord, ReadsMembersWithDefaultsAndRefusesWrongTypes) {
  const auto sub = [](const char* text) {
    return kolv::Sub::fromJson(QJsonDocument::fromJson(text).object());
  };
  // The used value does not fit in 32 bits, and cap lies just below 2^53, up to which a double
  // holds every whole number exactly.
  const kolv::Sub full = sub(
      R"({"uuid":"u1","name":"Дом","status_text":"Активна","url":"https://s/1","ok":true,)"
      R"("days":12.7,"expire_at":"2030-05-01T10:00:00Z","used":6000000000000,)"
      R"("cap":9007199254740000,"autorenew":true,"renew_price":299.9,"play":"active",)"
      R"("wlp":true,"direct":false})");
  EXPECT_EQ(full.uuid, "u1");
  EXPECT_EQ(full.statusText, "Активна");
  EXPECT_TRUE(full.ok);
  // Fractions are cut off, not rounded: 12.7 days give 12, and the price 299.9 gives 299.
  EXPECT_EQ(full.days, 12);
  ASSERT_TRUE(full.expireAt);
  EXPECT_EQ(full.expireAt->toUTC(), QDateTime(QDate(2030, 5, 1), QTime(10, 0), Qt::UTC));
  // The time is kept in local time, which is why the line above converts it before comparing with
  // UTC.
  EXPECT_EQ(full.expireAt->timeSpec(), Qt::LocalTime);
  EXPECT_EQ(full.used, 6'000'000'000'000);
  EXPECT_EQ(full.cap, 9'007'199'254'740'000);
  EXPECT_TRUE(full.autorenew);
  EXPECT_EQ(full.renewPrice, 299);
  EXPECT_EQ(full.play.value_or(""), "active");
  EXPECT_TRUE(full.wlp);
  EXPECT_FALSE(full.direct);

  // Booleans never throw: a value of another type falls back to the member's default, which is
  // false for ok and autorenew but true for direct. A date string that cannot be read leaves
  // expireAt unset.
  const kolv::Sub empty = sub(R"({"ok":1,"autorenew":"yes","direct":0,"expire_at":"soon"})");
  EXPECT_EQ(empty.uuid, "");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.days, 0);
  EXPECT_FALSE(empty.expireAt);
  EXPECT_FALSE(empty.autorenew);
  EXPECT_FALSE(empty.renewPrice);
  EXPECT_FALSE(empty.play);
  EXPECT_TRUE(empty.direct);

  // Members that are strings or numbers do throw on a wrong type. For expire_at that means 7 is
  // refused, while the unreadable string "soon" above is not.
  for (const char* bad : {R"({"uuid":5})", R"({"days":"3"})", R"({"used":"1"})",
                          R"({"expire_at":7})", R"({"play":true})", R"({"renew_price":"9"})"})
    EXPECT_THROW(sub(bad), SubFormatError) << bad;
}

// Fetching from links on the service double's mirrors.
class SubFetch : public ::testing::Test {
 protected:
  // One double with two mirrors serves the whole suite; the second stands for another server and
  // for one that stalls. Its CA must be in the environment before the first fetch, or the TLS
  // connections to it would not be accepted.
  static void SetUpTestSuite() {
    double_ = new kolv::testing::ServiceDouble(2);
    qputenv("KOLV_TEST_CA", double_->caPath().toUtf8());
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  // The double outlives each test, so it is reset here before a test adds its own links.
  void SetUp() override {
    double_->reset();
    fake().clear();
  }
  // A thin wrapper made anew on each call; the links live in the shared double, so what one
  // wrapper sets another one sees.
  kolv::testing::AccountDouble fake() { return kolv::testing::AccountDouble(*double_); }
  QString url(const QString& key, int mirror = 0) { return fake().linkUrl(mirror, key); }

  static kolv::Device device() {
    kolv::Device d;
    d.hwid = "0123456789abcdef0123456789abcdef";
    d.os = "Linux";
    d.osVersion = "12 (6.1.0-18-amd64)";
    d.model = "ThinkPad";
    d.appVersion = "1.4.0";
    d.build = 140;
    return d;
  }

  SubData fetch(QStringList links, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return await(kolv::subscription::fetchSubscription(std::move(links), device(), limit));
  }
  // Returns the error so that one test can look at kind, detail and text together. If the fetch
  // succeeds, the failure is recorded and a "none" error returned, which lets the caller's
  // remaining checks run. Exceptions other than SubError pass through.
  SubError failure(QStringList links, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    try {
      fetch(std::move(links), limit);
    } catch (const SubError& e) {
      return e;
    }
    ADD_FAILURE() << "the fetch did not fail";
    return SubError("none", "");
  }

  static kolv::testing::ServiceDouble* double_;
};
kolv::testing::ServiceDouble* SubFetch::double_ = nullptr;

TEST_F(SubFetch, A200ListCarriesTheDeviceHeadersAndTheInformationHeaders) {
  using kolv::testing::location;
  fake().link("a", QJsonArray{location("Германия"), location("Нидерланды")},
              "upload=10; download=5; total=100; expire=1900000000", "https://b.example/s");
  const SubData d = fetch({url("a")});
  ASSERT_EQ(d.locations.size(), 2u);
  EXPECT_EQ(d.locations[1].remarks, "Нидерланды");
  EXPECT_EQ(d.used, 15);
  EXPECT_EQ(d.total, 100);
  EXPECT_EQ(d.expire, 1900000000);
  EXPECT_EQ(d.fallback.value_or(""), "https://b.example/s");

  const QJsonObject h = fake().lastHeaders("/sub/a");
  // Built from the app's name and the device's appVersion, os and build, in that order.
  EXPECT_EQ(h.value("User-Agent").toString(), "KOLV/1.4.0/Linux/140");
  EXPECT_EQ(h.value("x-hwid").toString(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(h.value("x-device-os").toString(), "Linux");
  EXPECT_EQ(h.value("x-ver-os").toString(), "12 (6.1.0-18-amd64)");
  EXPECT_EQ(h.value("x-device-model").toString(), "ThinkPad");
}

TEST_F(SubFetch, FailuresByKind) {
  fake().rawLink("gone404", 404, "no");
  fake().rawLink("gone410", 410, "no");
  fake().rawLink("html", 200, "<!doctype html><title>Вход</title>", "text/html");
  fake().rawLink("broken", 500, "oops", "text/plain");

  // Both 404 and 410 mean the link is gone, and this kind is given only when every link says so.
  // The detail is then empty, which leaves the blank before the bracket in text().
  SubError gone = failure({url("gone410"), url("gone404")});
  EXPECT_EQ(gone.kind, "gone");
  EXPECT_EQ(gone.detail, "");
  EXPECT_EQ(gone.text(), "SubError(gone )");

  SubError html = failure({url("html")});
  EXPECT_EQ(html.kind, "format");
  EXPECT_EQ(html.detail, "not a list of configs");

  SubError server = failure({url("broken")});
  EXPECT_EQ(server.kind, "network");
  EXPECT_EQ(server.detail, "HTTP 500");

  // A 404 beside another failure is not "gone".
  SubError mixed = failure({url("gone404"), url("broken")});
  EXPECT_EQ(mixed.kind, "network");
  EXPECT_EQ(mixed.detail, "HTTP 500");

  // The last failure decides: an unreadable body after a server error.
  SubError last = failure({url("broken"), url("html")});
  EXPECT_EQ(last.kind, "format");

  // Nothing is expected to listen on port 1, so the connection itself fails. The wording of that
  // error is not fixed, so only its presence is checked.
  SubError refused = failure({"https://127.0.0.1:1/sub/x"});
  EXPECT_EQ(refused.kind, "network");
  EXPECT_FALSE(refused.detail.isEmpty());
}

TEST_F(SubFetch, TheNextLinkIsTriedAndAStallEndsAtTheLimit) {
  using kolv::testing::location;
  fake().link("good", QJsonArray{location("Финляндия")});
  fake().rawLink("gone", 404, "no");
  EXPECT_EQ(fetch({url("gone"), url("good")}).locations[0].remarks, "Финляндия");

  // The second mirror takes requests and never answers.
  double_->setMode(1, "stall");
  // The first link answers 404 at once and the second uses up the 400 ms. The result is a timeout
  // of kind network, not "gone", since the second link never said that it was.
  SubError stalled = failure({url("gone"), url("good", 1)}, std::chrono::milliseconds(400));
  EXPECT_EQ(stalled.kind, "network");
  EXPECT_TRUE(stalled.detail.startsWith("timed out")) << stalled.detail.toStdString();
}

TEST_F(SubFetch, RedirectsKeepTheDeviceHeadersOnTheirOwnServerOnly) {
  using kolv::testing::location;
  fake().link("target", QJsonArray{location("Швеция")});
  // Same server.
  fake().rawLink("here", 302, "", "text/plain", url("target"));
  EXPECT_EQ(fetch({url("here")}).locations[0].remarks, "Швеция");
  EXPECT_EQ(fake().lastHeaders("/sub/target").value("x-hwid").toString(),
            "0123456789abcdef0123456789abcdef");

  // Another server, on another port or by another host name: the identity
  // stays behind.
  const auto awayTo = [&](const QString& elsewhere) {
    fake().rawLink("away", 301, "", "text/plain", elsewhere);
    EXPECT_EQ(fetch({url("away")}).locations[0].remarks, "Швеция");
    const QJsonObject h = fake().lastHeaders("/sub/target");
    EXPECT_FALSE(h.contains("x-hwid"));
    EXPECT_FALSE(h.contains("x-device-model"));
    EXPECT_FALSE(h.contains("x-ver-os"));
  };
  {
    SCOPED_TRACE("another port");
    awayTo(url("target", 1));
  }

  // Never down to plain HTTP.
  fake().rawLink("down", 302, "", "text/plain", "http://127.0.0.1:1/sub/target");
  // The detail shows that the redirect was turned down by rule; an attempt to connect to port 1
  // would have given a connection error instead.
  EXPECT_EQ(failure({url("down")}).detail, "redirect refused");

  // Nor round in circles.
  fake().rawLink("loop", 302, "", "text/plain", url("loop"));
  // The link redirects to itself, so only a bound on the number of redirects ends this before the
  // time limit.
  EXPECT_EQ(failure({url("loop")}).detail, "too many redirects");

  // A fresh system may have no /etc/hosts, and then no name at all.
  if (QHostInfo::fromName("localhost").addresses().isEmpty())
    GTEST_SKIP() << "another host name not tried: this machine resolves no names (\"localhost\" has no address)";
  SCOPED_TRACE("another host name");
  QString elsewhere = url("target");
  // Same machine and same port, with only the name changed: servers are told apart by the host as
  // written, not by the address it resolves to. This case stands last because the skip above
  // leaves the test.
  elsewhere.replace("127.0.0.1", "localhost");
  awayTo(elsewhere);
}

}  // namespace
