// AppModel: the self-update. The signed list decides what is installed; the
// installer is downloaded with progress, checked and handed over.
#include <qcoro/qcorosignal.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <memory>

#include "app/service/api.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/records/releases.h"
#include "app/service/store.h"

namespace kolv {

namespace {

using releases::textOf;
using releases::wholeOf;
using std::chrono::seconds;

constexpr auto kHeadLimit = seconds(20);
constexpr auto kChunkLimit = seconds(30);

QStringList textsOf(const QJsonValue& list) {
  QStringList out;
  for (const QJsonValue& v : list.toArray())
    if (v.isString()) out << v.toString();
  return out;
}

// One address's download into one file. Ends (ended()) with ok or a failure.
class Download : public QObject {
  Q_OBJECT
 public:
  Download(Clock& clock, const QUrl& url, const QString& path, qint64 fallbackTotal,
           std::optional<qint64> bound, std::function<void(double)> progress)
      : clock_(clock),
        path_(path),
        fallback_(fallbackTotal),
        bound_(bound),
        progress_(std::move(progress)),
        file_(path) {
    manager_ = new QNetworkAccessManager(this);
    manager_->setStrictTransportSecurityEnabled(false);
    QNetworkRequest request(url);
    request.setSslConfiguration(api::tls());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    reply_ = manager_->get(request);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &Download::head);
    connect(reply_, &QNetworkReply::readyRead, this, &Download::chunk);
    connect(reply_, &QNetworkReply::finished, this, &Download::finished);
    timer_ = clock_.after(kHeadLimit, [this] { fail(QStringLiteral("no answer within 20 s")); });
  }

  bool done() const { return done_; }
  bool ok() const { return ok_; }
  const QString& failure() const { return failure_; }

 signals:
  void ended();

 private:
  int status() const { return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

  void head() {
    if (done_ || started_) return;
    const int s = status();
    if (s >= 300 && s < 400) return;  // a redirect being followed
    if (s != 200) return fail(QStringLiteral("HTTP %1").arg(s));
    started_ = true;
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() >= 0) total_ = length.toLongLong();
    else total_ = fallback_;
    if (bound_ && length.isValid() && length.toLongLong() > *bound_)
      return fail(QStringLiteral("larger than %1 bytes").arg(*bound_), true);
    // The person's alone whatever the umask, also when an older file is there.
    const QFile::Permissions own = QFile::ReadOwner | QFile::WriteOwner;
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate, own) || !file_.setPermissions(own))
      return fail(QStringLiteral("cannot write %1: %2").arg(path_, file_.errorString()));
    armChunkTimer();
  }

  void chunk() {
    if (done_) return;
    if (!started_) head();
    if (done_ || !started_) return;
    const QByteArray bytes = reply_->readAll();
    if (bytes.isEmpty()) return;
    received_ += bytes.size();
    if (bound_ && received_ > *bound_)
      return fail(QStringLiteral("larger than %1 bytes").arg(*bound_), true);
    if (file_.write(bytes) != bytes.size())
      return fail(QStringLiteral("cannot write %1: %2").arg(path_, file_.errorString()));
    armChunkTimer();
    if (total_ > 0) progress_(std::min(1.0, double(received_) / double(total_)));
  }

  void finished() {
    if (done_) return;
    if (reply_->error() != QNetworkReply::NoError) {
      const int s = status();
      if (s != 0 && s != 200) return fail(QStringLiteral("HTTP %1").arg(s));
      return fail(reply_->errorString());
    }
    if (!started_) head();
    if (done_) return;
    chunk();
    if (done_) return;
    if (!file_.flush()) return fail(QStringLiteral("cannot write %1").arg(path_));
    file_.close();
    end(true);
  }

  void armChunkTimer() {
    if (done_) return;
    timer_ = clock_.after(kChunkLimit,
                          [this] { fail(QStringLiteral("no data for 30 s")); });
  }

  void fail(const QString& why, bool drop = false) {
    if (done_) return;
    failure_ = why;
    // The client goes at once: nothing more is read or written.
    reply_->disconnect(this);
    if (!reply_->isFinished()) reply_->abort();
    file_.close();
    // A download past its signed size is not the installer: it goes.
    if (drop) QFile::remove(path_);
    end(false);
  }

  // The timer stays until the download goes: this may run inside its call.
  void end(bool ok) {
    done_ = true;
    ok_ = ok;
    emit ended();
  }

  Clock& clock_;
  QString path_;
  qint64 fallback_;
  std::optional<qint64> bound_;
  std::function<void(double)> progress_;
  QFile file_;
  QNetworkAccessManager* manager_ = nullptr;
  QNetworkReply* reply_ = nullptr;
  std::unique_ptr<Timer> timer_;
  qint64 total_ = 0;
  qint64 received_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool ok_ = false;
  QString failure_;
};

struct Later {
  void operator()(QObject* o) const { o->deleteLater(); }
};

QString updateFailure(const std::exception& e) {
  return QStringLiteral("Не удалось обновить: ") + QString::fromUtf8(e.what());
}

}  // namespace

void AppModel::installUpdate() { installUpdateAsync(); }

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
    if (!message) {
      path = co_await store->cacheFile(DesktopVpn::updateName());
      bool have = false;
      if (QFileInfo::exists(path)) {
        const std::optional<QString> reason = co_await Vpn::checkUpdate(path, checksum);
        have = !reason;
      }
      if (!have) {
        std::optional<QString> last;
        const bool got = co_await downloadUpdate(urls, path, fallbackTotal, bound, &last);
        if (!got) {
          qDebug().noquote() << "update: " + last.value_or(QStringLiteral("null"));
          message = QStringLiteral(
              "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.");
        }
      }
    }

    if (!message) {
      const std::optional<QString> reason = co_await Vpn::checkUpdate(path, checksum);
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
                                           std::optional<QString>* last) {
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
    if (download->ok()) co_return true;
    *last = download->failure();
  }
  co_return false;
}

QCoro::Task<> AppModel::dropCopies() {
  const QString download = co_await store->cacheFile(DesktopVpn::updateName());
  co_await DesktopVpn::dropUpdateCopies(QFileInfo(download).absolutePath());
}

}  // namespace kolv

#include "model_update.moc"
