// The app against hostile servers on loopback: endless and oversized replies
// of the account API, server lists, check pages and the diagnostics probes
// end at their bounds with their failure text, while what a real reply
// brings still passes, and the app's memory, read back from the kernel,
// stays within a few times the bound. And against another user: a store
// folder that others can change is never read, and the app starts without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/model/model.h"
#include "app/records/subscription.h"
#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "app/service/store.h"
#include "app_world.h"
#include "harness.h"
#include "hostile.h"

using kolv::test::AppWorld;
using kolv::test::await;
using kolv::test::waitUntil;
using kolv::testing::HostileServer;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = 1 << 20;
constexpr qint64 kApiMax = kolv::api::kMaxReplyBytes;
constexpr qint64 kListMax = kolv::subscription::kMaxListBytes;

// How far above what was in use before the peak went while run ran, in MiB;
// none where the kernel keeps no fresh peak.
template <typename F>
std::optional<double> growthMiB(F&& run) {
  const long before = kolv::testing::residentKiB();
  const bool fresh = kolv::testing::resetPeak();
  run();
  if (!fresh) return std::nullopt;
  return double(kolv::testing::peakKiB() - before) / 1024.0;
}

class Bounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostile_ = new HostileServer;
    caDir_ = new QTemporaryDir;
    // The double's trust is set first; the API client reads it once, after this.
    const QString doubleCa = AppWorld::service().caPath();
    qputenv("KOLV_TEST_CA",
            kolv::testing::joinedCa(caDir_->path(), {doubleCa, hostile_->caPath()}).toUtf8());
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

TEST_F(Bounds, ApiRepliesPastTheBoundEndWithTheirFailureAndARealOnePasses) {
  struct Case {
    QString base;
    bool over;
  } cases[] = {
      {hostile().https("/endless-json"), true},
      {hostile().https("/close"), true},
      {hostile().https("/huge-json/" + size(kApiMax + 1)), true},
      {hostile().https("/huge-json/" + size(kApiMax)), false},
  };
  for (const Case& c : cases) {
    kolv::Api api("KOLV/0.9.8/Linux/30", {c.base}, "x64", "AAAAAAAAAAAAAAAAAAAAAA", "Linux");
    std::optional<kolv::ApiError> error;
    QJsonObject reply;
    const auto growth = growthMiB([&] {
      try {
        reply = await(api.call("/api/app/account", {}, 30));
      } catch (const kolv::ApiError& e) {
        error = e;
      }
    });
    const std::string what = c.base.toStdString();
    if (c.over) {
      ASSERT_TRUE(error) << what;
      EXPECT_EQ(error->kind, "network") << what;
      EXPECT_EQ(error->detail, "larger than 8 MiB") << what;
      if (growth) {
        EXPECT_LT(*growth, 4.0 * kApiMax / kMiB) << what;
      }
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
  } cases[] = {
      {hostile().https("/endless/sub"), true},
      {hostile().http("/endless/sub"), true},
      {hostile().https("/close/sub"), true},
      {hostile().https("/huge/" + size(kListMax + 1) + "/sub"), true},
      {hostile().https("/huge/" + size(kListMax) + "/sub"), false},
  };
  for (const Case& c : cases) {
    std::optional<kolv::SubError> error;
    std::optional<kolv::SubData> data;
    const auto growth = growthMiB([&] {
      try {
        data = await(kolv::subscription::fetchSubscription({c.link}, device, 30s));
      } catch (const kolv::SubError& e) {
        error = e;
      }
    });
    const std::string what = c.link.toStdString();
    if (c.over) {
      ASSERT_TRUE(error) << what;
      EXPECT_EQ(error->kind, "format") << what;
      EXPECT_EQ(error->detail, "list larger than 16 MiB") << what;
      if (growth) {
        EXPECT_LT(*growth, 4.0 * kListMax / kMiB) << what;
      }
    } else {
      ASSERT_FALSE(error) << what << " " << error->text().toStdString();
      EXPECT_EQ(data->locations.size(), 1u);
    }
  }
}

TEST_F(Bounds, ACheckPageThatNeverEndsStillGivesItsStatus) {
  std::optional<int> status;
  const auto growth = growthMiB([&] {
    status = await(kolv::connectivity::get(hostile().http("/endless/generate_204"), 30s, std::nullopt));
  });
  EXPECT_EQ(status, 200);
  if (growth) {
        EXPECT_LT(*growth, 8.0);
      }
}

TEST_F(Bounds, DiagnosticsProbesOfEndlessMirrorsAndListsEndAtTheBound) {
  AppWorld world;
  world.storeText("consent", "2");
  world.storeText("cabinet", QString::fromUtf8(QJsonDocument(QJsonArray{hostile().https("/endless-json")})
                                                   .toJson(QJsonDocument::Compact)));
  world.storeSecret("sub_url", hostile().https("/endless/sub"));
  kolv::connectivity::settings().pages = {hostile().http("/endless/generate_204")};
  world.start();
  ASSERT_TRUE(world.waitReady());
  ASSERT_TRUE(waitUntil([&] { return !world.model().refreshing; }, 30s));

  QString report;
  const auto growth = growthMiB([&] { report = await(world.model().diagnose()); });
  QStringList lines = report.split('\n');
  for (QString& l : lines) l.replace(QRegularExpression(", \\d+ мс$"), "");
  EXPECT_TRUE(lines.contains("интернет — есть")) << report.toStdString();
  EXPECT_TRUE(lines.contains("кабинет 127.0.0.1 — ответ длиннее 8 МБ")) << report.toStdString();
  EXPECT_TRUE(lines.contains("подписка 127.0.0.1 — ответ длиннее 16 МБ")) << report.toStdString();
  if (growth) {
        EXPECT_LT(*growth, 4.0 * (kApiMax + kListMax) / kMiB);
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
