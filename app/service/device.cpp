/*
 * Turns the facts read from a machine into a Device record and renders that record for requests.
 * make() does all the normalising, through hashedId() and abiOf(). userAgent() and toJson() only
 * format the stored fields, and neither of them includes hwid, store or abi.
 */
#include "app/service/device.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace kolv {

QString Device::userAgent() const {
  return "KOLV/" + appVersion + "/" + os + "/" + QString::number(build);
}

json::Value Device::toJson() const {
  json::Value v = json::Value::object();
  v.set("os", os.toStdString());
  v.set("osVersion", osVersion.toStdString());
  v.set("model", model.toStdString());
  v.set("appVersion", appVersion.toStdString());
  return v;
}

namespace device {

namespace {

QString hashedId(const QString& machineId) {
  // Without this return, all machines lacking an id would share one hash, that of the bare prefix.
  if (machineId.isEmpty()) return {};
  const QByteArray digest =
      QCryptographicHash::hash(("kolv:" + machineId).toUtf8(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toHex()).left(32);
}

// The release list and the download files name processors this way.
QString abiOf(const QString& arch) {
  if (arch == "x86_64") return "x64";
  if (arch == "i386" || arch == "i686") return "x86";
  if (arch == "arm64" || arch == "aarch64") return "arm64";
  // An unlisted name passes through unchanged, so "riscv64" stays "riscv64".
  return arch;
}

}  // namespace

Device make(const Facts& facts, const QString& version, const QString& build) {
  Device d;
  d.hwid = hashedId(facts.machineId);
  d.os = "Linux";
  // Release "12" with build "6.1.0-18-amd64" gives "12 (6.1.0-18-amd64)"; a release alone is
  // dropped.
  if (!facts.build.isEmpty()) {
    d.osVersion = (facts.release.isEmpty() ? QStringLiteral("Linux") : facts.release) + " (" +
                  facts.build + ")";
  }
  d.model = facts.productName.isEmpty() ? QStringLiteral("ПК") : facts.productName;
  // Both parts or neither, as a version line "X+B" either matches or not.
  static const QRegularExpression digitsAndDots("^[\\d.]+$");
  static const QRegularExpression digits("^\\d+$");
  // Version "1.2" with build "7b" fails here, leaving appVersion "0" and build 0.
  if (digitsAndDots.match(version).hasMatch() && digits.match(build).hasMatch()) {
    d.appVersion = version;
    bool ok = false;
    const int b = build.toInt(&ok);
    // Digits beyond int's range, such as "3000000000", match the pattern but fail toInt, giving 0.
    d.build = ok ? b : 0;
  } else {
    d.appVersion = "0";
  }
  d.store = "site";
  d.abi = abiOf(facts.arch);
  return d;
}

}  // namespace device
}  // namespace kolv
