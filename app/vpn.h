// The one interface through which the application drives the tunnel.
#pragma once

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

#include "app/device.h"
#include "json/json.h"

namespace kolv {

// The tunnel as the application sees it. Its life:
//   off        — no tunnel; error says why the last one failed or ended, if it did
//   connecting — the daemon is bringing the tunnel up
//   on         — traffic goes through the tunnel since `since`
//   stopping   — tested for; the daemon never sends it
struct VpnStatus {
  QString state = "off";
  std::optional<QString> error;
  qint64 since = 0;  // Unix milliseconds at which the state became "on"

  // From the daemon's status record; "off", no error and 0 for what is absent
  // (a null counts as absent). A value of the wrong type is a program fault:
  // std::invalid_argument.
  static VpnStatus from(const QJsonValue& record);
  // The status that stands in whenever the daemon cannot be heard.
  static const VpnStatus& off();

  bool on() const { return state == "on"; }
  bool busy() const { return state == "connecting"; }
  bool wanted() const { return on() || busy(); }
  bool stopping() const { return state == "stopping"; }

  bool operator==(const VpnStatus&) const = default;
};

// The physical adapter under the tunnel: kind ("wired", "wifi", "other",
// "none") and friendly name; each empty when the daemon leaves it out.
struct VpnNetwork {
  QString type;
  QString iface;
  bool operator==(const VpnNetwork&) const = default;
};

// The one broadcast source of the run: every listener connects to status()
// and gets, asynchronously and in order, each status emitted after it connected.
class VpnStates : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void status(const kolv::VpnStatus& status);
};

// Static facade; on this platform every operation is DesktopVpn's.
class Vpn {
 public:
  Vpn() = delete;

  static VpnStates* states();
  // Fails with DesktopError.
  static QCoro::Task<bool> start(QString config);
  static QCoro::Task<> stop();
  static QCoro::Task<> forget();
  static QCoro::Task<VpnStatus> state();
  // Two empty texts when the daemon cannot tell.
  static QCoro::Task<VpnNetwork> network();
  // Best round trip in milliseconds per outbound, negative for no answer;
  // fails with DesktopError.
  static QCoro::Task<QList<int>> ping(json::Array outbounds);
  static QCoro::Task<QString> coreVersion();
  static QCoro::Task<Device> device();
};

}  // namespace kolv

Q_DECLARE_METATYPE(kolv::VpnStatus)
