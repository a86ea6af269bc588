#include "app/service/api.h"
#include "app/service/log.h"
#include "app/service/plain_text.h"
#include "app/service/test_hooks.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <QFile>
#include <QFuture>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QSslCertificate>
#include <QStringDecoder>
#include <QThreadPool>
#include <QUrl>
#include <algorithm>
#include <memory>

#ifndef KOLV_API_MIRRORS
#define KOLV_API_MIRRORS                                              \
  "https://api.kolv.example,https://api.kolv-mirror.example,https://" \
  "api.kolv-backup.example,https://api.kolv-reserve.example"
#endif

namespace kolv {

namespace {

QString errorOf(const QJsonObject& body) {
  const QJsonValue e = body.value("error");
  return e.isString() ? e.toString() : QString();
}

QString textOf(const QString& kind, const QString& detail, const QJsonObject& body) {
  return "ApiError(" + kind + " " + detail + " " + errorOf(body) + ")";
}

}  // namespace

ApiError::ApiError(QString kind_, QString detail_, QJsonObject body_)
    : std::runtime_error(textOf(kind_, detail_, body_).toStdString()),
      kind(std::move(kind_)),
      detail(std::move(detail_)),
      body(std::move(body_)) {}

QString ApiError::error() const { return errorOf(body); }

QString ApiError::text() const { return textOf(kind, detail, body); }

namespace api {

namespace {
QStringList httpsOnly(const QStringList& list) {
  QStringList kept;
  for (const QString& a : list) {
    const QString t = a.trimmed();
    if (t.startsWith("https://")) kept << t;
  }
  return kept;
}
}  // namespace

QStringList builtInMirrors() {
  static const QStringList mirrors = [] {
    const QString env = test_hooks::setting(test_hooks::kApiMirrors);
    QStringList list = httpsOnly(env.split(',', Qt::SkipEmptyParts));
    if (list.isEmpty())
      list = httpsOnly(QString::fromUtf8(KOLV_API_MIRRORS).split(',', Qt::SkipEmptyParts));
    return list;
  }();
  return mirrors;
}

QSslConfiguration tls() {
  static const QSslConfiguration conf = [] {
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    const QString path = test_hooks::setting(test_hooks::kTestCa);
    if (!path.isEmpty()) {
      const QList<QSslCertificate> ca = QSslCertificate::fromPath(path, QSsl::Pem);
      if (ca.isEmpty()) qCWarning(logApi).noquote() << "api: no test CA in" << path;
      c.addCaCertificates(ca);
    }
    return c;
  }();
  return conf;
}

QNetworkRequest fileRequest(const QUrl& url, int redirects) {
  QNetworkRequest request(url);
  request.setSslConfiguration(tls());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(redirects);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return request;
}

// Qt's HTTP thread reads ahead of what was taken only as far as the reply's
// read buffer size, and it learns that size only from a request of the reply
// that has started; given earlier, it is lost, and that thread reads on
// without bound while this one is slow. A GET starts inside get(); one with
// a body on the next turn of the event loop, before its body is handed over
// through this thread; a followed redirect's request on a turn queued just
// before the redirected signal.
void keepReadAhead(QNetworkReply* reply, qint64 ahead) {
  const auto give = [reply, ahead] { reply->setReadBufferSize(ahead); };
  give();
  QMetaObject::invokeMethod(reply, give, Qt::QueuedConnection);
  QObject::connect(reply, &QNetworkReply::redirected, reply,
                   [reply, give] { QMetaObject::invokeMethod(reply, give, Qt::QueuedConnection); });
}

std::shared_ptr<BoundedBody> BoundedBody::attach(QNetworkReply* reply, qint64 max) {
  std::shared_ptr<BoundedBody> body(new BoundedBody(max));
  keepReadAhead(reply, std::min<qint64>(max + 1, qint64(1) << 20));
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, body] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (body->over_ || !length.isValid()) return;
    if (length.toLongLong() > body->max_) {
      body->over_ = true;
      reply->abort();
    } else if (length.toLongLong() > body->bytes_.capacity()) {
      // A told length is the whole body: held once, not grown into by doubling.
      body->bytes_.reserve(length.toLongLong());
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body] { body->take(reply); });
  return body;
}

void BoundedBody::take(QNetworkReply* reply) {
  if (over_) {
    (void)reply->skip(reply->bytesAvailable());
    return;
  }
  // Over is decided before the bytes are added: appending the byte that
  // crosses the bound would first grow the buffer to twice its size.
  const qint64 available = reply->bytesAvailable();
  if (available > max_ - bytes_.size()) {
    over_ = true;
    bytes_ = QByteArray();
    (void)reply->skip(available);
    reply->abort();
    return;
  }
  if (available <= 0) return;
  // The room grows by doubling, as an append's would, but never past max.
  const qint64 had = bytes_.size(), need = had + available;
  if (need > bytes_.capacity())
    bytes_.reserve(std::min(max_, std::max(need, 2 * qint64(bytes_.capacity()))));
  bytes_.resize(need);
  peak_ = std::max<qint64>(peak_, bytes_.capacity());
  const qint64 got = reply->read(bytes_.data() + had, available);
  bytes_.resize(had + std::max<qint64>(0, got));
}

const QByteArray& BoundedBody::finish(QNetworkReply* reply) {
  if (reply->isOpen() && reply->bytesAvailable() > 0) take(reply);
  return bytes_;
}

QString BoundedBody::failure() const {
  if (max_ >= (qint64(1) << 20) && max_ % (qint64(1) << 20) == 0)
    return QStringLiteral("larger than %1 MiB").arg(max_ >> 20);
  return QStringLiteral("larger than %1 bytes").arg(max_);
}

}  // namespace api

namespace {

// What one mirror gave: the service's reply object with its status, or a failure.
struct Answer {
  bool service = false;
  int status = 0;
  QJsonObject object;
  QString failure;
};

// A failure text without the request's address.
QString failureText(const QNetworkReply& reply, const QUrl& url) {
  QString text = reply.errorString();
  for (const QString& form :
       {url.toString(), url.toDisplayString(), url.toString(QUrl::FullyEncoded)})
    if (!form.isEmpty()) text.replace(form, url.host());
  return text;
}

bool transportError(QNetworkReply::NetworkError e) {
  // Below 200 lie connection, TLS and proxy failures; above, errors that a
  // status code caused, which the status itself tells.
  return e != QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied;
}

// Why a JSON text has a shape no reply of the service has (too deep, too
// many items), or empty. Strings are skipped; the parser judges the rest.
QString shapeFault(const QByteArray& bytes) {
  int depth = 0;
  qint64 items = 0;
  const char* const b = bytes.constData();
  const qsizetype n = bytes.size();
  for (qsizetype i = 0; i < n; ++i) {
    switch (b[i]) {
      case '"':
        for (++i; i < n && b[i] != '"'; ++i)
          if (b[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++depth > api::kMaxReplyDepth)
          return QStringLiteral("nested deeper than %1").arg(api::kMaxReplyDepth);
        ++items;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case ',':
        if (++items > api::kMaxReplyItems)
          return QStringLiteral("more than %1 items").arg(api::kMaxReplyItems);
        break;
      default:
        break;
    }
  }
  return QString();
}

// What a reply's body is: the service's object (a JSON object with a boolean
// "ok"), its texts made plain, or why it is not one ("" for "not ours").
struct Decoded {
  std::optional<QJsonObject> object;
  QString fault;
};

Decoded decode(const QByteArray& bytes) {
  Decoded out;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)utf8.decode(bytes);
  if (utf8.hasError()) return out;
  out.fault = shapeFault(bytes);
  if (!out.fault.isEmpty()) return out;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return out;
  QJsonObject obj = doc.object();
  if (!obj.value("ok").isBool()) return out;
  // Here every text of the service becomes the app's: from here on it reads
  // as it is meant, on every screen that shows it.
  out.object = plain::mayHide(bytes) ? plain::json(obj) : obj;
  return out;
}

// Decodes on a worker thread: a reply of megabytes costs the window's
// thread no turn of its loop.
QCoro::Task<Decoded> decodeAside(QByteArray bytes) {
  auto promise = std::make_shared<QPromise<Decoded>>();
  QFuture<Decoded> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, bytes = std::move(bytes)] {
    promise->addResult(decode(bytes));
    promise->finish();
  });
  co_return co_await future;
}

struct Later {
  void operator()(QObject* o) const { o->deleteLater(); }
};

QCoro::Task<Answer> exchange(QUrl url, QByteArray body, QList<Api::Header> headers,
                             std::chrono::milliseconds limit) {
  Answer answer;
  // A manager of its own: no connection, TLS session or cookie carries over
  // from one attempt to the next. It goes later, with its reply, as the reply
  // may still be in its own signal when this attempt ends.
  std::unique_ptr<QNetworkAccessManager, Later> manager(new QNetworkAccessManager);
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager->setStrictTransportSecurityEnabled(false);
  QNetworkRequest request(url);
  request.setSslConfiguration(api::tls());
  // A redirect is never followed: it would carry the bearer token elsewhere.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  for (const Api::Header& h : headers) request.setRawHeader(h.first, h.second);

  QNetworkReply* reply = manager->post(request, body);  // owned by the manager
  const std::shared_ptr<api::BoundedBody> got =
      api::BoundedBody::attach(reply, api::kMaxReplyBytes);
  // The limit holds for the whole exchange, not just for a silence.
  auto waiting = qCoro(reply);
  const bool done = co_await waiting.waitForFinished(limit);
  if (got->over()) {
    answer.failure = got->failure();
    co_return answer;
  }
  if (!done) {
    reply->abort();
    answer.failure = QStringLiteral("timed out after %1 ms").arg(limit.count());
    co_return answer;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (transportError(reply->error()) || !status.isValid()) {
    answer.failure = failureText(*reply, url);
    co_return answer;
  }
  answer.status = status.toInt();
  const QByteArray bytes = got->finish(reply);
  if (got->over()) {
    answer.failure = got->failure();
    co_return answer;
  }
  Decoded decoded = co_await decodeAside(bytes);
  if (!decoded.object) {
    answer.failure = decoded.fault.isEmpty() ? QStringLiteral("not ours (HTTP %1)").arg(answer.status)
                                             : decoded.fault;
    co_return answer;
  }
  answer.service = true;
  answer.object = std::move(*decoded.object);
  co_return answer;
}

QString kindOf(int status) {
  switch (status) {
    case 401:
      return QStringLiteral("auth");
    case 429:
      return QStringLiteral("slow");
    case 503:
      return QStringLiteral("panel");
    default:
      return QStringLiteral("http");
  }
}

}  // namespace

Api::Api(QString userAgent, QStringList addresses, QString abi, QString install, QString os)
    : userAgent_(std::move(userAgent)),
      abi_(std::move(abi)),
      os_(std::move(os)),
      install_(std::move(install)),
      addresses_(addresses.isEmpty() ? api::builtInMirrors() : std::move(addresses)) {}

QList<Api::Header> Api::headers() const {
  QList<Header> h;
  h.append(Header("Content-Type", "application/json"));
  h.append(Header("User-Agent", userAgent_.toUtf8()));
  if (!abi_.isEmpty()) h.append(Header("X-Abi", abi_.toUtf8()));
  if (!os_.isEmpty()) h.append(Header("X-Device-Os", os_.toUtf8()));
  if (!install_.isEmpty()) h.append(Header("X-Install", install_.toUtf8()));
  if (session_) h.append(Header("Authorization", "Bearer " + session_->toUtf8()));
  return h;
}

QCoro::Task<QJsonObject> Api::call(QString path, QJsonObject body, int timeout) {
  const int start = index_;
  const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
  const std::chrono::milliseconds limit = unit_ * timeout;
  QString last;
  for (int i = 0; i < addresses_.size(); ++i) {
    const int place = int((qint64(start) + i) % addresses_.size());
    const QUrl url(addresses_.at(place) + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https") {
      last = QStringLiteral("bad address");
      continue;
    }
    // Read per attempt: a sign-out during the call holds for the mirrors left.
    const QList<Header> h = headers();
    const Answer answer = co_await exchange(url, bytes, h, limit);
    if (!answer.service) {
      last = answer.failure;
      continue;
    }
    index_ = place;
    if (answer.status == 200) co_return answer.object;
    throw ApiError(kindOf(answer.status), QString::number(answer.status), answer.object);
  }
  throw ApiError(QStringLiteral("network"), addresses_.isEmpty() ? QStringLiteral("no mirror") : last);
}

Api::Caller Api::caller() {
  return [this](QString path, QJsonObject body, int timeout) {
    return call(std::move(path), std::move(body), timeout);
  };
}

QString Api::base() const {
  // No usable mirror (a build or environment setting without one): no base.
  if (addresses_.isEmpty()) return QString();
  return addresses_.at(int(qint64(index_) % addresses_.size()));
}

void Api::setAddresses(const QStringList& list) {
  QStringList kept;
  for (const QString& a : list)
    if (a.startsWith("https://")) kept << a;
  if (kept.isEmpty()) return;
  const QString current = base();
  QStringList next = kept;
  for (const QString& b : api::builtInMirrors())
    if (!next.contains(b)) next << b;
  addresses_ = next;
  index_ = std::max(0, int(addresses_.indexOf(current)));
}

QString Api::onGoodAddress(const QString& url) const {
  const qsizetype at = url.indexOf("/app/open/");
  if (at < 0) return url;
  return base() + url.mid(at);
}

bool Api::safe(const QString& url) { return url.startsWith("https://"); }

}  // namespace kolv
