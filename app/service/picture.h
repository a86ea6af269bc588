// Pictures that the service names (a blog entry's thumb): fetched through the
// bounded reader, over https only, within a byte and a time bound, and
// decoded at the size they are shown, as PNG, JPEG, GIF or WebP only; and the screens' engine fenced off the
// network, so nothing else fetches one.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QString>
#include <QUrl>

#include <chrono>

namespace kolv::picture {

// Far above a thumbnail, far below what would cost the app.
inline constexpr qint64 kMaxBytes = qint64(4) << 20;
inline constexpr std::chrono::milliseconds kTimeout{20000};
// The most pixels a picture may have before it is scaled: a small file that
// unpacks into a huge bitmap is refused from its header.
inline constexpr qint64 kMaxPixels = qint64(4096) * 4096;

// A fetched picture, or why there is none.
struct Got {
  QImage image;
  QString failure;  // empty when image is not null
};

// The picture at url scaled to cover shown (its aspect kept, no side below
// shown's; shown empty: its own size within the bounds). Never throws.
QCoro::Task<Got> fetch(QUrl url, QSize shown, std::chrono::milliseconds limit = kTimeout,
                       qint64 maxBytes = kMaxBytes);

// The format of a picture by its first bytes: "png", "jpeg", "gif" or
// "webp"; empty for anything else. What a name or a server says is not asked.
QByteArray formatOf(const QByteArray& bytes);

class Meter;

// The decoding step of fetch, for bytes at hand, in the format its bytes
// show and by that format's reader alone, after a walk over them that refuses
// what would cost far more than its size needs, and within kDecodeCpu of the
// calling thread; fetch runs it on a decoder thread.
Got decode(const QByteArray& bytes, QSize shown);
// The same within what meter allows.
Got decode(const QByteArray& bytes, QSize shown, Meter& meter);
// Its reader alone, without the walk: what the walk lets through meets the
// meter only.
Got readWithin(const QByteArray& bytes, QSize shown, Meter& meter);

// A picture that covers size cut to it, from its middle, with corners
// rounded at radius (none at 0): what a square thumbnail shows.
QImage shaped(const QImage& cover, QSize size, int radius);

// The screens' side. No QML item reaches the network on its own: the engine's
// network access refuses every address, and the service's pictures come
// through the provider below.

// A manager whose every request ends at once with ContentAccessDenied.
class RefusingNetwork : public QNetworkAccessManager {
 public:
  using QNetworkAccessManager::QNetworkAccessManager;

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                               QIODevice* outgoingData) override;
};

class RefusingNetworkFactory : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override;
};

// "image://picture/<corner radius>/<address, percent-encoded>", in every
// engine the app makes: the picture at that https address, scaled to cover
// the requested size and shaped to it; an error for anything else.
class Provider : public QQuickAsyncImageProvider {
 public:
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;
};

}  // namespace kolv::picture
