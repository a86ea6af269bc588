// The one client of the service's account API: JSON POSTs to the current
// mirror, moving on to the next mirror when one does not answer as the service.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QNetworkReply>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kolv {

// A failed service call. kind is "auth", "slow", "panel", "http" (the service
// answered with that status) or "network" (no mirror answered as the service).
// An expected failure, so a std::runtime_error like every one the app's
// general handlers catch; what() is its text form.
class ApiError : public std::runtime_error {
 public:
  ApiError(QString kind, QString detail, QJsonObject body = {});

  QString kind;
  QString detail;    // the HTTP status as text, or the last failure for "network"
  QJsonObject body;  // the service's reply; empty for "network"

  // The reply's "error" member, or empty.
  QString error() const;
  // "ApiError(<kind> <detail> <error>)"
  QString text() const;
};

namespace api {
// The built-in mirrors, in the order a fresh installation tries them. Set at
// build time (KOLV_API_MIRRORS); in a build for tests the environment
// variable of the same name, a comma-separated list, replaces them.
QStringList builtInMirrors();
// TLS for every request to the service: the system's CAs, and in a build for
// tests the CA named by KOLV_TEST_CA when that is set. Read once.
QSslConfiguration tls();
// A GET of a file from the service's places (pictures, the release list):
// its TLS, redirects only to https and at most `redirects` of them, never
// from a cache. The installer's download keeps the same rules on a socket
// of its own.
QNetworkRequest fileRequest(const QUrl& url, int redirects);
}  // namespace api

namespace api {

// The most a reply of the account API may bring: far above any real one, so
// an endless or oversized reply ends as a failure long before it costs memory.
inline constexpr qint64 kMaxReplyBytes = qint64(8) << 20;
// And the most items (list entries and members, all told) and the deepest
// nesting: a reply past them is not one of the service's, so that no page
// ever lays out a million entries.
inline constexpr qint64 kMaxReplyItems = 200000;
inline constexpr int kMaxReplyDepth = 64;

// Lets Qt's HTTP thread read ahead of what this thread took by at most
// ahead bytes, also after the request starts and after each followed
// redirect, where a size given once would be lost.
void keepReadAhead(QNetworkReply* reply, qint64 ahead);

// A reply's body, collected as it arrives and never past max bytes: a reply
// that announces or sends more is aborted and counts as over.
class BoundedBody {
 public:
  // Attach before the event loop runs again; lives as long as the reply's
  // connections need it.
  static std::shared_ptr<BoundedBody> attach(QNetworkReply* reply, qint64 max);

  // Once the reply finished: what is left is taken; the whole body, or
  // empty when it was over.
  const QByteArray& finish(QNetworkReply* reply);
  bool over() const { return over_; }
  qint64 max() const { return max_; }
  // "larger than 8 MiB", the failure text of a body past max.
  QString failure() const;
  // The most room the body took at any time, in bytes.
  qint64 peak() const { return peak_; }

 private:
  explicit BoundedBody(qint64 max) : max_(max) {}
  void take(QNetworkReply* reply);
  qint64 max_;
  QByteArray bytes_;
  qint64 peak_ = 0;
  bool over_ = false;
};

}  // namespace api

class Api {
 public:
  using Header = std::pair<QByteArray, QByteArray>;
  // The call as a function value, for fetches that take one.
  using Caller =
      std::function<QCoro::Task<QJsonObject>(QString path, QJsonObject body, int timeout)>;

  // An empty address list means the built-in mirrors.
  Api(QString userAgent, QStringList addresses, QString abi, QString install, QString os);

  // POSTs body to the current mirror + path and returns the service's reply;
  // the time-out (whole seconds) holds for each mirror's whole exchange.
  // Throws ApiError. Its texts, a failure's body too, come without what
  // plain::hides names.
  QCoro::Task<QJsonObject> call(QString path, QJsonObject body = {}, int timeout = 12);
  Caller caller();

  // The current mirror.
  QString base() const;
  // Takes the https entries of list, then the built-ins not among them, and
  // keeps the current mirror current. A list without https entries changes nothing.
  void setAddresses(const QStringList& list);
  // A one-time "/app/open/" link moved onto the current mirror; other links unchanged.
  QString onGoodAddress(const QString& url) const;
  static bool safe(const QString& url);

  const QStringList& addresses() const { return addresses_; }
  int index() const { return index_; }
  const std::optional<QString>& session() const { return session_; }
  void setSession(std::optional<QString> session) { session_ = std::move(session); }

  // Request headers, in the order they are sent.
  QList<Header> headers() const;

  // The length of one second of a call's time-out; tests shorten it.
  void setTimeoutUnit(std::chrono::milliseconds unit) { unit_ = unit; }

 private:
  QString userAgent_;
  QString abi_;
  QString os_;
  QString install_;
  QStringList addresses_;
  std::optional<QString> session_;
  int index_ = 0;
  std::chrono::milliseconds unit_{1000};
};

}  // namespace kolv
