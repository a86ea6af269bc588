// A whole application for a test: the real AppModel on the real Store (in a
// folder of its own, secrets in memory), the real kolvd on a socket in that
// folder, the service double as every account-API mirror, and a ManualClock
// that the test moves.
//
//   AppWorld world;                      // daemon up, store empty
//   world.storeText("consent", "2");     // what the store holds before start
//   world.start();                       // AppModel::init, not awaited
//   ASSERT_TRUE(world.waitReady());
//   world.clock.advance(30min);          // timers fire
//   EXPECT_EQ(world.requests(), 0);      // nothing asked of the service
//
// The service double is one per test process, so the API client's built-in
// mirrors (read once per process) are its mirrors.
#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "app/service/clock.h"
#include "app/service/keychain_memory.h"
#include "app/model/model.h"
#include "launcher.h"

namespace kolv::test {

class AppWorld {
 public:
  struct Options {
    bool daemon = true;  // the real kolvd; without it every daemon call fails as unreachable
    // Run before kolvd's own command line (a program and its arguments).
    QStringList daemonPrefix = {};
  };
  AppWorld() : AppWorld(Options{}) {}
  explicit AppWorld(Options options);
  ~AppWorld();
  AppWorld(const AppWorld&) = delete;
  AppWorld& operator=(const AppWorld&) = delete;

  // The store's contents before start(); a later start sees them.
  void storeText(const QString& key, const QString& value);
  void storeSecret(const QString& key, const QString& value);
  // What the store's key file holds once the store has written what was
  // asked before (it writes on a thread of its own).
  std::optional<QString> storedText(const QString& key) const;
  // What the key file holds at this very moment, with no wait: for a check
  // made as something happens (a request leaving, the browser asked).
  std::optional<QString> storedTextNow(const QString& key) const;

  // The model, made at the first call.
  AppModel& model();
  // AppModel::init, not awaited, as the entry does.
  void start();
  bool waitReady();
  // Waits for done() while the clock moves on a second for every 100 ms of
  // waiting, at most seconds of the clock; gives done().
  bool untilTicking(const std::function<bool()>& done, int seconds = 120);

  // The process-wide service double and how many requests it got in all.
  static testing::ServiceDouble& service();
  static int requests();
  // The "ev" of each event the app sent to /api/app/event, in order.
  static QStringList events();
  static void resetService();

  ManualClock& clock;
  QTemporaryDir dir;
  std::shared_ptr<MemoryKeychain> secrets = std::make_shared<MemoryKeychain>();
  // The store's keychain when set before model() (a double in front of
  // secrets); secrets itself otherwise.
  std::shared_ptr<Keychain> keychain;
  QString storeDir() const { return dir.filePath("store"); }

 private:
  bool startDaemon(const QStringList& prefix);

  QProcess daemon_;
  // Kept to the end of the process with the clock its timers are on, as the
  // product's model is: work it leaves running still finds it.
  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<AppModel> model_;
};

}  // namespace kolv::test
