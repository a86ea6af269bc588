/*
 * Fetches a subscription's server list, splits it into locations and reads the account records
 * that go with it. fetchSubscription tries the links in order through fetchOne, which follows
 * redirects itself, bounds time and size, and hands a good body to parseAside. That runs
 * SubData::parseUtf8 on a pool thread, where ListScan finds the byte range of each entry in one
 * pass; a Location keeps its range and decodes it when config is called. Expiry, traffic and
 * fallback come from the reply's headers after a fetch, or from the saved object that
 * SubData::meta writes. Inside a fetch failures travel as an Outcome; callers see SubFormatError
 * from parsing and SubError from fetching.
 */
#include "app/records/subscription.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <QDeadlineTimer>
#include <QFuture>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QThreadPool>
#include <QUrl>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "app/service/api.h"
#include "app/service/store.h"

namespace kolv {

namespace {

constexpr int kMaxRedirects = 5;
static_assert(subscription::kMaxListBytes == Store::kMaxFileBytes,
              "the cache holds what a fetch may bring");
constexpr qint64 kDayMs = 86'400'000;

// A string comes without quotes; null, objects and arrays come as encoded JSON.
QString textForm(const json::Value& v) {
  switch (v.type()) {
    case json::Type::String:
      return QString::fromStdString(v.str());
    case json::Type::Number:
      return QString::fromStdString(v.numberText());
    case json::Type::Bool:
      return v.boolean() ? QStringLiteral("true") : QStringLiteral("false");
    default:
      return QString::fromStdString(json::encode(v));
  }
}

// A number cut to a whole number; none for anything else or past the range.
std::optional<qint64> cutToInteger(const json::Value* v) {
  if (!v || !v->isNumber()) return std::nullopt;
  // The exact reading goes first because a double holds consecutive whole numbers only up to 2^53.
  if (std::optional<int64_t> exact = v->asInt64()) return *exact;
  const std::optional<double> d = v->asDouble();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  const double t = std::trunc(*d);
  // 9.2e18 lies just under 2^63, so whatever passes this test can be cast without undefined
  // behaviour.
  if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
  return qint64(t);
}

// A decimal integer, or 0 when the text is not one.
qint64 decimal(QByteArrayView text) {
  bool ok = false;
  const qint64 n = text.trimmed().toLongLong(&ok, 10);
  // An overflow clears ok as well, so a number past 64 bits reads as 0 and not as a limit.
  return ok ? n : 0;
}

// A sum can overflow only when both numbers have the same sign, so the sign of a alone tells which
// limit was passed.
qint64 saturatingAdd(qint64 a, qint64 b) {
  qint64 r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return a > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}

// The first header of that name wins. The pointer leads into headers and is good only while that
// list lives unchanged.
const QByteArray* header(const ReplyHeaders& headers, QByteArrayView name) {
  for (const auto& [k, v] : headers)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return &v;
  return nullptr;
}

// Milliseconds left until expire (Unix seconds), without overflow.
qint64 msUntil(qint64 expire, const QDateTime& now) {
  constexpr qint64 top = std::numeric_limits<qint64>::max() / 1000;
  const qint64 end = expire > top ? std::numeric_limits<qint64>::max() : expire * 1000;
  return end - now.toMSecsSinceEpoch();
}

// Deleter for the network manager. fetchOne may be resumed from inside a reply's signal, and the
// replies are children of the manager; deleting it at once would destroy an object that is still
// emitting, so deletion waits for the event loop.
struct Later {
  void operator()(QObject* o) const { o->deleteLater(); }
};

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

// What one link gave.
struct Outcome {
  // Failed is the default, so an early return needs to set only the failure text. data is filled
  // only together with List.
  enum class Kind { List, Gone, Failed } kind = Kind::Failed;
  std::optional<SubData> data;
  QString failure;
  // Tells a reply that is not a usable list from trouble on the way; fetchSubscription turns it
  // into the "format" or "network" kind.
  bool format = false;
};

// Carries one link to its Outcome, one request for each turn of the loop; only an accepted
// redirect goes round again. The arguments are taken by value because the coroutine outlives the
// call that started it, and references to a caller's temporaries would dangle after the first
// co_await.
QCoro::Task<Outcome> fetchOne(QString link, QList<std::pair<QByteArray, QByteArray>> headers,
                              QDateTime fetchedAt, std::chrono::milliseconds limit) {
  Outcome out;
  // Started once for the whole chain, so redirects share the limit and do not each get a new one.
  const QDeadlineTimer deadline(limit);
  QUrl url(link, QUrl::StrictMode);
  const QUrl first = url;
  if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http") ||
      url.host().isEmpty()) {
    out.failure = QStringLiteral("not an address");
    co_return out;
  }
  // A manager of its own for each link, so nothing carries over.
  std::unique_ptr<QNetworkAccessManager, Later> manager(new QNetworkAccessManager);
  // Redirects are left to the loop below, which must see each target to refuse some and to choose
  // the headers anew.
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager->setStrictTransportSecurityEnabled(false);
  for (int hop = 0;; ++hop) {
    QNetworkRequest request(url);
    request.setSslConfiguration(api::tls());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    // The device's identity is for the link's own server only.
    const bool own = sameOrigin(url, first);
    // Asked again on each hop against the first address: after a redirect to another host only
    // User-Agent goes along, and a hop back to the first origin carries the device headers again.
    for (const auto& [k, v] : headers)
      if (own || k == "User-Agent") request.setRawHeader(k, v);
    QNetworkReply* reply = manager->get(request);
    // Attached before the coroutine gives up control, so the size is already being watched when
    // the event loop brings the first bytes.
    const std::shared_ptr<api::BoundedBody> got =
        api::BoundedBody::attach(reply, subscription::kMaxListBytes);
    auto waiting = qCoro(reply);
    const auto left = std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    // If earlier hops have used up the time, the wait is skipped and the request ends as timed
    // out.
    const bool done = !deadline.hasExpired() && co_await waiting.waitForFinished(left);
    // Tested before done, so that a body over the limit is reported as a bad list even if the wait
    // did not end normally.
    if (got->over()) {
      // An endless or oversized list is not one: it is never read further.
      out.failure = QStringLiteral("list ") + got->failure();
      out.format = true;
      co_return out;
    }
    if (!done) {
      reply->abort();
      // Names the whole limit and not the time spent on this hop: 15000 ms reads "15 s", 2500 ms
      // reads "2.5 s".
      out.failure =
          QStringLiteral("timed out after %1 s").arg(double(limit.count()) / 1000.0, 0, 'g', 3);
      co_return out;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means that no HTTP answer came at all, for example because the name did not
    // resolve or the connection was refused.
    if (!status.isValid()) {
      QString text = reply->errorString();
      // Qt's error text can quote the full address; only the host is kept, so the link's path and
      // query do not end up in the SubError.
      text.replace(url.toString(), url.host());
      out.failure = text;
      co_return out;
    }
    const int code = status.toInt();
    if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
      const QUrl next = url.resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
      // hop counts from 0, so five redirects are followed, with six requests in all, and the sixth
      // redirect fails.
      if (hop >= kMaxRedirects) {
        out.failure = QStringLiteral("too many redirects");
        co_return out;
      }
      // A chain may climb from http to https but not go back down, and a target must be one of
      // these two schemes.
      if (!next.isValid() || (next.scheme() != "https" && next.scheme() != "http") ||
          (url.scheme() == "https" && next.scheme() != "https")) {
        out.failure = QStringLiteral("redirect refused");
        co_return out;
      }
      url = next;
      continue;
    }
    // These two codes say that the list itself no longer exists, which is kept apart from failures
    // that may pass.
    if (code == 404 || code == 410) {
      out.kind = Outcome::Kind::Gone;
      co_return out;
    }
    if (code != 200) {
      out.failure = QStringLiteral("HTTP %1").arg(code);
      co_return out;
    }
    const QByteArray body = got->finish(reply);
    if (got->over()) {
      out.failure = QStringLiteral("list ") + got->failure();
      out.format = true;
      co_return out;
    }
    ReplyHeaders replyHeaders;
    for (const auto& [k, v] : reply->rawHeaderPairs()) replyHeaders.append({k, v});
    // Only a SubFormatError becomes an Outcome; another exception leaves fetchOne and ends
    // fetchSubscription without trying the remaining links. No meta is passed, so the result's
    // time is fetchedAt.
    try {
      SubData parsed =
          co_await subscription::parseAside(body, std::move(replyHeaders), std::nullopt, fetchedAt);
      out.data = std::move(parsed);
      out.kind = Outcome::Kind::List;
    } catch (const SubFormatError& e) {
      out.failure = QString::fromUtf8(e.what());
      out.format = true;
    }
    co_return out;
  }
}

}  // namespace

namespace {

// Absent and null both give an empty text; present lets the caller tell them from a text that
// really is empty.
QString textOf(const QJsonObject& o, const char* key, bool* present = nullptr) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (present) *present = !v.isUndefined() && !v.isNull();
  if (v.isUndefined() || v.isNull()) return QString();
  if (!v.isString()) throw SubFormatError(std::string("subs: ") + key + " is not a text");
  return v.toString();
}

std::optional<qint64> numberOf(const QJsonValue& v, const char* key) {
  if (v.isUndefined() || v.isNull()) return std::nullopt;
  if (!v.isDouble()) throw SubFormatError(std::string("subs: ") + key + " is not a number");
  // Whole numbers come exactly; others are cut, within range.
  const qint64 exact = v.toInteger(std::numeric_limits<qint64>::min());
  // The smallest 64-bit value doubles as the "not whole" answer of toInteger, so meeting it is
  // ambiguous; the second test accepts it when the number really is -2^63. A value such as 1.5
  // fails both and is cut to 1 below.
  if (exact != std::numeric_limits<qint64>::min() || v.toDouble() == double(exact)) return exact;
  const double t = std::trunc(v.toDouble());
  if (!std::isfinite(t)) return std::nullopt;
  if (t >= 9.2e18) return std::numeric_limits<qint64>::max();
  if (t <= -9.2e18) return std::numeric_limits<qint64>::min();
  return qint64(t);
}

}  // namespace

// Builds the record member by member; a wrong type in a text or number throws SubFormatError,
// while the flags never throw.
Sub Sub::fromJson(const QJsonObject& o) {
  Sub s;
  s.uuid = textOf(o, "uuid");
  s.name = textOf(o, "name");
  s.statusText = textOf(o, "status_text");
  s.url = textOf(o, "url");
  s.ok = o.value("ok") == QJsonValue(true);
  s.days = numberOf(o.value("days"), "days").value_or(0);
  bool hasExpiry = false;
  const QString expire = textOf(o, "expire_at", &hasExpiry);
  if (hasExpiry) {
    const QDateTime t = QDateTime::fromString(expire, Qt::ISODateWithMs);
    // A date that cannot be read leaves expireAt empty and does not reject the whole record.
    if (t.isValid()) s.expireAt = t.toLocalTime();
  }
  s.used = numberOf(o.value("used"), "used").value_or(0);
  s.cap = numberOf(o.value("cap"), "cap").value_or(0);
  s.autorenew = o.value("autorenew") == QJsonValue(true);
  s.renewPrice = numberOf(o.value("renew_price"), "renew_price");
  bool hasPlay = false;
  const QString play = textOf(o, "play", &hasPlay);
  if (hasPlay) s.play = play;
  s.wlp = o.value("wlp") == QJsonValue(true);
  // The reverse of the other flags: only an explicit false turns it off, so a record without the
  // key counts as direct.
  s.direct = o.value("direct") != QJsonValue(false);
  return s;
}

// Uses the key names of the JSON record. An empty optional becomes an invalid QVariant, which QML
// sees as undefined and can tell from 0 or "".
QVariantMap Sub::toVariant() const {
  QVariantMap m;
  m["uuid"] = uuid;
  m["name"] = name;
  m["status_text"] = statusText;
  m["url"] = url;
  m["ok"] = ok;
  m["days"] = days;
  m["expire_at"] = expireAt ? QVariant(*expireAt) : QVariant();
  m["used"] = used;
  m["cap"] = cap;
  m["autorenew"] = autorenew;
  m["renew_price"] = renewPrice ? QVariant(*renewPrice) : QVariant();
  m["play"] = play ? QVariant(*play) : QVariant();
  m["wlp"] = wlp;
  m["direct"] = direct;
  return m;
}

// Hands over only the name and description of each location; the config text stays behind, so a
// long list does not take its JSON along.
QVariantMap SubData::toVariant() const {
  QVariantList list;
  list.reserve(qsizetype(locations.size()));
  for (const Location& l : locations) {
    QVariantMap m;
    m["remarks"] = l.remarks;
    m["serverDescription"] = l.serverDescription ? QVariant(*l.serverDescription) : QVariant();
    list.append(m);
  }
  auto opt = [](const std::optional<qint64>& v) { return v ? QVariant(*v) : QVariant(); };
  QVariantMap m;
  m["locations"] = list;
  m["at"] = at;
  m["expire"] = opt(expire);
  m["used"] = opt(used);
  m["total"] = opt(total);
  m["fallback"] = fallback ? QVariant(*fallback) : QVariant();
  return m;
}

// The base is built before the members, whatever order is written, so kind_ and detail_ are still
// whole when the message is made and are moved only afterwards.
SubError::SubError(QString kind_, QString detail_)
    : std::runtime_error(("SubError(" + kind_ + " " + detail_ + ")").toStdString()),
      kind(std::move(kind_)),
      detail(std::move(detail_)) {}

QString SubError::text() const { return "SubError(" + kind + " " + detail + ")"; }

SubData SubData::parse(const QString& body, const ReplyHeaders* headers, const json::Value* meta,
                       const QDateTime& now) {
  // Converted first because configAt and configSize count UTF-8 bytes, not QString characters.
  return parseUtf8(body.toUtf8(), headers, meta, now);
}

// Decodes the entry's slice anew on each call and keeps nothing, so a caller that needs several
// members should hold on to the result. A negative configSize means "to the end of configText"; a
// slice that does not decode gives a default Value.
json::Value Location::config() const {
  const qsizetype size = configSize < 0 ? configText.size() - configAt : configSize;
  std::optional<json::Value> v =
      json::decode(std::string_view(configText.constData() + configAt, size_t(size)));
  return v ? std::move(*v) : json::Value();
}

locations::Kind Location::kindOfName() const { return kind ? *kind : locations::kindOf(remarks); }

namespace {

// One pass over a server list without building its tree: where each entry
// starts and ends, and the three things read from it (a tree of a list of
// thousands would be made only to be thrown away). It accepts exactly what
// json::decode accepts: the same reader and flags, the same nesting bound and
// no lone surrogate escape; of a duplicate key the later value counts, as
// there.
class ListScan {
 public:
  struct Entry {
    // Byte offset of the opening brace, and the length up to and including the closing one.
    size_t at = 0, size = 0;
    bool outbounds = false;              // "outbounds" is an array
    std::optional<QString> remarks;      // none: absent or null
    std::optional<QString> description;  // meta.serverDescription
    bool tree = false;  // a name or description that is an object or array: read from its tree
  };

  // Must be the very stream the reader consumes, and must outlive the scan, because the offsets
  // are its Tell().
  explicit ListScan(const rapidjson::MemoryStream& stream) : stream_(stream) {}

  std::vector<Entry> entries;

  // In all these handlers a false return makes the reader stop with an error, and parseUtf8 then
  // rejects the list.
  bool Null() { return scalar(Scalar::Null, nullptr, 0); }
  bool Bool(bool b) {
    return b ? scalar(Scalar::Text, "true", 4) : scalar(Scalar::Text, "false", 5);
  }
  // With numbers kept as strings the reader calls RawNumber, so these typed handlers only complete
  // the interface.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return scalar(Scalar::Text, s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return !surrogate(s, n) && scalar(Scalar::Text, s, n);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (surrogate(s, n)) return false;
    const std::string_view k(s, n);
    // depth_ counts open containers: 1 in the list, 2 in an entry, 3 in its meta. Keys are noted
    // at these two levels only, so a "remarks" deeper in a config is not taken for the entry's
    // name.
    if (depth_ == 2) {
      key2_ = k == "remarks"     ? Field::Remarks
              : k == "outbounds" ? Field::Outbounds
              : k == "meta"      ? Field::Meta
                                 : Field::Other;
    } else if (depth_ == 3 && inMeta_) {
      key3_ = k == "serverDescription" ? Field::Description : Field::Other;
    }
    return true;
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  enum class Field { Other, Remarks, Outbounds, Meta, Description };
  enum class Scalar { Null, Text };
  // json::decode's bound on open containers.
  static constexpr int kMaxDepth = 10000;

  // A lone surrogate escape ("\udc00") reaches a handler as ED A0..BF.
  static bool surrogate(const char* s, size_t n) {
    // The second byte decides: ordinary characters starting with ED stay below A0 there (U+D7FF is
    // ED 9F BF), while U+DC00 is ED B0 80.
    for (const char* p = s;
         (p = static_cast<const char*>(std::memchr(p, '\xed', n - size_t(p - s)))); ++p)
      if (p + 1 < s + n && static_cast<unsigned char>(p[1]) >= 0xa0) return true;
    return false;
  }

  bool scalar(Scalar kind, const char* s, size_t n) {
    if (depth_ == 0) return false;  // a lone value: not a list
    if (depth_ == 2 && inEntry_) {
      Entry& e = entries.back();
      switch (key2_) {
        case Field::Remarks:
          e.remarks = kind == Scalar::Null ? std::nullopt
                                           : std::optional(QString::fromUtf8(s, qsizetype(n)));
          break;
        case Field::Outbounds:
          // Undoes an array seen earlier under the same key, since the later duplicate counts; a
          // scalar meta drops an earlier description for the same reason.
          e.outbounds = false;
          break;
        case Field::Meta:
          e.description.reset();
          break;
        default:
          break;
      }
    } else if (depth_ == 3 && inMeta_ && key3_ == Field::Description) {
      entries.back().description =
          kind == Scalar::Null ? std::nullopt : std::optional(QString::fromUtf8(s, qsizetype(n)));
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ >= kMaxDepth) return false;
    if (depth_ == 0 && object) return false;  // the list is an array
    // Only objects directly in the list become entries; numbers, texts and arrays beside them are
    // parsed and passed over.
    if (depth_ == 1 && object) {
      Entry e;
      e.at = stream_.Tell();  // the reader calls before it takes the brace
      entries.push_back(std::move(e));
      inEntry_ = true;
    } else if (depth_ == 2 && inEntry_) {
      Entry& e = entries.back();
      switch (key2_) {
        case Field::Remarks:
          // The scan cannot give a container as text, so the entry is marked and parseUtf8 decodes
          // that one alone.
          e.tree = true;
          break;
        case Field::Outbounds:
          e.outbounds = !object;
          break;
        case Field::Meta:
          // A second meta starts afresh, so a description from the first is not left standing.
          e.description.reset();
          inMeta_ = object;
          break;
        default:
          break;
      }
    } else if (depth_ == 3 && inMeta_ && key3_ == Field::Description) {
      entries.back().tree = true;
    }
    ++depth_;
    return true;
  }

  bool close() {
    // Lowered first, so the tests below see the depth of the surrounding container: 2 means
    // something inside an entry has closed, 1 that the entry itself has.
    --depth_;
    if (depth_ == 2) inMeta_ = false;
    if (depth_ == 1 && inEntry_) {
      // The reader has not yet taken the closing brace, hence the + 1. In [{"a":1}] the entry
      // opens at 1 and closes at 7, which gives 7 bytes.
      entries.back().size = stream_.Tell() + 1 - entries.back().at;
      inEntry_ = false;
    }
    return true;
  }

  const rapidjson::MemoryStream& stream_;
  int depth_ = 0;
  bool inEntry_ = false;
  bool inMeta_ = false;
  Field key2_ = Field::Other;
  Field key3_ = Field::Other;
};

// The iterative parser keeps its stack on the heap, so deep nesting does not use up the thread's
// stack. Stopping when done leaves text after the closing bracket unread. These flags have to stay
// in step with json::decode, which reads the slices later.
constexpr unsigned kListFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag |
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

}  // namespace

// Scans the text first, then makes a Location of each usable entry, and last fills in the account
// figures from meta, headers or both.
SubData SubData::parseUtf8(QByteArray body, const ReplyHeaders* headers, const json::Value* meta,
                           const QDateTime& now) {
  rapidjson::MemoryStream stream(body.constData(), size_t(body.size()));
  ListScan scan(stream);
  rapidjson::Reader reader;
  if (reader.Parse<kListFlags>(stream, scan).IsError() || body.isEmpty())
    throw SubFormatError("not a list of configs");

  SubData d;
  // Moved only after the scan, whose stream points into body. The offsets count from the start of
  // the text, so they hold for raw as well.
  d.raw = std::move(body);
  d.locations.reserve(scan.entries.size());
  for (ListScan::Entry& e : scan.entries) {
    // An entry without an outbounds array is left out silently; the list fails only when none
    // remains.
    if (!e.outbounds) continue;
    Location loc;
    // QByteArray shares its data, so thousands of locations hold one copy of the list between
    // them.
    loc.configText = d.raw;
    loc.configAt = qsizetype(e.at);
    loc.configSize = qsizetype(e.size);
    if (e.tree) {
      // A name or description that is itself an object or array shows as its JSON.
      const json::Value entry = loc.config();
      const json::Value* remarks = entry.find("remarks");
      e.remarks = remarks && !remarks->isNull() ? std::optional(textForm(*remarks)) : std::nullopt;
      e.description.reset();
      if (const json::Value* m = entry.find("meta"); m && m->isObject())
        if (const json::Value* s = m->find("serverDescription"); s && !s->isNull())
          e.description = textForm(*s);
    }
    // The default name is for an absent or null one; an empty text stays empty.
    loc.remarks = e.remarks ? std::move(*e.remarks) : QStringLiteral("Сервер");
    loc.serverDescription = std::move(e.description);
    loc.kind = locations::kindOf(loc.remarks);
    d.locations.push_back(std::move(loc));
  }
  if (d.locations.empty()) throw SubFormatError("no configs");

  if (meta) {
    d.expire = cutToInteger(meta->find("expire"));
    d.used = cutToInteger(meta->find("used"));
    d.total = cutToInteger(meta->find("total"));
    if (const json::Value* f = meta->find("fallback"); f && f->isString())
      d.fallback = QString::fromStdString(f->str());
  }
  // When both sources are given the headers win, even where they are silent: the assignments below
  // overwrite what meta gave, with none if need be.
  if (headers) {
    const QByteArray* info = header(*headers, "subscription-userinfo");
    std::optional<qint64> upload, download, total, expire;
    for (const QByteArray& piece : (info ? *info : QByteArray()).split(';')) {
      const QList<QByteArray> parts = piece.trimmed().split('=');
      // Skips empty pieces, such as the one after a final semicolon, and those without exactly one
      // equals sign.
      if (parts.size() != 2) continue;
      const qint64 n = decimal(parts[1]);
      if (parts[0] == "upload") upload = n;
      if (parts[0] == "download") download = n;
      if (parts[0] == "total") total = n;
      if (parts[0] == "expire") expire = n;
    }
    d.expire = expire;
    d.total = total;
    // "upload=100; download=250" gives 350. Without the header used becomes 0, while expire and
    // total become none.
    d.used = saturatingAdd(upload.value_or(0), download.value_or(0));
    const QByteArray* fb = header(*headers, "fallback-url");
    d.fallback = fb && fb->startsWith("https://") ? std::optional(QString::fromUtf8(*fb))
                                                  : std::nullopt;
  }
  if (meta) {
    // A cache without its fetch time counts as old, so it is fetched again.
    const std::optional<qint64> at = cutToInteger(meta->find("at"));
    d.at = QDateTime::fromMSecsSinceEpoch(at.value_or(0));
  } else {
    d.at = now;
  }
  return d;
}

// The saved counterpart of the meta branch in parseUtf8, so the keys must match. at is in
// milliseconds, expire in seconds as the service sends it.
json::Value SubData::meta() const {
  auto opt = [](const std::optional<qint64>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Value m = json::Value::object();
  m.set("at", json::Value(at.toMSecsSinceEpoch()));
  m.set("expire", opt(expire));
  m.set("used", opt(used));
  m.set("total", opt(total));
  m.set("fallback", fallback ? json::Value(fallback->toStdString()) : json::Value());
  return m;
}

// No expiry, 0 and negative values all count as not expired.
bool SubData::expired(const QDateTime& now) const {
  return expire && *expire > 0 && msUntil(*expire, now) < 0;
}

std::optional<int> SubData::daysLeft(const QDateTime& now) const {
  if (!expire || *expire == 0) return std::nullopt;
  const qint64 left = msUntil(*expire, now);
  if (left <= 0) return 0;
  // A begun day counts as a whole one: 25 hours are 90,000,000 ms, one full day and a remainder,
  // so 2. Thus 0 means the time is up, and none means there is no end.
  const qint64 days = left / kDayMs + (left % kDayMs ? 1 : 0);
  return int(std::min<qint64>(days, std::numeric_limits<int>::max()));
}

namespace subscription {

namespace {
// Brings the result across from the pool thread as plain data; one of the two error members is set
// when data is empty.
struct Parsed {
  std::shared_ptr<SubData> data;
  std::string failure;  // a SubFormatError's text
  std::exception_ptr error;
};
}  // namespace

QCoro::Task<SubData> parseAside(QByteArray body, std::optional<ReplyHeaders> headers,
                                std::optional<json::Value> meta, QDateTime now) {
  // Shared because QPromise can only be moved, while the pool's task is held as a copyable
  // function.
  auto promise = std::make_shared<QPromise<Parsed>>();
  QFuture<Parsed> future = promise->future();
  promise->start();
  // The task owns its copies of the input, so it does not depend on the coroutine's frame while it
  // runs.
  QThreadPool::globalInstance()->start(
      [promise, body = std::move(body), headers = std::move(headers), meta = std::move(meta), now] {
        Parsed p;
        try {
          // Checked in place: a list of megabytes is not decoded only to be looked at.
          if (!QByteArrayView(body).isValidUtf8()) throw SubFormatError("bad UTF-8");
          p.data = std::make_shared<SubData>(SubData::parseUtf8(body, headers ? &*headers : nullptr,
                                                                meta ? &*meta : nullptr, now));
        } catch (const SubFormatError& e) {
          p.failure = e.what();
        } catch (...) {
          p.error = std::current_exception();
        }
        // The result has to be in place before finish, which is what wakes the waiting coroutine.
        promise->addResult(std::move(p));
        promise->finish();
      });
  const Parsed got = co_await future;
  // Thrown again on the awaiting side: an unexpected exception keeps its type, a format error is
  // rebuilt from its text.
  if (got.error) std::rethrow_exception(got.error);
  if (!got.data) throw SubFormatError(got.failure);
  // got is const but the SubData it points to is not, so the list can be moved out without a copy.
  co_return std::move(*got.data);
}

// fetchOne picks out "User-Agent" by this exact spelling as the one header that may go to another
// origin, so the two must change together.
QList<std::pair<QByteArray, QByteArray>> deviceHeaders(const Device& device) {
  return {
      {"User-Agent", device.userAgent().toUtf8()},
      {"x-hwid", device.hwid.toUtf8()},
      {"x-device-os", device.os.toUtf8()},
      {"x-ver-os", device.osVersion.toUtf8()},
      {"x-device-model", device.model.toUtf8()},
  };
}

// Tries the links one after another and returns the first list, leaving the rest unasked. limit
// applies to each link separately, so the whole call may take as long as limit times the number of
// links, and parsing comes on top.
QCoro::Task<SubData> fetchSubscription(QStringList links, Device device,
                                       std::chrono::milliseconds limit,
                                       std::function<QDateTime()> now) {
  const auto headers = deviceHeaders(device);
  bool gone = false;
  bool other = false;
  bool format = false;
  QString last;
  for (const QString& link : links) {
    const QDateTime at = now ? now() : QDateTime::currentDateTime();
    Outcome got = co_await fetchOne(link, headers, at, limit);
    if (got.kind == Outcome::Kind::List) co_return std::move(*got.data);
    if (got.kind == Outcome::Kind::Gone) {
      gone = true;
      continue;
    }
    // last and format describe the latest failure that was not a "gone", so a 404 after a timeout
    // still reports the timeout.
    other = true;
    last = got.failure;
    format = got.format;
  }
  // "gone" needs every link tried to have answered so; one other failure leaves open that the list
  // still exists. With no links at all the result is "network" with an empty detail.
  if (gone && !other) throw SubError(QStringLiteral("gone"), QString());
  throw SubError(format ? QStringLiteral("format") : QStringLiteral("network"), last);
}

}  // namespace subscription
}  // namespace kolv
