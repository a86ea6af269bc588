// A subscription's server list: fetched from its links, one engine
// configuration per location, kept losslessly so that numbers and key order
// reach the daemon as the server wrote them.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/records/location_marks.h"
#include "app/service/device.h"
#include "json/json.h"

namespace kolv {

// One server entry of a list.
struct Location {
  QString remarks;                          // "Сервер" when the entry had none
  std::optional<QString> serverDescription;  // "meta"."serverDescription"
  // The whole entry as the server wrote it: its bytes in configText from
  // configAt (configSize of them; -1: to the end). A parsed list shares its
  // body among all its locations, so a list of thousands is kept once, and
  // one entry is parsed when it is connected or measured.
  QByteArray configText;
  qsizetype configAt = 0;
  qsizetype configSize = -1;
  // What its name makes it, worked out once with the list; none: from the
  // name at each look.
  std::optional<locations::Kind> kind = std::nullopt;

  json::Value config() const;
  locations::Kind kindOfName() const;
};

// Every link of a fetch failed. kind is "gone" (404 or 410 only), "format"
// (the last failure was an unreadable body) or "network".
class SubError : public std::runtime_error {
 public:
  SubError(QString kind, QString detail);
  QString kind;
  QString detail;  // the last failure; empty for "gone"
  // "SubError(<kind> <detail>)"
  QString text() const;
};

// The body is not a readable server list ("not a list of configs", "no configs",
// bad UTF-8, bad JSON).
class SubFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One subscription of the account, from one object of the account data's
// "subs" (or a subscription page's reply).
struct Sub {
  QString uuid;
  QString name;
  QString statusText;  // a Russian status word from the service
  QString url;         // the link that serves the server list
  bool ok = false;     // active
  qint64 days = 0;     // days left
  std::optional<QDateTime> expireAt;  // local time
  qint64 used = 0;                    // bytes this month
  qint64 cap = 0;                     // bytes per month; below 1: no cap
  bool autorenew = false;
  std::optional<qint64> renewPrice;  // roubles
  std::optional<QString> play;       // app-store renewal state
  bool wlp = false;
  bool direct = true;

  // Throws SubFormatError when a member has another type than the service sends.
  static Sub fromJson(const QJsonObject& o);
  // What the screens read, under the JSON member names.
  QVariantMap toVariant() const;
};

using ReplyHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct SubData {
  std::vector<Location> locations;  // never empty
  QByteArray raw;                   // the body as received (UTF-8): what "sub.json" holds
  QDateTime at;                     // when the list was fetched
  std::optional<qint64> expire;     // Unix seconds
  std::optional<qint64> used;       // bytes, upload plus download
  std::optional<qint64> total;      // bytes; none or below 1: no limit
  std::optional<QString> fallback;  // a second link, https only

  // From a fresh reply (headers) or from the cache (meta, a stored "sub_meta"
  // object); with neither, only the body counts. now stands for the fetch
  // time of a fresh reply. Throws SubFormatError.
  static SubData parse(const QString& body, const ReplyHeaders* headers, const json::Value* meta,
                       const QDateTime& now);
  // The same from the body's UTF-8 bytes (checked by the caller), which skips
  // a conversion.
  static SubData parseUtf8(QByteArray body, const ReplyHeaders* headers, const json::Value* meta,
                           const QDateTime& now);

  // {"at": ms, "expire", "used", "total", "fallback"}; none as null.
  json::Value meta() const;
  bool expired(const QDateTime& now) const;
  std::optional<int> daysLeft(const QDateTime& now) const;
  // What the screens read: locations (remarks, description), at, expire,
  // used, total; the configurations stay here.
  QVariantMap toVariant() const;
};

namespace subscription {

// The longest server list taken: three times one of 5,000 locations, so a
// real list never meets it and an endless one ends there.
inline constexpr qint64 kMaxListBytes = qint64(16) << 20;

// The headers every fetch sends, in order.
QList<std::pair<QByteArray, QByteArray>> deviceHeaders(const Device& device);

// SubData::parseUtf8 on a worker thread, so that a list of megabytes costs
// the window's thread no turn of its loop; the body's UTF-8 is checked
// there too ("bad UTF-8"). Throws SubFormatError as parseUtf8 does.
QCoro::Task<SubData> parseAside(QByteArray body, std::optional<ReplyHeaders> headers,
                                std::optional<json::Value> meta, QDateTime now);

// GETs each link in turn until one gives a list; limit holds for each link's
// whole exchange, redirects and body included. A redirect to another origin
// goes without the device headers, and one from https to http is refused.
// Throws SubError.
// now gives the fetch time (the model's clock); the system's without it.
QCoro::Task<SubData> fetchSubscription(QStringList links, Device device,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                                       std::function<QDateTime()> now = {});

}  // namespace subscription
}  // namespace kolv
