// The service API client against the service double: mirror fail-over, the
// envelope rule, error kinds, headers and time-outs.
#include "app/service/api.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "harness.h"
#include "launcher.h"

using kolv::Api;
using kolv::ApiError;

namespace {

using kolv::test::await;

// One second of a call's time-out lasts this long here; a stalled mirror costs
// two of them. Healthy loopback TLS answers well within, also on a machine
// busy with other builds and tests (a quarter second was not always enough
// for a fresh handshake there).
constexpr auto kUnit = std::chrono::milliseconds(1000);
constexpr int kTimeout = 2;

class ApiTest : public ::testing::Test {
 protected:
  // One double for the process: the app reads its trust and built-in
  // mirrors once.
  static void SetUpTestSuite() {
    double_ = new kolv::testing::ServiceDouble(4);
    qputenv("KOLV_TEST_CA", double_->caPath().toUtf8());
    qputenv("KOLV_API_MIRRORS", double_->addresses().join(',').toUtf8());
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  void SetUp() override { double_->reset(); }

  kolv::testing::ServiceDouble& fake() { return *double_; }

  std::unique_ptr<Api> api(QStringList addresses = {}) {
    auto a = std::make_unique<Api>("KOLV/0.9.8/Linux/30", std::move(addresses), "x64",
                                   "AAAAAAAAAAAAAAAAAAAAAA", "Linux");
    a->setTimeoutUnit(kUnit);
    return a;
  }

  // The mirror that answered an echo call.
  int echo(Api& a) {
    const QJsonObject reply = await(a.call("/api/app/echo", {}, kTimeout));
    return reply.value("mirror").toInt(-1);
  }

  int seenCount(int mirror) { return fake().seen(mirror).value("count").toInt(); }

  // Calls and gives the ApiError it fails with.
  ApiError failure(Api& a, QString path = "/api/app/echo") {
    try {
      await(a.call(path, {}, kTimeout));
    } catch (const ApiError& e) {
      return e;
    }
    ADD_FAILURE() << "the call did not fail";
    return ApiError("none", "");
  }

  static kolv::testing::ServiceDouble* double_;
};
kolv::testing::ServiceDouble* ApiTest::double_ = nullptr;

TEST_F(ApiTest, AFreshInstallationAsksTheFirstBuiltInMirror) {
  auto a = api();
  EXPECT_EQ(a->addresses(), fake().addresses());
  EXPECT_EQ(echo(*a), 0);
  EXPECT_EQ(a->index(), 0);
}

// Every way a mirror can fail to answer as the service: the call goes on to
// the next mirror, which then stays current.
TEST_F(ApiTest, AMirrorThatIsNotTheServiceIsSkippedAndTheNextOneSticks) {
  struct Fault {
    const char* name;
    std::function<void(kolv::testing::ServiceDouble&)> apply;
    QString failure;  // the text the call remembers for it, when all fail
  };
  const Fault faults[] = {
      {"refused", [](auto& d) { d.setMode(0, "refuse"); }, "Connection refused"},
      {"stalled", [](auto& d) { d.setMode(0, "stall"); }, "timed out after 2000 ms"},
      {"trickling", [](auto& d) { d.setMode(0, "trickle"); }, "timed out after 2000 ms"},
      {"untrusted TLS", [](auto& d) { d.setMode(0, "badtls"); }, "SSL handshake failed"},
      {"web page", [](auto& d) { d.setFixed(0, 200, "<html><body>Вход</body></html>"); },
       "not ours (HTTP 200)"},
      {"not UTF-8", [](auto& d) { d.setFixed(0, 200, "{\"ok\":true,\"x\":\"\xff\"}"); },
       "not ours (HTTP 200)"},
      {"ok is a number", [](auto& d) { d.setFixed(0, 200, R"({"ok":1})"); }, "not ours (HTTP 200)"},
      {"a list", [](auto& d) { d.setFixed(0, 200, R"([{"ok":true}])"); }, "not ours (HTTP 200)"},
      {"error page", [](auto& d) { d.setFixed(0, 502, "Bad Gateway"); }, "not ours (HTTP 502)"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    fake().reset();
    f.apply(fake());
    auto a = api({fake().address(0), fake().address(1)});
    EXPECT_EQ(echo(*a), 1);
    EXPECT_EQ(a->index(), 1);
    EXPECT_EQ(a->base(), fake().address(1));
    // The next call starts at the mirror that answered.
    const int before = seenCount(0);
    EXPECT_EQ(echo(*a), 1);
    EXPECT_EQ(seenCount(0), before);

    // With no mirror left, the call fails as "network" with this failure.
    auto alone = api({fake().address(0)});
    const ApiError e = failure(*alone);
    EXPECT_EQ(e.kind, "network");
    EXPECT_TRUE(e.detail.contains(f.failure)) << e.detail.toStdString();
    EXPECT_FALSE(e.detail.contains("/api/app/")) << e.detail.toStdString();
    EXPECT_TRUE(e.body.isEmpty());
  }
}

TEST_F(ApiTest, AnErrorStatusFromTheServiceEndsTheCallWithItsKind) {
  struct Case {
    int status;
    const char* kind;
  };
  for (const Case& c : {Case{401, "auth"}, Case{429, "slow"}, Case{503, "panel"}, Case{400, "http"},
                        Case{500, "http"}, Case{302, "http"}}) {
    SCOPED_TRACE(c.status);
    fake().reset();
    fake().setMode(0, "refuse");
    fake().setFixed(1, c.status, R"({"ok":false,"error":"session_revoked"})");
    auto a = api({fake().address(0), fake().address(1), fake().address(2)});
    const ApiError e = failure(*a);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.detail, QString::number(c.status));
    EXPECT_EQ(e.error(), "session_revoked");
    EXPECT_EQ(e.body.value("ok"), false);
    EXPECT_EQ(e.text(), QString("ApiError(%1 %2 session_revoked)").arg(c.kind).arg(c.status));
    // The service has spoken: no further mirror, and it is the current one.
    EXPECT_EQ(seenCount(2), 0);
    EXPECT_EQ(a->index(), 1);
  }
}

// The app's general handlers catch expected failures as std::runtime_error.
TEST_F(ApiTest, AFailedCallIsAnExpectedFailure) {
  fake().setMode(0, "refuse");
  auto a = api({fake().address(0)});
  try {
    await(a->call("/api/app/echo", {}, kTimeout));
    ADD_FAILURE() << "the call did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ApiError(network Connection refused )");
  }
}

TEST_F(ApiTest, AReplyWithOkFalseAndStatus200IsTheCallersToRead) {
  fake().setFixed(0, 200, R"({"ok":false,"error":"code_wrong"})");
  auto a = api({fake().address(0), fake().address(1)});
  const QJsonObject reply = await(a->call("/api/app/login/code", {{"code", "1"}}, kTimeout));
  EXPECT_EQ(reply.value("ok"), false);
  EXPECT_EQ(reply.value("error"), "code_wrong");
  EXPECT_EQ(seenCount(1), 0);
}

TEST_F(ApiTest, EveryMirrorDownGivesNetworkWithTheLastFailureAndKeepsTheIndex) {
  auto a = api({fake().address(0), fake().address(1), fake().address(2)});
  fake().setMode(0, "refuse");
  EXPECT_EQ(echo(*a), 1);
  fake().setMode(1, "refuse");
  fake().setMode(2, "stall");
  // Tried 1, 2, then 0: the last failure is mirror 0's.
  const ApiError e = failure(*a);
  EXPECT_EQ(e.kind, "network");
  EXPECT_EQ(e.detail, "Connection refused");
  EXPECT_EQ(a->index(), 1);
}

TEST_F(ApiTest, RequestsCarryTheDeviceHeadersAndTheBody) {
  auto a = api({fake().address(0)});
  a->setSession(QString("tok-123"));
  const QJsonObject reply = await(a->call("/api/app/echo", {{"name", "Ёж"}, {"n", 5}}, kTimeout));
  const QJsonObject h = reply.value("headers").toObject();
  EXPECT_EQ(h.value("Content-Type"), "application/json");
  EXPECT_EQ(h.value("User-Agent"), "KOLV/0.9.8/Linux/30");
  EXPECT_EQ(h.value("X-Abi"), "x64");
  EXPECT_EQ(h.value("X-Device-Os"), "Linux");
  EXPECT_EQ(h.value("X-Install"), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(h.value("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reply.value("body").toObject(), (QJsonObject{{"name", "Ёж"}, {"n", 5}}));

  // Empty device values and no session: those headers are left out.
  Api bare("KOLV/0/Linux/0", {fake().address(0)}, "", "", "");
  const QJsonObject h2 = await(bare.call("/api/app/echo")).value("headers").toObject();
  for (const char* name : {"X-Abi", "X-Device-Os", "X-Install", "Authorization"})
    EXPECT_FALSE(h2.contains(name)) << name;
}

TEST_F(ApiTest, HeadersAreSentInTheirOrder) {
  auto a = api();
  a->setSession(QString("t"));
  QStringList names;
  for (const auto& h : a->headers()) names << QString::fromLatin1(h.first);
  EXPECT_EQ(names, (QStringList{"Content-Type", "User-Agent", "X-Abi", "X-Device-Os", "X-Install",
                                "Authorization"}));
}

TEST_F(ApiTest, EachAttemptHasAConnectionOfItsOwn) {
  auto a = api({fake().address(0)});
  for (int i = 0; i < 3; ++i) echo(*a);
  const QJsonArray seen = fake().seen(0).value("requests").toArray();
  ASSERT_EQ(seen.size(), 3);
  QSet<int> peers;
  for (const QJsonValue& r : seen) peers << r.toObject().value("peer").toInt();
  EXPECT_EQ(peers.size(), 3);
}

TEST_F(ApiTest, ARedirectIsNotFollowedWithTheToken) {
  fake().setFixed(0, 302, "", {{"Location", fake().address(2) + "/api/app/echo"}});
  auto a = api({fake().address(0), fake().address(1)});
  a->setSession(QString("tok-123"));
  EXPECT_EQ(echo(*a), 1);
  EXPECT_EQ(seenCount(2), 0);
  auto alone = api({fake().address(0)});
  alone->setSession(QString("tok-123"));
  EXPECT_EQ(failure(*alone).detail, "not ours (HTTP 302)");
  EXPECT_EQ(seenCount(2), 0);
}

TEST_F(ApiTest, TheTimeOutHoldsForEachMirrorApart) {
  // Two stalls use up twice the time-out; the third mirror still gets its own.
  fake().setMode(0, "stall");
  fake().setMode(1, "trickle");
  auto a = api({fake().address(0), fake().address(1), fake().address(2)});
  EXPECT_EQ(echo(*a), 2);
}

TEST_F(ApiTest, AnAddressThatIsNotHttpsIsNeverSentTo) {
  auto a = api({"http://127.0.0.1:1", fake().address(0)});
  a->setSession(QString("tok"));
  EXPECT_EQ(echo(*a), 0);
  EXPECT_EQ(a->index(), 1);
}

TEST_F(ApiTest, NewAddressesKeepTheCurrentMirror) {
  auto a = api();
  const QStringList builtIn = fake().addresses();
  fake().setMode(0, "refuse");
  fake().setMode(1, "refuse");
  EXPECT_EQ(echo(*a), 2);

  a->setAddresses({"http://plain.example", "ftp://x"});
  EXPECT_EQ(a->addresses(), builtIn);
  EXPECT_EQ(a->index(), 2);

  const QString extra = "https://api.kolv-new.example";
  a->setAddresses({extra});
  EXPECT_EQ(a->addresses(), QStringList{extra} + builtIn);
  EXPECT_EQ(a->index(), 3);
  EXPECT_EQ(a->base(), builtIn[2]);
  EXPECT_EQ(echo(*a), 2);

  // Repeats of built-ins are not doubled; a current mirror that left the list
  // gives way to the first entry.
  a->setAddresses({builtIn[3], extra});
  EXPECT_EQ(a->addresses(), (QStringList{builtIn[3], extra, builtIn[0], builtIn[1], builtIn[2]}));
  EXPECT_EQ(a->base(), builtIn[2]);
}

TEST_F(ApiTest, LinksAreMovedOntoTheWorkingMirror) {
  auto a = api({"https://a.example", "https://b.example"});
  struct Case {
    QString url, expected;
  };
  for (const Case& c :
       {Case{"https://old.example/x/app/open/t0k?x=1", "https://a.example/app/open/t0k?x=1"},
        Case{"https://old.example/pay/123", "https://old.example/pay/123"},
        Case{"https://x/app/open/a/app/open/b", "https://a.example/app/open/a/app/open/b"}})
    EXPECT_EQ(a->onGoodAddress(c.url), c.expected) << c.url.toStdString();
  EXPECT_TRUE(Api::safe("https://pay.example/1"));
  for (const char* u : {"http://pay.example/1", "HTTPS://x", "javascript:alert(1)", ""})
    EXPECT_FALSE(Api::safe(u)) << u;
}

}  // namespace

namespace {

TEST_F(ApiTest, TheServiceTextsOfAReplyAndOfAFailureComeWithoutWhatReordersThem) {
  fake().setFixed(0, 200,
                  R"({"ok":true,"title":"Файл \u202Egpj.exe\u202C","token":"s3cr3t.TOKEN-_~","id":42,)"
                  R"("items":[{"text":"\u2066Ответ\u2069\u0007"}]})");
  auto a = api({fake().address(0)});
  const QJsonObject reply = await(a->call("/api/app/support", {}, kTimeout));
  EXPECT_EQ(reply.value("title").toString(), QStringLiteral(u"Файл gpj.exe"));
  EXPECT_EQ(reply.value("token").toString(), "s3cr3t.TOKEN-_~");
  EXPECT_EQ(reply.value("id"), QJsonValue(42));
  EXPECT_EQ(reply.value("items").toArray().at(0).toObject().value("text").toString(), QStringLiteral(u"Ответ"));

  fake().setFixed(0, 400, R"({"ok":false,"error":"\u202Ewrong","message":"\u202Etxt.exe"})");
  const ApiError e = failure(*a);
  EXPECT_EQ(e.kind, "http");
  EXPECT_EQ(e.error(), "wrong");
  EXPECT_EQ(e.body.value("message").toString(), "txt.exe");
}

}  // namespace
