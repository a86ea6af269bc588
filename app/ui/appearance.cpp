#include "app/ui/appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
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
  bus.connect(kService, kPath, kSettings, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  read(kAppearance, QStringLiteral("color-scheme"));
  read(kGnome, QStringLiteral("text-scaling-factor"));
  read(kGnome, QStringLiteral("enable-animations"));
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
