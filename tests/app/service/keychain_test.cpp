// Secrets through a real Secret Service. ctest runs this inside a private
// D-Bus session (dbus-run-session); the test starts and unlocks a keyring in
// the harness's temporary HOME, so the person's own keyring is never touched.
#include "app/service/keychain.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <exception>
#include <optional>

#include "app/service/store.h"
#include "harness.h"
#include "test_keyring.h"

namespace {

using kolv::test::await;

TEST(SecretService, SecretsLiveInTheKeyringAcrossStores) {
  if (qEnvironmentVariable("KOLV_PRIVATE_BUS") != "1")
    GTEST_SKIP() << "needs the private session bus that ctest sets up";

  const QString failed = kolv::test::startKeyring();
  ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();

  QTemporaryDir dir;
  const QString service = "KOLV-test";
  {
    auto store = await(kolv::Store::open(kolv::systemKeychain(service), dir.path()));
    EXPECT_EQ(await(store->secret("session")), std::nullopt);
    await(store->setSecret("session", QString("tok-Ж-1")));
    await(store->setSecret("sub_url", QString("https://sub.example/s/1")));
    EXPECT_EQ(await(store->secret("session")), "tok-Ж-1");
  }
  {
    auto store = await(kolv::Store::open(kolv::systemKeychain(service), dir.path()));
    EXPECT_EQ(await(store->secret("session")), "tok-Ж-1");
    await(store->forgetAccount());
    EXPECT_EQ(await(store->secret("sub_url")), std::nullopt);
    EXPECT_EQ(store->text("secrets_dropped"), std::nullopt);  // the deletes went through
  }
  // Straight at the keychain: the deletes were real, and deleting again is fine.
  auto keychain = kolv::systemKeychain(service);
  EXPECT_EQ(await(keychain->read("session")), std::nullopt);
  EXPECT_NO_THROW(await(keychain->remove("session")));
}

}  // namespace
