// Releases and the self-update in the model, against the service double: the
// release answer, the signed list as fall-back, the download with progress,
// the checks, the hand-over to a recording installer, and the copies it
// leaves, on a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "app/service/api.h"
#include "app/desktop/channel.h"
#include "app/desktop/desktop_update.h"
#include "app/service/download.h"
#include "app/link/desktop_vpn.h"
#include "app/service/keychain_memory.h"
#include "app/model/model.h"
#include "app/records/releases.h"
#include "app/service/store.h"
#include "harness.h"
#include "hostile.h"
#include "installer_fixture.h"
#include "launcher.h"

using kolv::AppModel;
using kolv::DesktopVpn;
using kolv::test::await;
using kolv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// The build the fixture's device reports. Most offers here are build 60, which is newer; a signed
// entry of build 50 itself must be refused as not newer.
constexpr int kBuild = 50;

// With 3,000,000 bytes, one hundredth of the progress is 30,000 bytes and half the file 1,500,000;
// the stall, cut-off and rate tests below count on these numbers.
QByteArray script() { return kolv::test::paddedInstaller(3'000'000); }

// The digest comes out in lower-case hex. Tests that want to show that the case of the letters
// does not matter turn it to upper case themselves.
QString sha(const QByteArray& b) {
  return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

// The two servers and the CA folder live for the whole suite, since the environment points at
// them. The model, its store, the clock and the recorders belong to one test. A test drives the
// model, then reads what it left: the error text, the calls to the host, the progress values, the
// files in the cache folder and the installer's log.
class UpdateTest : public ::testing::Test {
 protected:
  // The servers must exist before the environment is filled, because their CA files and addresses
  // go into it, and the double must be running before it can be asked for its signing key.
  static void SetUpTestSuite() {
    double_ = new kolv::testing::ServiceDouble(3);
    hostile_ = new kolv::testing::HostileServer;
    // Made here, not as a static: the harness's temporary root exists only
    // from main on, and its end removes only what lies inside it.
    hostileCa_ = new QTemporaryDir;
    // Both CAs are joined into one file, so that downloads from the double and from the hostile
    // server pass TLS alike. A hostile server made later has a CA that is not in it.
    qputenv("KOLV_TEST_CA", kolv::testing::joinedCa(hostileCa_->path(),
                                                    {double_->caPath(), hostile_->caPath()})
                                .toUtf8());
    qputenv("KOLV_API_MIRRORS", double_->addresses().join(',').toUtf8());
    qputenv("KOLV_RELEASE_LIST", (double_->address(2) + "/lists/builtin.json").toUtf8());
    // Adds the double's public key to the keys the process accepts for lists. A list signed with
    // the key "run" then passes, while one signed with "other" is refused.
    kolv::ReleaseList::standKeys()
        << double_->control("GET", "/releases/key").value("key").toString();
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
    delete hostile_;
    hostile_ = nullptr;
    delete hostileCa_;
    hostileCa_ = nullptr;
  }

  // Also called again by tests that loop over a table, to give each case a new model and a reset
  // double. It does not empty the folder, move the clock back or clear hostCalls and progress, so
  // a looping test that depends on those must clear them itself.
  void SetUp() override {
    fake().reset();
    fake().control("POST", "/releases/reset");
    ASSERT_TRUE(dir.isValid());
    log = dir.filePath("installer.log");
    // The installer that gets started reports into this file. Whether it exists is how the tests
    // tell if anything was run at all.
    qputenv("KOLV_INSTALLER_LOG", log.toUtf8());
    // Records the name of each call to the host and answers with an empty value. A successful
    // hand-over shows up as a single "quit".
    channel.setHandler(kolv::Channel::End::host,
                       [this](QString method, QVariant) -> QCoro::Task<QVariant> {
                         hostCalls << method;
                         co_return QVariant();
                       });
    // The model takes its time from the manual clock, so its time limits pass when a test advances
    // the clock and not while the test merely waits.
    model = std::make_unique<AppModel>(clock);
    kolv::Device d;
    d.os = "Linux";
    d.abi = "x64";
    d.appVersion = "1.4.2";
    d.build = kBuild;
    d.store = "site";
    model->device.set(std::make_shared<const kolv::Device>(d));
    model->store.set(std::shared_ptr<kolv::Store>(
        await(kolv::Store::open(std::make_unique<kolv::MemoryKeychain>(), dir.filePath("data")))));
    // The service on mirror 0; mirror 1 serves downloads, mirror 2 the built-in place.
    model->api.set(std::make_shared<kolv::Api>(d.userAgent(), QStringList{fake().address(0)},
                                               "x64", "id", "Linux"));
    // The signal also comes for changes that have nothing to do with the progress, so a value is
    // kept only if it differs from the last one. The cleared progress at the end of an update is
    // not recorded.
    QObject::connect(model.get(), &AppModel::changed, [this] {
      if (model->updateProgress &&
          (progress.isEmpty() || progress.last() != *model->updateProgress))
        progress << *model->updateProgress;
    });
  }

  kolv::testing::ServiceDouble& fake() { return *double_; }

  // An installer on the double; its digest.
  QString serveFile(const QString& name, const QByteArray& bytes, QJsonObject extra = {}) {
    // extra carries the double's ways of misbehaving, such as "chunked" (no length told), "fails"
    // (break off halfway) and "stall_at" (stop after so many bytes). The content goes as base64
    // because JSON cannot hold raw bytes.
    extra.insert("name", name);
    extra.insert("content_base64", QString::fromLatin1(bytes.toBase64()));
    return fake().control("POST", "/releases/file", extra).value("sha256").toString();
  }
  // The signed list on every mirror's /app/releases.json.
  void serveList(const QJsonObject& linux, qint64 made = 10, QJsonObject more = {},
                 const QString& key = "run", const QString& path = "/app/releases.json") {
    // Starting from more and inserting the fixed fields afterwards means that more can add a
    // notice or its own mirrors, but cannot replace format, made or linux. Without mirrors of its
    // own the list names mirror 1, where {file} stands for the entry's file name.
    QJsonObject doc = more;
    doc.insert("format", 1);
    doc.insert("made", made);
    doc.insert("linux", linux);
    if (!doc.contains("mirrors"))
      doc.insert("mirrors",
                 QJsonArray{QJsonObject{{"file", fake().address(1) + "/files/{file}"}}});
    fake().control("POST", "/releases/list",
                   QJsonObject{{"document", doc}, {"key", key}, {"path", path}});
  }
  // A negative size leaves the field out, which is how the tests describe a release whose length
  // is not signed.
  static QJsonObject entry(int build, const QString& sha256, qint64 size,
                           const QString& file = "kolv-1.5.0.run") {
    QJsonObject e{{"build", build}, {"version", "1.5.0"}, {"file", file}, {"sha256", sha256}};
    if (size >= 0) e.insert("size", size);
    return e;
  }
  // Puts the release into the model directly, as the unsigned offer. The install still goes by the
  // signed list, so a test can let the two disagree.
  void offer(QJsonObject release) { model->release = kolv::releases::releaseOf(release); }

  // Adds up the requests for all file names on all mirrors, those answered with 404 included.
  int fileAsked() {
    int n = 0;
    const QJsonObject files = fake().control("GET", "/releases/asked").value("files").toObject();
    for (const QJsonValue& v : files) n += v.toInt();
    return n;
  }
  QString cacheFolder() { return QFileInfo(downloadPath()).absolutePath(); }
  // The download lies under one fixed name, whatever the release calls its file. A file put there
  // beforehand is therefore found by the next install.
  QString downloadPath() { return await(model->store->cacheFile(DesktopVpn::updateName())); }
  QStringList copies() {
    return QDir(cacheFolder()).entryList({"kolv-update-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
  }
  // A log that is not there gives an empty list, the same as an installer that wrote nothing.
  QStringList installerLog() {
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }

  // However the update ends, the progress must be gone afterwards, so this is checked here for
  // every caller.
  void install() {
    await(model->installUpdateAsync());
    EXPECT_FALSE(model->updateProgress);
  }

  static kolv::testing::ServiceDouble* double_;
  static kolv::testing::HostileServer* hostile_;
  static QTemporaryDir* hostileCa_;
  QTemporaryDir dir;
  QString log;
  // Declared before the model built on it, and so destroyed after it.
  kolv::ManualClock clock;
  kolv::Channel channel;
  QStringList hostCalls;
  std::unique_ptr<AppModel> model;
  QList<double> progress;
};
kolv::testing::ServiceDouble* UpdateTest::double_ = nullptr;
kolv::testing::HostileServer* UpdateTest::hostile_ = nullptr;
QTemporaryDir* UpdateTest::hostileCa_ = nullptr;

TEST_F(UpdateTest, ANewerSignedBuildDownloadsWithProgressAndHandsOver) {
  const QByteArray bytes = script();
  const QString digest = serveFile("kolv-1.5.0.run", bytes);
  serveList(entry(60, digest, bytes.size()));
  offer(entry(60, digest, bytes.size()));
  // A tunnel that is on when the update starts is what makes the model leave the reconnect stamp
  // checked at the end; with it off there is none.
  model->vpnStatus.state = "on";
  EXPECT_TRUE(model->updateAvailable());
  EXPECT_EQ(model->releaseName(), "1.5.0");

  install();
  EXPECT_EQ(model->updateError, std::nullopt);
  EXPECT_EQ(hostCalls, QStringList{"quit"});
  // The installer runs as a process of its own and may write its log after install() has returned,
  // so the test waits for the file.
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(log); }));
  const QStringList ran = installerLog();
  ASSERT_EQ(ran.size(), 5);
  EXPECT_EQ(ran.mid(0, 4), kolv::desktop_update::installerOptions());
  // It ran from its own copy in the person's cache folder.
  ASSERT_EQ(copies().size(), 1);
  // The first four lines are the options it was started with; the fifth is the folder it ran from,
  // which must be the one copy and not the download itself.
  EXPECT_EQ(ran.at(4), "dir=" + QDir(cacheFolder()).filePath(copies().at(0)));
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(QDir(cacheFolder()).filePath(copies().at(0) + "/" +
                                                                 DesktopVpn::updateName()))
                     .constData(),
                 &st),
            0);
  // The copy has to be executable to be started, but by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Progress: 0 first, then rising in steps of at least a hundredth (how
  // many depends on how loopback hands the bytes over), and whole at the end
  // even when the last step is smaller.
  ASSERT_GE(progress.size(), 2);
  EXPECT_EQ(progress.first(), 0.0);
  // The first 0.0, at most 100 steps of a hundredth each and one shorter last step give the bound
  // of 102.
  EXPECT_LE(progress.size(), 102);
  // The loop stops before the last value, since the closing step to 1.0 may be smaller than a
  // hundredth.
  for (int i = 1; i + 1 < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1] + 0.01);
  EXPECT_GT(progress.last(), progress[progress.size() - 2]);
  EXPECT_DOUBLE_EQ(progress.last(), 1.0);

  // A wanted tunnel is to come back after the restart, within ten minutes.
  const std::optional<QString> stamp = model->store->text("update_connected");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->toLongLong(), clock.nowMs());
  // The ten minutes are tried from both sides: 9 minutes after the stamp still reconnects, 11
  // minutes after does not.
  EXPECT_TRUE(AppModel::reconnectsAfterUpdate(clock.nowMs() + 9 * 60'000, stamp->toLongLong()));
  EXPECT_FALSE(AppModel::reconnectsAfterUpdate(clock.nowMs() + 11 * 60'000, stamp->toLongLong()));
}

TEST_F(UpdateTest, AFileAlreadyThereAndMatchingIsInstalledWithoutADownload) {
  const QByteArray bytes = script();
  const QString digest = serveFile("kolv-1.5.0.run", bytes);
  // The signed digest is in upper case and the one of the file in lower case; the match must not
  // depend on that.
  serveList(entry(60, digest.toUpper(), bytes.size()));
  offer(entry(60, digest, bytes.size()));
  QFile f(downloadPath());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
  f.close();

  install();
  EXPECT_EQ(model->updateError, std::nullopt);
  // The file server was not asked once, so the bytes written above are the ones that were
  // installed.
  EXPECT_EQ(fileAsked(), 0);
  EXPECT_EQ(hostCalls, QStringList{"quit"});
  // The tunnel was off: nothing to reconnect.
  EXPECT_FALSE(model->store->text("update_connected"));
}

TEST_F(UpdateTest, EndsAsThePartSaysWhenSomethingIsWrong) {
  const QByteArray bytes = script();
  const QString digest = sha(bytes);
  const QString check =
      "Не удалось проверить обновление по подписанному списку версий. Попробуйте позже.";
  const QString download = "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.";
  struct Case {
    const char* what;
    // Runs after SetUp, which resets the double; anything prepared earlier would be lost. The
    // offer is the same good one in each case, so the outcome depends on the signed list and the
    // served file.
    std::function<void()> given;
    QString error;
    bool fileLeft;
  } cases[] = {
      {"a list signed with another key",
       [&] { serveList(entry(60, digest, bytes.size()), 10, {}, "other"); }, check, false},
      {"the signed build is not newer",
       [&] { serveList(entry(kBuild, digest, bytes.size())); }, check, false},
      {"a bad digest",
       [&] {
         // The offer names the file's true digest and the signed list a false one. The length
         // fits, so the checksum is what fails, which shows that the signed digest decides. The
         // file is removed as well.
         serveFile("kolv-1.5.0.run", bytes);
         serveList(entry(60, QString(64, 'a'), bytes.size()));
       },
       "Файл обновления не прошёл проверку (другая контрольная сумма). Он удалён; сообщите в "
       "поддержку.",
       false},
      {"longer than the signed size",
       [&] {
         // The list signs 2,999,999 bytes and the server sends 3,000,000. One byte too many
         // already makes it a failed download, before any checksum is compared.
         serveFile("kolv-1.5.0.run", bytes);
         serveList(entry(60, digest, bytes.size() - 1));
       },
       download, false},
      {"longer than signed, without a length",
       [&] {
         // In chunks the server tells no length, so the excess over 1000 bytes can be noticed only
         // by counting what arrives.
         serveFile("kolv-1.5.0.run", bytes, {{"chunked", true}});
         serveList(entry(60, digest, 1000));
       },
       download, false},
      {"no address answers",
       [&] {
         // This mirror's address has no {file} in it and leads to a name that was never served, so
         // the one address there is answers without a file.
         serveList(entry(60, digest, bytes.size()), 10,
                   {{"mirrors", QJsonArray{QJsonObject{{"file", fake().address(1) + "/files/none"}}}}});
       },
       download, false},
  };
  for (const Case& c : cases) {
    SetUp();
    c.given();
    offer(entry(60, digest, bytes.size()));
    install();
    EXPECT_EQ(model->updateError.value_or("none"), c.error) << c.what;
    EXPECT_EQ(QFile::exists(downloadPath()), c.fileLeft) << c.what;
    // SetUp does not clear hostCalls, so this also holds for the cases before: none of them may
    // have asked the host to quit.
    EXPECT_TRUE(hostCalls.isEmpty()) << c.what;
    EXPECT_TRUE(copies().isEmpty()) << c.what;
    EXPECT_FALSE(QFile::exists(log)) << c.what;
  }
}

// Downloads from hostile servers: what never ends stops at the signed size,
// or without one at the fixed maximum, and leaves nothing; an address of the
// unsigned release answer that is not https is never asked.
TEST_F(UpdateTest, EndlessAndOversizedDownloadsStopAtTheirBoundAndPlainAddressesAreNotUsed) {
  const QString download = "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.";
  const QString digest = QString(64, 'a');
  // The signed digest is one the bytes will not match. A download that was wrongly taken as
  // finished would then end with the checksum message and not with the expected download message.
  auto hostileList = [&](const QString& file, qint64 size) {
    serveList(entry(60, digest, size), 10,
              {{"mirrors", QJsonArray{QJsonObject{{"file", hostile_->https(file)}}}}});
  };
  struct Case {
    const char* what;
    std::function<void()> given;
    // -1 leaves the size out of the offer too, so that no length is known from either side and the
    // fixed maximum has to stop the download.
    qint64 offeredSize;
    QJsonArray offeredUrls;
  } cases[] = {
      {"endless, with a signed size", [&] { hostileList("/endless/{file}", 2'000'000); },
       2'000'000, {}},
      {"endless without a length, with a signed size",
       [&] { hostileList("/close/{file}", 2'000'000); }, 2'000'000, {}},
      {"endless, without a signed size", [&] { hostileList("/endless/{file}", -1); }, -1, {}},
      {"longer than the maximum, without a signed size",
       [&] { hostileList("/huge/4000001/{file}", -1); }, -1, {}},
      {"only a plain address, from the unsigned answer",
       [&] {
         // The signed mirror leads to a missing file, which leaves the plain address of the offer
         // as the other candidate. Its 1000 bytes are below every bound, so using it would show as
         // a checksum error.
         serveList(entry(60, digest, -1), 10,
                   {{"mirrors", QJsonArray{QJsonObject{{"file", fake().address(1) + "/files/none"}}}}});
       },
       -1, QJsonArray{hostile_->http("/huge/1000/kolv-1.5.0.run")}},
  };
  for (const Case& c : cases) {
    SetUp();
    // Set after SetUp, since each case has a new model. The case of 4,000,001 bytes is longer than
    // this by exactly one.
    model->updateMaxBytes = 4'000'000;
    c.given();
    QJsonObject offered = entry(60, digest, c.offeredSize);
    offered.insert("urls", c.offeredUrls);
    offer(offered);
    install();
    EXPECT_EQ(model->updateError.value_or("none"), download) << c.what;
    EXPECT_FALSE(QFile::exists(downloadPath())) << c.what;
    EXPECT_TRUE(hostCalls.isEmpty()) << c.what;
    EXPECT_FALSE(QFile::exists(log)) << c.what;
  }
}

// While the file takes the bytes slowly (its first write waits half a
// second) and the app's thread is slow too, the download reads an endless
// file only a few pieces ahead of what the file took, not as fast as it comes.
TEST_F(UpdateTest, AnEndlessDownloadHoldsLittleWhileTheDiskIsSlow) {
  // The signed size is large enough, at about 61 MiB, that holding all of it in memory would
  // clearly exceed the 40 MiB allowed below.
  serveList(entry(60, QString(64, 'a'), 64'000'000), 10,
            {{"mirrors", QJsonArray{QJsonObject{{"file", hostile_->https("/endless/{file}")}}}}});
  offer(entry(60, QString(64, 'a'), 64'000'000));
  qputenv("KOLV_TEST_SLOW_DISK", "500");
  kolv::testing::BusyThread busy;
  const auto growth = kolv::testing::growthMiB([&] { install(); });
  // The variable belongs to the whole process; left set, it would slow the writes of later tests.
  qunsetenv("KOLV_TEST_SLOW_DISK");
  EXPECT_EQ(model->updateError.value_or("none"),
            "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.");
  // Where the growth could not be measured there is no value, and the test then checks only how
  // the download ended.
  if (growth) {
    EXPECT_LT(*growth, 40.0);
  }
}

// The reasons the download notes in the log ("update: <why>"), as they come.
QStringList* g_noted = nullptr;
// Qt takes a plain function as its message handler, so the list to fill is reached through a
// global pointer. The prefix "update: " is 8 characters long and is cut off; messages without it
// are dropped while this handler is installed.
void noteReason(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (g_noted && text.startsWith("update: ")) *g_noted << text.mid(8);
}

// What the download follows and what it takes as whole: redirects only to
// https and at most five; a body that breaks off is a failed download, not
// a file for the check, with its length told or in chunks.
TEST_F(UpdateTest, RedirectsOnlyToHttpsAndACutOffBodyIsNoDownload) {
  // The pointer is set before the handler goes in and cleared after it is taken out, because the
  // list it points to lives only as long as this test.
  QStringList noted;
  g_noted = &noted;
  const QtMessageHandler before = qInstallMessageHandler(noteReason);
  const QString download = "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.";
  const QString checked =
      "Файл обновления не прошёл проверку (другая контрольная сумма). Он удалён; сообщите в "
      "поддержку.";
  const QByteArray bytes = script();
  const QString digest = sha(bytes);
  // A redirect that was followed to the end delivers a whole file with the wrong digest. The
  // checksum message therefore proves that the download itself was complete.
  auto hostileList = [&](const QString& file) {
    serveList(entry(60, QString(64, 'a'), -1), 10,
              {{"mirrors", QJsonArray{QJsonObject{{"file", hostile_->https(file)}}}}});
  };
  struct Case {
    const char* what;
    std::function<void()> given;
    QString error;
    QString why;    // the reason noted, or none
    QString asked;  // a hostile server's address that must have been asked once, or never
    // The sizes 1001 to 1004 in the paths keep the cases apart: the hostile server is shared by
    // the suite, and each address is asked for by one case alone.
    int times;
  } cases[] = {
      {"a redirect to https is followed", [&] { hostileList("/to/huge/1001/{file}"); }, checked,
       {}, hostile_->https("/huge/1001/kolv-1.5.0.run"), 1},
      {"five redirects are followed",
       [&] { hostileList("/to/to/to/to/to/huge/1002/{file}"); }, checked, {},
       hostile_->https("/huge/1002/kolv-1.5.0.run"), 1},
      {"a sixth is not", [&] { hostileList("/to/to/to/to/to/to/huge/1003/{file}"); }, download,
       "too many redirects", hostile_->https("/huge/1003/kolv-1.5.0.run"), 0},
      {"a redirect to a plain address is not",
       [&] { hostileList("/to-http/huge/1004/{file}"); }, download,
       "a redirect to a non-https address", hostile_->http("/huge/1004/kolv-1.5.0.run"), 0},
      {"a body cut off halfway",
       [&] {
         // The list names one mirror, so there is no next address to try. Of 3,000,000 bytes half
         // arrive, and the reason reads "cut off after 1500000 of 3000000 bytes".
         serveFile("kolv-1.5.0.run", bytes, {{"fails", 1}});
         serveList(entry(60, digest, -1));
       },
       download, QString("cut off after %1 of %2 bytes").arg(bytes.size() / 2).arg(bytes.size()), {}, 0},
      {"a chunked body cut off halfway",
       [&] {
         // Without a length told there is no total to name, and the reason gives just the 1500000
         // bytes that came.
         serveFile("kolv-1.5.0.run", bytes, {{"fails", 1}, {"chunked", true}});
         serveList(entry(60, digest, -1));
       },
       download, QString("cut off after %1 bytes").arg(bytes.size() / 2), {}, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    c.given();
    offer(entry(60, QString(64, 'a'), -1));
    // Cleared after the case is prepared, so that the comparison below sees only what this install
    // noted.
    noted.clear();
    install();
    EXPECT_EQ(model->updateError.value_or("none"), c.error) << c.what;
    EXPECT_EQ(noted, c.why.isEmpty() ? QStringList() : QStringList{c.why}) << c.what;
    EXPECT_TRUE(hostCalls.isEmpty()) << c.what;
    if (!c.asked.isEmpty()) {
      EXPECT_EQ(hostile_->sent(c.asked).requests, c.times) << c.what;
    }
  }
  // Puts back the handler that was there before, so that other tests' messages are shown again.
  qInstallMessageHandler(before);
  g_noted = nullptr;
}

TEST_F(UpdateTest, AFailedAddressGivesWayToTheNext) {
  const QByteArray bytes = script();
  // The first answers 404, the second breaks off halfway, the third works.
  const QString digest = serveFile("kolv-1.5.0.run", bytes, {{"fails", 1}});
  // The first address asks for missing-kolv-1.5.0.run, another name than the served file, so it
  // does not use up the one failure set for that file. The failure falls on mirror 1, and mirror 2
  // delivers.
  const QJsonArray mirrors{QJsonObject{{"file", fake().address(0) + "/files/missing-{file}"}},
                           QJsonObject{{"file", fake().address(1) + "/files/{file}"}},
                           QJsonObject{{"file", fake().address(2) + "/files/{file}"}}};
  serveList(entry(60, digest, bytes.size()), 10, {{"mirrors", mirrors}});
  offer(entry(60, digest, bytes.size()));
  install();
  EXPECT_EQ(model->updateError, std::nullopt);
  EXPECT_EQ(hostCalls, QStringList{"quit"});
  // One request for each address: none is tried twice and none is left out.
  EXPECT_EQ(fileAsked(), 3);
}

TEST_F(UpdateTest, WithoutALengthOrSizeTheProgressStaysAtZero) {
  const QByteArray bytes = script();
  const QString digest = serveFile("kolv-1.5.0.run", bytes, {{"chunked", true}});
  serveList(entry(60, digest, -1));
  offer(entry(60, digest, -1));
  install();
  EXPECT_EQ(model->updateError, std::nullopt);
  // With neither a length from the server nor a signed size there is no total to divide by. The
  // starting 0.0 is the one value recorded, although the whole file was fetched.
  EXPECT_EQ(progress, QList<double>{0.0});
}

// Runs task and marks its end.
QCoro::Task<> noteEnd(QCoro::Task<> task, bool* ended) {
  // Setting the flag in a destructor makes it cover both ways out, the normal end and an
  // exception. The bool must outlive the coroutine, which holds a bare pointer to it.
  struct Mark {
    bool* ended;
    ~Mark() { *ended = true; }
  } mark{ended};
  co_await std::move(task);
}

// The threads of this process now.
int threads() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// The download's TLS is the service's: a server that no trusted CA vouches
// for is never asked for the file.
TEST_F(UpdateTest, AServerNoTrustedCaVouchesForIsNeverAsked) {
  // It is made after the suite's CA file was written, so its CA is not among the joined ones and
  // the TLS handshake has to fail.
  kolv::testing::HostileServer stranger;  // a CA of its own, trusted by no one
  const QString file = stranger.https("/huge/1005/kolv-1.5.0.run");
  serveList(entry(60, QString(64, 'a'), -1), 10,
            {{"mirrors", QJsonArray{QJsonObject{{"file", stranger.https("/huge/1005/{file}")}}}}});
  offer(entry(60, QString(64, 'a'), -1));
  QStringList noted;
  g_noted = &noted;
  const QtMessageHandler before = qInstallMessageHandler(noteReason);
  install();
  qInstallMessageHandler(before);
  g_noted = nullptr;
  EXPECT_EQ(model->updateError.value_or("none"),
            "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.");
  // The text of the reason comes with the TLS failure and is not fixed here; the test asks for
  // exactly one reason that is not empty.
  ASSERT_EQ(noted.size(), 1);
  EXPECT_FALSE(noted.at(0).isEmpty());
  EXPECT_EQ(stranger.sent(file).requests, 0);
  EXPECT_FALSE(QFile::exists(downloadPath()));
}

// A download given up halfway leaves nothing running: its reader and the
// thread that hashes what it wrote end with it.
TEST_F(UpdateTest, AStalledDownloadEndsAfter30SecondsWithoutData) {
  const QByteArray bytes = script();
  const QString digest =
      serveFile("kolv-1.5.0.run", bytes, {{"stall_at", int(bytes.size() / 2)}});
  serveList(entry(60, digest, bytes.size()));
  offer(entry(60, digest, bytes.size()));
  // Counted before the download starts, so that its own threads are not part of the number they
  // must fall back to.
  const int before = threads();
  bool ended = false;
  QCoro::Task<> running = noteEnd(model->installUpdateAsync(), &ended);
  // The server stops at 1,500,000 bytes, which is 0.5. Waiting for 0.45 leaves room for progress
  // that is shown in steps and may lag behind the bytes.
  ASSERT_TRUE(waitUntil([&] { return model->updateProgress.value_or(0) >= 0.45; }));
  clock.advance(29s);
  QCoreApplication::processEvents();
  EXPECT_TRUE(model->updateProgress);
  EXPECT_FALSE(ended);
  // The last slices before the stall may come after that move on a loaded
  // machine, and the 30 s count from them: the clock goes on a second at a
  // time until the download gives up.
  for (int i = 0; i < 60 && !ended; ++i) {
    clock.advance(1s);
    waitUntil([&] { return ended; }, 200ms);
  }
  ASSERT_TRUE(ended);
  // The flag is set while the coroutine is still finishing; awaiting it as well ends the task
  // properly before the results are read.
  await(std::move(running));
  EXPECT_EQ(model->updateError,
            "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.");
  EXPECT_TRUE(hostCalls.isEmpty());
  // Threads may take a moment to go after the download has ended, hence the wait. Fewer than
  // before is fine too, as other threads of the process may have ended meanwhile.
  EXPECT_TRUE(waitUntil([&] { return threads() <= before; })) << threads() << " threads, " << before << " before";
  // Lets the double go on with the answer it is still holding back.
  fake().control("POST", "/releases/go");
}

// The 30 seconds are of silence, not of the whole download, and the whole
// download holds a least mean rate of 4 KiB/s after its first minute: the
// clock moves on by 29 s after every so many hundredths of the progress,
// before a pause halfway and after it. After every fifth (150 kB in 29 s)
// the download goes on far past 30 s; after every one (30 kB in 29 s, a
// trickle that never falls silent for 30 s) it ends.
TEST_F(UpdateTest, ADownloadGoesOnPast30SecondsWhileSlicesComeUnlessSlowerThanItsLeastRate) {
  const struct {
    // With 5, about 150,000 bytes per 29 s make some 5170 bytes a second, above the 4096 required.
    // With 1, 30,000 bytes make some 1030 a second, which is too slow once the first minute is
    // over.
    int every;  // hundredths of progress per 29 s
    bool ends;
  } cases[] = {{5, false}, {1, true}};
  const QtMessageHandler before = qInstallMessageHandler(noteReason);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.every);
    SetUp();
    // A matching file left there would be installed without a download, and the case would then
    // test nothing.
    QFile::remove(downloadPath());  // the last case's download
    hostCalls.clear();
    QStringList noted;
    g_noted = &noted;
    const QByteArray bytes = script();
    const QString digest =
        serveFile("kolv-1.5.0.run", bytes, {{"stall_at", int(bytes.size() / 2)}});
    serveList(entry(60, digest, bytes.size()));
    offer(entry(60, digest, bytes.size()));
    std::chrono::seconds moved{0};
    int steps = 0;
    double last = 0;
    // The connection ends with this object. It is declared after the variables the lambda uses and
    // so destroyed before them, and the lambda cannot run once they are gone.
    QObject context;
    QObject::connect(model.get(), &AppModel::changed, &context, [&] {
      const double p = model->updateProgress.value_or(0);
      // Skips signals without new progress, and the 0 that the cleared progress gives at the end.
      if (p <= last) return;
      last = p;
      // With every at 5, the clock moves at the 5th, 10th and 15th step and so on; each move stays
      // 1 s short of the limit for silence.
      if (++steps % c.every != 0) return;
      clock.advance(29s);
      moved += 29s;
    });
    bool ended = false;
    QCoro::Task<> running = noteEnd(model->installUpdateAsync(), &ended);
    // Either outcome ends the wait, and the next line tells which it was. The 60 s are real time
    // for the test, apart from the manual clock.
    ASSERT_TRUE(waitUntil([&] { return ended || model->updateProgress.value_or(0) >= 0.45; }, 60s));
    EXPECT_EQ(ended, c.ends);
    // The download that goes on is held by the server at the halfway mark. Without this release
    // the await below would not return, since nothing else moves the clock.
    fake().control("POST", "/releases/go");
    await(std::move(running));
    EXPECT_GT(moved, 30s);
    if (c.ends) {
      EXPECT_EQ(model->updateError,
                "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.");
      EXPECT_TRUE(noted.join('\n').contains("slower than 4 KiB/s")) << noted.join('\n').toStdString();
      EXPECT_TRUE(hostCalls.isEmpty());
    } else {
      EXPECT_EQ(model->updateError, std::nullopt);
      EXPECT_EQ(hostCalls, QStringList{"quit"});
    }
    g_noted = nullptr;
  }
  qInstallMessageHandler(before);
}

// The status line: three digits after the version, then a space or the end.
TEST(StatusLine, IsTheVersionASpaceAndThreeDigitsAlone) {
  const struct {
    QByteArray line;
    // No value means that the line is refused. The refused ones are near misses: "2000" begins
    // with a good code, "+20" would pass a lenient number parser, "099" has three digits but is
    // below 100, and two spaces shift the code by one place.
    std::optional<int> status;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.0 200", 200},
      {"HTTP/1.1 302 Found", 302},
      {"HTTP/1.1 100 Continue", 100},
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.1 2000", std::nullopt},
      {"HTTP/1.1 2000 OK", std::nullopt},
      {"HTTP/1.1 200OK", std::nullopt},
      {"HTTP/1.1 20 OK", std::nullopt},
      {"HTTP/1.1 +20 OK", std::nullopt},
      {"HTTP/1.1  200 OK", std::nullopt},
      {"HTTP/1.1 099 Low", std::nullopt},
      {"HTTP/1.x 200 OK", std::nullopt},
      {"HTTP/1.10 200 OK", std::nullopt},
      {"HTTP/2 200 OK", std::nullopt},
      // Only HTTP/1.x: another version is not the reader's to take.
      {"HTTP/2.0 200 OK", std::nullopt},
      {"HTTP/0.9 200 OK", std::nullopt},
      {"HTTPS/1.1 200 OK", std::nullopt},
      {"ICY 200 OK", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kolv::download::statusOf(c.line), c.status) << c.line.toStdString();
}

TEST_F(UpdateTest, NoHeadWithin20Seconds) {
  const QByteArray bytes = script();
  const QString digest = serveFile("kolv-1.5.0.run", bytes);
  serveList(entry(60, digest, bytes.size()));
  offer(entry(60, digest, bytes.size()));
  // Mirror 1 takes the request and sends nothing back. The signed list is not affected, as the
  // service answers on mirror 0.
  fake().setMode(1, "stall");
  QCoro::Task<> running = model->installUpdateAsync();
  // The clock may move only once the request has arrived; moved earlier, the 19 s would not be
  // time spent waiting for the head.
  ASSERT_TRUE(waitUntil([&] { return fake().seen(1).value("count").toInt() >= 1; }));
  clock.advance(19s);
  QCoreApplication::processEvents();
  EXPECT_TRUE(model->updateProgress);
  // 19 s and 2 s make 21 s, just past the limit.
  clock.advance(2s);
  await(std::move(running));
  EXPECT_EQ(model->updateError,
            "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.");
}

TEST_F(UpdateTest, OnlyOneUpdateRunsAndOnlyWithARelease) {
  install();  // no release: nothing at all
  EXPECT_TRUE(progress.isEmpty());
  const QByteArray bytes = script();
  // The first update hangs after 1000 of 3,000,000 bytes, far less than a hundredth, so its
  // progress stays at 0.0 while the second one is tried.
  const QString digest = serveFile("kolv-1.5.0.run", bytes, {{"stall_at", 1000}});
  serveList(entry(60, digest, bytes.size()));
  offer(entry(60, digest, bytes.size()));
  QCoro::Task<> first = model->installUpdateAsync();
  // The coroutine runs in the caller up to its first wait, so the mark is already set when the
  // call returns. It is what turns the second call away.
  EXPECT_EQ(model->updateProgress, 0.0);  // marked before anything is fetched
  await(model->installUpdateAsync());    // returns at once
  EXPECT_EQ(model->updateProgress, 0.0);
  ASSERT_TRUE(waitUntil([&] { return fileAsked() == 1; }));
  fake().control("POST", "/releases/go");
  await(std::move(first));
  // One quit for two calls: the second did not queue up behind the first.
  EXPECT_EQ(hostCalls, QStringList{"quit"});
}

// --- the release answer and the signed list -----------------------------------

TEST_F(UpdateTest, TheReleaseAnswerSetsReleaseWaysAndPlaces) {
  const QString builtIn = kolv::releases::builtInPlace();
  fake().control("POST", "/releases/release",
                 QJsonObject{{"release", QJsonObject{{"build", 70}, {"notes", QJsonArray{"a", "b"}}}},
                             {"starter", "trial"},
                             {"google", false},
                             {"lists", QJsonArray{"http://x/l", "https://a/l", 5, "https://a/l",
                                                  "https://b/l"}}});
  await(model->loadRelease());
  EXPECT_EQ(model->release->value("notes").toString(), "a\nb");
  EXPECT_EQ(model->starterOffer, "trial");
  // The answer does not mention mail, which counts as allowed; google is switched off because it
  // says false.
  EXPECT_TRUE(model->mailLogin);
  EXPECT_FALSE(model->googleLogin);
  EXPECT_EQ(model->listPlaces, (QStringList{"https://a/l", "https://b/l", builtIn}));
  EXPECT_EQ(model->store->text("lists"),
            QString(R"(["https://a/l","https://b/l",")" + builtIn + R"("])"));
  // QJsonObject keeps its keys sorted, so the text can be compared as a whole whatever order the
  // values were set in.
  EXPECT_EQ(model->store->text("ways"), R"({"google":false,"mail":true,"offer":"trial"})");

  // Named by the service: the built-in place keeps its place.
  fake().control("POST", "/releases/release",
                 QJsonObject{{"mail", false}, {"lists", QJsonArray{builtIn, "https://c/l"}}});
  await(model->loadRelease());
  // An answer without a release takes away the one known from the answer before.
  EXPECT_EQ(model->release, std::nullopt);
  EXPECT_FALSE(model->mailLogin);
  EXPECT_EQ(model->listPlaces, (QStringList{builtIn, "https://c/l"}));
}

TEST_F(UpdateTest, AnUnreachableServiceFallsBackOnTheListAtMostEvery30Minutes) {
  // Every mirror answers the release path, but not as the service.
  fake().control("POST", "/releases/release", QJsonObject{{"unreachable", true}});
  // With no other places kept, the list is looked for at the built-in place, whose requests are
  // counted below.
  model->keepLists({});
  const QString builtInPath = "/lists/builtin.json";
  auto builtInAsked = [&] {
    // The double counts by mirror and path, so this key means the built-in path on mirror 2.
    return fake().control("GET", "/releases/asked").value("lists").toObject()
        .value("2:" + builtInPath).toInt();
  };
  serveList(entry(60, "", 1), 12, {}, "run", builtInPath);
  await(model->loadRelease());
  EXPECT_EQ(builtInAsked(), 1);
  // The number of the accepted list is kept in the model and in the store; it is the floor for
  // later lists.
  EXPECT_EQ(model->listMade, 12);
  EXPECT_EQ(model->store->text("list_made"), "12");
  EXPECT_EQ(model->release->value("build").toInt(), 60);
  clock.advance(29min);
  // 29 minutes after the first request the list is not fetched again.
  await(model->loadRelease());
  EXPECT_EQ(builtInAsked(), 1);
  await(model->checkUpdateAsync());  // a manual check asks at once
  EXPECT_EQ(builtInAsked(), 2);
  EXPECT_FALSE(model->checkingUpdate);
  // 31 minutes after the manual check the waiting time is over, and an ordinary load asks again.
  clock.advance(31min);
  await(model->loadRelease());
  EXPECT_EQ(builtInAsked(), 3);
  // No list below the newest accepted one is taken.
  serveList(entry(70, "", 1), 11, {}, "run", builtInPath);
  // The list offers the higher build 70, but its number 11 is below the accepted 12, so build 60
  // stays. The argument true asks at once, without waiting for the 30 minutes.
  await(model->loadList(true));
  EXPECT_EQ(model->release->value("build").toInt(), 60);
}

TEST_F(UpdateTest, TheListsEntryReplacesAnEqualBuildButNotAHigherOne) {
  model->keepLists({});
  const QString path = "/lists/builtin.json";
  QJsonObject e = entry(60, "", 5);
  e.insert("notes", "from the list");
  serveList(e, 3, {}, "run", path);
  // The same build from the unsigned side: the signed entry wins the tie, and its notes replace
  // these.
  offer(QJsonObject{{"build", 60}, {"notes", "from me"}});
  await(model->loadList(true));
  EXPECT_EQ(model->release->value("notes").toString(), "from the list");
  // The address was made from the one mirror in the signed list; the offer had none.
  EXPECT_EQ(model->release->value("urls").toArray().size(), 1);
  offer(QJsonObject{{"build", 61}, {"notes", "newer"}});
  await(model->loadList(true));
  EXPECT_EQ(model->release->value("notes").toString(), "newer");
}

TEST_F(UpdateTest, TheNoticeIsShownUnlessClosedAndPutsItsMirrorsFirst) {
  model->keepLists({});
  const QString path = "/lists/builtin.json";
  const QString current = model->api->base();
  const QJsonObject notice{{"id", 4}, {"title", "Важно"}, {"cabinet", QJsonArray{"https://new.example", 3}}};
  // Marks notice 4 as already closed by the person, before the list that carries it is loaded.
  await(model->store->setText("urgent_seen", "4"));
  serveList(entry(60, "", 5), 3, {{"notice", notice}}, "run", path);
  await(model->loadList(true));
  EXPECT_EQ(model->urgent, std::nullopt);
  // A closed notice is not shown, but its addresses still count: the new one goes to the front of
  // the list. The base in use stays as it was, so the running connection is not switched.
  EXPECT_EQ(model->api->addresses().first(), "https://new.example");
  EXPECT_EQ(model->api->base(), current);
  EXPECT_EQ(QJsonDocument::fromJson(model->store->text("cabinet")->toUtf8()).array().first(),
            QJsonValue("https://new.example"));

  QJsonObject other = notice;
  // Number 5 is not the closed 4, so the same text is shown again.
  other.insert("id", 5);
  serveList(entry(60, "", 5), 4, {{"notice", other}}, "run", path);
  await(model->loadList(true));
  ASSERT_TRUE(model->urgent);
  EXPECT_EQ(model->urgent->value("title").toString(), "Важно");
}

TEST_F(UpdateTest, DerivedValues) {
  // The device is build 50 of 1.4.2. A release with the same version gets its build in brackets to
  // be told apart, "1.4.2 (77)". min_build 51 makes an update required even though build 40 is no
  // newer one, while min_build 50 is met by build 50. play_min_build does not count for this
  // device.
  struct Case {
    const char* release;
    bool required, available;
    const char* name;
  } cases[] = {
      {nullptr, false, false, ""},
      {R"({"build":77,"version":"1.4.2"})", false, true, "1.4.2 (77)"},
      {R"({"build":77,"version":"1.4.3"})", false, true, "1.4.3"},
      {R"({"build":40,"version":"1.4.0","min_build":51})", true, false, "1.4.0"},
      {R"({"build":60,"min_build":50,"play_min_build":99})", false, true, ""},
  };
  for (const Case& c : cases) {
    model->release = c.release ? kolv::releases::releaseOf(QJsonDocument::fromJson(c.release).object())
                               : std::nullopt;
    EXPECT_EQ(model->updateRequired(), c.required) << (c.release ? c.release : "none");
    EXPECT_EQ(model->updateAvailable(), c.available) << (c.release ? c.release : "none");
    EXPECT_EQ(model->releaseName(), c.name) << (c.release ? c.release : "none");
  }
}

// --- the installation and the old copies -----------------------------------------

TEST_F(UpdateTest, CheckingAFile) {
  const QString path = dir.filePath("f.run");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("installer");
  f.close();
  const QString digest = sha("installer");
  // No value means that the file is good; otherwise the result is the reason as text.
  EXPECT_EQ(await(DesktopVpn::checkUpdate(path, digest.toUpper())), std::nullopt);
  // An empty digest is a mismatch and not a check left out.
  EXPECT_EQ(await(DesktopVpn::checkUpdate(path, "")), "другая контрольная сумма");
  EXPECT_EQ(await(DesktopVpn::checkUpdate(path, QString(64, '0'))), "другая контрольная сумма");
  EXPECT_EQ(await(DesktopVpn::checkUpdate(dir.filePath("none"), digest)), "нет файла");
}

TEST_F(UpdateTest, ACopyThatDiffersLeavesNoFolderAndStartsNothing) {
  const QString path = downloadPath();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(script());
  f.close();
  // The path is handed over directly with a digest that does not fit, as if the file had been
  // exchanged after the model's own check. The digest is compared again at this stage, and the
  // mismatch comes as an exception.
  try {
    await(DesktopVpn::installUpdate(path, QString(64, 'b')));
    ADD_FAILURE() << "installed";
  } catch (const kolv::InstallError& e) {
    EXPECT_STREQ(e.what(), "Exception: файл обновления изменился после проверки");
  }
  // The copy's folder must be removed again when the comparison fails, or each failed try would
  // leave one behind.
  EXPECT_TRUE(copies().isEmpty());
  EXPECT_TRUE(hostCalls.isEmpty());
  EXPECT_FALSE(QFile::exists(log));
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  // lstat looks at a link itself and not at its target. A path that cannot be read gives 0, which
  // equals none of the modes expected here.
  if (lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(UpdateTest, UnderUmask000TheDownloadAndItsCopyAreThePersonsAlone) {
  const QByteArray bytes = script();
  const QString digest = serveFile("kolv-1.5.0.run", bytes);
  serveList(entry(60, digest, bytes.size()));
  offer(entry(60, digest, bytes.size()));
  // With a mask of 0 the system takes no permission away, so the modes below hold only if the code
  // sets them itself. The mask belongs to the whole process and is put back right after the
  // install.
  const mode_t old = umask(0);
  install();
  umask(old);
  EXPECT_EQ(model->updateError, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(log); }));
  EXPECT_EQ(modeOf(cacheFolder()), 0700u);
  // The download is not executable; only the checked copy gets the right to run.
  EXPECT_EQ(modeOf(downloadPath()), 0600u);
  ASSERT_EQ(copies().size(), 1);
  const QString copyDir = QDir(cacheFolder()).filePath(copies().at(0));
  EXPECT_EQ(modeOf(copyDir), 0700u);
  EXPECT_EQ(modeOf(copyDir + "/" + DesktopVpn::updateName()), 0700u);
}

TEST_F(UpdateTest, ACacheFolderOthersCanWriteStartsNothing) {
  const QString path = downloadPath();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(script());
  f.close();
  const QString digest = sha(script());
  // Path and digest are taken while the folder is still in order: asking the store for the cache
  // file is refused once others can write to it.
  const QByteArray cache = QFile::encodeName(cacheFolder());
  // Another user could swap the copy between its check and its start.
  ASSERT_EQ(chmod(cache, 0777), 0);
  EXPECT_THROW(await(DesktopVpn::installUpdate(path, digest)), kolv::UpdateFileError);
  // The model says so and downloads nothing into it.
  serveList(entry(60, digest, script().size()));
  offer(entry(60, digest, script().size()));
  install();
  EXPECT_TRUE(model->updateError.value_or("").startsWith("Не удалось обновить: store: the cache folder is not used"))
      << model->updateError.value_or("none").toStdString();
  EXPECT_EQ(fileAsked(), 0);
  // Put back before the copies are counted, since copies() goes through the store to find the
  // folder.
  chmod(cache, 0700);
  EXPECT_TRUE(copies().isEmpty());
  EXPECT_TRUE(hostCalls.isEmpty());
  EXPECT_FALSE(QFile::exists(log));
}

TEST_F(UpdateTest, OldCopiesGoOnlyOursAndNoLinkIsFollowed) {
  const QDir cache(cacheFolder());
  QTemporaryDir victim;
  ASSERT_TRUE(QFile(victim.filePath("keep")).open(QIODevice::WriteOnly));
  auto mkdir = [&](const QString& name) { ASSERT_TRUE(cache.mkpath(name)); };
  auto touch = [&](const QString& name) {
    QFile t(cache.filePath(name));
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
  };
  // A copy with content below it, to show that whole trees are removed.
  mkdir("kolv-update-x1/inner");
  touch("kolv-update-x1/inner/kolv-update.run");
  // It has the right prefix but is a plain file and not a folder, so it has to stay.
  touch("kolv-update-y2");
  mkdir("kolv-update-z3");
  // A link with the prefix that leads to a folder elsewhere: neither the link nor its target may
  // be removed.
  ASSERT_EQ(symlink(QFile::encodeName(victim.path()).constData(),
                    QFile::encodeName(cache.filePath("kolv-update-link")).constData()), 0);
  // This link lies inside a folder that is removed. The link goes with it, but what it leads to
  // must stay, which the file "keep" shows.
  ASSERT_EQ(symlink(QFile::encodeName(victim.path()).constData(),
                    QFile::encodeName(cache.filePath("kolv-update-z3/into")).constData()), 0);
  mkdir("other");

  await(DesktopVpn::dropUpdateCopies(cache.path()));
  // x1 and z3 are gone. The rest is listed by name, so the order of the expected list matters.
  EXPECT_EQ(cache.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            (QStringList{"kolv-update-link", "kolv-update-y2", "other"}));
  EXPECT_TRUE(QFile::exists(victim.filePath("keep")));
  // A folder that is not one is no failure.
  await(DesktopVpn::dropUpdateCopies(dir.filePath("nowhere")));
}

}  // namespace
