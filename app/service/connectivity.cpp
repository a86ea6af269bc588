/*
 * Works out which proxy a user's record turns on, and makes the single GET whose status shows
 * whether traffic passes. recordPath() names the file by user id, personProxy() reads it and
 * proxyOfRecord() interprets it. get() does not look the proxy up itself but uses the one it is
 * passed. The shared settings() object is filled on first use and stays changeable; recordPath()
 * reads its folder on each call.
 */
#include "app/service/connectivity.h"
#include "app/service/test_hooks.h"

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "app/service/api.h"

namespace kolv::connectivity {

namespace {

#ifndef KOLV_CHECK_PAGES
#define KOLV_CHECK_PAGES "https://www.gstatic.com/generate_204,https://cp.cloudflare.com/generate_204"
#endif

// A check page is empty (204) or a portal's page; nothing real is longer.
constexpr qint64 kMaxPageBytes = 64 * 1024;
// The daemon's record of the person's proxy: a few short values.
constexpr qint64 kMaxRecordBytes = 64 * 1024;

Settings defaults() {
  Settings s;
  const QString pages = test_hooks::setting(test_hooks::kCheckPages);
  const QString list = pages.isEmpty() ? QStringLiteral(KOLV_CHECK_PAGES) : pages;
  for (const QString& p : list.split(',', Qt::SkipEmptyParts)) s.pages << p.trimmed();
  return s;
}

// Splits at the last colon, so "[::1]:8080" gives host ::1 and port 8080. Text without a colon, an
// empty host or a port outside 1 to 65535 gives none.
std::optional<QNetworkProxy> hostPort(QString text) {
  text = text.trimmed();
  const int colon = text.lastIndexOf(':');
  if (colon <= 0) return std::nullopt;
  QString host = text.left(colon);
  if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
  bool ok = false;
  const int port = text.mid(colon + 1).toInt(&ok);
  if (!ok || port < 1 || port > 65535 || host.isEmpty()) return std::nullopt;
  return QNetworkProxy(QNetworkProxy::HttpProxy, host, quint16(port));
}

}  // namespace

Settings& settings() {
  static Settings s = defaults();
  return s;
}

// A folder in settings() wins over the test hooks, and those over the default; user 1000 then gets
// /var/lib/kolv-users/S-1-22-1-1000.json.
QString recordPath() {
  QString users = settings().usersDir;
  if (users.isEmpty()) users = test_hooks::setting(test_hooks::kUsersDir);
  if (users.isEmpty()) {
    QString root = test_hooks::setting(test_hooks::kDataRoot);
    if (root.isEmpty()) root = QStringLiteral("/var/lib");
    users = root + QStringLiteral("/kolv-users");
  }
  const uid_t uid = ::getuid();
  const QString sid = uid == 0 ? QStringLiteral("S-1-5-18") : QStringLiteral("S-1-22-1-%1").arg(uid);
  return users + '/' + sid + QStringLiteral(".json");
}

std::optional<QNetworkProxy> proxyOfRecord(const QByteArray& recordJson) {
  const QJsonObject o = QJsonDocument::fromJson(recordJson).object();
  // Unreadable JSON becomes an empty object and ends here as no proxy, as does a ProxyEnable that
  // is not the number 1.
  if (o.value("ProxyEnable").toInteger(0) != 1) return std::nullopt;
  const QString server = o.value("ProxyServer").toString();
  if (!server.contains('=')) return hostPort(server);
  // Per scheme: the https entry carries the check pages, then http.
  std::optional<QNetworkProxy> http;
  // "http=a:1;https=b:2" gives b:2 despite the order, while "http=a:1;ftp=c:3" gives a:1. An https
  // entry that does not parse is passed over, so http can still serve.
  for (const QString& part : server.split(';', Qt::SkipEmptyParts)) {
    const QString scheme = part.section('=', 0, 0).trimmed().toLower();
    const auto proxy = hostPort(part.section('=', 1));
    if (scheme == QLatin1String("https") && proxy) return proxy;
    if (scheme == QLatin1String("http") && proxy) http = proxy;
  }
  return http;
}

std::optional<QNetworkProxy> personProxy() {
  QFile f(recordPath());
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return proxyOfRecord(f.read(kMaxRecordBytes));
}

QCoro::Task<int> get(QString url, std::chrono::milliseconds timeout,
                     std::optional<QNetworkProxy> proxy) {
  // Local to the call, so no earlier connection is reused; it also owns the reply and frees it on
  // every way out.
  QNetworkAccessManager manager;
  // NoProxy is set explicitly because an unset manager would fall back to the application-wide
  // proxy.
  manager.setProxy(proxy ? *proxy : QNetworkProxy(QNetworkProxy::NoProxy));
  QNetworkRequest request{QUrl(url)};
  // A redirect is returned as its own status, so a portal's 302 is not hidden behind the page it
  // leads to.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  if (url.startsWith(QLatin1String("https:"))) request.setSslConfiguration(api::tls());
  QNetworkReply* reply = manager.get(request);
  // Only the status counts: the body is dropped as it comes, and a page that
  // goes on past a small bound has said all it will say.
  reply->setReadBufferSize(kMaxPageBytes);
  auto dropped = std::make_shared<qint64>(0);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, dropped] {
    *dropped += reply->skip(reply->bytesAvailable());
    if (*dropped > kMaxPageBytes) reply->abort();
  });
  // The bound holds for the whole exchange, not only between packets.
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, reply, &QNetworkReply::abort);
  limit.start(timeout);
  co_await qCoro(reply).waitForFinished();
  // A single-shot timer is inactive once it has fired, so this must be read before stop(), which
  // would make it look late every time.
  const bool late = !limit.isActive();
  limit.stop();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Comes before the error checks because the size abort itself sets an error: a 200 page of 100
  // KiB still returns 200.
  if (*dropped > kMaxPageBytes && status.isValid()) co_return status.toInt();
  if (late) throw std::runtime_error("no answer within the time-out");
  // Qt also reports statuses such as 404 as errors, but they are answers and are returned; only a
  // failure without a status, such as a refused connection, throws.
  if (reply->error() != QNetworkReply::NoError &&
      !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
    throw std::runtime_error(reply->errorString().toStdString());
  co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

}  // namespace kolv::connectivity
