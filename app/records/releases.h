// The service's signed list of releases, and the one form in which the app
// keeps a release record, whichever source it came from.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace kolv {

namespace releases {

// The normalised copy of a release record (notes one text, urls a list of
// texts, version/file/sha256 texts, bad sizes and minimum builds dropped);
// none unless it is an object with a numeric build.
std::optional<QJsonObject> releaseOf(const QJsonValue& value);

// The built-in place of the signed list. Set at build time
// (KOLV_RELEASE_LIST); in a build for tests the environment variable of the
// same name replaces it.
QString builtInPlace();

// The two built-in public keys (base64), set at build time (KOLV_RELEASE_KEYS).
QStringList builtInKeys();

// An installer file name this system accepts: the "kolv-" name with a
// version and one of the installer endings (".run" here beside the others).
bool installerName(const QString& name);

// A value as text, as the list's placeholders and the record's texts want it:
// numbers without a needless ".0", null and missing as "null".
QString textOf(const QJsonValue& value);

// A JSON number read as a whole number (fraction cut off); 0 for anything else.
qint64 wholeOf(const QJsonValue& value);

// The most one place's list may be, in bytes.
inline constexpr qint64 kMaxListBytes = 2'000'000;

}  // namespace releases

class ReleaseList {
 public:
  // Verifies and parses one envelope ({"signed": text, "sig": base64}). The
  // signature must verify over the exact UTF-8 bytes of "signed" with one of
  // the built-in keys or standKeys, before the inner document is parsed.
  // Never throws; every failure gives none.
  static std::optional<ReleaseList> open(const QByteArray& text);

  // Fetches every https place at once (each once), and gives the newest
  // genuine list whose made is at least lowestMade; on equal made the earlier
  // place wins. Never throws.
  static QCoro::Task<std::optional<ReleaseList>> fetch(
      QStringList addresses, qint64 lowestMade, QString userAgent,
      std::chrono::milliseconds limit = std::chrono::seconds(15));

  qint64 made() const;
  // The urgent notice: an object with a text title that has not ended.
  std::optional<QJsonObject> notice(qint64 nowMs = QDateTime::currentMSecsSinceEpoch()) const;
  // The other copies of the list named by the mirrors (https only).
  QStringList lists() const;
  // The release of one system and processor, with urls made from the
  // mirrors' templates; none when the entry breaks a rule.
  std::optional<QJsonObject> releaseFor(const QString& os, const QString& abi) const;

  // Further trusted keys (base64). Empty in the product; a test adds its own
  // here, or in a build for tests through KOLV_TEST_RELEASE_KEY (read once).
  static QStringList& standKeys();

  const QJsonObject& document() const { return doc_; }

 private:
  explicit ReleaseList(QJsonObject doc) : doc_(std::move(doc)) {}
  QList<QJsonObject> mirrors() const;
  static bool safe(const QString& address);

  QJsonObject doc_;
};

}  // namespace kolv
