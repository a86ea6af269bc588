// The local store: text keys, secrets through an in-memory keychain, the
// cached server list, and what sign-out leaves behind.
#include "app/service/store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <exception>
#include <optional>

#include "app/service/keychain_memory.h"
#include "harness.h"

using kolv::MemoryKeychain;
using kolv::Store;

namespace {

using kolv::test::await;

// Log lines of the code under test, and their categories and levels.
QStringList* g_log = nullptr;
// Null outside a running test: SetUp points both at the fixture's lists and TearDown clears them,
// so a late message is dropped instead of landing in a list that is gone.
QStringList* g_kinds = nullptr;
// Qt takes a plain function pointer as its handler, which is why the lists are reached through
// globals. Nothing is passed on to the previous handler, so the checks print log_ themselves when
// they fail.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  if (g_log) g_log->append(msg);
  // Category and level make one string, so a warning in category kolv.store is kept as "kolv.store
  // warning".
  if (g_kinds)
    g_kinds->append(QString::fromLatin1(context.category) +
                    (type == QtWarningMsg ? " warning" : type == QtDebugMsg ? " debug" : " other"));
}

// Each test gets a new folder and empty logs. Opening the store again on the same folder stands
// for the next start of the app: what the second store knows comes from the disk, or from the
// keychain items handed to it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    g_log = &log_;
    g_kinds = &kinds_;
    previous_ = qInstallMessageHandler(collect);
  }
  void TearDown() override {
    // The handler goes back first, and only then are the pointers cleared, the reverse of SetUp.
    qInstallMessageHandler(previous_);
    g_log = nullptr;
    g_kinds = nullptr;
  }

  // Opens the store on the folder with a keychain holding items.
  std::unique_ptr<Store> open(QHash<QString, QString> items = {}) {
    // Ownership goes to Store::open, so the raw pointer is taken before the move. Each call makes
    // a new keychain and points keychain_ at it; nothing carries over from the last one unless the
    // test passes the items in again.
    auto keychain = std::make_unique<MemoryKeychain>();
    keychain->items = std::move(items);
    keychain_ = keychain.get();
    return await(Store::open(std::move(keychain), dir_.path()));
  }

  QString path(const QString& name) const { return dir_.filePath(name); }
  // Goes round the store to plant bytes as they are. The file is closed when f goes out of scope,
  // so the bytes are there for a store opened next. A failed ASSERT leaves this helper, not the
  // test that called it.
  void writeRaw(const QString& name, const QByteArray& bytes) {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  // A file that cannot be opened gives empty bytes, the same as an empty file.
  QByteArray readRaw(const QString& name) {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  QTemporaryDir dir_;
  // Not owned. It is for looking into the keychain and setting its faults while the store opened
  // last is still there.
  MemoryKeychain* keychain_ = nullptr;
  QStringList log_;
  QStringList kinds_;
  QtMessageHandler previous_ = nullptr;
};

TEST_F(StoreTest, TextKeysAreReadFromMemoryAndReachTheDisk) {
  auto store = open();
  EXPECT_EQ(store->text("location"), std::nullopt);
  // Writes not waited for are visible at once and still reach the disk.
  QCoro::Task<> a = store->setText("location", "Нидерланды");
  // QCoro tasks start when they are called, so these writes are under way without an await. The
  // tasks are kept in variables because the build refuses a dropped one.
  QCoro::Task<> b = store->setText("consent", "2");
  // The same key is set and then removed with no wait between; the removal must win both in memory
  // and in the file.
  QCoro::Task<> c = store->setText("consent", std::nullopt);
  EXPECT_EQ(store->text("location"), "Нидерланды");
  EXPECT_EQ(store->text("consent"), std::nullopt);
  // Of the four writes this is the one waited for; the earlier ones must have reached the disk by
  // the time the store is closed.
  await(store->setText("desktop_mode", "proxy"));
  store.reset();

  auto again = open();
  EXPECT_EQ(again->text("location"), "Нидерланды");
  EXPECT_EQ(again->text("desktop_mode"), "proxy");
  EXPECT_EQ(again->text("consent"), std::nullopt);
  EXPECT_FALSE(QFile::exists(path("prefs.json.tmp")));
}

// What must be on disk before something leaves the program is in the key
// file when the call returns, with the other keys as they stand; the sync
// follows as for any write, and a failure of it still reaches the caller.
TEST_F(StoreTest, AWriteAtOnceIsInTheKeyFileWhenTheCallCompletes) {
  auto store = open();
  await(store->setText("consent", "2"));
  // Left pending on purpose: the key file is written whole, so the write at once has to carry this
  // change too and not put back an older state of "location".
  QCoro::Task<> pending = store->setText("location", "Нидерланды");
  await(store->setTextNow("buy_nonce", "n-1"));
  // Read from the file itself, since store->text would answer from memory and prove nothing about
  // the disk.
  const QJsonObject onDisk = QJsonDocument::fromJson(readRaw("prefs.json")).object();
  EXPECT_EQ(onDisk.value("buy_nonce").toString(), "n-1");
  EXPECT_EQ(onDisk.value("consent").toString(), "2");
  EXPECT_EQ(onDisk.value("location").toString(), "Нидерланды");
  await(std::move(pending));
  EXPECT_FALSE(QFile::exists(path("prefs.json.tmp")));
  await(store->setTextNow("buy_nonce", std::nullopt));
  EXPECT_FALSE(QJsonDocument::fromJson(readRaw("prefs.json")).object().contains("buy_nonce"));
  await(store->setText("consent", "2"));  // the sync that followed is done too

  // A folder under the temporary name makes the write fail even for root, whom permission bits
  // would not stop.
  ASSERT_TRUE(QDir(dir_.path()).mkdir("prefs.json.tmp"));
  EXPECT_THROW(await(store->setTextNow("buy_nonce", "n-2")), kolv::StoreError);
  EXPECT_EQ(log_.filter("store: prefs.json is not written at once").size(), 1) << log_.join('\n').toStdString();
}

// Waits for the task and notes that it ended, however it ended.
QCoro::Task<> noteEnd(QCoro::Task<> task, bool* ended) {
  // The task is taken by value so that this coroutine keeps it alive while waiting. The flag is
  // the caller's and must outlive the coroutine. An error counts as an end too, so it is swallowed
  // here.
  try {
    co_await std::move(task);
  } catch (...) {
  }
  *ended = true;
}

TEST_F(StoreTest, AWriteStillWaitedForGoesOnWhenTheStoreCloses) {
  auto store = open();
  bool ended = false;
  QCoro::Task<> watch = noteEnd(store->setText("location", "X"), &ended);
  store.reset();  // the change goes to disk now; its caller must not wait for ever
  // The wait has a limit, so a caller left hanging fails the test after two seconds instead of
  // blocking the suite.
  EXPECT_TRUE(kolv::test::waitUntil([&] { return ended; }, std::chrono::seconds(2)));
  EXPECT_EQ(open()->text("location"), "X");
}

// The store closes with a change not yet written, as at the program's end:
// no event loop runs after it, and its failure is still a warning, once.
TEST_F(StoreTest, TheLastWriteAtTheEndLogsItsFailure) {
  auto store = open();
  // A write that succeeds first, so the failure that follows comes from the folder made next and
  // not from the store's setup.
  await(store->setText("consent", "2"));
  ASSERT_TRUE(QDir(dir_.path()).mkdir("prefs.json.tmp"));
  QCoro::Task<> last = store->setText("location", "X");
  // Cleared just before the close, so the counts below cover what closing logs and nothing
  // earlier.
  log_.clear();
  kinds_.clear();
  store.reset();
  EXPECT_EQ(log_.filter("store: prefs.json is not written").size(), 1) << log_.join('\n').toStdString();
  // The whole list is compared: one message of another category or level would fail this as well.
  EXPECT_EQ(kinds_, QStringList{"kolv.store warning"});
  // The task outlives the store and still hands the error to whoever awaits it. Awaiting it must
  // not log a second time, which the last check counts.
  EXPECT_THROW(await(std::move(last)), kolv::StoreError);
  EXPECT_EQ(log_.size(), 1) << log_.join('\n').toStdString();
}

TEST_F(StoreTest, AWriteThatCannotReachTheDiskFailsTheCaller) {
  auto store = open();
  // Puts a good prefs.json on disk, the old file that has to survive the failed write.
  await(store->setText("consent", "2"));
  // The temporary name is taken by a folder: the write cannot happen.
  ASSERT_TRUE(QDir(dir_.path()).mkdir("prefs.json.tmp"));
  EXPECT_THROW(await(store->setText("location", "X")), kolv::StoreError);
  EXPECT_TRUE(log_.filter("store: prefs.json is not written").size() == 1)
      << log_.join('\n').toStdString();
  // The old file is whole.
  EXPECT_EQ(QJsonDocument::fromJson(readRaw("prefs.json")).object().value("consent").toString(),
            "2");
}

TEST_F(StoreTest, AnUnreadableKeyFileIsKeptAsideAndTheStoreStartsEmpty) {
  // A JSON object cut short, valid JSON that is an array and not an object, bytes that are not
  // UTF-8, and an empty file.
  const QList<QByteArray> damaged = {"{\"consent\":\"2\"", "[\"consent\"]", "\xff\xfe{}", ""};
  for (const QByteArray& bytes : damaged) {
    writeRaw("prefs.json", bytes);
    auto store = open();
    EXPECT_EQ(store->text("consent"), std::nullopt) << bytes.toStdString();
    // The damaged bytes are kept exactly. From the second round on, a prefs.json.bad of the round
    // before is already there, so setting aside must replace it.
    EXPECT_EQ(readRaw("prefs.json.bad"), bytes);
    // Having set the damaged file aside, the store must still be able to write a new one that the
    // next start reads.
    await(store->setText("location", "X"));
    EXPECT_EQ(open()->text("location"), "X");
    QFile::remove(path("prefs.json"));
  }
}

TEST_F(StoreTest, ValuesThatAreNotTextsAreSkipped) {
  // One value of the wrong type must not cost the others: the number, the object and the null read
  // as absent while "consent" is kept.
  writeRaw("prefs.json", R"({"consent":"2","news_since":5,"me":{"a":1},"location":null})");
  auto store = open();
  EXPECT_EQ(store->text("consent"), "2");
  EXPECT_EQ(store->text("news_since"), std::nullopt);
  EXPECT_EQ(store->text("me"), std::nullopt);
  EXPECT_EQ(store->text("location"), std::nullopt);
}

TEST_F(StoreTest, InstallationIdIsKeptOnlyWhenLongEnough) {
  const QString kept = "AAAAAAAAAAAAAAAAAAAAAA";  // 22
  struct Case {
    std::optional<QString> stored;
    bool keeps;
  };
  // The bound lies between 15 and 16 characters: 15 is replaced by a new id, 16 is kept as it
  // stands, and no stored value also gives a new id.
  for (const Case& c : {Case{std::nullopt, false}, Case{QString(15, 'a'), false}, Case{kept, true},
                        Case{QString(16, 'b'), true}}) {
    // Without this the id of the case before would still be in the key file, and the first case
    // would not start from nothing.
    QFile::remove(path("prefs.json"));
    auto store = open();
    if (c.stored) await(store->setText("install", *c.stored));
    const QString id = store->install();
    if (c.keeps) {
      EXPECT_EQ(id, *c.stored);
      continue;
    }
    EXPECT_EQ(id.size(), 22);
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{22}$").match(id).hasMatch()) << id.toStdString();
    // A second call gives the id just made and not another one, even though its write was not
    // waited for.
    EXPECT_EQ(store->install(), id);
    store.reset();  // the write that install did not wait for still lands
    EXPECT_EQ(open()->text("install"), id);
  }
}

TEST_F(StoreTest, ServerListIsReplacedWholeThroughATemporaryName) {
  auto store = open();
  EXPECT_EQ(await(store->readFile()), std::nullopt);
  // Null means delete, and deleting a file that is not there is no error.
  await(store->writeFile(std::nullopt));  // nothing there: nothing happens, nothing said
  EXPECT_TRUE(log_.isEmpty()) << log_.join('\n').toStdString();

  await(store->writeFile(QString("[{\"remarks\":\"Нидерланды\"}]")));
  EXPECT_EQ(await(store->readFile()), "[{\"remarks\":\"Нидерланды\"}]");
  EXPECT_FALSE(QFile::exists(path("sub.json.tmp")));

  // What a crash between the temporary write and the rename leaves behind.
  writeRaw("sub.json.tmp", "[{\"remarks\":\"Герм");
  EXPECT_EQ(await(store->readFile()), "[{\"remarks\":\"Нидерланды\"}]");
  // The leftover temporary file must neither block this write nor leave its bytes in the result,
  // and it is gone once the write is done.
  await(store->writeFile(QString("[2]")));
  EXPECT_EQ(await(store->readFile()), "[2]");
  EXPECT_FALSE(QFile::exists(path("sub.json.tmp")));

  await(store->writeFile(std::nullopt));
  EXPECT_FALSE(QFile::exists(path("sub.json")));
  EXPECT_EQ(await(store->readFile()), std::nullopt);
}

// The disk's thread takes its jobs in turn: a read comes after every write
// asked before it, however long those take, and the last write stands.
TEST_F(StoreTest, AReadSeesEveryWriteAskedBeforeIt) {
  auto store = open();
  // 8 << 20 is 8,388,608 characters: long enough to write that a job running out of turn could
  // overtake it, yet below the size bound for reading back.
  QCoro::Task<> large = store->writeFile(QString(8 << 20, 'x'));
  QCoro::Task<> small = store->writeFile(QString("[2]"));
  EXPECT_EQ(await(store->readFile()), "[2]");
  QCoro::Task<> gone = store->writeFile(std::nullopt);
  EXPECT_EQ(await(store->readFile()), std::nullopt);
  QCoro::Task<> back = store->writeFile(QString("[3]"));
  QCoro::Task<> key = store->setText("location", "X");
  QCoro::Task<> key2 = store->setText("location", "Y");
  // Three writes are still not waited for here. Closing must finish them in the order asked, so
  // the list ends as "[3]" after the delete and "location" as "Y" after "X".
  store.reset();
  auto again = open();
  EXPECT_EQ(await(again->readFile()), "[3]");
  EXPECT_EQ(again->text("location"), "Y");
}

TEST_F(StoreTest, AnUnreadableServerListIsAbsent) {
  auto store = open();
  // The byte 0xFF never occurs in UTF-8, so the file opens but its text cannot be decoded.
  writeRaw("sub.json", "[\"\xff\"]");
  EXPECT_EQ(await(store->readFile()), std::nullopt);
  QFile::remove(path("sub.json"));
  // A folder in the list's place cannot be read as a file, nor can a file be renamed over it, so
  // this one obstacle serves both the read and the write below.
  ASSERT_TRUE(QDir(dir_.path()).mkdir("sub.json"));
  EXPECT_EQ(await(store->readFile()), std::nullopt);
  // A failed write is only logged: the list is a cache.
  EXPECT_NO_THROW(await(store->writeFile(QString("[1]"))));
  EXPECT_FALSE(log_.filter("store: sub.json is not written").isEmpty());
}

TEST_F(StoreTest, CacheFilesArePerUserAndNotMade) {
  auto store = open();
  const QString file = await(store->cacheFile("kolv-update.exe"));
  EXPECT_TRUE(file.startsWith(dir_.path() + "/")) << file.toStdString();
  EXPECT_TRUE(file.endsWith("/kolv-update.exe"));
  // The call gives a path and leaves making the file to the caller.
  EXPECT_FALSE(QFile::exists(file));
  // A name must stay inside the cache folder: the empty name, the parent folder and names with a
  // separator are a caller's mistake, told apart from a disk failure by the exception type.
  for (const char* bad : {"", "..", "../prefs.json", "a/b"})
    EXPECT_THROW(await(store->cacheFile(bad)), std::invalid_argument) << bad;
}

// Gives the permission bits with setuid, setgid and sticky, without the file type. A missing path
// gives 0, which matches none of the expected modes.
mode_t modeOf(const QString& path) {
  struct stat st {};
  // lstat does not follow links, so a link in a folder's place would show its own mode and not
  // that of its target.
  if (lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for a test and puts it back.
struct Umask {
  // umask sets the new mask and returns the one before, which is the only way to learn it. The
  // mask belongs to the whole process, so the destructor puts it back even when an ASSERT leaves
  // the test early.
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

TEST_F(StoreTest, UnderAnyUmaskFoldersAre0700AndFiles0600) {
  // Mask 0 takes nothing away, so the store itself has to ask for the tight modes; 022 is a common
  // default, and 077 shows that a strict mask does no harm.
  for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    Umask set(mask);
    // The mask is written in octal with three digits, so 022 gives "mask-022". A new root each
    // time means the folders are made under the mask being tried.
    const QString root = dir_.filePath(QStringLiteral("mask-%1").arg(mask, 3, 8, QChar('0')));
    // None of these levels exists yet: the parents that the store makes on the way must be as
    // closed as the last folder.
    const QString where = root + "/share/KOLV/kolv";
    auto store = await(Store::open(std::make_unique<MemoryKeychain>(), where));
    ASSERT_TRUE(store->onDisk());
    await(store->setText("consent", "2"));
    await(store->writeFile(QString("[1]")));
    const QString cache = QFileInfo(await(store->cacheFile("kolv-update.run"))).path();
    for (const QString& folder : {root, root + "/share", root + "/share/KOLV", where, cache})
      EXPECT_EQ(modeOf(folder), 0700u) << folder.toStdString() << " umask " << mask;
    for (const char* file : {"prefs.json", "sub.json"})
      EXPECT_EQ(modeOf(where + "/" + file), 0600u) << file << " umask " << mask;
  }
}

TEST_F(StoreTest, AFolderThatIsNotThePersonsAloneIsNeverReadNorWritten) {
  // The planted id is long enough to be accepted, and the JSON is valid: were the folder read,
  // these values would show up.
  const QByteArray planted = R"({"cabinet":"[\"https://evil.example\"]","install":"AAAAAAAAAAAAAAAAAAAAAA"})";
  struct Case {
    const char* what;
    std::function<bool(const QString&)> plant;  // false: cannot be made here
  } cases[] = {
      {"another user's folder",
       [](const QString& d) { return geteuid() == 0 && chown(QFile::encodeName(d), 65534, 65534) == 0; }},
      {"writable by everyone", [](const QString& d) { return chmod(QFile::encodeName(d), 0777) == 0; }},
      {"writable by the group", [](const QString& d) { return chmod(QFile::encodeName(d), 0770) == 0; }},
      {"a link to a folder of the person's",
       [](const QString& d) {
         // The folder is moved aside with its files, and a link takes its name. The target belongs
         // to the person, so it is the link itself that must be refused.
         const QString real = d + "-real";
         return QDir().rename(d, real) && QFile::link(real, d);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString where = dir_.filePath(QStringLiteral("planted-%1").arg(n++));
    ASSERT_TRUE(QDir().mkpath(where));
    for (const char* name : {"prefs.json", "sub.json"}) {
      QFile f(where + "/" + name);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      // Comparing with a QByteArray compares the characters; two plain char pointers would compare
      // addresses.
      f.write(name == QByteArray("prefs.json") ? planted : QByteArray("[{\"outbounds\":[]}]"));
    }
    // The folder is spoiled after its files are written, so they are in place whatever owner or
    // mode it ends up with.
    if (!c.plant(where)) {
      // Only root can give a folder to another user (uid 65534).
      EXPECT_NE(geteuid(), 0u) << c.what;
      std::printf("skipped \"%s\": it needs root to plant a folder of uid 65534\n", c.what);
      continue;
    }
    log_.clear();
    // Opening does not throw on a refused folder; it gives a store for which onDisk() is false.
    auto store = await(Store::open(std::make_unique<MemoryKeychain>(), where));
    EXPECT_FALSE(store->onDisk()) << c.what;
    EXPECT_EQ(store->text("cabinet"), std::nullopt) << c.what;
    EXPECT_EQ(await(store->readFile()), std::nullopt) << c.what;
    EXPECT_FALSE(log_.filter("store: the folder is not used").isEmpty()) << c.what;
    // The app starts all the same: what it keeps lives in memory only.
    EXPECT_NO_THROW(await(store->setText("consent", "2"))) << c.what;
    EXPECT_EQ(store->text("consent"), "2") << c.what;
    await(store->writeFile(QString("[2]")));
    // A cache file has to be a real path, so unlike the keys it cannot fall back to memory, and
    // the call fails.
    EXPECT_THROW(await(store->cacheFile("kolv-update.run")), kolv::StoreError) << c.what;
    // Closed before looking at the folder, because closing is the last moment at which a held-back
    // change could be written.
    store.reset();
    QFile prefs(where + "/prefs.json");
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    EXPECT_EQ(prefs.readAll(), planted) << c.what;
    EXPECT_FALSE(QFile::exists(where + "/cache")) << c.what;
  }
}

TEST_F(StoreTest, ACacheFolderOthersCanWriteIsRefused) {
  auto store = open();
  const QString cache = QFileInfo(await(store->cacheFile("kolv-update.run"))).path();
  ASSERT_EQ(chmod(QFile::encodeName(cache), 0777), 0);
  // The folder was accepted a moment ago by the same store, so the check has to be made on each
  // call and not once at open.
  EXPECT_THROW(await(store->cacheFile("kolv-update.run")), kolv::StoreError);
  ASSERT_EQ(chmod(QFile::encodeName(cache), 0700), 0);
  EXPECT_NO_THROW(await(store->cacheFile("kolv-update.run")));
}

TEST_F(StoreTest, AServerListPastTheBoundIsNotReadBack) {
  auto store = open();
  QByteArray list = "[{\"outbounds\":[]}";
  // The list so far is 17 bytes; with the bound less 18 spaces and the closing bracket it comes to
  // exactly the bound. Spaces inside the array keep it valid JSON, and as it is all ASCII the
  // characters read back equal the bytes.
  list += QByteArray(Store::kMaxFileBytes - list.size() - 1, ' ') + "]";
  writeRaw("sub.json", list);
  EXPECT_EQ(await(store->readFile())->size(), Store::kMaxFileBytes);
  // One byte more and the list counts as absent, with a line in the log.
  writeRaw("sub.json", list + " ");
  EXPECT_EQ(await(store->readFile()), std::nullopt);
  EXPECT_FALSE(log_.filter("larger than 16 MiB").isEmpty());
}

TEST_F(StoreTest, SecretsAreReadAndWrittenThroughTheKeychain) {
  auto store = open({{"session", "tok-1"}});
  EXPECT_EQ(await(store->secret("session")), "tok-1");
  EXPECT_EQ(await(store->secret("sub_url")), std::nullopt);
  await(store->setSecret("sub_url", QString("https://sub.example/s/abc")));
  EXPECT_EQ(keychain_->items.value("sub_url"), "https://sub.example/s/abc");
  await(store->setSecret("sub_url", std::nullopt));
  EXPECT_FALSE(keychain_->items.contains("sub_url"));
  // The secret that was not there has been asked for too: absence is an ordinary answer and is not
  // logged.
  EXPECT_TRUE(log_.isEmpty());
}

TEST_F(StoreTest, KeychainFailuresAreLoggedWithoutTheSecret) {
  auto store = open({{"session", "tok-1"}});
  keychain_->faults.read = true;
  // A failed read looks to the caller like no secret; the difference shows in the log alone.
  EXPECT_EQ(await(store->secret("session")), std::nullopt);
  keychain_->faults.write = true;
  await(store->setSecret("session", QString("tok-2")));
  EXPECT_EQ(keychain_->items.value("session"), "tok-1");
  const QStringList expected = {"keystore: session is not read (The keychain is locked)",
                                "keystore: session is not kept (The keychain is locked)"};
  // The whole log is compared, so the order counts and an extra line fails. The prefix "tok-"
  // below covers both the stored token and the one that was refused.
  EXPECT_EQ(log_, expected);
  for (const QString& line : log_) EXPECT_FALSE(line.contains("tok-")) << line.toStdString();
}

TEST_F(StoreTest, ASecretThatCannotBeDeletedNeverSignsThePersonInAgain) {
  auto store = open({{"session", "tok-1"}});
  keychain_->faults.remove = true;
  await(store->setSecret("session", std::nullopt));
  EXPECT_TRUE(log_.contains("keystore: session is not kept (Could not delete the entry)"));
  // The keychain still holds tok-1 and reads work, so the store must remember by itself that the
  // secret was given up.
  EXPECT_EQ(await(store->secret("session")), std::nullopt);
  store.reset();

  // Next start: the token is still in the keychain but counts as gone, and the
  // delete is tried again.
  store = open({{"session", "tok-1"}});
  EXPECT_EQ(await(store->secret("session")), std::nullopt);
  // The delete is not finished when open returns, so the test waits for it. This keychain is a new
  // one without the fault, so the delete can succeed now.
  ASSERT_TRUE(kolv::test::waitUntil([&] { return !keychain_->items.contains("session"); }));
  EXPECT_EQ(await(store->secret("session")), std::nullopt);

  // A new sign-in is read back as usual.
  await(store->setSecret("session", QString("tok-2")));
  // Storing a new secret has to end the state of counting as gone, or the new token would be
  // hidden like the old one; the next open checks that this holds after a restart.
  EXPECT_EQ(await(store->secret("session")), "tok-2");
  store.reset();
  EXPECT_EQ(await(open({{"session", "tok-2"}})->secret("session")), "tok-2");
}

TEST_F(StoreTest, SignOutRemovesTheAccountAndKeepsTheDevice) {
  const QStringList kept = {
      "install",    "consent",     "cabinet",      "lists",       "list_made",        "ways",
      "help",       "location",    "desktop_mode", "urgent_seen", "update_connected", "news_on",
      "news_since", "update_told", "news_inbox",   "news_marks",  "news_asker"};
  const QStringList removed = {"me",           "sub_uuid",          "sub_meta", "sub_fallback",
                               "ru_direct",    "ru_direct_pending", "order",    "buy_nonce", "switch_seen",
                               "passkey_here", "passkey_offer"};
  auto store =
      open({{"session", "tok"}, {"sub_url", "https://sub.example/s/x"}, {"google_verifier", "v"}});
  // None of these writes is waited for, so forgetAccount has to work on changes still on their
  // way. Each value carries its key's name, so a mix-up between keys would show.
  for (const QString& k : kept + removed) QCoro::Task<> t = store->setText(k, "v:" + k);
  await(store->writeFile(QString("[]")));
  const QString update = await(store->cacheFile("kolv-update.exe"));
  // cacheFile gives just the path, so the file is made here for sign-out to leave alone.
  QFile(update).open(QIODevice::WriteOnly);

  await(store->forgetAccount());
  // Copied before the store closes, since keychain_ points at a keychain handed over to it. The
  // next open gets what sign-out left.
  const QHash<QString, QString> secrets = keychain_->items;
  store.reset();

  store = open(secrets);
  for (const QString& k : kept) EXPECT_EQ(store->text(k), "v:" + k) << k.toStdString();
  for (const QString& k : removed) EXPECT_EQ(store->text(k), std::nullopt) << k.toStdString();
  EXPECT_EQ(await(store->secret("session")), std::nullopt);
  EXPECT_EQ(await(store->secret("sub_url")), std::nullopt);
  EXPECT_EQ(await(store->secret("google_verifier")), "v");
  EXPECT_EQ(await(store->readFile()), std::nullopt);
  EXPECT_TRUE(QFile::exists(update));
}

// A process that is killed while it writes leaves each file old or new, never
// half, and loses no write that had completed. The writer (store_crash_writer)
// writes numbered large versions and says which one both files hold.
constexpr int kBig = 1 << 20;

// The number of a whole version, or -1.
int versionOf(const std::optional<QString>& text) {
  if (!text) return -1;
  // Without a colon this is -1 and left() gives the whole text, so the colon is checked together
  // with the rest below.
  const qsizetype colon = text->indexOf(':');
  bool ok = false;
  const int n = text->left(colon).toInt(&ok);
  // The version is built again from its number and compared whole: 3 must be "3:" and then
  // 1,048,576 times "b". A cut text or a mix of two versions fails, since neighbouring versions
  // differ in letter.
  if (colon < 0 || !ok || *text != QString::number(n) + ':' + QString(kBig, QChar(n % 2 ? 'b' : 'a'))) return -1;
  return n;
}

TEST(StoreCrash, KilledWriterLeavesWholeFilesWithEveryCompletedWrite) {
  QTemporaryDir dir;
  // The rounds share one folder, so later writers start over what a killed one left, temporary
  // files included. Numbering begins at 0 again in each process.
  for (int round = 0; round < 3; ++round) {
    QProcess child;
    child.start(KOLV_STORE_CRASH_WRITER, {dir.path()});
    ASSERT_TRUE(child.waitForStarted());
    // Kill it in the middle of a later write.
    int lines = 0, written = -1;
    // Round 0 kills after two lines, "written 0" and "written 1", round 2 after four, so at least
    // one version is complete and a later one may be half way.
    while (lines < 2 + round) {
      ASSERT_TRUE(child.waitForReadyRead(30000));
      while (child.canReadLine()) {
        const QByteArray line = child.readLine();
        if (!line.startsWith("written ")) continue;
        ++lines;
        // "written " is 8 characters, so "written 12" with its line end gives 12.
        written = line.mid(8).trimmed().toInt();
      }
    }
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished();
    // Lines printed between the last read and the kill count as completed too; without them the
    // upper bound below could be wrong.
    while (child.canReadLine()) {
      const QByteArray line = child.readLine();
      if (line.startsWith("written ")) written = line.mid(8).trimmed().toInt();
    }

    auto store = await(Store::open(std::make_unique<MemoryKeychain>(), dir.path()));
    const std::optional<QString> list = await(store->readFile());
    const int listVersion = versionOf(list);
    const int meVersion = versionOf(store->text("me"));
    EXPECT_GE(listVersion, written) << "sub.json of " << (list ? list->size() : -1);
    EXPECT_GE(meVersion, written) << "me of " << store->text("me").value_or("").size();
    // The writer prints n after both writes of n and goes straight on to n + 1. With 3 as the last
    // line, each file holds 3 or, if its next write got through, 4, and never 5.
    EXPECT_LE(listVersion, written + 1);
    EXPECT_LE(meVersion, written + 1);
  }
}

}  // namespace
