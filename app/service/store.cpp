#include "app/service/store.h"

#include <fcntl.h>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTimer>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/service/log.h"
#include "app/service/task.h"

namespace kolv {

namespace {

using Kind = StoredItem::Kind;

// Key file names of this store; "sub.json" and the cache folder sit beside it.
constexpr auto kPrefs = "prefs.json";
constexpr auto kSub = "sub.json";
constexpr auto kCacheDir = "cache";
// Secret keys whose delete failed: they count as absent until it succeeds.
constexpr auto kDropped = "secrets_dropped";

constexpr std::array kItems{
    // text keys
    StoredItem{"install", Kind::Text, true, false},
    StoredItem{"consent", Kind::Text, true, false},
    StoredItem{"cabinet", Kind::Text, true, false},
    StoredItem{"lists", Kind::Text, true, false},
    StoredItem{"list_made", Kind::Text, true, false},
    StoredItem{"ways", Kind::Text, true, false},
    StoredItem{"help", Kind::Text, true, false},
    StoredItem{"me", Kind::Text, false, true},
    StoredItem{"sub_uuid", Kind::Text, false, false},
    StoredItem{"sub_meta", Kind::Text, false, true},
    StoredItem{"sub_fallback", Kind::Text, false, true},
    StoredItem{"location", Kind::Text, true, false},
    StoredItem{"ru_direct", Kind::Text, false, false},
    StoredItem{"ru_direct_pending", Kind::Text, false, false},
    StoredItem{"desktop_mode", Kind::Text, true, false},
    StoredItem{"order", Kind::Text, false, true},
    StoredItem{"buy_nonce", Kind::Text, false, true},
    StoredItem{"switch_seen", Kind::Text, false, false},
    StoredItem{"urgent_seen", Kind::Text, true, false},
    StoredItem{"update_connected", Kind::Text, true, false},
    StoredItem{"news_on", Kind::Text, true, false},
    StoredItem{"news_since", Kind::Text, true, false},
    StoredItem{"update_told", Kind::Text, true, false},
    StoredItem{"news_inbox", Kind::Text, true, false},
    StoredItem{"news_marks", Kind::Text, true, false},
    StoredItem{"news_asker", Kind::Text, true, false},
    StoredItem{kDropped, Kind::Text, true, false},
    // never written on this platform; sign-out still clears two of them
    StoredItem{"store_info", Kind::Text, true, false},
    StoredItem{"passkey_phone", Kind::Text, true, false},
    StoredItem{"passkey_here", Kind::Text, false, false},
    StoredItem{"passkey_offer", Kind::Text, false, false},
    StoredItem{"passkey_error", Kind::Text, true, false},
    // secrets
    StoredItem{"session", Kind::Secret, false, true},
    StoredItem{"sub_url", Kind::Secret, false, true},
    StoredItem{"google_verifier", Kind::Secret, true, true},
    // files
    StoredItem{kSub, Kind::File, false, true},
    StoredItem{"kolv-update.exe", Kind::File, true, false},
};

QString osError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Writes data to path + ".tmp", forces it to disk and renames it over path, so
// a reader (or the next start after a crash) sees the old file or the new one.
// Unsynced, the rename still holds against this process's end, not the
// machine's.
bool writeAtomically(const QString& path, const QByteArray& data, QString* error, bool sync = true) {
  const QByteArray target = QFile::encodeName(path);
  const QByteArray tmp = target + ".tmp";
  const int fd =
      ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = osError(errno);
    return false;
  }
  // A leftover of an earlier write keeps its own mode: the person's alone.
  if (::fchmod(fd, 0600) != 0) {
    *error = osError(errno);
    ::close(fd);
    ::unlink(tmp.constData());
    return false;
  }
  qsizetype done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = osError(errno);
      ::close(fd);
      ::unlink(tmp.constData());
      return false;
    }
    done += n;
  }
  if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
    *error = osError(errno);
    ::unlink(tmp.constData());
    return false;
  }
  if (std::rename(tmp.constData(), target.constData()) != 0) {
    *error = osError(errno);
    ::unlink(tmp.constData());
    return false;
  }
  return true;
}

// Whole file as strict UTF-8; nullopt when it is absent, unreadable, longer
// than max or not UTF-8.
std::optional<QString> readUtf8(const QString& path, QString* error,
                                qint64 max = Store::kMaxFileBytes) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    if (f.exists()) *error = f.errorString();
    return std::nullopt;
  }
  const QByteArray bytes = f.read(max + 1);
  if (bytes.size() > max) {
    *error = QStringLiteral("larger than %1 MiB").arg(max >> 20);
    return std::nullopt;
  }
  if (f.error() != QFileDevice::NoError) {
    *error = f.errorString();
    return std::nullopt;
  }
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) {
    *error = QStringLiteral("not UTF-8");
    return std::nullopt;
  }
  return text;
}

}  // namespace

namespace detail {

// The store's thread for the disk: one job at a time, in the order they were
// posted, so a later write never lands under an earlier one and a read sees
// every write before it. Its end runs every job posted before.
class StoreDisk {
 public:
  StoreDisk() : thread_([this] { run(); }) {}
  ~StoreDisk() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  StoreDisk(const StoreDisk&) = delete;
  StoreDisk& operator=(const StoreDisk&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      ++unfinished_;
    }
    wake_.notify_one();
  }

  // No job waits or runs.
  bool idle() {
    std::lock_guard lock(mu_);
    return unfinished_ == 0;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      std::lock_guard lock(mu_);
      --unfinished_;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t unfinished_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// One write of the key file: its error text, empty when written. The calls
// whose changes it carries wait on it, not on the store: the store may close
// first and write them out as it goes.
struct StoreFlush {
  StoreFlush() {
    promise.start();
    future = promise.future();
  }
  QPromise<QString> promise;
  QFuture<QString> future;
};

}  // namespace detail

namespace {

template <typename T>
std::shared_ptr<QPromise<T>> started() {
  auto p = std::make_shared<QPromise<T>>();
  p->start();
  return p;
}

template <typename T>
void deliver(QPromise<T>& promise, T value) {
  promise.addResult(std::move(value));
  promise.finish();
}

}  // namespace

namespace detail {

// The disk's failures, logged on the main thread before the caller hears of
// the outcome they explain. What the event loop no longer takes (the last
// write at exit) the store logs as it closes.
class StoreLog {
 public:
  // From the disk's thread.
  static void later(const std::shared_ptr<StoreLog>& log, const QString& line) {
    {
      std::lock_guard lock(log->mu_);
      log->lines_ << line;
    }
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [log] { log->drain(); }, Qt::QueuedConnection);
  }
  // On the main thread.
  void drain() {
    QStringList lines;
    {
      std::lock_guard lock(mu_);
      lines.swap(lines_);
    }
    for (const QString& line : lines) qCWarning(logStore).noquote() << line;
  }

 private:
  std::mutex mu_;
  QStringList lines_;
};

}  // namespace detail

std::span<const StoredItem> storedItems() { return kItems; }

Store::Store(std::unique_ptr<Keychain> keychain, QString dir)
    : keychain_(std::move(keychain)),
      dir_(std::move(dir)),
      log_(std::make_shared<detail::StoreLog>()),
      disk_(std::make_unique<detail::StoreDisk>()) {}

Store::~Store() {
  // Nothing written is lost at exit: a change still waiting goes out now,
  // and the disk's thread ends once every write asked is done.
  if (next_) flush();
  disk_.reset();
  log_->drain();
}

QCoro::Task<std::unique_ptr<Store>> Store::open(std::unique_ptr<Keychain> keychain, QString dir) {
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (!keychain) keychain = systemKeychain(QStringLiteral("KOLV"));
  std::unique_ptr<Store> store(new Store(std::move(keychain), dir));
  QString why;
  if (!folders::privateFolder(dir, &why)) {
    // Another user's folder, or one others can change: what it holds could
    // send the person's session anywhere. Not a byte of it is read.
    qCWarning(logStore).noquote() << "store: the folder is not used (" + why +
                              "); nothing is kept on this computer until it is the person's alone";
    store->onDisk_ = false;
    co_return store;
  }

  const QString path = store->prefsPath();
  if (QFile::exists(path)) {
    QString error;
    const std::optional<QString> text = readUtf8(path, &error);
    if (!text && !error.startsWith("not UTF-8") && !error.startsWith("larger"))
      throw StoreError(
          ("store: " + QString(kPrefs) + " is not read (" + error + ")").toStdString());
    QJsonParseError parse{};
    const QJsonDocument doc =
        text ? QJsonDocument::fromJson(text->toUtf8(), &parse) : QJsonDocument();
    if (doc.isObject()) {
      const QJsonObject obj = doc.object();
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.value().isString()) store->prefs_.insert(it.key(), it.value().toString());
      }
    } else {
      // A damaged key file would be overwritten by the next write; keep it
      // aside so what it held can still be looked at.
      const QString aside = path + ".bad";
      QFile::remove(aside);
      QFile::rename(path, aside);
      qCWarning(logStore).noquote() << "store:" << kPrefs << "is unreadable, kept as"
                                    << QString(kPrefs) + ".bad";
    }
  }
  if (!store->dropped().isEmpty()) {
    unawaited(store->retryDeletes(), logStore(), "keystore: deletes again");  // open does not wait
  }
  co_return store;
}

QString Store::prefsPath() const { return dir_ + "/" + kPrefs; }

std::optional<QString> Store::text(const QString& key) const {
  const auto it = prefs_.constFind(key);
  if (it == prefs_.cend()) return std::nullopt;
  return *it;
}

QCoro::Task<> Store::setText(QString key, std::optional<QString> value) {
  const QFuture<QString> written = change(key, value)->future;
  const QString error = co_await written;
  if (!error.isEmpty()) throw StoreError(error.toStdString());
}

std::shared_ptr<detail::StoreFlush> Store::change(const QString& key, const std::optional<QString>& value) {
  if (value)
    prefs_.insert(key, *value);
  else
    prefs_.remove(key);
  // Its failure is logged by the write; a caller that waits hears of it too.
  return nextFlush();
}

bool Store::settled() const { return !next_ && (!disk_ || disk_->idle()); }

std::shared_ptr<detail::StoreFlush> Store::nextFlush() {
  // Writes made in one turn of the event loop go to disk together.
  if (!next_) {
    next_ = std::make_shared<detail::StoreFlush>();
    QTimer::singleShot(0, this, [this] {
      if (next_) flush();
    });
  }
  return next_;
}

QCoro::Task<> Store::setTextNow(QString key, std::optional<QString> value) {
  if (value)
    prefs_.insert(key, *value);
  else
    prefs_.remove(key);
  if (!onDisk_) co_return;
  const auto replaced = started<QString>();
  const QFuture<QString> done = replaced->future();
  disk_->post([replaced, log = log_, path = prefsPath(), prefs = prefs_] {
    const QByteArray bytes = prefsBytes(prefs);
    QString error;
    if (!writeAtomically(path, bytes, &error, false)) {
      error = "store: " + QString(kPrefs) + " is not written at once (" + error + ")";
      detail::StoreLog::later(log, error);
    }
    deliver(*replaced, error);
  });
  // Synced with the writes of this turn, as any other, after this one.
  nextFlush();
  const QString error = co_await done;
  if (!error.isEmpty()) throw StoreError(error.toStdString());
}

// On the store's thread, from a copy of the keys as they were when the write
// was asked (the copy shares the window thread's data until either changes):
// a large value costs the window no time.
QByteArray Store::prefsBytes(const QHash<QString, QString>& prefs) {
  QJsonObject obj;
  for (auto it = prefs.cbegin(); it != prefs.cend(); ++it) obj.insert(it.key(), *it);
  return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

void Store::flush() {
  const std::shared_ptr<detail::StoreFlush> current = std::move(next_);
  next_.reset();
  if (!onDisk_) {
    deliver(current->promise, QString());
    return;
  }
  // The keys as they stand now; the disk's thread writes and syncs them.
  disk_->post([current, log = log_, path = prefsPath(), prefs = prefs_] {
    const QByteArray bytes = prefsBytes(prefs);
    QString error;
    if (!writeAtomically(path, bytes, &error)) {
      error = "store: " + QString(kPrefs) + " is not written (" + error + ")";
      detail::StoreLog::later(log, error);
    }
    deliver(current->promise, error);
  });
}

QStringList Store::dropped() const {
  QStringList keys;
  const std::optional<QString> t = text(kDropped);
  if (!t) return keys;
  for (const QJsonValue& v : QJsonDocument::fromJson(t->toUtf8()).array())
    if (v.isString()) keys << v.toString();
  return keys;
}

void Store::setDropped(const QString& key, bool on) {
  QStringList keys = dropped();
  if (keys.contains(key) == on) return;
  if (on)
    keys << key;
  else
    keys.removeAll(key);
  std::optional<QString> value;
  if (!keys.isEmpty())
    value = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(keys)).toJson(QJsonDocument::Compact));
  change(kDropped, value);  // visible at once; the disk follows
}

QCoro::Task<> Store::retryDeletes() {
  const std::shared_ptr<Keychain> keychain = keychain_;
  const QPointer<Store> self(this);
  const QStringList keys = dropped();
  for (const QString& key : keys) {
    // A write on its way replaces the value anyway; a delete sent now would
    // land after it and remove the new secret.
    if (!self || self->writing_.value(key) > 0 || !self->dropped().contains(key)) continue;
    try {
      co_await keychain->remove(key);
      if (self) self->setDropped(key, false);
    } catch (const KeychainError& e) {
      qCWarning(logStore).noquote() << "keystore: " + key + " is not deleted yet (" +
                                           QString::fromUtf8(e.what()) + ")";
    }
  }
}

QCoro::Task<std::optional<QString>> Store::secret(QString key) {
  if (dropped().contains(key)) {
    // Still there: the person removed it, so it is absent. Try again to delete it.
    unawaited(retryDeletes(), logStore(), "keystore: deletes again");
    co_return std::nullopt;
  }
  const std::shared_ptr<Keychain> keychain = keychain_;
  try {
    co_return co_await keychain->read(key);
  } catch (const KeychainError& e) {
    qCWarning(logStore).noquote() << "keystore: " + key + " is not read (" + QString::fromUtf8(e.what()) + ")";
  }
  co_return std::nullopt;
}

QCoro::Task<bool> Store::setSecret(QString key, std::optional<QString> value) {
  // Callers need not wait: the store may be gone when the keychain answers.
  const std::shared_ptr<Keychain> keychain = keychain_;
  const QPointer<Store> self(this);
  try {
    if (value) {
      ++writing_[key];
      struct Done {
        const QPointer<Store>& self;
        const QString& key;
        ~Done() {
          if (self) --self->writing_[key];
        }
      } done{self, key};
      co_await keychain->write(key, *value);
    } else {
      co_await keychain->remove(key);
    }
    if (self) self->setDropped(key, false);
    co_return true;
  } catch (const KeychainError& e) {
    qCWarning(logStore).noquote() << "keystore: " + key + " is not kept (" + QString::fromUtf8(e.what()) + ")";
    // A secret that cannot be deleted must not bring the account back at the
    // next start: it is marked gone here and the delete is tried again later.
    if (!value && self) self->setDropped(key, true);
  }
  co_return false;
}

QCoro::Task<std::optional<QString>> Store::readFile() {
  if (!onDisk_) co_return std::nullopt;
  const auto read = started<std::optional<QString>>();
  const QFuture<std::optional<QString>> done = read->future();
  disk_->post([read, log = log_, path = dir_ + "/" + kSub] {
    QString error;
    std::optional<QString> text = readUtf8(path, &error);
    if (!error.isEmpty())
      detail::StoreLog::later(log, "store: " + QString(kSub) + " is not read (" + error + ")");
    deliver(*read, std::move(text));
  });
  co_return co_await done;
}

QCoro::Task<> Store::writeFile(std::optional<QString> text) {
  if (!onDisk_) co_return;
  const auto written = started<bool>();
  const QFuture<bool> done = written->future();
  disk_->post([written, log = log_, path = dir_ + "/" + kSub, text = std::move(text)] {
    if (!text) {
      if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        detail::StoreLog::later(log, "store: " + QString(kSub) + " is not deleted (" + osError(errno) + ")");
    } else if (QString error; !writeAtomically(path, text->toUtf8(), &error)) {
      detail::StoreLog::later(log, "store: " + QString(kSub) + " is not written (" + error + ")");
    }
    deliver(*written, true);
  });
  co_await done;
}

QCoro::Task<QString> Store::cacheFile(QString name) {
  if (name.isEmpty() || name.contains('/') || name == "." || name == "..")
    throw std::invalid_argument("store: not a file name");
  // Per-user, unlike the shared system temporary folder, and the person's
  // alone: an installer is checked and started from here.
  const QString folder = dir_ + "/" + kCacheDir;
  QString why;
  if (!onDisk_) throw StoreError("store: no cache folder (the store's folder is not used)");
  if (!folders::privateFolder(folder, &why))
    throw StoreError(("store: the cache folder is not used (" + why + ")").toStdString());
  co_return folder + "/" + name;
}

QString Store::install() {
  const std::optional<QString> stored = text("install");
  if (stored && stored->size() >= 16) return *stored;
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray raw(reinterpret_cast<const char*>(words), sizeof words);
  const QString id = QString::fromLatin1(
      raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  change("install", id);  // not waited for
  return id;
}

QCoro::Task<> Store::forgetAccount() {
  for (const StoredItem& item : kItems) {
    if (item.keptOnSignOut) continue;
    const QString name = QString::fromLatin1(item.name.data(), qsizetype(item.name.size()));
    switch (item.kind) {
      case Kind::Secret:
        co_await setSecret(name, std::nullopt);
        break;
      case Kind::Text: {
        change(name, std::nullopt);  // one write for all
        break;
      }
      case Kind::File:
        if (name == kSub) co_await writeFile(std::nullopt);
        break;
    }
  }
  // The removals above share one write; wait for it and pass on its failure.
  co_await setText(kDropped, text(kDropped));
}

}  // namespace kolv
