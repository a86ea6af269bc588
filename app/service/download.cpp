#include "app/service/download.h"

#include <QFile>
#include <QSslSocket>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/service/api.h"
#include "app/service/test_hooks.h"

namespace kolv {

namespace {

using std::chrono::seconds;

constexpr auto kHeadLimit = seconds(20);
constexpr auto kChunkLimit = seconds(30);
constexpr auto kChunkLook = seconds(1);
// The least mean rate of a download after its first minute: far below a
// slow real line, and with the bounded size it bounds the whole download
// (a byte now and then would hold it open for ever).
constexpr qint64 kLeastRate = 4 * 1024;  // bytes a second
constexpr auto kRateGrace = seconds(60);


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

}  // namespace

namespace download {

std::optional<int> statusOf(const QByteArray& line) {
  const auto digit = [&](qsizetype i) { return line.at(i) >= '0' && line.at(i) <= '9'; };
  if (line.size() < 12 || !line.startsWith("HTTP/1.") || !digit(7) || line.at(8) != ' ') return std::nullopt;
  if (!digit(9) || !digit(10) || !digit(11) || (line.size() > 12 && line.at(12) != ' ')) return std::nullopt;
  const int status = (line.at(9) - '0') * 100 + (line.at(10) - '0') * 10 + (line.at(11) - '0');
  if (status < 100) return std::nullopt;
  return status;
}

}  // namespace download

namespace detail {

// One download's network side: a thread of its own speaks HTTP/1.1 over its
// own TLS socket and writes the body into the file itself, so no byte
// crosses threads on its way (Qt's network thread handed every slice to the
// app's thread as an event, which held downloads to two thirds of curl's
// rate). The app's thread hears of the head, of progress in hundredths and
// of the end; the reader's socket holds at most kReadAhead of what the file
// has not yet taken, since it reads only between its own writes.
class DownloadReader : public QObject {
 public:
  // Everything the app's thread is told, on that thread, through receiver.
  struct Told {
    std::function<void(qint64 total)> head;  // a 200 answer; its file is open
    std::function<void(double)> progress;
    std::function<void()> body;  // every byte is in the file; the follower finishes
    std::function<void(QString why)> failed;
  };

  DownloadReader(const QUrl& url, const QString& path, qint64 fallbackTotal, std::optional<qint64> bound,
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
  ~DownloadReader() override {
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
    connect(socket_, &QSslSocket::encrypted, this, &DownloadReader::ask);
    connect(socket_, &QIODevice::readyRead, this, &DownloadReader::take);
    connect(socket_, &QAbstractSocket::disconnected, this, &DownloadReader::closed);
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
          const std::optional<int> s = download::statusOf(*l);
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


}  // namespace detail

Download::Download(Clock& clock, const QUrl& url, const QString& path, qint64 fallbackTotal,
                   std::optional<qint64> bound, std::function<void(double)> progress)
    : clock_(clock), progress_(std::move(progress)) {
  detail::DownloadReader::Told told;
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
  reader_ = new detail::DownloadReader(url, path, fallbackTotal, bound, this, std::move(told),
                                       [this](QString why) { hashedAll(why); });
  reader_->moveToThread(&thread_);
  thread_.setObjectName(QStringLiteral("update download"));
  thread_.start();
  QMetaObject::invokeMethod(reader_, [r = reader_] { r->start(); }, Qt::QueuedConnection);
  timer_ = clock_.after(kHeadLimit, [this] { fail(QStringLiteral("no answer within 20 s")); });
}

Download::~Download() {
  stop();
  thread_.quit();
  thread_.wait();
  // Its thread has ended: it goes from here, with the follower it kept.
  delete reader_;
}

QString Download::digest() const { return reader_->digest(); }
qint64 Download::hashed() const { return reader_->hashed(); }

void Download::head() {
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
    if (late > 0 && received < kLeastRate * late / 1000) fail(QStringLiteral("slower than 4 KiB/s"));
  });
}

// Nothing more is read or written once this returns.
void Download::stop() {
  if (std::exchange(stopped_, true)) return;
  QMetaObject::invokeMethod(reader_, [r = reader_] { r->stop(); }, Qt::BlockingQueuedConnection);
}

void Download::hashedAll(const QString& why) {
  if (done_) return;
  readFailure_ = why;
  end(true);
}

void Download::fail(const QString& why) {
  if (done_) return;
  failure_ = why;
  stop();
  end(false);
}

// The timer stays until the download goes: this may run inside its call.
void Download::end(bool ok) {
  done_ = true;
  ok_ = ok;
  emit ended();
}

}  // namespace kolv
