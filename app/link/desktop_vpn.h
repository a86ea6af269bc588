// The tunnel operations against the daemon, through `kolvd relay` children.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "app/link/desktop_error.h"
#include "app/service/device.h"
#include "app/link/vpn.h"

namespace kolv {

// Where the daemon program is and how long the state stream waits; the
// product uses the defaults, tests point them at their own programs.
struct DesktopSettings {
  QString daemonPath;        // empty: kolvd beside the running program
  QStringList daemonArgs;    // leading arguments before "relay" (a socket for tests)
  QString systemRoot = "/";  // where the device identity's files are read
  // A public page that answers plain HTTP with 204; the daemon probes through it.
  QString pingUrl = "http://connectivitycheck.gstatic.com/generate_204";
  // The state stream's wait between attempts.
  std::function<QCoro::Task<>(std::chrono::milliseconds)> pause;
};

class DesktopVpn {
 public:
  DesktopVpn() = delete;

  static DesktopSettings& settings();
  static QString daemonPath();

  // One pipe request over the shared request link; the reply's result (null
  // when it has none). Fails with DesktopError only.
  static QCoro::Task<QJsonValue> call(QString method, QJsonObject params = {},
                                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // The state stream: the first read starts it; it never ends.
  static VpnStates* states();
  // Set by the stream when a tunnel was lost without being asked to; read and
  // cleared by the model.
  inline static bool interrupted = false;

  static QCoro::Task<bool> start(QString config);
  static QCoro::Task<> stop();
  static QCoro::Task<VpnStatus> state();
  static QCoro::Task<std::optional<QString>> foreign();
  static QCoro::Task<VpnNetwork> network();
  static QCoro::Task<QList<int>> ping(json::Array outbounds);
  static QCoro::Task<QString> coreVersion();
  static QCoro::Task<Device> device();

  // Self-update (desktop_update.cpp). The name the download is stored under.
  static QString updateName();
  // None when the file's SHA-256 is the expected one (hex, any case), else
  // "нет файла" or "другая контрольная сумма". Throws UpdateFileError when
  // the file exists but cannot be read.
  static QCoro::Task<std::optional<QString>> checkUpdate(QString path, QString expected);
  // Copies the file into a new kolv-update-* folder beside it, checks the
  // copy, starts it detached with the installer's four options and asks the
  // host to quit. Throws InstallError when the copy differs, UpdateFileError
  // when the file system or the start fails, ChannelError from the host.
  static QCoro::Task<bool> installUpdate(QString path, QString expected);
  // Removes our own kolv-update-* folders in folder (the person's cache
  // folder), never following a link; failures are ignored.
  static QCoro::Task<> dropUpdateCopies(QString folder);

 private:
  static QCoro::Task<> _ensure();
  // The open request link's serial (each relay started gets a new one), 0
  // when none is open or it has ended. One relay speaks to one daemon
  // process for its whole life, so a daemon that answered hello as ours on
  // it stays ours until it ends.
  static qint64 _linkSerial();
  static void _known(qint64 serial);
  static bool _isKnown();
  static QCoro::Task<> _renew();
  // (daemon version, engine version) of the program we ship; ("", "?") when unknown.
  static QCoro::Task<std::pair<QString, QString>> _bundled();
  static QCoro::Task<> _proxyChanged();
};

}  // namespace kolv
