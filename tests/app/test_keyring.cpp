#include "test_keyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

namespace kolv::test {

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
