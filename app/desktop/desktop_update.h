// Self-update on the desktop: checking a downloaded installer against its
// digest, handing a verified copy to the installer, and removing the copies
// earlier updates left behind. The operations are DesktopVpn's
// (desktop_vpn.h); what they need from outside is here.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace kolv {

// A plain failure of the installation. Its text form, which the person sees
// after "Не удалось обновить: ", is "Exception: " followed by the message.
class InstallError : public std::runtime_error {
 public:
  explicit InstallError(const QString& message)
      : std::runtime_error(("Exception: " + message).toStdString()), message(message) {}
  QString message;
};

// The file system or the process start failed; what() is the platform's text.
class UpdateFileError : public std::runtime_error {
 public:
  explicit UpdateFileError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

namespace desktop_update {

// The four options the installer is started with, in this order.
inline const QStringList& installerOptions() {
  static const QStringList options{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/UPDATE"};
  return options;
}

}  // namespace desktop_update
}  // namespace kolv
