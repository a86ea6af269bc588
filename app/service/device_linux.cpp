// Where this machine keeps what the device identity is made of.
#include <QFile>
#include <QSysInfo>

#include "app/service/device.h"

namespace kolv::device {

namespace {

QString readTrimmed(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(64 * 1024)).trimmed();
}

// VERSION_ID of os-release, quotes removed.
QString releaseOf(const QString& root) {
  for (const char* name : {"etc/os-release", "usr/lib/os-release"}) {
    QFile f(root + "/" + name);
    if (!f.open(QIODevice::ReadOnly)) continue;
    while (!f.atEnd()) {
      const QString line = QString::fromUtf8(f.readLine()).trimmed();
      if (!line.startsWith("VERSION_ID=")) continue;
      QString v = line.mid(11);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.mid(1, v.size() - 2);
      }
      return v.trimmed();
    }
    return {};
  }
  return {};
}

}  // namespace

Facts facts(const QString& root) {
  Facts f;
  // A Debian without systemd has only D-Bus's copy of the machine's id.
  f.machineId = readTrimmed(root + "/etc/machine-id");
  if (f.machineId.isEmpty()) f.machineId = readTrimmed(root + "/var/lib/dbus/machine-id");
  f.productName = readTrimmed(root + "/sys/class/dmi/id/product_name");
  f.release = releaseOf(root);
  f.build = readTrimmed(root + "/proc/sys/kernel/osrelease");
  f.arch = QSysInfo::currentCpuArchitecture();
  return f;
}

}  // namespace kolv::device
