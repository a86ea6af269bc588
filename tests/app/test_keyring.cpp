#include "test_keyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <utility>

#include <gtest/gtest.h>

namespace kolv::test {

bool keyringWithSession(const QString& session) {
  const QString failed = startKeyring();
  if (!failed.isEmpty()) {
    ADD_FAILURE() << failed.toStdString();
    return false;
  }
  QKeychain::WritePasswordJob job(QStringLiteral("KOLV"));
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  job.setKey(QStringLiteral("session"));
  job.setTextData(session);
  bool done = false;
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    done = true;
    loop.quit();
  });
  QTimer::singleShot(45000, &loop, &QEventLoop::quit);
  job.start();
  if (!done) loop.exec();
  return done && job.error() == QKeychain::NoError;
}

QString startKeyring() {
  const QString name = QStringLiteral("org.freedesktop.secrets");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return QStringLiteral("no session bus");
  // Watched before the start, so the name's arrival cannot be missed.
  QDBusServiceWatcher watch(name, bus, QDBusServiceWatcher::WatchForRegistration);
  bool owned = false;
  QEventLoop loop;
  QObject::connect(&watch, &QDBusServiceWatcher::serviceRegistered, &loop, [&] {
    owned = true;
    loop.quit();
  });

  QProcess keyring;
  keyring.start(QStringLiteral("gnome-keyring-daemon"), {"--unlock", "--components=secrets"});
  if (!keyring.waitForStarted()) return QStringLiteral("gnome-keyring-daemon did not start");
  keyring.write("test-password");
  keyring.closeWriteChannel();
  // It forks and stays on the bus, which ends with the test.
  if (!keyring.waitForFinished(60000) || keyring.exitCode() != 0)
    return QStringLiteral("gnome-keyring-daemon failed: ") + QString::fromLocal8Bit(keyring.readAllStandardError());
  // Its forked daemon may take the name only after the parent is gone. A
  // call before that would make the bus start a keyring of its own, with the
  // bus's HOME and no password: one that can only ask for one in a prompt.
  if (!owned && !bus.interface()->isServiceRegistered(name).value()) {
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  if (!owned && !bus.interface()->isServiceRegistered(name).value())
    return QStringLiteral("the keyring never took its name on the bus");
  return {};
}

}  // namespace kolv::test

namespace kolv::test {

struct AskingKeychain::Prompt {
  AskingKeychain& chain;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { chain.waiting_ = h; }
  void await_resume() const noexcept {}
};

QCoro::Task<std::optional<QString>> AskingKeychain::read(QString key) { co_return co_await inner_->read(key); }

QCoro::Task<> AskingKeychain::write(QString key, QString value) {
  if (key == held_) {
    Prompt prompt{*this};
    co_await prompt;
    if (!keep_) throw KeychainError("the prompt was dismissed");
  }
  co_await inner_->write(key, value);
}

QCoro::Task<> AskingKeychain::remove(QString key) { co_await inner_->remove(key); }

void AskingKeychain::answer(bool keep) {
  keep_ = keep;
  const std::coroutine_handle<> h = std::exchange(waiting_, nullptr);
  if (h) QTimer::singleShot(0, [h] { h.resume(); });
}

}  // namespace kolv::test
