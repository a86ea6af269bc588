// A stand-in for the desktop portal's settings on the session bus (run the
// test under dbus-run-session): it owns org.freedesktop.portal.Desktop on a
// connection of its own, answers Read from its table, and announces a change
// with SettingChanged as the real portal does.
//
//   PortalDouble portal;                       // before the app reads
//   portal.set("org.freedesktop.appearance", "color-scheme", 1u);
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

namespace kolv::test {

class PortalDouble : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  PortalDouble();
  ~PortalDouble() override;
  // False when there is no session bus or the name is taken.
  bool up() const { return up_; }
  // Changes a value and announces it.
  void set(const QString& group, const QString& key, const QVariant& value);
  int reads() const { return reads_; }

 public slots:
  QDBusVariant Read(const QString& group, const QString& key);

 private:
  QDBusConnection bus_;
  QHash<QString, QVariant> values_;
  bool up_ = false;
  int reads_ = 0;
};

}  // namespace kolv::test
