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
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/desktop/desktop_update.h"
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
constexpr auto kChunkLook = seconds(1);

QStringList textsOf(const QJsonValue& list) {
  QStringList out;
  for (const QJsonValue& v : list.toArray())
    if (v.isString()) out << v.toString();
  return out;
}

// The digest of a file while it is being written: a thread of its own reads
// back what has reached the file so far (through its own descriptor, never
// from the network's buffers) and hashes it, so the check is done when the
// last byte is down, and the event loop never hashes.
class Follower {
 public:
  // done(failure) comes on receiver's thread once ended() was called and
  // every byte written is hashed: failure empty, or why the file could not
  // be read back.
  Follower(int fd, QObject* receiver, std::function<void(QString)> done)
      : fd_(fd), receiver_(receiver), done_(std::move(done)) {
    crypto_hash_sha256_init(&hash_);
    thread_ = std::thread([this] { run(); });
  }
  ~Follower() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    more_.notify_one();
    thread_.join();
    ::close(fd_);
  }

  // The file now holds this many bytes.
  void wrote(qint64 size) {
    {
      std::lock_guard lock(mu_);
      written_ = size;
    }
    more_.notify_one();
  }
  // Nothing more is written.
  void ended() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    more_.notify_one();
  }
  // After done: the digest as 64 lower-case hex digits, and how many bytes it covers.
  QString digest() const { return digest_; }
  qint64 hashed() const { return hashed_; }

 private:
  void run() {
    QByteArray piece(kPiece, Qt::Uninitialized);
    QString failure;
    std::unique_lock lock(mu_);
    for (;;) {
      more_.wait(lock, [this] { return stop_ || ended_ || hashed_ < written_; });
      if (stop_) return;
      if (hashed_ >= written_) break;  // ended, and everything is hashed
      const qint64 upTo = written_;
      lock.unlock();
      while (hashed_ < upTo && failure.isEmpty()) {
        const ssize_t n = ::pread(fd_, piece.data(), size_t(std::min<qint64>(kPiece, upTo - hashed_)),
                                  off_t(hashed_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = QString::fromLocal8Bit(std::strerror(errno));
        else if (n == 0) failure = QStringLiteral("the file is shorter than what was written");
        else {
          crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(piece.constData()),
                                    quint64(n));
          hashed_ += n;
        }
      }
      lock.lock();
      if (!failure.isEmpty()) break;
    }
    lock.unlock();
    unsigned char sum[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash_, sum);
    digest_ = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(sum), sizeof sum).toHex());
    // Posted to the receiver, which joins this thread before it goes: a call
    // still queued then goes with it.
    // The call holds its own copy: this may be gone by the time it runs.
    QMetaObject::invokeMethod(
        receiver_, [done = done_, failure] { done(failure); }, Qt::QueuedConnection);
  }

  static constexpr qint64 kPiece = 1 << 20;
  const int fd_;
  QObject* receiver_;
  std::function<void(QString)> done_;
  crypto_hash_sha256_state hash_;
  std::mutex mu_;
  std::condition_variable more_;
  qint64 written_ = 0;  // under mu_
  bool ended_ = false;  // under mu_
  bool stop_ = false;   // under mu_
  qint64 hashed_ = 0;   // the thread's until done
  QString digest_;      // the thread's until done
  std::thread thread_;
};

// One address's download into one file, hashed as it lands. Ends (ended())
// with ok or a failure.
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
    reply_ = manager_->get(api::fileRequest(url, 5));
    // While this thread is slow the network thread holds a few pieces, not
    // the whole file.
    api::keepReadAhead(reply_, 4 * kWritePiece);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &Download::head);
    connect(reply_, &QNetworkReply::readyRead, this, &Download::chunk);
    connect(reply_, &QNetworkReply::finished, this, &Download::finished);
    timer_ = clock_.after(kHeadLimit, [this] { fail(QStringLiteral("no answer within 20 s")); });
  }
  // The follower's thread ends before anything it may call goes.
  ~Download() override { follower_.reset(); }

  bool done() const { return done_; }
  bool ok() const { return ok_; }
  const QString& failure() const { return failure_; }
  // After a good end: the digest of the file and the bytes it covers, or why
  // the file could not be read back.
  QString digest() const { return follower_ ? follower_->digest() : QString(); }
  qint64 hashed() const { return follower_ ? follower_->hashed() : 0; }
  const QString& readFailure() const { return readFailure_; }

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
    // Unbuffered: the pieces below are large already, and the follower reads
    // back only what a write has put into the file.
    const QFile::Permissions own = QFile::ReadOwner | QFile::WriteOwner;
    if (!file_.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered, own) ||
        !file_.setPermissions(own))
      return fail(QStringLiteral("cannot write %1: %2").arg(path_, file_.errorString()));
    const int fd = ::fcntl(file_.handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
      return fail(QStringLiteral("cannot write %1: %2")
                      .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
    follower_ = std::make_unique<Follower>(fd, this, [this](QString why) { hashedAll(why); });
    pending_.reserve(kWritePiece + kWritePiece / 4);
    lastChunk_ = clock_.nowMs();
    // One timer looks every second whether slices came since it last looked,
    // rather than a timer made anew (and the time read) for every slice.
    timer_ = clock_.every(kChunkLook, [this] {
      const qint64 now = clock_.nowMs();
      if (std::exchange(fresh_, false)) lastChunk_ = now;
      else if (now - lastChunk_ >= std::chrono::milliseconds(kChunkLimit).count())
        fail(QStringLiteral("no data for 30 s"));
    });
  }

  void chunk() {
    if (done_) return;
    if (!started_) head();
    if (done_ || !started_ || ending_) return;
    // Slices come as the TLS records do, 16 KiB at most: read straight into
    // the piece that is written, a write call per megabyte rather than one
    // per record.
    const qint64 available = reply_->bytesAvailable();
    if (available <= 0) return;
    if (bound_ && received_ + available > *bound_)
      return fail(QStringLiteral("larger than %1 bytes").arg(*bound_), true);
    const qsizetype had = pending_.size();
    pending_.resize(had + qsizetype(available));
    const qint64 n = reply_->read(pending_.data() + had, available);
    pending_.resize(had + qsizetype(std::max<qint64>(n, 0)));
    if (n <= 0) return;
    received_ += n;
    fresh_ = true;
    if (pending_.size() >= kWritePiece && !writePending()) return;
    if (total_ > 0) progress_(std::min(1.0, double(received_) / double(total_)));
  }

  bool writePending() {
    if (pending_.isEmpty()) return true;
    if (file_.write(pending_) != pending_.size()) {
      fail(QStringLiteral("cannot write %1: %2").arg(path_, file_.errorString()));
      return false;
    }
    pending_.resize(0);  // keeps its room for the next piece
    follower_->wrote(received_);
    return true;
  }

  void finished() {
    if (done_ || ending_) return;
    if (reply_->error() != QNetworkReply::NoError) {
      const int s = status();
      if (s != 0 && s != 200) return fail(QStringLiteral("HTTP %1").arg(s));
      return fail(reply_->errorString());
    }
    if (!started_) head();
    if (done_) return;
    if (!started_) return fail(QStringLiteral("HTTP %1").arg(status()));  // an unfollowed redirect
    chunk();
    if (done_ || !writePending()) return;
    // The end waits for the follower to hash what is left; no timer runs meanwhile.
    ending_ = true;
    timer_.reset();
    follower_->ended();
  }

  void hashedAll(const QString& why) {
    if (done_) return;
    readFailure_ = why;
    file_.close();
    end(true);
  }

  void fail(const QString& why, bool drop = false) {
    if (done_) return;
    failure_ = why;
    // The client goes at once: nothing more is read or written.
    reply_->disconnect(this);
    if (!reply_->isFinished()) reply_->abort();
    follower_.reset();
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

  static constexpr qsizetype kWritePiece = 1 << 20;

  Clock& clock_;
  QString path_;
  qint64 fallback_;
  std::optional<qint64> bound_;
  std::function<void(double)> progress_;
  QFile file_;
  QByteArray pending_;  // received, not yet written
  std::unique_ptr<Follower> follower_;
  QNetworkAccessManager* manager_ = nullptr;
  QNetworkReply* reply_ = nullptr;
  std::unique_ptr<Timer> timer_;
  qint64 total_ = 0;
  qint64 received_ = 0;
  qint64 lastChunk_ = 0;  // when the timer last saw slices
  bool fresh_ = false;    // slices came since it looked
  bool started_ = false;
  bool ending_ = false;  // the body is in the file; the follower finishes
  bool done_ = false;
  bool ok_ = false;
  QString failure_;
  QString readFailure_;
};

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
          qDebug().noquote() << "update: " + last.value_or(QStringLiteral("null"));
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

#include "model_update.moc"
