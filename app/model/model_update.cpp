// AppModel: the self-update. The signed list decides what is installed; the
// installer is downloaded with progress, checked and handed over.
#include <qcoro/qcorosignal.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <sys/stat.h>

#include "app/desktop/desktop_update.h"
#include "app/service/api.h"
#include "app/service/download.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/records/releases.h"
#include "app/service/store.h"

namespace kolv {

namespace {

using releases::textOf;
using releases::wholeOf;

QStringList textsOf(const QJsonValue& list) {
  QStringList out;
  for (const QJsonValue& v : list.toArray())
    if (v.isString()) out << v.toString();
  return out;
}

struct Later {
  void operator()(QObject* o) const { o->deleteLater(); }
};

// The check of a downloaded file by the digest taken while it came, with the
// reasons of the file check: no file, or not the expected digest (an empty
// expected digest never matches; case does not matter).
std::optional<QString> downloadReason(const QString& path, const QString& digest, qint64 bytes,
                                      const QString& expected) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
    if (errno == ENOENT) return QStringLiteral("нет файла");
    throw UpdateFileError(QStringLiteral("cannot read %1: %2")
                              .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
  }
  if (!S_ISREG(st.st_mode) || qint64(st.st_size) != bytes || expected.isEmpty() ||
      digest != expected.toLower())
    return QStringLiteral("другая контрольная сумма");
  return std::nullopt;
}

QString updateFailure(const std::exception& e) {
  return QStringLiteral("Не удалось обновить: ") + QString::fromUtf8(e.what());
}

}  // namespace

void AppModel::installUpdate() { unawaited(installUpdateAsync(), "update: install"); }

QCoro::Task<> AppModel::installUpdateAsync() {
  if (!release || updateProgress || !device.isSet() || device->store != "site") co_return;
  updateError.reset();
  updateProgress = 0.0;
  notify();
  const QJsonObject remembered = *release;

  // Every way out below ends with the progress cleared and one notification.
  try {
    std::optional<QString> message;
    QString checksum = textOf(remembered.value("sha256"));
    if (!remembered.contains("sha256")) checksum.clear();

    const std::optional<QJsonObject> signedEntry = co_await signedRelease();
    const qint64 signedBuild = signedEntry ? wholeOf(signedEntry->value("build")) : 0;
    if (!signedEntry || signedBuild <= device->build) {
      message = QStringLiteral(
          "Не удалось проверить обновление по подписанному списку версий. Попробуйте позже.");
    }

    QStringList urls;
    std::optional<qint64> bound;
    qint64 fallbackTotal = 0;
    if (!message) {
      checksum = signedEntry->value("sha256").isString()
                     ? signedEntry->value("sha256").toString()
                     : QString();
      if (signedBuild == wholeOf(remembered.value("build"))) {
        urls = textsOf(remembered.value("urls"));
        for (const QString& u : textsOf(signedEntry->value("urls")))
          if (!urls.contains(u)) urls << u;
      } else {
        release = releases::releaseOf(*signedEntry);
        notify();
        urls = textsOf(signedEntry->value("urls"));
      }
      // The signed size bounds the download; the progress falls back on it.
      if (const QJsonValue s = signedEntry->value("size"); s.isDouble() && wholeOf(s) > 0)
        bound = wholeOf(s);
      fallbackTotal = bound ? *bound : wholeOf(remembered.value("size"));
    }

    QString path;
    bool downloaded = false;
    UpdateDigest digest;
    if (!message) {
      path = co_await store->cacheFile(DesktopVpn::updateName());
      bool have = false;
      if (QFileInfo::exists(path)) {
        const std::optional<QString> reason = co_await Vpn::checkUpdate(path, checksum);
        have = !reason;
      }
      if (!have) {
        std::optional<QString> last;
        UpdateDigest got;
        downloaded = co_await downloadUpdate(urls, path, fallbackTotal, bound, &last, &got);
        digest = got;
        if (!downloaded) {
          qCWarning(logUpdate).noquote() << "update: " + last.value_or(QStringLiteral("null"));
          message = QStringLiteral(
              "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.");
        }
      }
    }

    if (!message) {
      // A download was checked as it came: its digest is of the file's own
      // bytes, read back while they were written; the file must still be
      // just those bytes. What is run is checked again as its copy.
      std::optional<QString> reason;
      if (downloaded) reason = downloadReason(path, digest.hex, digest.bytes, checksum);
      else reason = co_await Vpn::checkUpdate(path, checksum);
      if (reason) {
        QFile::remove(path);
        message = QStringLiteral("Файл обновления не прошёл проверку (") + *reason +
                  QStringLiteral("). Он удалён; сообщите в поддержку.");
      }
    }

    if (!message) {
      const bool wanted = vpnStatus.wanted();
      if (wanted)
        co_await store->setText(QStringLiteral("update_connected"),
                                QString::number(clock_.nowMs()));
      bool handed = false;
      std::optional<QString> failed;
      try {
        handed = co_await Vpn::installUpdate(path, checksum);
      } catch (const std::runtime_error& e) {
        failed = updateFailure(e);
      }
      // Nothing was started: no reconnect is owed at the next start.
      if ((!handed || failed) && wanted)
        co_await store->setText(QStringLiteral("update_connected"), std::nullopt);
      message = failed;
    }
    updateError = message;
  } catch (const std::logic_error&) {
    updateProgress.reset();
    notify();
    throw;
  } catch (const std::runtime_error& e) {
    updateError = updateFailure(e);
  }
  updateProgress.reset();
  notify();
}

QCoro::Task<bool> AppModel::downloadUpdate(QStringList urls, QString path, qint64 fallbackTotal,
                                           std::optional<qint64> bound,
                                           std::optional<QString>* last,
                                           UpdateDigest* digest) {
  QPointer<AppModel> self(this);
  double published = updateProgress.value_or(0.0);
  auto progress = [self, &published](double p) {
    // At most about a hundred screen updates for any size; the finished
    // download always shows as whole.
    if (!self || (p < published + 0.01 && !(p >= 1.0 && published < 1.0))) return;
    published = p;
    self->updateProgress = p;
    self->notify();
  };
  // Without a signed size a fixed maximum bounds what lands on the disk.
  if (!bound) bound = updateMaxBytes;
  for (const QString& address : urls) {
    const QUrl url(address, QUrl::StrictMode);
    // Addresses of the unsigned release answer too: https only, as every
    // other address the service gives.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
      *last = QStringLiteral("bad address");
      continue;
    }
    // Goes later: it ends from inside its reply's or its timer's own call.
    std::unique_ptr<Download, Later> download(
        new Download(clock_, url, path, fallbackTotal, bound, progress));
    if (!download->done()) co_await qCoro(download.get(), &Download::ended);
    if (download->ok()) {
      if (!download->readFailure().isEmpty())
        throw UpdateFileError(
            QStringLiteral("cannot read %1: %2").arg(path, download->readFailure()));
      *digest = UpdateDigest{download->digest(), download->hashed()};
      co_return true;
    }
    *last = download->failure();
  }
  co_return false;
}

QCoro::Task<> AppModel::dropCopies() {
  const QString download = co_await store->cacheFile(DesktopVpn::updateName());
  co_await DesktopVpn::dropUpdateCopies(QFileInfo(download).absolutePath());
}

}  // namespace kolv

