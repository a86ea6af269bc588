// The app against hostile servers on loopback: endless and oversized replies
// of the account API, server lists, release lists, check pages and the
// diagnostics probes end at their bounds with their failure text, while what
// a real reply brings still passes, and what the server could hand out before
// the app stopped reading stays near the bound, also when the app's thread is
// slow to take what comes. And against another user: a store folder that others can
// change is never read, and the app starts without it.
#include "hostile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "app/model/model.h"
#include "app/records/releases.h"
#include "app/records/subscription.h"
#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "app/service/picture.h"
#include "app/service/store.h"
#include "app_world.h"
#include "harness.h"

using kolv::test::AppWorld;
using kolv::test::await;
using kolv::test::waitUntil;
using kolv::testing::BusyThread;
using kolv::testing::HostileServer;
using kolv::testing::mostLetIn;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = 1 << 20;
constexpr qint64 kApiMax = kolv::api::kMaxReplyBytes;
constexpr qint64 kListMax = kolv::subscription::kMaxListBytes;

class Bounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostile_ = new HostileServer;
    caDir_ = new QTemporaryDir;
    // The double's trust is set first; the API client reads it once, after this.
    const QString doubleCa = AppWorld::service().caPath();
    qputenv("KOLV_TEST_CA",
            kolv::testing::joinedCa(caDir_->path(), {doubleCa, hostile_->caPath()}).toUtf8());
    // What the first exchange of a process loads once (TLS, the trusted
    // certificates) is no reply's memory.
    kolv::Api warm("KOLV/0.9.8/Linux/30", {hostile_->https("/huge-json/100")}, "x64",
                   "AAAAAAAAAAAAAAAAAAAAAA", "Linux");
    (void)await(warm.call("/api/app/account", {}, 30));
  }
  static void TearDownTestSuite() {
    delete hostile_;
    delete caDir_;
  }
  static HostileServer& hostile() { return *hostile_; }

  static HostileServer* hostile_;
  static QTemporaryDir* caDir_;
};
HostileServer* Bounds::hostile_ = nullptr;
QTemporaryDir* Bounds::caDir_ = nullptr;

QString size(qint64 n) { return QString::number(n); }

// The server's count for url within what a reader bounded to max lets in.
void expectLetIn(HostileServer& server, const QString& url, qint64 max, int requests,
                 const std::string& what) {
  const HostileServer::Sent sent = server.sent(url);
  EXPECT_EQ(sent.requests, requests) << what;
  EXPECT_GE(sent.bytes, 0) << what << ": still answered";
  EXPECT_LE(sent.bytes, requests * mostLetIn(max)) << what;
}

TEST_F(Bounds, ApiRepliesPastTheBoundEndWithTheirFailureAndARealOnePasses) {
  struct Case {
    QString base;
    bool over;
    bool endless;
  } cases[] = {
      {hostile().https("/endless-json/a"), true, true},
      {hostile().https("/close/a"), true, true},
      {hostile().https("/huge-json/" + size(kApiMax + 1) + "/a"), true, false},
      {hostile().https("/huge-json/" + size(kApiMax) + "/a"), false, false},
      {hostile().https("/chunked-json/" + size(kApiMax + 1) + "/a"), true, false},
      {hostile().https("/chunked-json/" + size(kApiMax) + "/a"), false, false},
  };
  for (const Case& c : cases) {
    kolv::Api api("KOLV/0.9.8/Linux/30", {c.base}, "x64", "AAAAAAAAAAAAAAAAAAAAAA", "Linux");
    std::optional<kolv::ApiError> error;
    QJsonObject reply;
    std::optional<BusyThread> busy;
    if (c.endless) busy.emplace();
    try {
      reply = await(api.call("/api/app/account", {}, 30));
    } catch (const kolv::ApiError& e) {
      error = e;
    }
    const std::string what = c.base.toStdString();
    if (busy) {
      EXPECT_EQ(busy->stops(), 1) << what;
    }
    if (c.over) {
      ASSERT_TRUE(error) << what;
      EXPECT_EQ(error->kind, "network") << what;
      EXPECT_EQ(error->detail, "larger than 8 MiB") << what;
      expectLetIn(hostile(), c.base + "/api/app/account", kApiMax, 1, what);
    } else {
      ASSERT_FALSE(error) << what << " " << error->text().toStdString();
      EXPECT_EQ(reply.value("ok"), QJsonValue(true));
    }
  }
}

TEST_F(Bounds, EndlessAndOversizedServerListsAreRefusedAndARealOneIsTaken) {
  const kolv::Device device;
  struct Case {
    QString link;
    bool over;
    bool endless;
  } cases[] = {
      {hostile().https("/endless/sub"), true, true},
      {hostile().http("/endless/plain/sub"), true, true},
      {hostile().https("/close/sub"), true, true},
      {hostile().https("/huge/" + size(kListMax + 1) + "/sub"), true, false},
      {hostile().https("/huge/" + size(kListMax) + "/sub"), false, false},
      {hostile().https("/chunked/" + size(kListMax + 1) + "/sub"), true, false},
      {hostile().https("/chunked/" + size(kListMax) + "/sub"), false, false},
  };
  for (const Case& c : cases) {
    std::optional<kolv::SubError> error;
    std::optional<kolv::SubData> data;
    std::optional<BusyThread> busy;
    if (c.endless) busy.emplace();
    try {
      data = await(kolv::subscription::fetchSubscription({c.link}, device, 30s));
    } catch (const kolv::SubError& e) {
      error = e;
    }
    const std::string what = c.link.toStdString();
    if (busy) {
      EXPECT_EQ(busy->stops(), 1) << what;
    }
    if (c.over) {
      ASSERT_TRUE(error) << what;
      EXPECT_EQ(error->kind, "format") << what;
      EXPECT_EQ(error->detail, "list larger than 16 MiB") << what;
      expectLetIn(hostile(), c.link, kListMax, 1, what);
    } else {
      ASSERT_FALSE(error) << what << " " << error->text().toStdString();
      EXPECT_EQ(data->locations.size(), 1u);
    }
  }
}

TEST_F(Bounds, ReleaseListsThatNeverEndAreDropped) {
  // Where each is answered from: a redirect's target.
  const std::pair<QString, QString> places[] = {
      {hostile().https("/endless/list"), hostile().https("/endless/list")},
      {hostile().https("/to/endless/moved/list"), hostile().https("/endless/moved/list")},
      {hostile().https("/chunked/" + size(kolv::releases::kMaxListBytes + 1)),
       hostile().https("/chunked/" + size(kolv::releases::kMaxListBytes + 1))},
  };
  for (const auto& [place, answered] : places) {
    std::optional<kolv::ReleaseList> list;
    BusyThread busy;
    list = await(kolv::ReleaseList::fetch({place}, 0, "KOLV test", 30s));
    const std::string what = place.toStdString();
    EXPECT_FALSE(list) << what;
    EXPECT_EQ(busy.stops(), 1) << what;
    expectLetIn(hostile(), answered, kolv::releases::kMaxListBytes, 1, what);
  }
}

TEST_F(Bounds, ACheckPageThatNeverEndsStillGivesItsStatus) {
  std::optional<int> status;
  BusyThread busy;
  const QString page = hostile().http("/endless/check/generate_204");
  status = await(kolv::connectivity::get(page, 30s, std::nullopt));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(busy.stops(), 1);
  // The status is all it reads: no more than the read-ahead.
  expectLetIn(hostile(), page, 0, 1, "check page");
}

TEST_F(Bounds, DiagnosticsProbesOfEndlessMirrorsAndListsEndAtTheBound) {
  AppWorld world;
  world.storeText("consent", "2");
  // One mirror straight, one through a redirect, and the list through one.
  const QJsonArray mirrors{hostile().https("/endless-json/d"), hostile().https("/to/endless-json/d")};
  world.storeText("cabinet",
                  QString::fromUtf8(QJsonDocument(mirrors).toJson(QJsonDocument::Compact)));
  world.storeSecret("sub_url", hostile().https("/to/endless/d/sub"));
  kolv::connectivity::settings().pages = {hostile().http("/endless/d/generate_204")};
  world.start();
  ASSERT_TRUE(world.waitReady());
  ASSERT_TRUE(waitUntil([&] { return !world.model().refreshing; }, 30s));

  // What the start asked of them is not the probes'.
  const auto before = [&](const QString& url) { return hostile().sent(url); };
  const QString mirrorPath = hostile().https("/endless-json/d/api/app/release");
  const QString listPath = hostile().https("/endless/d/sub");
  const HostileServer::Sent mirrorBefore = before(mirrorPath), listBefore = before(listPath);
  QString report;
  BusyThread busy;
  report = await(world.model().diagnose());
  // The two mirrors', the list's and the check page's, at least.
  EXPECT_GE(busy.stops(), 4);
  QStringList lines = report.split('\n');
  for (QString& l : lines) l.replace(QRegularExpression(", \\d+ мс$"), "");
  EXPECT_TRUE(lines.contains("интернет — есть")) << report.toStdString();
  EXPECT_EQ(lines.filter(QRegularExpression("^кабинет 127\\.0\\.0\\.1:\\d+ — ответ длиннее 8 МБ$")).size(), 2)
      << report.toStdString();
  EXPECT_TRUE(lines.contains("подписка 127.0.0.1 — ответ длиннее 16 МБ")) << report.toStdString();
  // Both mirrors are answered at one path, the second through a redirect
  // (the release check of the model may ask there too meanwhile).
  const HostileServer::Sent mirror = hostile().sent(mirrorPath), list = hostile().sent(listPath);
  const int mirrorAsked = mirror.requests - mirrorBefore.requests;
  EXPECT_GE(mirrorAsked, 2);
  EXPECT_LE(mirror.bytes - mirrorBefore.bytes, mirrorAsked * mostLetIn(kApiMax));
  EXPECT_EQ(list.requests - listBefore.requests, 1);
  EXPECT_LE(list.bytes - listBefore.bytes, mostLetIn(kListMax));
}

TEST_F(Bounds, APictureComesOnlyOverHttpsWithinItsBytesAndTime) {
  const struct {
    QString url;
    QSize size;       // empty: none
    QString failure;  // a beginning of it
    int requests;
  } cases[] = {
      {hostile().https("/png/640x480/p1.png"), {85, 64}, "", 1},
      // A redirect to another https address is followed.
      {hostile().https("/to/png/320x320/p2.png"), {64, 64}, "", 1},
      {hostile().http("/png/640x480/p3.png"), {}, "not an https address", 0},
      {hostile().https("/endless/p4.png"), {}, "larger than 4 MiB", 1},
      {hostile().https("/stall/p5.png"), {}, "timed out after 1000 ms", 1},
      // Answered without a body: nothing counted.
      {hostile().https("/nothing/p6.png"), {}, "HTTP 404", 0},
      // A drawing, whatever its name says: not read past its first bytes.
      {hostile().https("/svg-bomb/p7.png"), {}, "not a picture", 1},
      // Minutes of decoding in 4 MB: refused from their structure.
      {hostile().https("/jpeg-scans/p8.jpg"), {}, "too many scans", 1},
      {hostile().https("/png-zeros/p9.png"), {}, "image data beyond its size", 1},
  };
  for (const auto& c : cases) {
    const std::string what = c.url.toStdString();
    std::optional<BusyThread> busy;
    if (c.failure.startsWith("larger")) busy.emplace();
    // A second to the one that stalls; the others' 4 MB in no hurry.
    const auto limit = c.failure.startsWith("timed") ? 1s : kolv::picture::kTimeout;
    const kolv::picture::Got got = await(kolv::picture::fetch(QUrl(c.url), {64, 64}, limit));
    if (c.size.isEmpty()) {
      EXPECT_TRUE(got.image.isNull()) << what;
      EXPECT_TRUE(got.failure.startsWith(c.failure)) << what << ": " << got.failure.toStdString();
    } else {
      EXPECT_EQ(got.image.size(), c.size) << what << ": " << got.failure.toStdString();
    }
    const QString answered = c.url.contains("/to/") ? hostile().https("/png/320x320/p2.png") : c.url;
    expectLetIn(hostile(), answered, kolv::picture::kMaxBytes, c.requests, what);
  }
}

TEST_F(Bounds, AStoreOthersCanChangeIsNotReadAndTheAppStartsWithoutIt) {
  AppWorld world;
  // Its mirror list would send the session to another server.
  world.storeText("cabinet", QString::fromUtf8(QJsonDocument(QJsonArray{hostile().https("/huge-json/100")})
                                                   .toJson(QJsonDocument::Compact)));
  world.storeText("consent", "2");
  ASSERT_EQ(chmod(QFile::encodeName(world.storeDir()), 0777), 0);
  world.start();
  ASSERT_TRUE(world.waitReady());
  EXPECT_FALSE(world.model().consent);
  EXPECT_EQ(world.model().api->addresses(), kolv::api::builtInMirrors());
  EXPECT_FALSE(world.model().store->onDisk());
  // Nothing goes into it later either, and the clean-up of old copies finds no folder.
  await(world.model().store->setText("consent", "2"));
  world.clock.advance(2min);
  QCoreApplication::processEvents();
  EXPECT_EQ(world.storedText("consent"), "2");  // the planted value, not ours
  EXPECT_FALSE(QFile::exists(world.storeDir() + "/cache"));
  chmod(QFile::encodeName(world.storeDir()), 0700);
}

}  // namespace
