// The one interface through which the application drives the tunnel.
#pragma once

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "app/service/device.h"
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
  // Emits status later, never inside the caller, in the order of the calls,
  // and ahead of other work already posted (a redraw): an "on" is heard as
  // soon as the event loop turns.
  void post(const VpnStatus& s);
  // Emits what post() left now, for a reader whose caller of post() has
  // returned: ahead of a frame that fell due while the line was on its way.
  void deliver();
 signals:
  void status(const kolv::VpnStatus& status);

 protected:
  bool event(QEvent* e) override;
};

// The links the host hands over, as a stream with one listener: links that
// come before anything is connected to link() are held, and delivered in
// order on the event loop once the first receiver connects.
class LinkStream : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void add(const QUrl& url);

 signals:
  void link(const QUrl& url);

 protected:
  void connectNotify(const QMetaMethod& signal) override;

 private:
  void flush();

  QList<QUrl> held_;
  bool listened_ = false;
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
  // Self-update: whether a downloaded installer is the one announced (none
  // when it is, else the reason), and its hand-over to the installer.
  static QCoro::Task<std::optional<QString>> checkUpdate(QString path, QString expected);
  static QCoro::Task<bool> installUpdate(QString path, QString expected);

  // The handler of one host-to-application method of kolv/vpn (a later one
  // for the same name replaces it); calls without a handler are answered null.
  static void on(QString method, std::function<QCoro::Task<>(QVariant)> handler);
  // A new stream of the links the host hands over: registers "link" and takes
  // the pending link once at once. The caller owns the stream; once it is
  // gone, links stay with the host.
  static std::unique_ptr<LinkStream> links();
  // Puts the text on the clipboard; true: copied, not shared. False only
  // when there is no clipboard (no GUI application).
  static QCoro::Task<bool> share(QString text);
};

}  // namespace kolv

Q_DECLARE_METATYPE(kolv::VpnStatus)
