/*
 * Keeps settings in one hash, which set() fills and Read() looks up for callers on the bus. The
 * constructor exports the object before it claims the service name, so whoever sees the name can
 * already call it; the destructor gives the name up first. set() stores before it signals, so a
 * Read sent in answer to the signal finds the new value.
 */
#include "portal_double.h"

#include <QDBusMessage>

namespace kolv::test {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
// The newline keeps the parts apart: "ab" with "c" and "a" with "bc" get different keys.
QString keyOf(const QString& group, const QString& key) { return group + '\n' + key; }
}  // namespace

PortalDouble::PortalDouble()
    : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("kolv-portal-double"))) {
  up_ = bus_.isConnected() && bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
        bus_.registerService(kService);
}

PortalDouble::~PortalDouble() {
  bus_.unregisterService(kService);
  bus_.unregisterObject(kPath);
  QDBusConnection::disconnectFromBus(QStringLiteral("kolv-portal-double"));
}

QDBusVariant PortalDouble::Read(const QString& group, const QString& key) {
  // Counted before the lookup, so a Read answered with NotFound counts too.
  ++reads_;
  if (!values_.contains(keyOf(group, key))) {
    sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such setting"));
    return {};
  }
  // The portal's Read answers a variant inside a variant.
  return QDBusVariant(QVariant::fromValue(QDBusVariant(values_.value(keyOf(group, key)))));
}

void PortalDouble::set(const QString& group, const QString& key, const QVariant& value) {
  values_.insert(keyOf(group, key), value);
  QDBusMessage changed = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
  changed << group << key << QVariant::fromValue(QDBusVariant(value));
  bus_.send(changed);
}

}  // namespace kolv::test
