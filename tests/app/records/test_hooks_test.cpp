// The test settings of service/test_hooks.h, with the release list, the API
// client and the connectivity check compiled twice: as a default build
// (test_hooks_off_test) and as a build for tests (test_hooks_on_test). The
// environment names a release key, a CA and every other setting; only the
// build for tests may follow them.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <sodium.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <optional>

#include "app/records/releases.h"
#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "app/service/test_hooks.h"
#include "launcher.h"
#include "release_signer.h"

namespace {

using kolv::ReleaseList;
namespace test_hooks = kolv::test_hooks;

// What the build says, not what the header makes of it.
constexpr bool kOn = KOLV_TEST_HOOKS != 0;

using kolv::test::Signer;

template <typename T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// Everything is in the environment before the first read: each setting is
// read once.
class TestHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    signer = new Signer;
    double_ = new kolv::testing::ServiceDouble(1);
    listKey = double_->control("GET", "/releases/key").value("key").toString();
    // Two keys cannot share one setting: the local signer's goes in, the
    // double's list is checked by its TLS alone (its own key is added below).
    qputenv(test_hooks::kReleaseKey, signer->key().toUtf8());
    qputenv(test_hooks::kTestCa, double_->caPath().toUtf8());
    qputenv(test_hooks::kApiMirrors, double_->address(0).toUtf8());
    qputenv(test_hooks::kReleaseList, (double_->address(0) + "/lists/builtin.json").toUtf8());
    qputenv(test_hooks::kCheckPages, "https://127.0.0.1:9/generate_204");
    qputenv(test_hooks::kUsersDir, "/tmp/kolv-test-users");
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
    delete signer;
    signer = nullptr;
  }
  static Signer* signer;
  static kolv::testing::ServiceDouble* double_;
  static QString listKey;
};
Signer* TestHooks::signer = nullptr;
kolv::testing::ServiceDouble* TestHooks::double_ = nullptr;
QString TestHooks::listKey;

TEST_F(TestHooks, AListSignedByAKeyFromTheEnvironment) {
  const std::optional<ReleaseList> list =
      ReleaseList::open(signer->envelope(R"({"format":1,"made":3})"));
  EXPECT_EQ(list.has_value(), kOn);
}

TEST_F(TestHooks, AListServedUnderACaFromTheEnvironment) {
  // The double's own key is trusted here in both builds: what is left to
  // decide is the CA of the page it comes from.
  ReleaseList::standKeys() << listKey;
  const QJsonObject body{{"document", QJsonObject{{"format", 1}, {"made", 9}}},
                         {"key", "run"},
                         {"path", "/lists/a.json"}};
  ASSERT_TRUE(double_->control("POST", "/releases/list", body).value("ok").toBool());
  const std::optional<ReleaseList> list =
      await(ReleaseList::fetch({double_->address(0) + "/lists/a.json"}, 0, "KOLV/1/Linux/1"));
  EXPECT_EQ(list.has_value(), kOn);
  ReleaseList::standKeys().removeAll(listKey);
}

TEST_F(TestHooks, PlacesMirrorsPagesAndRecords) {
  const QString users = kolv::connectivity::recordPath();
  if (kOn) {
    EXPECT_EQ(kolv::releases::builtInPlace(), double_->address(0) + "/lists/builtin.json");
    EXPECT_EQ(kolv::api::builtInMirrors(), QStringList{double_->address(0)});
    EXPECT_EQ(kolv::connectivity::settings().pages,
              QStringList{"https://127.0.0.1:9/generate_204"});
    EXPECT_TRUE(users.startsWith("/tmp/kolv-test-users/")) << users.toStdString();
  } else {
    EXPECT_EQ(kolv::releases::builtInPlace(), QStringLiteral(KOLV_RELEASE_LIST));
    EXPECT_EQ(kolv::api::builtInMirrors(),
              QString::fromUtf8(KOLV_API_MIRRORS).split(',', Qt::SkipEmptyParts));
    EXPECT_EQ(kolv::connectivity::settings().pages.size(), 2);
    EXPECT_FALSE(kolv::connectivity::settings().pages.join(',').contains("127.0.0.1"));
    EXPECT_TRUE(users.startsWith("/var/lib/kolv-users/")) << users.toStdString();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
