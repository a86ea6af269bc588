// The application's memory between runs: text keys in a file of its own
// (held in memory, written atomically), secrets in the secure store, and the
// cached server list. The files are written, synced and read on a thread of
// the store's own, in the order they were asked, so no turn of the window's
// thread waits for the disk.
#pragma once

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "app/service/folders.h"
#include "app/service/keychain.h"

namespace kolv {

namespace detail {
class StoreDisk;
class StoreLog;
struct StoreFlush;
}

// The one list of what the application stores. Sign-out follows keptOnSignOut;
// a sensitive value is never written to a log.
struct StoredItem {
  enum class Kind { Text, Secret, File };
  std::string_view name;
  Kind kind;
  bool keptOnSignOut;
  bool sensitive;
};
std::span<const StoredItem> storedItems();

// The text-key file could not be written or read; the Store does not hide it.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store : public QObject {
  Q_OBJECT
 public:
  // Opens the store in dir (default: the application-data folder) with the
  // given secure store (default: the system's). Throws StoreError when the key
  // file exists but cannot be read. A folder that is not the person's own, or
  // that others can write, is never read: the store says so and keeps what
  // it is given in memory only (onDisk() false).
  static QCoro::Task<std::unique_ptr<Store>> open(std::unique_ptr<Keychain> keychain = nullptr,
                                                  QString dir = {});
  ~Store() override;

  // The largest "sub.json" read back: the longest server list a fetch takes.
  static constexpr qint64 kMaxFileBytes = qint64(16) << 20;

  // From memory; a write is visible here at once.
  std::optional<QString> text(const QString& key) const;
  // Writes the text, or removes the key for nullopt. Completes once the key
  // file on disk holds it, synced; throws StoreError when it could not be
  // written. Writes of one turn of the event loop share one write.
  QCoro::Task<> setText(QString key, std::optional<QString> value);
  // The same, but completes as soon as the key file is replaced, before its
  // sync (it holds against this process's end, a kill or a crash, from
  // then on); the sync follows as for setText, and its failure is logged.
  // For what must be on disk before something leaves the program, without
  // a wait for the disk's sync. Throws StoreError when it is not replaced.
  QCoro::Task<> setTextNow(QString key, std::optional<QString> value);

  // nullopt when absent or unreadable (the failure is logged).
  QCoro::Task<std::optional<QString>> secret(QString key);
  // Writes, or deletes for nullopt; failures are logged. A delete that fails
  // is remembered: the key reads as absent from then on and the delete is
  // tried again, so a signed-out person never comes back signed in. True
  // when the keychain carried it out.
  QCoro::Task<bool> setSecret(QString key, std::optional<QString> value);

  // Every write asked so far is on disk (or failed): none waits for its
  // turn or runs on the store's thread.
  bool settled() const;

  // The cached server list "sub.json": nullopt when absent or unreadable.
  // Read after every write asked before it.
  QCoro::Task<std::optional<QString>> readFile();
  // Replaces "sub.json" through "sub.json.tmp", or deletes it for nullopt.
  // File-system failures are logged and otherwise ignored.
  QCoro::Task<> writeFile(std::optional<QString> text);
  // The path of a per-user cache file of that name; nothing is made or
  // opened but the cache folder. Throws StoreError when that folder is not
  // the person's alone.
  QCoro::Task<QString> cacheFile(QString name);

  // The installation id: the stored one, or a fresh one that is stored.
  QString install();

  // Removes what the item list marks as not kept on sign-out.
  QCoro::Task<> forgetAccount();

  QString dir() const { return dir_; }
  bool onDisk() const { return onDisk_; }

 private:
  Store(std::unique_ptr<Keychain> keychain, QString dir);
  QString prefsPath() const;
  static QByteArray prefsBytes(const QHash<QString, QString>& prefs);
  void flush();
  std::shared_ptr<detail::StoreFlush> nextFlush();
  // The key in memory at once, and its write on its way.
  std::shared_ptr<detail::StoreFlush> change(const QString& key, const std::optional<QString>& value);
  QCoro::Task<> retryDeletes();
  QStringList dropped() const;
  void setDropped(const QString& key, bool on);

  // Shared with calls still on their way, which may outlive the store.
  std::shared_ptr<Keychain> keychain_;
  QString dir_;
  bool onDisk_ = true;
  QHash<QString, QString> prefs_;
  QHash<QString, int> writing_;               // secret writes on their way, by key
  std::shared_ptr<detail::StoreFlush> next_;  // the write that will carry the latest change
  std::shared_ptr<detail::StoreLog> log_;     // the disk's failures, for the main thread
  std::unique_ptr<detail::StoreDisk> disk_;   // last: it ends first and drains its writes
};

}  // namespace kolv
