#include "app_world.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <stdexcept>
#include <utility>
#include <vector>

#include <unistd.h>

#include "app/link/desktop_vpn.h"
#include "app/service/store.h"
#include "harness.h"

namespace kolv::test {

namespace {

// A test's model must not meet the work of the one before it.
const bool g_ownProcess = (processPerTest = true);

// Hands the store one keychain that the test seeds and reads.
class SharedKeychain : public Keychain {
 public:
  explicit SharedKeychain(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}
  QCoro::Task<std::optional<QString>> read(QString key) override { return inner_->read(key); }
  QCoro::Task<> write(QString key, QString value) override { return inner_->write(key, value); }
  QCoro::Task<> remove(QString key) override { return inner_->remove(key); }

 private:
  std::shared_ptr<Keychain> inner_;
};

// Models of ended worlds and their clocks live to the end of the process:
// work a model left running must never resume into a freed one, and at exit
// tearing a model down with work half done would run that work's
// destructors against an application already going (a pure virtual call
// was seen). The process ends right after, so they are let go, not freed.
void retire(std::unique_ptr<AppModel> model, std::unique_ptr<ManualClock> clock) {
  static auto* kept = new std::vector<std::pair<AppModel*, ManualClock*>>;
  kept->emplace_back(model.release(), clock.release());
}

QJsonObject readPrefs(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

testing::ServiceDouble& AppWorld::service() {
  static testing::ServiceDouble* double_ = [] {
    auto* made = new testing::ServiceDouble();
    // Before the API client reads them for the first time.
    qputenv("KOLV_API_MIRRORS", made->addresses().join(',').toUtf8());
    qputenv("KOLV_TEST_CA", made->caPath().toUtf8());
    return made;
  }();
  return *double_;
}

int AppWorld::requests() {
  int n = 0;
  for (int i = 0; i < service().addresses().size(); ++i) n += service().seen(i).value("count").toInt();
  return n;
}

void AppWorld::resetService() { service().reset(); }

QStringList AppWorld::events() {
  QStringList out;
  for (const QJsonValue& b :
       service().control("GET", "/connect/asked?path=/api/app/event").value("bodies").toArray())
    out << b.toObject().value("ev").toString();
  return out;
}

AppWorld::AppWorld(Options options)
    : clock(*new ManualClock), clock_(&clock) {
  service();
  resetService();
  QDir().mkpath(storeDir());
  DesktopVpn::settings().daemonPath = KOLV_DAEMON;
  DesktopVpn::settings().daemonArgs = {"-socket", dir.filePath("kolvd.sock")};
  // The daemon and proxy-changed keep the person's proxy settings here and
  // touch no desktop.
  qputenv("KOLV_DATA_ROOT", dir.path().toUtf8());
  qputenv("KOLV_USERS_DIR", dir.filePath("data-users").toUtf8());
  qputenv("KOLV_GSETTINGS", dir.filePath("no-gsettings").toUtf8());
  // The person's login session, which a user other than root needs for
  // their settings to be opened, whether or not this run has one.
  QDir(dir.path()).mkpath("sessions/" + QString::number(::geteuid()));
  qputenv("KOLV_RUN_USER_ROOT", dir.filePath("sessions").toUtf8());
  if (options.daemon && !startDaemon(options.daemonPrefix)) throw std::runtime_error("kolvd did not start");
}

AppWorld::~AppWorld() {
  if (model_ && AppModel::instance() == model_.get()) AppModel::setInstance(nullptr);
  retire(std::move(model_), std::move(clock_));
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.terminate();
    daemon_.waitForFinished(10000);
  }
}

bool AppWorld::startDaemon(const QStringList& prefix) {
  const QString socket = dir.filePath("kolvd.sock");
  daemon_.setProcessChannelMode(QProcess::SeparateChannels);
  QStringList command = prefix;
  command << KOLV_DAEMON << "-socket" << socket << "-dir" << dir.filePath("data") << "-log" << "-" << "run";
  daemon_.start(command.takeFirst(), command);
  QByteArray err;
  const QByteArray started = ", on " + socket.toUtf8();
  return waitUntil([&] {
           err += daemon_.readAllStandardError();
           return err.contains(started) || daemon_.state() == QProcess::NotRunning;
         }) &&
         err.contains(started);
}

void AppWorld::storeText(const QString& key, const QString& value) {
  const QString path = storeDir() + "/prefs.json";
  QJsonObject prefs = readPrefs(path);
  prefs.insert(key, value);
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("no prefs");
  f.write(QJsonDocument(prefs).toJson(QJsonDocument::Compact));
}

void AppWorld::storeSecret(const QString& key, const QString& value) {
  secrets->items.insert(key, value);
}

std::optional<QString> AppWorld::storedText(const QString& key) const {
  // The store writes on a thread of its own: what was asked before this
  // read is on disk once it has settled.
  if (model_ && model_->store.isSet()) waitUntil([&] { return model_->store->settled(); });
  return storedTextNow(key);
}

std::optional<QString> AppWorld::storedTextNow(const QString& key) const {
  const QJsonObject prefs = readPrefs(storeDir() + "/prefs.json");
  if (!prefs.contains(key)) return std::nullopt;
  return prefs.value(key).toString();
}

AppModel& AppWorld::model() {
  if (!model_) {
    const QString where = storeDir();
    std::shared_ptr<Keychain> secrets = keychain ? keychain : this->secrets;
    model_ = std::make_unique<AppModel>(clock, [where, secrets]() {
      return Store::open(std::make_unique<SharedKeychain>(secrets), where);
    });
  }
  return *model_;
}

void AppWorld::start() {
  QCoro::Task<> running = model().init();
}

bool AppWorld::untilTicking(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (waitUntil(done, std::chrono::milliseconds(100))) return true;
    if (i % 10 == 9) clock.advance(std::chrono::seconds(1));
  }
  return done();
}

bool AppWorld::waitReady() {
  return waitUntil([this] { return model().ready || model().startError.has_value(); }) &&
         model().ready;
}

}  // namespace kolv::test
