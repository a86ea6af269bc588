/*
 * Fetches a signed release list from several addresses, checks it and answers what it offers a
 * given system. fetch runs one fetchOne per address; each downloads a bounded body and passes it
 * to open, which reads the envelope, verifies the signature over the signed text and only then
 * parses that text as the list. Among the lists that pass, fetch keeps the one with the highest
 * made number. releaseFor merges a system's entry with its variant and builds the download
 * addresses from the mirrors.
 */
#include "app/records/releases.h"

#include <qcoro/qcoronetworkreply.h>
#include <rapidjson/document.h>
#include <sodium.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include "app/service/api.h"
#include "app/service/plain_text.h"
#include "app/service/test_hooks.h"

#ifndef KOLV_RELEASE_LIST
#define KOLV_RELEASE_LIST "https://kolv.example/releases/list.json"
#endif
#ifndef KOLV_RELEASE_KEYS
// Base64 public keys, separated by commas; a signature that fits one of them is enough for
// verifies.
#define KOLV_RELEASE_KEYS \
  "AX6zmlbhdqVwuH6oPiKkT9Y/lBqzrqhnj9LDrwarsuo=,1RZ+W1oMDptp2bjEg/goKRCVjB45BeTTi7y8uyx+Res="
#endif

namespace kolv {

namespace releases {

namespace {

// Null counts as missing, so releaseOf leaves a null version alone where textOf would turn it into
// the text "null".
bool present(const QJsonObject& o, const QString& key) {
  const auto it = o.constFind(key);
  return it != o.constEnd() && !it->isNull() && !it->isUndefined();
}

bool whole(const QJsonValue& v) {
  if (!v.isDouble()) return false;
  const double d = v.toDouble();
  return std::isfinite(d) && std::trunc(d) == d;
}

}  // namespace

QString textOf(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Double: {
      const double d = value.toDouble();
      // Below 2^53 a double holds each whole number exactly, so 42 becomes "42". Other numbers get
      // 17 significant digits, enough to read the same double back: 0.1 becomes
      // "0.10000000000000001".
      if (whole(value) && std::fabs(d) < 9.007199254740992e15) return QString::number(qint64(d));
      return QString::number(d, 'g', 17);
    }
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      break;
  }
  return QStringLiteral("null");
}

qint64 wholeOf(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  // Cuts toward zero: 7.9 gives 7 and -7.9 gives -7.
  const double d = std::trunc(value.toDouble());
  if (!std::isfinite(d)) return 0;
  // Clamped: a list cannot make the model's numbers wrap.
  if (d >= 9.2e18) return std::numeric_limits<qint64>::max();
  // Both limits lie just inside the 64-bit range (2^63 is about 9.223e18), because casting a
  // double outside it is undefined.
  if (d <= -9.2e18) return std::numeric_limits<qint64>::min();
  return qint64(d);
}

// Only a missing or non-numeric build rejects the release; the other fields handled here are
// converted, emptied or removed in a copy.
std::optional<QJsonObject> releaseOf(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  QJsonObject r = value.toObject();
  if (!r.value("build").isDouble()) return std::nullopt;

  const QJsonValue notes = r.value("notes");
  if (notes.isArray()) {
    QStringList lines;
    // Entries that are not text are skipped: ["a", 1, "b"] becomes two lines, a and b.
    for (const QJsonValue& n : notes.toArray())
      if (n.isString()) lines << n.toString();
    r.insert("notes", lines.join('\n'));
  } else if (!notes.isString()) {
    r.insert("notes", QString());
  }
  // The notes show as they are meant to read.
  r.insert("notes", plain::text(r.value("notes").toString()));

  // toArray gives an empty array for other types, so urls ends as an array even when the field was
  // missing.
  QJsonArray urls;
  for (const QJsonValue& u : r.value("urls").toArray())
    if (u.isString()) urls.append(u);
  r.insert("urls", urls);

  for (const char* key : {"version", "file", "sha256"})
    if (present(r, key) && !r.value(key).isString()) r.insert(key, textOf(r.value(key)));
  // A size of 12.5 or "12" is removed rather than rounded, so wholeOf reads it as 0, like a
  // missing one.
  for (const char* key : {"size", "min_build", "play_min_build", "ios_min_build"})
    if (present(r, key) && !whole(r.value(key))) r.remove(key);
  return r;
}

QString builtInPlace() {
  // Settled on the first call and kept for the life of the process.
  static const QString place = [] {
    const QString env = test_hooks::setting(test_hooks::kReleaseList);
    return env.isEmpty() ? QString::fromUtf8(KOLV_RELEASE_LIST) : env;
  }();
  return place;
}

QStringList builtInKeys() {
  return QString::fromUtf8(KOLV_RELEASE_KEYS).split(',', Qt::SkipEmptyParts);
}

// A digit must follow the dash, with at most 40 characters between it and the extension:
// kolv-1.4.2.apk passes, kolv-beta.apk does not.
bool installerName(const QString& name) {
  static const QRegularExpression pattern(
      QStringLiteral("^kolv-[0-9][0-9a-z._+-]{0,40}\\.(apk|exe|dmg|run)$"));
  return pattern.match(name).hasMatch();
}

}  // namespace releases

namespace {

using releases::wholeOf;

// Without the abort flag Qt would skip characters outside the alphabet, and a damaged text would
// still decode to some bytes.
std::optional<QByteArray> base64(const QString& text) {
  QByteArray::FromBase64Result r = QByteArray::fromBase64Encoding(
      text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return std::move(r.decoded);
}

bool verifies(const QByteArray& message, const QByteArray& sig) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  QStringList keys = releases::builtInKeys();
  keys += ReleaseList::standKeys();
  for (const QString& k : keys) {
    const std::optional<QByteArray> key = base64(k.trimmed());
    // libsodium takes the key as a bare pointer and reads a fixed length, so a key of another size
    // must not reach it. One unusable key does not stop the others from being tried.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) continue;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.constData()),
                                    reinterpret_cast<const unsigned char*>(message.constData()),
                                    quint64(message.size()),
                                    reinterpret_cast<const unsigned char*>(key->constData())) == 0)
      return true;
  }
  return false;
}

bool strictUtf8(const QByteArray& bytes) {
  // Decoding replaces bad bytes and goes on, so the text is dropped and the error flag is what
  // counts.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)utf8.decode(bytes);
  return !utf8.hasError();
}

struct Later {
  void operator()(QObject* o) const { o->deleteLater(); }
};

// One place: the list it gives, or none for any failure.
QCoro::Task<std::optional<ReleaseList>> fetchOne(QString address, QString userAgent,
                                                 std::chrono::milliseconds limit) {
  if (!address.startsWith("https://")) co_return std::nullopt;
  // Strict mode refuses a malformed address where Qt's default mode would try to correct it.
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid()) co_return std::nullopt;

  std::unique_ptr<QNetworkAccessManager, Later> manager(new QNetworkAccessManager);
  manager->setStrictTransportSecurityEnabled(false);
  // Redirects stay on https; a sixth one fails the fetch.
  QNetworkRequest request = api::fileRequest(url, 5);
  request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);

  QPointer<QNetworkReply> reply = manager->get(request);
  // The bound holds while reading: a place cannot make us hold more than it.
  const std::shared_ptr<api::BoundedBody> got =
      api::BoundedBody::attach(reply.data(), releases::kMaxListBytes);
  auto waiting = qCoro(reply.data());
  const bool done = co_await waiting.waitForFinished(limit);
  // The reply may be destroyed while the coroutine waits; the QPointer is then null, so this check
  // comes before any use.
  if (!reply) co_return std::nullopt;
  if (!done) {
    reply->abort();
    co_return std::nullopt;
  }
  if (got->over() || reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
    co_return std::nullopt;
  const QByteArray& body = got->finish(reply);
  // The bound is asked again after finish, so a body found too long only then is refused too.
  if (got->over() || !strictUtf8(body)) co_return std::nullopt;
  co_return ReleaseList::open(body);
}

}  // namespace

std::optional<ReleaseList> ReleaseList::open(const QByteArray& text) {
  // The envelope goes through RapidJSON: Qt's parser takes the one long
  // escaped text a character at a time, which cost more than the signature.
  // As with Qt, a leading BOM is skipped, the later of two equal names wins
  // and only blanks may follow; a lone surrogate escape is refused.
  QByteArrayView rest(text);
  if (rest.startsWith("\xEF\xBB\xBF")) rest = rest.sliced(3);
  rapidjson::Document envelope;
  // The iterative parser keeps its nesting off the call stack, so deeply nested input cannot
  // exhaust it.
  envelope.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
      rest.data(), size_t(rest.size()));
  if (envelope.HasParseError() || !envelope.IsObject()) return std::nullopt;
  // Both point into envelope and hold only while it lives unchanged.
  const rapidjson::Value* signedText = nullptr;
  const rapidjson::Value* sigText = nullptr;
  for (const auto& m : envelope.GetObject()) {
    const std::string_view name(m.name.GetString(), m.name.GetStringLength());
    if (name == "signed") signedText = &m.value;
    if (name == "sig") sigText = &m.value;
  }
  if (!signedText || !sigText || !signedText->IsString() || !sigText->IsString())
    return std::nullopt;

  const QByteArray::FromBase64Result sig = QByteArray::fromBase64Encoding(
      QByteArray(sigText->GetString(), qsizetype(sigText->GetStringLength())),
      QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // The verify call gets no signature length either, so the size must be exact before it.
  if (!sig || sig.decoded.size() != crypto_sign_BYTES) return std::nullopt;
  // The signature covers these unescaped bytes exactly; parsing and writing the text again before
  // the check could change a space and break it.
  const QByteArray message(signedText->GetString(), qsizetype(signedText->GetStringLength()));
  if (!verifies(message, sig.decoded)) return std::nullopt;

  QJsonParseError error{};
  const QJsonDocument inner = QJsonDocument::fromJson(message, &error);
  if (error.error != QJsonParseError::NoError || !inner.isObject()) return std::nullopt;
  QJsonObject doc = inner.object();
  const QJsonValue format = doc.value("format");
  // Even a correctly signed list is refused unless format is the number 1; the text "1" does not
  // count.
  if (!format.isDouble() || format.toDouble() != 1.0) return std::nullopt;
  return ReleaseList(std::move(doc));
}

QCoro::Task<std::optional<ReleaseList>> ReleaseList::fetch(QStringList addresses,
                                                           qint64 lowestMade, QString userAgent,
                                                           std::chrono::milliseconds limit) {
  addresses.removeDuplicates();
  // Every place at once; the results are weighed only when all have answered,
  // so the choice does not depend on which answers first.
  std::vector<QCoro::Task<std::optional<ReleaseList>>> running;
  running.reserve(size_t(addresses.size()));
  // A QCoro task runs at once up to its first wait, so this loop starts the downloads together and
  // the limits overlap instead of adding up.
  for (const QString& a : addresses) running.push_back(fetchOne(a, userAgent, limit));
  std::vector<std::optional<ReleaseList>> results;
  results.reserve(running.size());
  for (auto& t : running) {
    std::optional<ReleaseList> got = co_await std::move(t);
    results.push_back(std::move(got));
  }

  std::optional<ReleaseList> best;
  for (std::optional<ReleaseList>& r : results) {
    // A list exactly as old as lowestMade still counts. With lowestMade 50 and made numbers 49, 70
    // and 70, the first is dropped and the second wins, since a tie keeps the earlier address.
    if (!r || r->made() < lowestMade) continue;
    if (!best || r->made() > best->made()) best = std::move(r);
  }
  co_return best;
}

// A missing made reads as 0, which fetch drops whenever lowestMade is positive.
qint64 ReleaseList::made() const { return wholeOf(doc_.value("made")); }

std::optional<QJsonObject> ReleaseList::notice(qint64 nowMs) const {
  const QJsonValue n = doc_.value("notice");
  if (!n.isObject()) return std::nullopt;
  const QJsonObject notice = n.toObject();
  if (!notice.value("title").isString()) return std::nullopt;
  const qint64 until = wholeOf(notice.value("until"));
  // until is in seconds and nowMs in milliseconds. Zero or less means no end, and so does a value
  // too large to multiply without overflow. With until 100 the notice still shows at 100000 ms and
  // is gone at 100001.
  if (until > 0 && until < std::numeric_limits<qint64>::max() / 1000 && until * 1000 < nowMs)
    return std::nullopt;
  return notice;
}

QList<QJsonObject> ReleaseList::mirrors() const {
  QList<QJsonObject> list;
  for (const QJsonValue& m : doc_.value("mirrors").toArray())
    if (m.isObject()) list << m.toObject();
  return list;
}

bool ReleaseList::safe(const QString& address) { return address.startsWith("https://"); }

QStringList ReleaseList::lists() const {
  QStringList out;
  for (const QJsonObject& m : mirrors()) {
    const QJsonValue l = m.value("list");
    if (l.isString() && safe(l.toString())) out << l.toString();
  }
  return out;
}

// The system name is looked up in lower case, the abi exactly as given.
std::optional<QJsonObject> ReleaseList::releaseFor(const QString& os, const QString& abi) const {
  const QJsonValue entry = doc_.value(os.toLower());
  if (!entry.isObject() || !entry.toObject().value("build").isDouble()) return std::nullopt;
  QJsonObject copy = entry.toObject();
  const QJsonValue files = copy.take("files");
  copy.remove("legacy");

  if (files.isObject()) {
    const QJsonValue variant = files.toObject().value(abi);
    // Once the entry has a files object, an abi it does not list gets no release rather than the
    // general file, which may not fit it.
    if (!abi.isEmpty() && !variant.isObject()) return std::nullopt;
    if (variant.isObject()) {
      const QJsonObject over = variant.toObject();
      // The variant's fields replace the general ones, so this must come before file, version and
      // build are read below.
      for (auto it = over.constBegin(); it != over.constEnd(); ++it) copy.insert(it.key(), *it);
    }
  }

  const QJsonValue file = copy.value("file");
  if (!file.isString() || !releases::installerName(file.toString())) return std::nullopt;

  const QString version = releases::textOf(copy.value("version"));
  const QString build = releases::textOf(copy.value("build"));
  QJsonArray urls;
  for (const QJsonObject& m : mirrors()) {
    const QJsonValue t = m.value("file");
    if (!t.isString() || !safe(t.toString())) continue;
    QString u = t.toString();
    // A mirror ending in "/{version}/{file}" becomes "/1.4/kolv-1.4.apk" for version 1.4 and that
    // file.
    u.replace("{version}", version);
    u.replace("{build}", build);
    u.replace("{file}", file.toString());
    urls.append(u);
  }
  // Replaces any urls the entry carried; the order is that of the mirrors, and the array may be
  // empty.
  copy.insert("urls", urls);
  return copy;
}

QStringList& ReleaseList::standKeys() {
  static QStringList keys = [] {
    QStringList k;
    const QString env = test_hooks::setting(test_hooks::kReleaseKey);
    if (!env.isEmpty()) k << env;
    return k;
  }();
  return keys;
}

}  // namespace kolv
