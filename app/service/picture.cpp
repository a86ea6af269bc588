#include "app/service/picture.h"
#include "app/service/log.h"
#include "app/service/task.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include <QBuffer>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "app/service/api.h"
#include "app/service/test_hooks.h"

namespace kolv::picture {

namespace {

constexpr int kMaxRedirects = 3;

struct Later {
  void operator()(QObject* o) const { o->deleteLater(); }
};

// The decoders' own threads. Never waited for: the engine's picture thread
// waits for nothing long, and a quit does not stay for a picture. Two at
// most, so a page of pictures never takes every core.
QThreadPool& decoders() {
  static QThreadPool* const pool = [] {
    auto* p = new QThreadPool;  // lives as long as the run
    p->setMaxThreadCount(2);
    return p;
  }();
  return *pool;
}

QCoro::Task<Got> decodeAside(QByteArray bytes, QSize shown) {
  auto promise = std::make_shared<QPromise<Got>>();
  QFuture<Got> future = promise->future();
  promise->start();
  decoders().start([promise, bytes = std::move(bytes), shown] {
    // A test's slow decode: what a large picture on a busy machine costs.
    bool number = false;
    const int pause = test_hooks::setting(test_hooks::kSlowPicture).toInt(&number);
    if (number && pause > 0) QThread::msleep(ulong(pause));
    promise->addResult(decode(bytes, shown));
    promise->finish();
  });
  co_return co_await future;
}

}  // namespace

QByteArray formatOf(const QByteArray& bytes) {
  if (bytes.startsWith("\x89PNG\r\n\x1a\n")) return QByteArrayLiteral("png");
  if (bytes.startsWith("\xFF\xD8\xFF")) return QByteArrayLiteral("jpeg");
  if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a")) return QByteArrayLiteral("gif");
  if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
    return QByteArrayLiteral("webp");
  return {};
}

Got decode(const QByteArray& bytes, QSize shown) {
  Got out;
  const QByteArray format = formatOf(bytes);
  if (format.isEmpty()) {
    out.failure = QStringLiteral("not a picture");
    return out;
  }
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  // That format's reader alone: no other plugin is asked what the bytes are
  // (a drawing format would read local files and could run for hours).
  QImageReader reader(&buffer, format);
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  // Qt's own ceiling on one decoded bitmap, in MiB, as a second wall.
  reader.setAllocationLimit(int((kMaxPixels * 4) >> 20));
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) {
    out.failure = QStringLiteral("not a picture");
    return out;
  }
  if (qint64(size.width()) * size.height() > kMaxPixels) {
    out.failure = QStringLiteral("picture too large");
    return out;
  }
  // Only as many pixels as are shown: the smaller one that covers the square.
  if (shown.isValid() && !shown.isEmpty() && (size.width() > shown.width() || size.height() > shown.height())) {
    const QSize cover = size.scaled(shown, Qt::KeepAspectRatioByExpanding).boundedTo(size);
    reader.setScaledSize(cover.expandedTo(QSize(1, 1)));
  }
  out.image = reader.read();
  if (out.image.isNull()) out.failure = reader.errorString();
  return out;
}

QImage shaped(const QImage& cover, QSize size, int radius) {
  if (cover.isNull() || !size.isValid() || size.isEmpty()) return cover;
  const QSize cut = size.boundedTo(cover.size());
  QImage out(cut, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath outline;
  outline.addRoundedRect(QRectF(QPointF(0, 0), cut), radius, radius);
  painter.setClipPath(outline);
  painter.drawImage(QPoint(0, 0), cover,
                    QRect(QPoint((cover.width() - cut.width()) / 2, (cover.height() - cut.height()) / 2), cut));
  return out;
}

QCoro::Task<Got> fetch(QUrl url, QSize shown, std::chrono::milliseconds limit, qint64 maxBytes) {
  Got out;
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    out.failure = QStringLiteral("not an https address");
    co_return out;
  }
  // A manager of its own: nothing carries over, and it goes after its reply.
  std::unique_ptr<QNetworkAccessManager, Later> manager(new QNetworkAccessManager);
  manager->setStrictTransportSecurityEnabled(false);
  // A redirect may move to another https address, never down to http.
  QNetworkRequest request = api::fileRequest(url, kMaxRedirects);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  QNetworkReply* reply = manager->get(request);  // owned by the manager
  const std::shared_ptr<api::BoundedBody> got = api::BoundedBody::attach(reply, maxBytes);
  auto waiting = qCoro(reply);
  const bool done = co_await waiting.waitForFinished(limit);
  if (got->over()) {
    out.failure = got->failure();
    co_return out;
  }
  if (!done) {
    reply->abort();
    out.failure = QStringLiteral("timed out after %1 ms").arg(limit.count());
    co_return out;
  }
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError || status != 200) {
    out.failure = status ? QStringLiteral("HTTP %1").arg(status) : reply->errorString();
    co_return out;
  }
  const QByteArray bytes = got->finish(reply);
  if (got->over()) {
    out.failure = got->failure();
    co_return out;
  }
  co_return co_await decodeAside(bytes, shown);
}

namespace {

class RefusedReply : public QNetworkReply {
 public:
  RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QObject* parent)
      : QNetworkReply(parent) {
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    QNetworkReply::open(QIODevice::ReadOnly);
    setError(ContentAccessDenied, QStringLiteral("the screens fetch no address themselves"));
    setFinished(true);
    // As a real reply, it tells its end on the next turn, once connected to.
    QTimer::singleShot(0, this, [this] {
      emit errorOccurred(ContentAccessDenied);
      emit finished();
    });
  }
  void abort() override {}
  qint64 bytesAvailable() const override { return 0; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
};

class PictureResponse : public QQuickImageResponse {
 public:
  PictureResponse(const QString& id, QSize shown) {
    const qsizetype slash = id.indexOf('/');
    const int radius = std::max(0, id.left(slash).toInt());
    const QUrl url(QUrl::fromPercentEncoding(id.mid(slash + 1).toUtf8()), QUrl::StrictMode);
    unawaited(run(this, url, shown, radius), logApi(), "picture");
  }
  QQuickTextureFactory* textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(image_);
  }
  QString errorString() const override { return failure_; }

 private:
  // Runs in the thread that asked (the engine's picture loader has a loop of
  // its own), so the decoding is not the window's work either.
  static QCoro::Task<> run(PictureResponse* self, QUrl url, QSize shown, int radius) {
    QPointer<PictureResponse> alive(self);
    const Got got = co_await fetch(url, shown);
    if (!alive) co_return;
    self->image_ = shaped(got.image, shown, radius);
    self->failure_ = got.image.isNull() ? (got.failure.isEmpty() ? QStringLiteral("no picture") : got.failure)
                                        : QString();
    if (!self->failure_.isEmpty())
      qCWarning(logApi).noquote() << "picture: not shown from" << url.host() + ":" << self->failure_;
    emit self->finished();
  }

  QImage image_;
  QString failure_;
};

}  // namespace

QNetworkReply* RefusingNetwork::createRequest(Operation op, const QNetworkRequest& request, QIODevice*) {
  qCWarning(logApi).noquote() << "qml: refused a request to" << request.url().host();
  return new RefusedReply(op, request, this);
}

QNetworkAccessManager* RefusingNetworkFactory::create(QObject* parent) {
  return new RefusingNetwork(parent);
}

QQuickImageResponse* Provider::requestImageResponse(const QString& id, const QSize& requestedSize) {
  return new PictureResponse(id, requestedSize);
}

}  // namespace kolv::picture
