// Secrets through a real Secret Service. ctest runs this inside a private
// D-Bus session (dbus-run-session); the test starts and unlocks a keyring in
// the harness's temporary HOME, so the person's own keyring is never touched.
#include "app/service/keychain.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <exception>
#include <optional>

#include "app/service/store.h"
#include "harness.h"

namespace {

using kolv::test::await;

TEST(SecretService, SecretsLiveInTheKeyringAcrossStores) {
  if (qEnvironmentVariable("KOLV_PRIVATE_BUS") != "1")
    GTEST_SKIP() << "needs the private session bus that ctest sets up";

  QProcess keyring;
  keyring.start("gnome-keyring-daemon", {"--unlock", "--components=secrets"});
  ASSERT_TRUE(keyring.waitForStarted());
  // An empty password would make it wait for a prompt.
  keyring.write("test-password");
  keyring.closeWriteChannel();
  ASSERT_TRUE(keyring.waitForFinished(20000));  // it forks and stays on the bus
  ASSERT_EQ(keyring.exitCode(), 0) << keyring.readAllStandardError().toStdString();
  // Its forked daemon may take the bus name only after the parent is gone. A
  // call before that would make the bus start a keyring of its own, with the
  // bus's HOME and no password: one that can only ask for one in a prompt.
  const QString name = "org.freedesktop.secrets";
  QDBusServiceWatcher watch(name, QDBusConnection::sessionBus(),
                            QDBusServiceWatcher::WatchForRegistration);
  bool owned = false;
  QObject::connect(&watch, &QDBusServiceWatcher::serviceRegistered, [&] { owned = true; });
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  ASSERT_TRUE(bus);
  owned = owned || bus->isServiceRegistered(name).value();
  ASSERT_TRUE(kolv::test::waitUntil([&] { return owned; }, std::chrono::seconds(20)));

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
