// AppModel: construction, start-up, consent, the periodic work and the
// foreground and background changes.
//
// Steps whose operations belong to another topic are marked "TOPIC:" where
// they go; that topic puts its call there.
#include <qcoro/qcorosignal.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QPointer>
#include <QQmlEngine>
#include <exception>
#include <utility>

#include "app/service/api.h"
#include "app/desktop/desktop.h"
#include "app/model/model.h"
#include "app/records/news.h"
#include "app/service/notices.h"
#include "app/records/releases.h"
#include "app/service/store.h"
#include "app/records/subscription.h"

namespace kolv {

namespace {

AppModel* g_instance = nullptr;

using std::chrono::milliseconds;
using std::chrono::seconds;

// A stored text decoded as a JSON list of texts; none for anything else.
// A missing key counts as an empty list.
std::optional<QStringList> textList(const std::optional<QString>& stored) {
  if (!stored) return QStringList{};
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  QStringList out;
  for (const QJsonValue& item : doc.array()) {
    if (!item.isString()) return std::nullopt;
    out << item.toString();
  }
  return out;
}

QCoro::Task<> quitThroughHost() {
  try {
    co_await Desktop::quit();
  } catch (const std::exception& error) {
    // No host to ask (a test, or a host that is gone): end here.
    qCWarning(logModel).noquote() << "app: the host did not quit:" << error.what();
    QCoreApplication::quit();
  }
}

}  // namespace

// --- views for QML ----------------------------------------------------------

namespace view {
QVariant of(const std::optional<QString>& v) {
  return v ? QVariant(*v) : QVariant::fromValue(nullptr);
}
QVariant of(const std::optional<QDateTime>& v) {
  return v ? QVariant(*v) : QVariant::fromValue(nullptr);
}
QVariant of(const std::optional<QJsonObject>& v) {
  return v ? QVariant(v->toVariantMap()) : QVariant::fromValue(nullptr);
}
QVariant Kept::of(const std::optional<QJsonObject>& v) const {
  if (!of_ || *of_ != v) {
    view_ = view::of(v);
    of_ = v;
  }
  return view_;
}
QVariant of(const std::optional<QJsonArray>& v) {
  return v ? QVariant(v->toVariantList()) : QVariant::fromValue(nullptr);
}
QVariant of(const std::optional<double>& v) {
  return v ? QVariant(*v) : QVariant::fromValue(nullptr);
}
QVariant of(const std::optional<qint64>& v) {
  return v ? QVariant(*v) : QVariant::fromValue(nullptr);
}
QVariant of(const VpnStatus& v) {
  return QVariantMap{{"state", v.state},
                     {"error", of(v.error)},
                     {"since", v.since},
                     {"on", v.on()},
                     {"busy", v.busy()},
                     {"wanted", v.wanted()}};
}
QVariant of(const Once<const Device>& v) {
  if (!v.isSet()) return QVariant::fromValue(nullptr);
  const Device& d = *v;
  return QVariantMap{{"hwid", d.hwid},   {"os", d.os},   {"osVersion", d.osVersion},
                     {"model", d.model}, {"appVersion", d.appVersion},
                     {"build", d.build}, {"store", d.store}, {"abi", d.abi}};
}
QVariant of(const QHash<QString, int>& v) {
  QVariantMap out;
  for (auto it = v.begin(); it != v.end(); ++it) out.insert(it.key(), it.value());
  return out;
}
QVariant of(const QSet<QString>& v) { return QStringList(v.begin(), v.end()); }
QVariant of(const QJsonArray& v) { return v.toVariantList(); }
}  // namespace view

QCoro::Task<> Flight::wait(std::shared_ptr<Flight> flight) {
  if (!flight || flight->finished()) co_return;
  co_await qCoro(flight.get(), &Flight::ended);
}

// --- construction -------------------------------------------------------------

AppModel::AppModel(Clock& clock, StoreOpener openStore, QObject* parent)
    : QObject(parent), clock_(clock), openStore_(std::move(openStore)) {}

AppModel::~AppModel() {
  if (g_instance == this) g_instance = nullptr;
}

void AppModel::setInstance(AppModel* model) { g_instance = model; }
AppModel* AppModel::instance() { return g_instance; }

AppModel* AppModel::create(QQmlEngine*, QJSEngine*) {
  if (!g_instance) qFatal("app: the model is read before the entry made it");
  // The entry owns the model; QML must never delete it.
  QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
  return g_instance;
}

void AppModel::notify() { emit changed(); }

QString AppModel::builtInListPlace() { return releases::builtInPlace(); }

// --- start-up -----------------------------------------------------------------

QCoro::Task<> AppModel::init() {
  if (ready || initRunning_) co_return;
  initRunning_ = true;
  if (startError) {
    startError.reset();
    notify();
  }
  // Nothing awaits this task, so whatever stops it must reach the person:
  // the splash shows the error and a way to try again.
  try {
    co_await initSteps();
  } catch (const std::exception& error) {
    qCWarning(logModel).noquote() << "app: start-up stopped:" << error.what();
    startError = QStringLiteral("Не удалось запустить приложение: %1")
                     .arg(QString::fromUtf8(error.what()));
  }
  initRunning_ = false;
  if (startError) {
    notify();
    co_return;
  }
  // 23. With consent, the periodic work; its own failures are its own.
  if (consent) co_await begin();
}

void AppModel::retryStart() {
  if (ready || initRunning_) return;
  unawaited(init(), "start");
}

QCoro::Task<> AppModel::initSteps() {
  // 1. Device identity.
  if (!device.isSet()) device.set(std::make_shared<const Device>(co_await Vpn::device()));
  // 2. The local store.
  if (!store.isSet()) {
    std::unique_ptr<Store> opened;
    if (openStore_) {
      opened = co_await openStore_();
    } else {
      opened = co_await Store::open();
    }
    store.set(std::shared_ptr<Store>(std::move(opened)));
  }
  // 10. Consent is the text "2" only. Read first, from the preferences
  // alone: without it the consent screen is the first frame.
  consent = store->text("consent") == QStringLiteral("2");
  if (!consentRead) {
    consentRead = true;
    if (!consent) notify();
  }
  // 3. Passkeys: the platform offers none here.
  passkeysAvailable = false;
  // 4. The engine's version.
  coreVersion = co_await Vpn::coreVersion();
  // 5. and 6. The API client on the cached mirror list; anything unreadable
  // gives the built-in mirrors.
  if (!api.isSet()) {
    const QStringList mirrors = textList(store->text("cabinet")).value_or(QStringList{});
    api.set(std::make_shared<Api>(device->userAgent(), mirrors, device->abi, store->install(),
                                  device->os));
  }
  // 7. Release-list places; a bad "lists" keeps the built-in place and leaves
  // "list_made" unread.
  if (const auto places = textList(store->text("lists"))) {
    keepLists(*places);
    bool ok = false;
    const qint64 made = store->text("list_made").value_or(QString()).toLongLong(&ok);
    listMade = ok ? made : 0;
  }
  // 8. The session and the subscription link.
  session = co_await store->secret("session");
  api->setSession(session);
  subUrl = co_await store->secret("sub_url");
  // 9. The news inbox, and the notifications with their taps.
  if (!news.isSet()) news.set(co_await NewsState::open(*store, clock_));
  inbox.clear();
  for (const Message& m : news->inbox()) inbox << std::make_shared<const Message>(m);
  Notices::onTap = [this](const QString& payload) { onNotice(payload); };
  co_await Notices::init();
  // 11. App-store billing: never on this system.
  // 12. Stored choices.
  chosenSub = store->text("sub_uuid");
  chosenLocation = store->text("location");
  ruDirect = store->text("ru_direct") != QStringLiteral("off");
  // 13. The stored account data.
  readMe(store->text("me"));
  // 14. Help content, an object or nothing.
  help.reset();
  if (const auto stored = store->text("help")) {
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
    if (doc.isObject()) help = doc.object();
  }
  // 15. Payment ways and the service's word on sign-in ways.
  readWays(store->text("ways"));
  // 16. The open payment order, with a session.
  if (session) readOrder(store->text("order"));
  // 17. The cached server list.
  co_await readCachedData();
  // 18. The desktop: mode, start at login, tray, leftover update copies.
  co_await desktopStep();
  // 19. The tunnel's state, then its changes.
  co_await vpnStateStep();
  // 20. Per-application rules: the desktop keeps "all" and none.
  // 21. With consent, the store information.
  if (consent) co_await loadStoreInfo();
  // 22. Ready.
  ready = true;
  notify();
}

QCoro::Task<> AppModel::desktopStep() {
  desktopProxy = store->text("desktop_mode") == QStringLiteral("proxy");
  startsAtLogin = co_await Desktop::startsAtLogin();
  if (desktopDone_) co_return;
  desktopDone_ = true;
  Desktop::onTray([this](QString command) { unawaited(onTray(command), "tray"); });
  connect(this, &AppModel::changed, this, &AppModel::tray);
  dropUpdateCopiesLater();
}

void AppModel::dropUpdateCopiesLater() {
  copiesTimer_ = clock_.after(seconds(60), [this] {
    copiesTimer_.reset();
    if (updateProgress) return;  // a download runs: its copy is in use
    unawaited(dropCopies(), "update: copies");
  });
}

QCoro::Task<> AppModel::vpnStateStep() {
  // Listen first and hold what arrives while the state is read, so that a
  // status between the read and the listening is not lost.
  if (!listening_) {
    listening_ = true;
    connect(Vpn::states(), &VpnStates::status, this, &AppModel::statusArrived);
  }
  holding_ = true;
  heldStatus_.reset();
  VpnStatus read;
  try {
    read = co_await Vpn::state();
  } catch (...) {
    holding_ = false;
    throw;
  }
  holding_ = false;
  vpnStatus = heldStatus_ ? *heldStatus_ : read;
  heldStatus_.reset();
}

void AppModel::statusArrived(const VpnStatus& status) {
  if (holding_) {
    heldStatus_ = status;
    return;
  }
  onVpn(status);
}

// --- consent and the periodic work ---------------------------------------------

void AppModel::acceptConsent() { unawaited(acceptConsentAsync(), "consent"); }

QCoro::Task<> AppModel::acceptConsentAsync() {
  if (consent) co_return;
  consent = true;  // a second press meanwhile does nothing
  consentError.reset();
  try {
    co_await store->setText("consent", QStringLiteral("2"));
  } catch (const StoreError& e) {
    // Not stored: the next start would ask again, so the screen stays, says
    // so, and the press can be made again.
    qCWarning(logModel).noquote() << "consent: not stored:" << e.what();
    consent = false;
    consentError = QStringLiteral("Не удалось сохранить согласие. Попробуйте ещё раз.");
    notify();
    co_return;
  }
  notify();
  // Accepted while start-up still runs: its end does the rest.
  if (!ready) co_return;
  co_await loadStoreInfo();
  notify();
  co_await begin();
}

QCoro::Task<> AppModel::begin() {
  if (begun_) co_return;
  begun_ = true;
  // 1. The host's links.
  links_ = Vpn::links();
  connect(links_.get(), &LinkStream::link, this, &AppModel::onLink);
  // 2. The open order's poll, and one check at once.
  watchOrder();
  checkOrder();
  // 3. The account every 30 minutes while signed in.
  refreshTimer_ = clock_.every(seconds(1800), [this] {
    if (!session && !subUrl) return;
    refresh();
  });
  // 4. News every 3 hours.
  newsTimer_ = clock_.every(seconds(10800), [this] { unawaited(newsRun(), "news"); });
  // 5. Signed out: the release list, and nothing more.
  if (!session && !subUrl) {
    unawaited(loadRelease(), "releases");
    co_return;
  }
  // 6. Signed in.
  event(QStringLiteral("launch"));
  try {
    co_await refreshAsync();
  } catch (const std::exception& e) {
    qCWarning(logModel).noquote() << "account: the first refresh failed:" << e.what();
  }
  co_await Notices::permit();
  unawaited(newsRun(), "news");
  news::scheduleNews();
  if (const std::optional<QString> tapped = std::exchange(Notices::launchPayload, std::nullopt))
    onNotice(*tapped);
  // 6.7. Connect again after a self-update that interrupted a wanted tunnel.
  if (const auto stamp = store->text("update_connected")) {
    bool ok = false;
    const qint64 at = stamp->toLongLong(&ok);
    if (ok) {
      co_await store->setText("update_connected", std::nullopt);
      if (reconnectsAfterUpdate(clock_.nowMs(), at) && !vpnStatus.wanted() &&
          !updateRequired() && !blocked()) {
        qCDebug(logUpdate).noquote() << "update: connecting again";
        connectVpn();
      }
    }
  }
  // 6.8. App-store purchase catch-up: never on this system.
}

bool AppModel::reconnectsAfterUpdate(qint64 nowMs, qint64 stampMs) {
  const qint64 age = nowMs - stampMs;
  return age >= 0 && age < 600'000;
}

// --- foreground and background ----------------------------------------------

void AppModel::paused() {
  inFront = false;
  notify();
}

void AppModel::resumed() {
  inFront = true;
  if (!ready || !consent) {
    notify();
    return;
  }
  if (loginToken && !pending2fa) unawaited(pollOnce(), "login poll");
  checkOrder();
  if ((session || subUrl) &&
      (!subData || subData->at.msecsTo(clock_.now()) > 1'800'000))
    refresh();
  auto lookAgain = [](AppModel* self) -> QCoro::Task<> {
    co_await self->news->reload();
    co_await self->seeInbox();
    self->notify();
  };
  unawaited(lookAgain(this), "news");
  if (session || subUrl) unawaited(newsRun(), "news");
  if (channelOpened) {
    channelOpened = false;
    unawaited(channelBack(), "promos: channel back");
  }
  notify();
}

void AppModel::quitApp() {
  // The window's close only hides it; this ends the program.
  unawaited(quitThroughHost(), "quit");
}

}  // namespace kolv
