/*
 * Checks the daemon's JSON status records into VpnStatus values, passes statuses to listeners
 * through the Qt event queue, and forwards the tunnel operations to DesktopVpn. A status given to
 * post() waits as a private event until the event loop or deliver() brings it to event(), which
 * emits the signal. Of the forwarders, network() alone catches DesktopError here.
 */
#include "app/link/vpn.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonObject>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "app/link/desktop_error.h"
#include "app/link/desktop_vpn.h"

namespace kolv {

namespace {

bool absent(const QJsonValue& v) { return v.isUndefined() || v.isNull(); }

[[noreturn]] void wrongType(const char* key) {
  throw std::invalid_argument(std::string("status: ") + key + " has the wrong type");
}

}  // namespace

VpnStatus VpnStatus::from(const QJsonValue& record) {
  if (!record.isObject()) throw std::invalid_argument("status: not an object");
  const QJsonObject o = record.toObject();
  VpnStatus s;
  if (const QJsonValue v = o.value("state"); !absent(v)) {
    if (!v.isString()) wrongType("state");
    s.state = v.toString();
  }
  if (const QJsonValue v = o.value("error"); !absent(v)) {
    if (!v.isString()) wrongType("error");
    s.error = v.toString();
  }
  if (const QJsonValue v = o.value("since"); !absent(v)) {
    if (!v.isDouble()) wrongType("since");
    const double t = std::trunc(v.toDouble());
    // Keeps the cast inside qint64, whose maximum is about 9.22e18; the negated test also refuses
    // NaN. A fraction was cut before: 1500.9 gives 1500.
    if (!(std::fabs(t) < 9.2e18)) wrongType("since");
    s.since = static_cast<qint64>(t);
  }
  return s;
}

const VpnStatus& VpnStatus::off() {
  static const VpnStatus s;
  return s;
}

namespace {

class StatusEvent : public QEvent {
 public:
  static QEvent::Type kind() {
    // Registered once, on first use: post(), deliver() and event() must agree on the number.
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
  }
  explicit StatusEvent(VpnStatus s) : QEvent(kind()), status(std::move(s)) {}
  const VpnStatus status;
};

}  // namespace

void VpnStates::post(const VpnStatus& s) {
  // The queue owns the event and deletes it after delivery, so it must come from new. Equal
  // priorities keep their posting order.
  QCoreApplication::postEvent(this, new StatusEvent(s), Qt::HighEventPriority);
}

void VpnStates::deliver() { QCoreApplication::sendPostedEvents(this, StatusEvent::kind()); }

bool VpnStates::event(QEvent* e) {
  if (e->type() != StatusEvent::kind()) return QObject::event(e);
  emit status(static_cast<StatusEvent*>(e)->status);
  return true;
}

VpnStates* Vpn::states() { return DesktopVpn::states(); }

QCoro::Task<bool> Vpn::start(QString config) { return DesktopVpn::start(std::move(config)); }

QCoro::Task<> Vpn::stop() { return DesktopVpn::stop(); }

// Nothing to forget on this platform: the daemon keeps no per-app state.
QCoro::Task<> Vpn::forget() { co_return; }

QCoro::Task<VpnStatus> Vpn::state() { return DesktopVpn::state(); }

QCoro::Task<VpnNetwork> Vpn::network() {
  try {
    // Awaited inside the try: returning the task itself would let its DesktopError pass this
    // catch. A malformed reply's std::invalid_argument still reaches the caller.
    co_return co_await DesktopVpn::network();
  } catch (const DesktopError&) {
    co_return VpnNetwork{};
  }
}

QCoro::Task<QList<int>> Vpn::ping(json::Array outbounds) {
  return DesktopVpn::ping(std::move(outbounds));
}

QCoro::Task<QString> Vpn::coreVersion() { return DesktopVpn::coreVersion(); }

QCoro::Task<Device> Vpn::device() { return DesktopVpn::device(); }

}  // namespace kolv
