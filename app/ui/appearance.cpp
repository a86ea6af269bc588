#include "app/ui/appearance.h"
#include "app/service/log.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <cmath>

namespace kolv {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kGnome = QStringLiteral("org.gnome.desktop.interface");

// Portal values arrive wrapped once or twice in a D-Bus variant.
QVariant unwrap(QVariant v) {
  while (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>())
    v = v.value<QDBusVariant>().variant();
  return v;
}
}  // namespace

namespace appearance {

bool darkFromScheme(const QVariant& value) {
  const QVariant v = unwrap(value);
  bool ok = false;
  const uint n = v.toUInt(&ok);
  return ok && v.metaType().id() != QMetaType::QString && n == 1;
}

double scaleFrom(const QVariant& value) {
  const QVariant v = unwrap(value);
  if (v.metaType().id() != QMetaType::Double && v.metaType().id() != QMetaType::Float) return 1.0;
  const double d = v.toDouble();
  return std::isfinite(d) && d > 0 ? d : 1.0;
}

bool animationsFrom(const QVariant& value) {
  const QVariant v = unwrap(value);
  return v.metaType().id() == QMetaType::Bool ? v.toBool() : true;
}

}  // namespace appearance

Appearance::Appearance(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // QtDBus finds a slot's argument types by name, and Qt names a type only
  // once something has used it: at a start where nothing had yet, the
  // subscription below failed without a word and no change ever came.
  qRegisterMetaType<QDBusVariant>();
  // The rule names no sender, so it holds whenever the portal starts; each
  // signal is then taken only from the portal's present owner.
  if (!bus.connect(QString(), kPath, kSettings, QStringLiteral("SettingChanged"), this,
                   SLOT(onSettingChanged(QString, QString, QDBusVariant))))
    qCWarning(logUi, "appearance: the desktop's changes cannot be followed (%s)", qPrintable(bus.lastError().message()));
  auto* watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& now) {
            owner_ = now;
            // A portal that starts after the app: what it says now counts.
            if (!now.isEmpty()) readAll();
          });
  askOwner();
  readAll();
}

void Appearance::readAll() {
  read(kAppearance, QStringLiteral("color-scheme"));
  read(kGnome, QStringLiteral("text-scaling-factor"));
  read(kGnome, QStringLiteral("enable-animations"));
}

void Appearance::askOwner() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
  call << kService;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QString> reply = *w;
    // A change that came meanwhile knows better.
    if (!reply.isError() && owner_.isEmpty()) owner_ = reply.value();
    w->deleteLater();
  });
}

void Appearance::read(const QString& group, const QString& key) {
  // Asynchronous: a desktop without a portal must not hold up the first frame.
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kSettings,
                                                     QStringLiteral("Read"));
  call << group << key;
  auto* watcher = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(call, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, group, key](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<QDBusVariant> reply = *w;
            if (!reply.isError()) apply(group, key, reply.value().variant());
            w->deleteLater();
          });
}

void Appearance::onSettingChanged(const QString& group, const QString& key,
                                  const QDBusVariant& value) {
  if (calledFromDBus() && (owner_.isEmpty() || message().service() != owner_)) return;
  apply(group, key, value.variant());
}

void Appearance::apply(const QString& group, const QString& key, const QVariant& value) {
  if (group == kAppearance && key == QLatin1String("color-scheme"))
    setDark(appearance::darkFromScheme(value));
  else if (group == kGnome && key == QLatin1String("text-scaling-factor"))
    setTextScale(appearance::scaleFrom(value));
  else if (group == kGnome && key == QLatin1String("enable-animations"))
    setAnimations(appearance::animationsFrom(value));
}

void Appearance::setDark(bool on) {
  if (dark_ == on) return;
  dark_ = on;
  emit darkChanged();
}

void Appearance::setTextScale(double scale) {
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  if (textScale_ == scale) return;
  textScale_ = scale;
  emit textScaleChanged();
}

void Appearance::setAnimations(bool on) {
  if (animations_ == on) return;
  animations_ = on;
  emit animationsChanged();
}

}  // namespace kolv
