// AppModel: the self-update. The signed list decides what is installed; the
// installer is downloaded with progress, checked and handed over.
#include <qcoro/qcorosignal.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QSslSocket>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <limits>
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
#include "app/service/test_hooks.h"

namespace kolv {

namespace {

using releases::textOf;
using releases::wholeOf;
using std::chrono::seconds;

constexpr auto kHeadLimit = seconds(20);
constexpr auto kChunkLimit = seconds(30);
constexpr auto kChunkLook = seconds(1);
// The least mean rate of a download after its first minute: far below a
// slow real line, and with the bounded size it bounds the whole download
// (a byte now and then would hold it open for ever).
constexpr qint64 kLeastRate = 4 * 1024;  // bytes a second
constexpr auto kRateGrace = seconds(60);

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

// One download's network side: a thread of its own speaks HTTP/1.1 over its
// own TLS socket and writes the body into the file itself, so no byte
// crosses threads on its way (Qt's network thread handed every slice to the
// app's thread as an event, which held downloads to two thirds of curl's
// rate). The app's thread hears of the head, of progress in hundredths and
// of the end; the reader's socket holds at most kReadAhead of what the file
// has not yet taken, since it reads only between its own writes.
class Reader : public QObject {
 public:
  // Everything the app's thread is told, on that thread, through receiver.
  struct Told {
    std::function<void(qint64 total)> head;  // a 200 answer; its file is open
    std::function<void(double)> progress;
    std::function<void()> body;  // every byte is in the file; the follower finishes
    std::function<void(QString why)> failed;
  };

  Reader(const QUrl& url, const QString& path, qint64 fallbackTotal, std::optional<qint64> bound,
         QObject* receiver, Told told, std::function<void(QString)> hashed)
      : url_(url),
        path_(path),
        fallback_(fallbackTotal),
        bound_(bound),
        receiver_(receiver),
        told_(std::move(told)),
        hashed_(std::move(hashed)) {
    bool number = false;
    const int pause = test_hooks::setting(test_hooks::kSlowDisk).toInt(&number);
    if (number && pause > 0) firstWritePause_ = pause;
  }
  ~Reader() override {
    follower_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  // On the reader's thread.
  void start() { request(); }
  // Nothing more is read or written, now or later; on the reader's thread.
  void stop() {
    stopped_ = true;
    halt();
  }

  // Any thread: the body bytes so far.
  qint64 received() const { return receivedNow_.load(std::memory_order_relaxed); }
  // Once the follower said it is done: the digest and the bytes it covers.
  QString digest() const { return follower_ ? follower_->digest() : QString(); }
  qint64 hashed() const { return follower_ ? follower_->hashed() : 0; }

 private:
  enum class Stage { status, headers, body, chunkSize, chunkData, chunkEnd, trailers, done };

  void halt() {
    if (socket_) {
      socket_->disconnect(this);
      socket_->abort();
      // This may run inside one of the socket's own calls.
      socket_->deleteLater();
      socket_ = nullptr;
    }
    follower_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void request() {
    halt();
    if (stopped_) return;
    stage_ = Stage::status;
    status_ = 0;
    length_ = -1;
    chunked_ = false;
    location_.clear();
    headBytes_ = 0;
    headLines_ = 0;
    socket_ = new QSslSocket(this);
    socket_->setSslConfiguration(api::tls());
    socket_->setReadBufferSize(kReadAhead);
    connect(socket_, &QSslSocket::encrypted, this, &Reader::ask);
    connect(socket_, &QIODevice::readyRead, this, &Reader::take);
    connect(socket_, &QAbstractSocket::disconnected, this, &Reader::closed);
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      // A close shows as disconnected, with what came before it read first.
      if (e != QAbstractSocket::RemoteHostClosedError) fail(socket_->errorString());
    });
    socket_->connectToHostEncrypted(url_.host(QUrl::FullyEncoded), quint16(url_.port(443)));
  }

  void ask() {
    QUrl at = url_;
    at.setUserInfo(QString());
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url_.hasQuery()) target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    // Never compressed: the bytes counted and written are the file's own.
    const QByteArray ask = "GET " + target + " HTTP/1.1\r\nHost: " +
                           at.authority(QUrl::FullyEncoded).toLatin1() +
                           "\r\nUser-Agent: Mozilla/5.0\r\nAccept-Encoding: identity\r\n"
                           "Connection: close\r\n\r\n";
    socket_->write(ask);
  }

  // A line of the head or of the chunk framing, without its CR LF; none while
  // it is not all here. A line past kLineMax fails the answer.
  std::optional<QByteArray> line() {
    if (!socket_->canReadLine()) {
      if (socket_->bytesAvailable() > kLineMax) fail(QStringLiteral("a line of the answer is too long"));
      return std::nullopt;
    }
    QByteArray l = socket_->readLine(kLineMax + 1);
    if (!l.endsWith('\n')) {
      fail(QStringLiteral("a line of the answer is too long"));
      return std::nullopt;
    }
    headBytes_ += l.size();
    l.chop(l.endsWith("\r\n") ? 2 : 1);
    return l;
  }

  void take() {
    while (socket_ && stage_ != Stage::done) {
      switch (stage_) {
        case Stage::status: {
          const std::optional<QByteArray> l = line();
          if (!l) return;
          const std::optional<int> s = desktop_update::statusOf(*l);
          if (!s) return fail(QStringLiteral("not an HTTP answer"));
          status_ = *s;
          stage_ = Stage::headers;
          break;
        }
        case Stage::headers: {
          const std::optional<QByteArray> l = line();
          if (!l) return;
          if (++headLines_ > kHeadLinesMax || headBytes_ > kHeadMax)
            return fail(QStringLiteral("the answer's head is too long"));
          if (!l->isEmpty()) {
            if (!header(*l)) return;
            break;
          }
          if (!headDone()) return;
          break;
        }
        case Stage::body: {
          if (length_ >= 0 && received_ >= length_) return finish();
          const qint64 left = length_ >= 0 ? length_ - received_ : std::numeric_limits<qint64>::max();
          if (!readBody(left)) return;
          break;
        }
        case Stage::chunkSize: {
          const std::optional<QByteArray> l = line();
          if (!l) return;
          const qsizetype semicolon = l->indexOf(';');
          const QByteArray digits = (semicolon < 0 ? *l : l->left(semicolon)).trimmed();
          bool number = false;
          const qint64 size = digits.toLongLong(&number, 16);
          if (!number || size < 0 || digits.size() > 15 || digits.startsWith('-') || digits.startsWith('+'))
            return fail(QStringLiteral("a malformed chunk"));
          chunkLeft_ = size;
          stage_ = size == 0 ? Stage::trailers : Stage::chunkData;
          break;
        }
        case Stage::chunkData: {
          const qint64 before = received_;
          if (!readBody(chunkLeft_)) return;
          chunkLeft_ -= received_ - before;
          if (chunkLeft_ > 0) return;
          stage_ = Stage::chunkEnd;
          break;
        }
        case Stage::chunkEnd: {
          const std::optional<QByteArray> l = line();
          if (!l) return;
          if (!l->isEmpty()) return fail(QStringLiteral("a malformed chunk"));
          stage_ = Stage::chunkSize;
          break;
        }
        case Stage::trailers: {
          const std::optional<QByteArray> l = line();
          if (!l) return;
          if (headBytes_ > kHeadMax) return fail(QStringLiteral("the answer's trailers are too long"));
          if (l->isEmpty()) return finish();
          break;
        }
        case Stage::done:
          return;
      }
    }
  }

  bool header(const QByteArray& l) {
    const qsizetype colon = l.indexOf(':');
    if (colon <= 0) {
      fail(QStringLiteral("a malformed header"));
      return false;
    }
    const QByteArray name = l.left(colon).trimmed().toLower();
    const QByteArray value = l.mid(colon + 1).trimmed();
    if (name == "content-length") {
      bool number = false;
      const qint64 n = value.toLongLong(&number);
      if (!number || n < 0 || value.startsWith('+') || (length_ >= 0 && length_ != n)) {
        fail(QStringLiteral("a malformed length"));
        return false;
      }
      length_ = n;
    } else if (name == "transfer-encoding") {
      const QByteArray coding = value.toLower();
      if (coding != "chunked" && coding != "identity") {
        fail(QStringLiteral("an unknown transfer coding: %1").arg(QString::fromLatin1(value)));
        return false;
      }
      chunked_ = chunked_ || coding == "chunked";
    } else if (name == "location") {
      location_ = value;
    }
    return true;
  }

  // The head is in: a redirect followed, a failure, or the file opened.
  bool headDone() {
    if (status_ < 200) {  // an interim answer; the real one follows
      stage_ = Stage::status;
      return true;
    }
    const bool redirect = status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 ||
                          status_ == 308;
    if (redirect && !location_.isEmpty()) {
      const QUrl next = url_.resolved(QUrl::fromEncoded(location_));
      // Never to a plain address, and only so many times.
      if (!next.isValid() || next.scheme() != QLatin1String("https") || next.host().isEmpty()) {
        fail(QStringLiteral("a redirect to a non-https address"));
        return false;
      }
      if (++redirects_ > kRedirects) {
        fail(QStringLiteral("too many redirects"));
        return false;
      }
      url_ = next;
      // Started from the new socket's own calls, not inside this one's.
      QMetaObject::invokeMethod(this, [this] { request(); }, Qt::QueuedConnection);
      halt();
      return false;
    }
    if (status_ != 200) {
      fail(QStringLiteral("HTTP %1").arg(status_));
      return false;
    }
    if (chunked_) length_ = -1;
    if (bound_ && length_ > *bound_) {
      fail(QStringLiteral("larger than %1 bytes").arg(*bound_), true);
      return false;
    }
    // The person's alone whatever the umask, also when an older file is there.
    const QByteArray name = QFile::encodeName(path_);
    fd_ = ::open(name.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::fchmod(fd_, 0600) != 0) {
      fail(QStringLiteral("cannot write %1: %2")
               .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
      return false;
    }
    const int follow = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (follow < 0) {
      fail(QStringLiteral("cannot write %1: %2")
               .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
      return false;
    }
    follower_ = std::make_unique<Follower>(follow, receiver_, hashed_);
    pending_.reserve(kWritePiece + kReadAhead);
    total_ = length_ >= 0 ? length_ : fallback_;
    post([told = told_, total = total_] { told.head(total); });
    stage_ = chunked_ ? Stage::chunkSize : Stage::body;
    return true;
  }

  // Reads at most left body bytes straight into the piece that is written.
  bool readBody(qint64 left) {
    const qint64 available = std::min(socket_->bytesAvailable(), left);
    if (available <= 0) return false;
    if (bound_ && received_ + available > *bound_) {
      fail(QStringLiteral("larger than %1 bytes").arg(*bound_), true);
      return false;
    }
    const qsizetype had = pending_.size();
    pending_.resize(had + qsizetype(available));
    const qint64 n = socket_->read(pending_.data() + had, available);
    pending_.resize(had + qsizetype(std::max<qint64>(n, 0)));
    if (n <= 0) return false;
    received_ += n;
    receivedNow_.store(received_, std::memory_order_relaxed);
    if (pending_.size() >= kWritePiece && !writePending()) return false;
    if (total_ > 0) {
      const int hundredths = int(std::min<qint64>(100, received_ * 100 / total_));
      if (hundredths > told_hundredths_) {
        told_hundredths_ = hundredths;
        const double p = std::min(1.0, double(received_) / double(total_));
        post([told = told_, p] { told.progress(p); });
      }
    }
    return true;
  }

  bool writePending() {
    if (firstWritePause_ > 0) QThread::msleep(ulong(std::exchange(firstWritePause_, 0)));
    const char* p = pending_.constData();
    qsizetype left = pending_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, size_t(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(QStringLiteral("cannot write %1: %2")
                 .arg(path_, QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC))));
        return false;
      }
      p += n;
      left -= n;
    }
    pending_.resize(0);  // keeps its room for the next piece
    follower_->wrote(received_);
    return true;
  }

  void closed() {
    if (!socket_ || stage_ == Stage::done) return;
    take();  // what came before the close
    if (!socket_ || stage_ == Stage::done) return;
    // Without a length or chunks the close is the end; otherwise the answer
    // was cut off.
    if (stage_ == Stage::body && length_ < 0) return finish();
    if (stage_ == Stage::body)
      return fail(QStringLiteral("cut off after %1 of %2 bytes").arg(received_).arg(length_));
    if (stage_ == Stage::status || stage_ == Stage::headers)
      return fail(QStringLiteral("the connection closed before an answer"));
    fail(QStringLiteral("cut off after %1 bytes").arg(received_));
  }

  void finish() {
    stage_ = Stage::done;
    if (!writePending()) return;
    if (total_ > 0 && told_hundredths_ < 100)
      post([told = told_, p = std::min(1.0, double(received_) / double(total_))] { told.progress(p); });
    if (socket_) {
      socket_->disconnect(this);
      socket_->abort();
      socket_->deleteLater();
      socket_ = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
    // Told before the follower may say it is done.
    post([told = told_] { told.body(); });
    follower_->ended();
  }

  void fail(const QString& why, bool drop = false) {
    if (stopped_ || (stage_ == Stage::done && !socket_ && fd_ < 0)) return;
    stage_ = Stage::done;
    halt();
    // A download past its signed size is not the installer: it goes.
    if (drop) QFile::remove(path_);
    post([told = told_, why] { told.failed(why); });
  }

  template <class F>
  void post(F f) {
    QMetaObject::invokeMethod(receiver_, std::move(f), Qt::QueuedConnection);
  }

  static constexpr qsizetype kWritePiece = 1 << 20;
  static constexpr qint64 kReadAhead = qint64(4) << 20;
  static constexpr qint64 kLineMax = 8 * 1024;
  static constexpr qint64 kHeadMax = 64 * 1024;
  static constexpr int kHeadLinesMax = 200;
  static constexpr int kRedirects = 5;

  QUrl url_;
  const QString path_;
  const qint64 fallback_;
  const std::optional<qint64> bound_;
  QObject* const receiver_;
  const Told told_;
  const std::function<void(QString)> hashed_;
  int firstWritePause_ = 0;  // ms; a test's slow disk
  bool stopped_ = false;

  QSslSocket* socket_ = nullptr;
  Stage stage_ = Stage::status;
  int status_ = 0;
  qint64 length_ = -1;
  bool chunked_ = false;
  QByteArray location_;
  qint64 headBytes_ = 0;
  int headLines_ = 0;
  int redirects_ = 0;
  qint64 chunkLeft_ = 0;

  int fd_ = -1;
  std::unique_ptr<Follower> follower_;
  QByteArray pending_;  // received, not yet written
  qint64 total_ = 0;
  qint64 received_ = 0;
  std::atomic<qint64> receivedNow_{0};
  int told_hundredths_ = 0;
};

// One address's download into one file, hashed as it lands, on the app's
// thread: the reader's thread does the work, this keeps its times and tells
// its end. Ends (ended()) with ok or a failure; going, it stops the reader
// first, so a cancelled download leaves nothing running.
class Download : public QObject {
  Q_OBJECT
 public:
  Download(Clock& clock, const QUrl& url, const QString& path, qint64 fallbackTotal,
           std::optional<qint64> bound, std::function<void(double)> progress)
      : clock_(clock), progress_(std::move(progress)) {
    Reader::Told told;
    told.head = [this](qint64) { head(); };
    told.progress = [this](double p) {
      if (done_) return;
      fresh_ = true;
      progress_(p);
    };
    told.body = [this] {
      // The end waits for the follower to hash what is left; no timer runs meanwhile.
      if (!done_) timer_.reset();
    };
    told.failed = [this](QString why) { fail(why); };
    reader_ = new Reader(url, path, fallbackTotal, bound, this, std::move(told),
                         [this](QString why) { hashedAll(why); });
    reader_->moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("update download"));
    thread_.start();
    QMetaObject::invokeMethod(reader_, [r = reader_] { r->start(); }, Qt::QueuedConnection);
    timer_ = clock_.after(kHeadLimit, [this] { fail(QStringLiteral("no answer within 20 s")); });
  }
  ~Download() override {
    stop();
    thread_.quit();
    thread_.wait();
    // Its thread has ended: it goes from here, with the follower it kept.
    delete reader_;
  }

  bool done() const { return done_; }
  bool ok() const { return ok_; }
  const QString& failure() const { return failure_; }
  // After a good end: the digest of the file and the bytes it covers, or why
  // the file could not be read back.
  QString digest() const { return reader_->digest(); }
  qint64 hashed() const { return reader_->hashed(); }
  const QString& readFailure() const { return readFailure_; }

 signals:
  void ended();

 private:
  void head() {
    if (done_) return;
    lastChunk_ = clock_.nowMs();
    const qint64 headAt = lastChunk_;
    // One timer looks every second whether bytes came since it last looked,
    // rather than a timer made anew (and the time read) for every slice.
    timer_ = clock_.every(kChunkLook, [this, headAt] {
      const qint64 now = clock_.nowMs();
      const qint64 received = reader_->received();
      if (std::exchange(fresh_, false) || received != seen_) {
        seen_ = received;
        lastChunk_ = now;
      } else if (now - lastChunk_ >= std::chrono::milliseconds(kChunkLimit).count()) {
        return fail(QStringLiteral("no data for 30 s"));
      }
      const qint64 late = now - headAt - std::chrono::milliseconds(kRateGrace).count();
      if (late > 0 && received < kLeastRate * late / 1000)
        fail(QStringLiteral("slower than 4 KiB/s"));
    });
  }

  // Nothing more is read or written once this returns.
  void stop() {
    if (std::exchange(stopped_, true)) return;
    QMetaObject::invokeMethod(reader_, [r = reader_] { r->stop(); }, Qt::BlockingQueuedConnection);
  }

  void hashedAll(const QString& why) {
    if (done_) return;
    readFailure_ = why;
    end(true);
  }

  void fail(const QString& why) {
    if (done_) return;
    failure_ = why;
    stop();
    end(false);
  }

  // The timer stays until the download goes: this may run inside its call.
  void end(bool ok) {
    done_ = true;
    ok_ = ok;
    emit ended();
  }

  Clock& clock_;
  std::function<void(double)> progress_;
  QThread thread_;
  Reader* reader_ = nullptr;
  std::unique_ptr<Timer> timer_;
  qint64 lastChunk_ = 0;  // when the timer last saw bytes come
  qint64 seen_ = 0;       // the bytes it saw then
  bool fresh_ = false;    // progress came since it looked
  bool stopped_ = false;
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
