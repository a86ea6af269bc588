// AppModel: the application's one state object and controller. Every screen
// holds the same model, reads its fields and calls its operations; each change
// of state ends with one changed() notification, after which QML rebuilds.
//
// Layout of this header:
//   - the state, one block in the order of the model's field table;
//   - the operations, one section per topic (start, connect, pings, settings,
//     account, servers, login, releases, update, news, notices, diagnostics,
//     shop, orders, promos, addons, …), each defined in app/model/model_<topic>.cpp.
// A field a screen reads is a QML property: KOLV_PROP for plain Qt types,
// KOLV_VIEW for what goes through view() below (none → null). Record fields
// whose types come with a later topic get their view with that type.
// Operations write fields directly, then call notify() once.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/service/clock.h"
#include "app/service/device.h"
#include "app/service/log.h"
#include "app/link/vpn.h"

class QQmlEngine;
class QJSEngine;

namespace kolv {

class Api;
class ApiError;
class Store;
class NewsState;
struct Message;
struct Sub;
struct SubData;
struct Location;
struct Shop;
struct Order;
enum class ShopWay;

// A field that init sets exactly once. Reading it before, or setting it
// again, is a program fault that names the field.
template <typename T>
class Once {
 public:
  explicit Once(const char* name) : name_(name) {}
  T& operator*() const { return get(); }
  T* operator->() const { return &get(); }
  T& get() const {
    if (!value_) throw std::logic_error(std::string("AppModel.") + name_ + " is read before init set it");
    return *value_;
  }
  void set(std::shared_ptr<T> value) {
    if (value_) throw std::logic_error(std::string("AppModel.") + name_ + " is set twice");
    value_ = std::move(value);
  }
  bool isSet() const { return value_ != nullptr; }
  const std::shared_ptr<T>& shared() const { return value_; }

 private:
  const char* name_;
  std::shared_ptr<T> value_;
};

// An operation under way that later callers wait for too.
class Flight : public QObject {
  Q_OBJECT
 public:
  static std::shared_ptr<Flight> running() { return std::make_shared<Flight>(); }
  static std::shared_ptr<Flight> completed() {
    auto done = running();
    done->finish();
    return done;
  }
  bool finished() const { return finished_; }
  void finish() {
    if (finished_) return;
    finished_ = true;
    emit ended();
  }
  // Completes when the operation has ended (at once when it has).
  static QCoro::Task<> wait(std::shared_ptr<Flight> flight);

 signals:
  void ended();

 private:
  bool finished_ = false;
};

// How model values reach QML: none → null, maps and lists as JSON values.
namespace view {
QVariant of(const std::optional<QString>& v);
QVariant of(const std::optional<QDateTime>& v);
QVariant of(const std::optional<QJsonObject>& v);
QVariant of(const std::optional<QJsonArray>& v);
QVariant of(const std::optional<double>& v);
QVariant of(const std::optional<qint64>& v);
QVariant of(const VpnStatus& v);
QVariant of(const Once<const Device>& v);
QVariant of(const QHash<QString, int>& v);
QVariant of(const QSet<QString>& v);
QVariant of(const QJsonArray& v);
// The view of a JSON object that the screens read in many bindings after
// every change of the model: made again only when the object changed.
class Kept {
 public:
  QVariant of(const std::optional<QJsonObject>& v) const;

 private:
  mutable std::optional<std::optional<QJsonObject>> of_;
  mutable QVariant view_;
};
}  // namespace view

#define KOLV_PROP(Type, name)                           \
  Q_PROPERTY(Type name READ qml_##name NOTIFY changed) \
 public:                                                \
  Type qml_##name() const { return name; }              \
                                                        \
 private:
#define KOLV_KEPT_VIEW(name)                                  \
  Q_PROPERTY(QVariant name READ qml_##name NOTIFY changed)   \
 public:                                                      \
  QVariant qml_##name() const { return name##View_.of(name); } \
                                                              \
 private:                                                     \
  view::Kept name##View_;
#define KOLV_VIEW(name)                                     \
  Q_PROPERTY(QVariant name READ qml_##name NOTIFY changed) \
 public:                                                    \
  QVariant qml_##name() const { return view::of(name); }   \
                                                            \
 private:

class AppModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AppModel)
  QML_SINGLETON

  // ===================================================================
  // State, in the order of the field table. Comment: topic that writes it.
  // ===================================================================
 public:
  Once<const Device> device{"device"};  // device identity
  Once<Store> store{"store"};           // the local store
  Once<Api> api{"api"};                 // the service API client
  QString coreVersion;                  // start
  bool ready = false;                   // start
  std::optional<QString> target;        // news, notices
  Once<NewsState> news{"news"};         // news
  QList<std::shared_ptr<const Message>> inbox;  // news
  bool consent = false;                         // start
  QStringList listPlaces{builtInListPlace()};   // releases
  qint64 listMade = 0;                          // releases
  std::optional<QDateTime> listAt;              // releases
  std::optional<QJsonObject> urgent;            // releases, news
  QObject* billing = nullptr;                   // store installations only: stays none
  std::optional<QJsonObject> storeInfo;         // store installations only: stays none
  std::optional<QString> session;               // login
  std::optional<QString> subUrl;                // login
  std::optional<QJsonObject> me;                // account
  QList<std::shared_ptr<const Sub>> subs;       // account
  std::optional<QString> chosenSub;             // account
  std::shared_ptr<const SubData> subData;       // servers (none: nullptr)
  std::optional<QString> chosenLocation;        // connect
  bool refreshing = false;                      // account
  std::optional<QString> dataError;             // account, servers
  std::shared_ptr<Flight> refreshRun;           // account (none: nullptr)
  VpnStatus vpnStatus;                          // connect
  std::optional<QString> note;                  // connect and others
  std::optional<QString> loginError;            // login
  bool loginBusy = false;                       // login
  std::optional<QString> loginEmail;            // login
  std::optional<QDateTime> mailSentAt;          // login
  bool googleWaiting = false;                   // login
  std::optional<QString> loginCode;             // login
  std::optional<QString> loginToken;            // login
  std::optional<QString> loginBot;              // login
  std::optional<QString> pending2fa;            // login
  std::unique_ptr<Timer> loginTimer;            // login
  bool polling = false;                         // login
  std::optional<QString> starterOffer;          // shop (ways), releases
  bool mailLogin = true;                        // shop (ways), releases
  bool googleLogin = true;                      // shop (ways), releases
  std::shared_ptr<const Shop> shop;             // orders
  std::optional<QString> shopError;             // orders
  bool buying = false;                          // orders
  std::optional<QString> payError;              // orders
  std::optional<qint64> altMethod;              // orders
  std::shared_ptr<const Order> order;           // orders
  std::optional<QString> shopResult;            // orders
  QString shopWhat = QStringLiteral("sub");     // orders
  std::optional<QString> buyKey;                // orders
  std::optional<QString> nonce;                 // orders
  std::unique_ptr<Timer> orderTimer;            // orders
  bool orderChecking = false;                   // orders
  bool inFront = true;                          // start
  QJsonArray playPlans;                         // store installations only: stays empty
  std::optional<QJsonObject> playPurchase;      // store installations only: stays none
  std::optional<QJsonObject> help;              // news
  std::optional<QDateTime> helpAt;              // news
  std::optional<QJsonObject> release;           // update, account
  std::optional<double> updateProgress;         // update
  std::optional<QString> updateError;           // update
  bool passkeysAvailable = false;               // start: never on this system
  bool deleting = false;                        // login
  std::optional<QString> deleteError;           // login
  QString appRulesMode = QStringLiteral("all"); // settings (phone platforms only)
  QSet<QString> appRules;                       // settings (phone platforms only)
  bool desktopProxy = false;                    // settings
  bool startsAtLogin = false;                   // settings
  bool ruDirect = true;                         // settings
  std::optional<QDateTime> ruDirectSetAt;       // settings
  std::optional<QString> trayKey;               // settings
  std::optional<QJsonObject> channel;           // promos
  std::optional<QDateTime> channelAt;           // promos
  bool channelOpened = false;                   // promos, start
  bool channelBusy = false;                     // promos
  bool channelGot = false;                      // promos
  std::optional<QJsonObject> switchInfo;        // promos
  std::optional<QDateTime> switchAt;            // promos
  std::optional<QJsonArray> promos;             // promos
  std::optional<QString> promosError;           // promos
  qint64 startSeq = 0;                          // connect
  std::optional<QString> foreignNote;           // connect
  QHash<QString, int> pingMs;                   // pings
  bool pinging = false;                         // pings
  std::optional<QDateTime> pingAt;              // pings
  std::optional<QDateTime> crashRestartAt;      // connect
  std::optional<QString> addonError;            // addons
  bool playWaiting = false;                     // store installations only: stays false
  bool checkingUpdate = false;                  // releases
  std::shared_ptr<Flight> newsChain = Flight::completed();  // news
  std::optional<QDateTime> newsAt;                          // news

  // Beyond the table: why start-up stopped, shown on the splash with a way to
  // try again (none while it runs or once it has finished).
  std::optional<QString> startError;
  // Beyond the table: the stored consent has been read. Start-up reads it
  // before it asks the keychain or the daemon anything, so a person without
  // consent sees the consent screen while the rest of start-up runs on.
  bool consentRead = false;
  // The consent could not be stored: the consent screen stays and says so.
  std::optional<QString> consentError;

 private:
  // What screens read, in the same order.
  KOLV_VIEW(device)
  KOLV_PROP(QString, coreVersion)
  KOLV_PROP(bool, ready)
  KOLV_VIEW(target)
  KOLV_PROP(bool, consent)
  KOLV_PROP(QStringList, listPlaces)
  KOLV_VIEW(urgent)
  KOLV_VIEW(session)
  KOLV_VIEW(subUrl)
  KOLV_KEPT_VIEW(me)
  KOLV_VIEW(chosenSub)
  KOLV_VIEW(chosenLocation)
  KOLV_PROP(bool, refreshing)
  KOLV_VIEW(dataError)
  KOLV_VIEW(vpnStatus)
  KOLV_VIEW(note)
  KOLV_VIEW(loginError)
  KOLV_PROP(bool, loginBusy)
  KOLV_VIEW(loginEmail)
  KOLV_VIEW(mailSentAt)
  KOLV_PROP(bool, googleWaiting)
  KOLV_VIEW(loginCode)
  KOLV_VIEW(loginBot)
  KOLV_VIEW(pending2fa)
  KOLV_PROP(bool, polling)
  KOLV_VIEW(starterOffer)
  KOLV_PROP(bool, mailLogin)
  KOLV_PROP(bool, googleLogin)
  KOLV_VIEW(shopError)
  KOLV_PROP(bool, buying)
  KOLV_VIEW(payError)
  KOLV_VIEW(altMethod)
  KOLV_VIEW(shopResult)
  KOLV_PROP(QString, shopWhat)
  KOLV_PROP(bool, orderChecking)
  KOLV_PROP(bool, inFront)
  KOLV_KEPT_VIEW(help)
  KOLV_VIEW(release)
  KOLV_VIEW(updateProgress)
  KOLV_VIEW(updateError)
  KOLV_PROP(bool, passkeysAvailable)
  KOLV_PROP(bool, deleting)
  KOLV_VIEW(deleteError)
  KOLV_PROP(QString, appRulesMode)
  KOLV_PROP(bool, desktopProxy)
  KOLV_PROP(bool, startsAtLogin)
  KOLV_PROP(bool, ruDirect)
  KOLV_VIEW(channel)
  KOLV_PROP(bool, channelOpened)
  KOLV_PROP(bool, channelBusy)
  KOLV_PROP(bool, channelGot)
  KOLV_VIEW(switchInfo)
  KOLV_VIEW(promos)
  KOLV_VIEW(promosError)
  KOLV_VIEW(foreignNote)
  KOLV_VIEW(pingMs)
  KOLV_PROP(bool, pinging)
  KOLV_VIEW(pingAt)
  KOLV_VIEW(addonError)
  KOLV_PROP(bool, checkingUpdate)
  KOLV_VIEW(startError)
  KOLV_PROP(bool, consentRead)
  KOLV_VIEW(consentError)

  // ===================================================================
  // start: construction, start-up, consent, periodic work, lifecycle
  // (model_start.cpp)
  // ===================================================================
 public:
  // Opens the local store; the product's opens the person's own.
  using StoreOpener = std::function<QCoro::Task<std::unique_ptr<Store>>()>;

  // Sets the initial values and nothing else.
  // No default: QML would make a model of its own rather than ask create().
  explicit AppModel(Clock& clock, StoreOpener openStore = {},
                    QObject* parent = nullptr);
  ~AppModel() override;

  // The one model that QML gets as its AppModel singleton.
  static void setInstance(AppModel* model);
  static AppModel* instance();
  static AppModel* create(QQmlEngine*, QJSEngine*);

  Clock& clock() const { return clock_; }

  // The start-up sequence; called once by the entry, not awaited. A failure
  // stops before ready and is left in startError.
  QCoro::Task<> init();
  // Runs init again after it stopped with startError; steps done stay done.
  Q_INVOKABLE void retryStart();
  Q_INVOKABLE void acceptConsent();
  QCoro::Task<> acceptConsentAsync();
  // The window became visible and not minimised / hidden or minimised.
  Q_INVOKABLE void resumed();
  Q_INVOKABLE void paused();
  // Ends the application (the consent screen's way out); stores nothing.
  Q_INVOKABLE void quitApp();

  // Emits changed() once.
  void notify();

  // Whether a tunnel stopped by a self-update at stampMs is started again now:
  // the stamp is at most 10 minutes old and not in the future.
  static bool reconnectsAfterUpdate(qint64 nowMs, qint64 stampMs);

 signals:
  void changed();
  // A screen's link that the desktop did not open, with the text to show.
  void linkFailed(const QString& message);

 private:
  QCoro::Task<> initSteps();
  QCoro::Task<> begin();
  // Steps of init that start listening or arm timers, each at most once.
  QCoro::Task<> desktopStep();
  QCoro::Task<> vpnStateStep();
  void statusArrived(const VpnStatus& status);
  void dropUpdateCopiesLater();

  Clock& clock_;
  StoreOpener openStore_;
  bool initRunning_ = false;
  bool begun_ = false;
  bool desktopDone_ = false;
  bool listening_ = false;
  // Set while init reads the first state: statuses of the stream wait here.
  std::optional<VpnStatus> heldStatus_;
  bool holding_ = false;
  std::unique_ptr<Timer> copiesTimer_;
  std::unique_ptr<Timer> refreshTimer_;
  std::unique_ptr<Timer> newsTimer_;

  // ===================================================================
  // connect (model_connect.cpp)
  // ===================================================================
 public:
  // The location to use: the chosen one among the usable, else the first
  // usable, else the first; none without server data.
  std::optional<Location> location() const;
  // A "⚡" location that the current subscription cannot use yet.
  bool wlpStub(const Location& location) const;
  // The add-on is offered to this signed-in account in the own shop.
  bool wlpOffer() const;
  Q_PROPERTY(QVariant location READ qml_location NOTIFY changed)
  Q_PROPERTY(bool wlpOffer READ wlpOffer NOTIFY changed)
  QVariant qml_location() const;
  // The location's name, "" without one.
  QString locationLabel() const;
  // The server data as the home page follows it, without its locations
  // (which QML would copy on every read): whether there is any, its fetch
  // time (Unix ms, 0 without) and its end (Unix seconds, null without).
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  // 64-bit counts reach QML as double: its numbers are, and qmllint knows no qint64.
  Q_PROPERTY(double dataAt READ dataAt NOTIFY changed)
  Q_PROPERTY(QVariant dataExpire READ dataExpire NOTIFY changed)
  bool hasData() const { return subData != nullptr; }
  qint64 dataAt() const;
  QVariant dataExpire() const;
  // The shell took the navigation target.
  Q_INVOKABLE void clearTarget();
  // The shell's "share" target: the text goes to the clipboard.
  Q_INVOKABLE void shareText(const QString& text);

  QCoro::Task<> chooseLocationAsync(QString name);
  Q_INVOKABLE void chooseLocation(const QString& name);
  // Disconnects a wanted tunnel, else connects.
  QCoro::Task<> toggleAsync();
  Q_INVOKABLE void toggle();
  // connect and disconnect (QObject has members of those names). A connect
  // pressed while one runs (a refresh before it included) is that connect.
  QCoro::Task<> connectAsync();
  Q_INVOKABLE void connectVpn();
  QCoro::Task<> disconnectAsync();
  Q_INVOKABLE void disconnectVpn();
  // Starts one location; the settings that change the configuration call it.
  // Whether the daemon took the start (a foreign VPN's warning aside).
  QCoro::Task<bool> start(Location location, bool again = false);
  // Every status of the state stream.
  void onVpn(const VpnStatus& status);
  // The connectivity check: true once a check page answers 204 or 200.
  QCoro::Task<bool> online(int rounds = 3);
  // A connect event to the service; not awaited, its answer not read.
  void event(const QString& ev);
  // Phone platforms forget their quick-start tunnel; nothing on the desktop.
  QCoro::Task<> noQuickStart();

  // The home line for a refused start: a daemon text with a capital Cyrillic
  // first letter as it stands, else with the lead-in.
  static QString startProblem(const QString& text, bool fromDaemon);
  // This platform's texts for a whole-computer device the daemon could not
  // make, or none.
  static std::optional<QString> tunProblem(const QString& text);
  // A mode change takes the whole-computer mode's own fault off the home line.
  void dropModeNote();
  static QString foreignMessage(const QString& name);

 private:
  QCoro::Task<> watchStart(Location location, qint64 seq, bool again);
  QCoro::Task<> comeBack();
  QCoro::Task<> afterConnect(qint64 since);
  QCoro::Task<> watchPass(qint64 since);
  bool connecting_ = false;
  // The last failure of a start or a tunnel put on the home line.
  std::optional<QString> failNote_;

  // ===================================================================
  // pings (model_pings.cpp)
  // ===================================================================
 public:
  // Latency of every usable location; again: even when recent results exist.
  QCoro::Task<> measurePingsAsync(bool again = false);
  Q_INVOKABLE void measurePings(bool again = false);
  // The server list again, then every latency again (the panel's reload and
  // the shell's refresh).
  QCoro::Task<> refreshAndMeasureAsync();
  Q_INVOKABLE void refreshAndMeasure();
  // The usable locations, in list order.
  QList<Location> pingCandidates() const;
  // An outbound's JSON text without its tag: probes that share it are one.
  static std::string outboundKey(const json::Value& outbound);

  // ===================================================================
  // settings: ru-direct, desktop mode, start at login, tray (model_settings.cpp)
  // ===================================================================
 public:
  QCoro::Task<> setRuDirectAsync(bool on);
  Q_INVOKABLE void setRuDirect(bool on);
  // Whether the bypass acts for the location in use (true without one).
  bool ruDirectApplies() const;
  // A change of the bypass the service has not confirmed yet.
  bool ruDirectPending() const;
  Q_PROPERTY(bool ruDirectApplies READ ruDirectApplies NOTIFY changed)
  Q_PROPERTY(bool ruDirectPending READ ruDirectPending NOTIFY changed)
  // A step of every refresh with a session or a link.
  QCoro::Task<> syncRuDirect();
  // The service's value, unless a change is pending or was made < 20 s ago.
  QCoro::Task<> takeRuDirect(std::optional<bool> direct);
  // Back to on with nothing pending; no notification of its own.
  QCoro::Task<> resetRuDirect();
  QCoro::Task<> setDesktopProxyAsync(bool on);
  Q_INVOKABLE void setDesktopProxy(bool on);
  QCoro::Task<> setStartsAtLoginAsync(bool on);
  Q_INVOKABLE void setStartsAtLogin(bool on);

  struct TrayTexts {
    QString state, line, action;
  };
  static TrayTexts trayTexts(const VpnStatus& status, const QString& name, bool signedIn);
  // After every notification: the tray's state and labels, when they changed.
  void tray();
  // The tray menu's commands.
  QCoro::Task<> onTray(QString command);

 private:
  QCoro::Task<> ruDirectChanged();
  QCoro::Task<> sendRuDirect();
  std::optional<QString> directSub() const;

  // ===================================================================
  // account (model_account.cpp)
  // ===================================================================
 public:
  // Starts a refresh (account data, the bypass, the server list, the switch
  // bonus), or joins the one that runs; a failure the steps leave passes on.
  QCoro::Task<> refreshAsync();
  Q_INVOKABLE void refresh();
  // With a session, the account data once more, outside the single flight.
  QCoro::Task<> reloadMeAsync();
  Q_INVOKABLE void reloadMe();
  // Makes another subscription current and refreshes.
  QCoro::Task<> chooseSubAsync(QString uuid);
  Q_INVOKABLE void chooseSub(const QString& uuid);
  // One /api/app/me and its consequences.
  QCoro::Task<> loadMe();
  // Rebuilds me, subs and release from a stored or fresh reply; stops at
  // the first fault, silently.
  void readMe(const std::optional<QString>& text);

  // The current subscription: the chosen one, else the first; none without.
  std::shared_ptr<const Sub> sub() const;
  bool noSub() const;
  // Why the tunnel may not start, or none.
  std::optional<QString> blocked() const;
  QString accountName() const;
  QString accountEmail() const;
  bool hasTelegram() const;
  bool hasTotp() const;
  qint64 balance() const;
  std::optional<qint64> daysLeft() const;
  QString privacyUrl() const;
  QString botUrl() const;
  // Opens an outside address with the desktop's handler; true when it took
  // it. An address of the service opens only over https; the built-in ones
  // by the outside-link schemes (opener::allowed decides).
  QCoro::Task<bool> launchAsync(QString url);
  // For a screen, not waited for: a refused address opens nothing and says
  // nothing; one the desktop did not open comes back as linkFailed.
  Q_INVOKABLE void launch(const QString& url);

  // The service's pages when the account data names none.
  static QString builtInPrivacyUrl();
  static QString builtInBotUrl();

  Q_PROPERTY(QVariantList subs READ qml_subs NOTIFY changed)
  Q_PROPERTY(QVariant sub READ qml_sub NOTIFY changed)
  Q_PROPERTY(bool noSub READ noSub NOTIFY changed)
  Q_PROPERTY(QVariant blocked READ qml_blocked NOTIFY changed)
  Q_PROPERTY(QString accountName READ accountName NOTIFY changed)
  Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY changed)
  Q_PROPERTY(bool hasTelegram READ hasTelegram NOTIFY changed)
  Q_PROPERTY(bool hasTotp READ hasTotp NOTIFY changed)
  Q_PROPERTY(double balance READ balance NOTIFY changed)
  Q_PROPERTY(QVariant daysLeft READ qml_daysLeft NOTIFY changed)
  Q_PROPERTY(QString privacyUrl READ privacyUrl NOTIFY changed)
  Q_PROPERTY(QString botUrl READ botUrl NOTIFY changed)
  QVariantList qml_subs() const;
  QVariant qml_sub() const;
  // The screens read subs in many bindings after each change: the view of
  // the same records is made once (records are never changed in place).
  mutable QList<std::shared_ptr<const Sub>> subsViewOf_;
  mutable QVariantList subsView_;
  QVariant qml_blocked() const { return view::of(blocked()); }
  QVariant qml_daysLeft() const { return view::of(daysLeft()); }

 private:
  QCoro::Task<> doRefresh();
  // Runs an operation that nothing waits for; its failure is logged as a warning.
  static void unawaited(QCoro::Task<> task, const char* what);
  // The failure of the refresh run that ended last, for those who waited on it.
  const Flight* failedRun_ = nullptr;
  std::exception_ptr runFailure_;

  // ===================================================================
  // servers (model_servers.cpp)
  // ===================================================================
 public:
  // Fetches the current owner's list and caches it; a failure keeps the old.
  QCoro::Task<> loadData();
  // Forgets the list and its cache.
  QCoro::Task<> dropData();
  // The cached list at start-up, when its owner is still the current one.
  QCoro::Task<> readCachedData();
  // "link" without a session; else the current subscription's uuid or "".
  QString owner() const;
  // The links the list is fetched from: the first, then the fallback.
  QStringList dataUrls() const;
  // Caches a list for owner: "sub.json", sub_meta, sub_fallback.
  QCoro::Task<> cacheData(std::shared_ptr<const SubData> data, QString owner);
  // How long one link's fetch may take; tests shorten it.
  std::chrono::milliseconds subFetchLimit{20000};

  Q_PROPERTY(QVariant subData READ qml_subData NOTIFY changed)
  QVariant qml_subData() const;

 private:
  mutable std::weak_ptr<const SubData> subDataViewOf_;
  mutable QVariant subDataView_;
  // ===================================================================
  // login (model_login.cpp)
  // ===================================================================
 public:
  // The bot way: a code to pick in the bot, polled every 2 s until its ttl.
  QCoro::Task<> startLoginAsync();
  Q_INVOKABLE void startLogin();
  // The screen's Telegram button: start, then open the bot when a code came.
  QCoro::Task<> telegramAsync();
  Q_INVOKABLE void telegram();
  QCoro::Task<> openLoginBotAsync();
  Q_INVOKABLE void openLoginBot();
  // The e-mail way; true when the letter went.
  QCoro::Task<bool> sendEmailCodeAsync(QString address);
  Q_INVOKABLE void sendEmailCode(const QString& address);
  // Seconds until another letter may be asked for (60 … 1, then 0).
  Q_INVOKABLE int mailAgainIn() const;
  QCoro::Task<> submitEmailCodeAsync(QString code);
  Q_INVOKABLE void submitEmailCode(const QString& code);
  QCoro::Task<> submitSecondFactorAsync(QString code);
  Q_INVOKABLE void submitSecondFactor(const QString& code);
  // The browser way (PKCE S256); the return link ends it through finishGoogle.
  QCoro::Task<> startGoogleAsync();
  Q_INVOKABLE void startGoogle();
  QCoro::Task<> finishGoogle(QString grant);
  // Sign-in by subscription link: none on success, else the message.
  QCoro::Task<std::optional<QString>> useLink(QString text);
  // The same for a screen: the answer comes as linkUsed(ask, message).
  Q_INVOKABLE int useLinkFor(const QString& text);
  Q_INVOKABLE void cancelLogin();
  // The screen's step back clears the message of the list of ways.
  Q_INVOKABLE void clearLoginError();

  QCoro::Task<> signOutAsync();
  Q_INVOKABLE void signOut();
  // The service refused the session: signed out with a note (caller notifies).
  QCoro::Task<> expired();
  // Signed out with nothing of the account left.
  QCoro::Task<> forget();
  QCoro::Task<bool> deleteAccountAsync(QString confirm, QString code);
  Q_INVOKABLE void deleteAccount(const QString& confirm, const QString& code);
  Q_INVOKABLE void clearDeleteError();

  // A kolv:// link handed to the application.
  void onLink(const QUrl& link);
  // A return link of the browser way is being used.
  bool googleFinishing() const { return googleFinishing_; }

  // count secure-random bytes as base64url without "=".
  static QString token(int count);
  static bool emailOk(const QString& address);
  static bool grantOk(const QString& grant);
  static QString loginProblem(const ApiError& e);
  static QString deleteProblem(const ApiError& e);

 signals:
  void linkUsed(int ask, const QVariant& message);

 private:
  QCoro::Task<> pollOnce();
  QCoro::Task<> signedIn(QString token);
  void resetLogin(std::optional<QString> message);
  void stopLoginTimer();
  // Sets loginBusy and clears loginError; false when a step runs.
  bool beginBusy();
  void endBusy();
  int linkAsks_ = 0;
  // Counts bot sign-ins, so a tick of an ended one does nothing.
  quint64 loginRun_ = 0;
  bool googleFinishing_ = false;

  // ===================================================================
  // releases (model_releases.cpp)
  // ===================================================================
 public:
  // The release-list address built into the program.
  static QString builtInListPlace();

  // This installation must update: its build is below the release's
  // minimum for its store. The root then shows only the update screen.
  bool updateRequired() const;
  // A newer build is offered to a self-updating installation.
  bool updateAvailable() const;
  // The offered version; with the build in brackets when the version is the
  // running one.
  QString releaseName() const;
  Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY changed)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY changed)
  Q_PROPERTY(QString releaseName READ releaseName NOTIFY changed)

  // The manual check: the release answer, or the signed list at once when
  // the service cannot be reached. One at a time.
  Q_INVOKABLE void checkUpdate();
  QCoro::Task<> checkUpdateAsync();

  // /api/app/release: the release, the starter offer, the sign-in ways and
  // the list places; the signed list when the service cannot be reached.
  QCoro::Task<> loadRelease();
  // The signed list from listPlaces, at most every 30 minutes unless asked.
  QCoro::Task<> loadList(bool asked = false);
  // A list of places from the service or a list; anything else is ignored.
  QCoro::Task<> takeLists(QJsonValue value);
  // listPlaces from texts: https only, no repeats, the built-in place last
  // unless named.
  void keepLists(const QStringList& places);
  // This system's release from the signed list of every place; changes no
  // field.
  QCoro::Task<std::optional<QJsonObject>> signedRelease();

  // ===================================================================
  // update (model_update.cpp)
  // ===================================================================
 public:
  // Downloads, checks and installs the current release; results only in
  // updateProgress and updateError. Returns at once while one runs.
  Q_INVOKABLE void installUpdate();
  QCoro::Task<> installUpdateAsync();
  // The most a download without a signed size may bring (512 MiB, far past
  // any installer); tests lower it.
  qint64 updateMaxBytes = qint64(512) << 20;

 private:
  // What a download put into its file, read back while it came: the SHA-256
  // as 64 lower-case hex digits and the bytes it covers.
  struct UpdateDigest {
    QString hex;
    qint64 bytes = 0;
  };
  // Downloads the first of urls that answers into path, with its digest in
  // *digest; the failure noted last, or none, in *last. bound: the signed
  // size, past which a download stops and is deleted. Throws when the file
  // could not be read back.
  QCoro::Task<bool> downloadUpdate(QStringList urls, QString path, qint64 fallbackTotal,
                                   std::optional<qint64> bound, std::optional<QString>* last,
                                   UpdateDigest* digest);
  // Removes the copies earlier updates left in the person's cache folder.
  QCoro::Task<> dropCopies();

  // ===================================================================
  // news (model_news.cpp)
  // ===================================================================
 public:
  // One news run, queued after the one before it (whatever that one's
  // outcome); completes with this run's own outcome. now: even within 15
  // minutes of the last.
  QCoro::Task<> newsRun(bool now = false);
  // The inbox read again; its newest message marked seen while in front.
  // Notifies nothing: its callers do.
  QCoro::Task<> seeInbox();
  // The newest message of the inbox, or none.
  std::shared_ptr<const Message> message() const;
  // A message's action: seen and tapped, its target or page, then closed
  // when it had an action, and a run that delivers the marks at once.
  QCoro::Task<> openMessageAsync(Message m);
  Q_INVOKABLE void openMessage(qint64 id);
  QCoro::Task<> closeMessageAsync(Message m);
  Q_INVOKABLE void closeMessage(qint64 id);
  // Asks the shell to open a target (NAME or NAME:ARG).
  void openTarget(const QString& name);
  QCoro::Task<> closeUrgentAsync();
  Q_INVOKABLE void closeUrgent();
  bool newsOn() const;
  QCoro::Task<> setNewsOnAsync(bool on);
  Q_INVOKABLE void setNewsOn(bool on);
  // /api/app/help, at most every 30 minutes; a failure asks again next time.
  QCoro::Task<> loadHelpAsync();
  Q_INVOKABLE void loadHelp();
  qint64 supportUnread() const;
  Q_INVOKABLE void supportSeen();
  QString supportUrl() const;
  // The service's support chat when the account data names none.
  static QString builtInSupportUrl();
  // The settings' server-list row: "Стран: N · режимов: M · AGE", "" without
  // a list; the age of minutes elapsed as the row words it.
  QString serversLine() const;
  static QString listAge(qint64 minutes);
  Q_PROPERTY(QString serversLine READ serversLine NOTIFY changed)

  Q_PROPERTY(QVariant message READ qml_message NOTIFY changed)
  Q_PROPERTY(QVariantList inbox READ qml_inbox NOTIFY changed)
  Q_PROPERTY(bool newsOn READ newsOn NOTIFY changed)
  Q_PROPERTY(double supportUnread READ supportUnread NOTIFY changed)
  Q_PROPERTY(QString supportUrl READ supportUrl NOTIFY changed)
  QVariant qml_message() const;
  QVariantList qml_inbox() const;

 private:
  QCoro::Task<> newsOnce(bool now);
  QCoro::Task<> dropInstallerLater();
  // The message of that number in the stored inbox, or none.
  std::optional<Message> storedMessage(qint64 id) const;


  // ===================================================================
  // notices (model_notices.cpp)
  // ===================================================================
 public:
  // A tapped notification: the window to the front, then its message or
  // the settings for the update.
  void onNotice(const QString& payload);
  // Back from a payment page (kolv://paid).
  void paidLink();

 private:
  // The host's links, which onLink reads after consent.
  std::unique_ptr<LinkStream> links_;


  // ===================================================================
  // diagnostics (model_diagnostics.cpp)
  // ===================================================================
 public:
  // The report for support: the state, then the probes, run at once. Only
  // host names of the service's addresses go into it.
  QCoro::Task<QString> diagnose();
  // The same for a page: the report arrives as diagnosed(ask, report).
  Q_INVOKABLE int diagnoseFor();
  // One probe under a stopwatch with its limit: "LABEL — RESULT, MS мс".
  QCoro::Task<QString> timed(QString label, std::function<QCoro::Task<QString>()> probe);
  // How long one probe may take.
  std::chrono::milliseconds probeLimit{10000};
  // Probes of reports under way that have not settled yet.
  int probesOut = 0;
  // " (UTC+3)": the sign and the whole hours of an offset in seconds.
  static QString zoneText(int offsetSeconds);
  // The engine that coreVersion belongs to.
  static QString engineName();
  Q_PROPERTY(QString engineName READ engineName NOTIFY changed)

 signals:
  void diagnosed(int ask, const QString& report);

 private:
  QStringList stateLines(const QDateTime& now, const QString& network) const;
  int diagnoseAsks_ = 0;


  // ===================================================================
  // shop: payment ways and the service's word on sign-in ways (model_shop.cpp)
  // ===================================================================
 public:
  ShopWay shopWay() const;
  bool ownShop() const;
  Q_PROPERTY(bool ownShop READ ownShop NOTIFY changed)
  // Takes the stored "ways" text; anything unreadable changes nothing.
  void readWays(const std::optional<QString>& text);
  // Store facts come from an app store's billing bridge, which this system
  // never has: nothing to load.
  QCoro::Task<> loadStoreInfo();

  // ===================================================================
  // orders: the offer, purchases, the open order and its outcome
  // (model_orders.cpp)
  // ===================================================================
 public:
  // The offer for the subscription uuid (none or "": a new one). A load for
  // another subscription than the offer held forgets that offer at once, and
  // only the reply of the latest load is taken: pages on two stacks never
  // show, nor buy from, an offer of the other's subscription.
  QCoro::Task<> loadShopAsync(std::optional<QString> uuid);
  Q_INVOKABLE void loadShop(const QVariant& uuid);
  // Clears the offer, its error, the result, the payment error and the
  // suggested method; the open order stays.
  Q_INVOKABLE void closeShop();
  // A shop page of that subscription goes: closeShop once no other shop page
  // is open; otherwise only the purchase's outcome and messages go, and an
  // offer that only the leaving page showed.
  Q_INVOKABLE void shopPageOpened(const QVariant& uuid);
  Q_INVOKABLE void shopPageClosed(const QVariant& uuid);
  // A plan (or the introductory offer) of the offer loaded for forUuid; does
  // nothing when the offer held is another subscription's.
  QCoro::Task<> buyAsync(qint64 devices, qint64 method, qint64 months, bool starter,
                         std::optional<QString> forUuid);
  Q_INVOKABLE void buy(int devices, int method, int months, bool starter, const QVariant& forUuid);
  QCoro::Task<> openPaymentAsync();
  Q_INVOKABLE void openPayment();
  QCoro::Task<> checkOrderAsync();
  Q_INVOKABLE void checkOrder();
  QCoro::Task<> dropOrderAsync();
  Q_INVOKABLE void dropOrder();
  Q_INVOKABLE void closeResult();
  // The message of a failed purchase; sets altMethod after a provider failure.
  QString buyProblem(const ApiError& e);
  // An order from a payment reply: stored, watched, its page opened.
  // Throws FormatError for a reply without a numeric "order".
  QCoro::Task<> payOrder(QJsonObject reply, std::optional<QString> uuid, QString what);
  // The 5-second poll while an order is open (a tick in the back does nothing).
  void watchOrder();
  // The order and its payment error forgotten, the poll stopped, the key
  // removed; notifies nothing.
  QCoro::Task<> closeOrder();
  // A subscription bought: the result, a switch to a new subscription, a refresh.
  QCoro::Task<> bought(std::optional<QString> uuid);
  // The nonce for a purchase key: the same for a retry of the same purchase,
  // also one that a run before this one sent and never heard the end of.
  QString nonceFor(const QString& key);
  // The purchase key and its nonce into the store, before the request
  // leaves: a kill while it runs leaves them for the next press.
  QCoro::Task<> keepNonce();
  // The service answered the purchase: its key goes, here and in the store.
  QCoro::Task<> dropNonce();
  // Tells the screens of a purchase under way once it has taken a while.
  std::unique_ptr<Timer> busyLater();
  // The stored "order" at start-up; none for anything unreadable.
  void readOrder(const std::optional<QString>& text);

  // The request key ("" for a new subscription) that shop and shopError answer.
  std::optional<QString> shopFor;

  Q_PROPERTY(QVariant shop READ qml_shop NOTIFY changed)
  Q_PROPERTY(QVariant order READ qml_order NOTIFY changed)
  KOLV_VIEW(shopFor)
 public:
  QVariant qml_shop() const;
  QVariant qml_order() const;
  // Shop.price and Shop.saving of the offer held (0 without one).
  Q_INVOKABLE qint64 shopPrice(int months, int devices) const;
  Q_INVOKABLE qint64 shopSaving(int months, int devices) const;

 private:
  void shopPageGone(const QString& key);
  mutable std::weak_ptr<const Shop> shopViewOf_;
  mutable QVariant shopView_;
  quint64 shopSeq_ = 0;
  QList<QString> shopPages_;

  // ===================================================================
  // promos: promo codes, the channel discount, the switch bonus
  // (model_promos.cpp)
  // ===================================================================
 public:
  QCoro::Task<> loadPromosAsync();
  Q_INVOKABLE void loadPromos();
  struct PromoOutcome {
    bool ok = false;
    QString message;
  };
  QCoro::Task<PromoOutcome> applyPromoAsync(QString code);
  // For a page: the outcome arrives as promoApplied(ask, ok, message).
  Q_INVOKABLE int applyPromo(const QString& code);
  QCoro::Task<> loadChannelAsync(bool force = false);
  Q_INVOKABLE void loadChannel(bool force = false);
  // None on success, else the message to show.
  QCoro::Task<std::optional<QString>> joinChannelAsync();
  // For a card: the outcome arrives as channelJoined(ask, message or null).
  Q_INVOKABLE int joinChannel();
  Q_INVOKABLE void channelSeen();
  QCoro::Task<> loadSwitchAsync();
  Q_INVOKABLE void loadSwitch();
  Q_INVOKABLE void switchSeen();
  // After the person came back from the channel: asks again after 1, 3, 6
  // and 10 s while it is still an offer.
  QCoro::Task<> channelBack();
  // The pauses of channelBack, in order.
  QList<std::chrono::milliseconds> channelPauses{std::chrono::seconds(1), std::chrono::seconds(3),
                                                 std::chrono::seconds(6), std::chrono::seconds(10)};

  std::optional<QJsonObject> offers() const;
  bool routersOffer() const;
  bool switchAsk() const;
  bool switchCard() const;
  bool channelOffer() const;
  std::optional<QString> starterTitle() const;
  QString switchKey() const;
  static QJsonArray promoList(const QJsonObject& reply);
  Q_PROPERTY(bool routersOffer READ routersOffer NOTIFY changed)
  Q_PROPERTY(bool switchCard READ switchCard NOTIFY changed)
  Q_PROPERTY(bool channelOffer READ channelOffer NOTIFY changed)
  Q_PROPERTY(QVariant starterTitle READ qml_starterTitle NOTIFY changed)
  QVariant qml_starterTitle() const { return view::of(starterTitle()); }

 signals:
  void promoApplied(int ask, bool ok, const QString& message);
  void channelJoined(int ask, const QVariant& message);

 private:
  int promoAsks_ = 0;
  int joinAsks_ = 0;

  // ===================================================================
  // addons (model_addons.cpp)
  // ===================================================================
 public:
  // What one page request brought: the service's reply (whatever its "ok"),
  // or none with the message for the failure (none when the sign-in ended).
  // The message travels with its own request, so two pages asking at once
  // never take each other's.
  struct Asked {
    std::optional<QJsonObject> reply;
    std::optional<QString> error;
  };
  // A page's request to its own service path (40 s). Also leaves the
  // message in addonError, for the pages that show the last one.
  QCoro::Task<Asked> addonAsk(QString path, QJsonObject body);
  // The message for a failed page request.
  static QString addonProblem(const ApiError& e);
  // A paid add-on (devices, traffic packs, device places, gifts, routers):
  // result "pay" when a payment order was opened, else the status of the
  // service's first reply; none when it did not start or failed (error).
  struct AddonBought {
    std::optional<QString> result;
    std::optional<QString> error;
  };
  QCoro::Task<AddonBought> addonBuy(QString path, QJsonObject body, QString what, qint64 method,
                                    QString payAction = QStringLiteral("pay"));
  // A balance top-up: "pay" once its payment order is open.
  QCoro::Task<AddonBought> addonPay(QJsonObject body);
  // Opens a section of the web account through a one-time link.
  Q_INVOKABLE void openCabinet(const QString& to);
  QCoro::Task<> openCabinetAsync(QString to);

 private:
  friend class AddonCall;  // runs the pages' requests without waiting on them
  // The add-on purchase key: path, the first body's JSON text, the method.
  static QString addonKey(const QString& path, const QJsonObject& body, qint64 method);
  // Opens the payment order that a reply made, of kind what; false when none opened.
  QCoro::Task<bool> addonOrder(QJsonObject reply, std::optional<QString> uuid, QString what);

 public:

  // ===================================================================
  // support: tickets and their threads (model_support.cpp)
  // ===================================================================
 public:
  // One support request with the message its status word calls for (none
  // only for a reply that says ok in both its "ok" and its "status").
  QCoro::Task<Asked> supportAsk(QJsonObject body);
  static std::optional<QString> supportProblem(const QJsonObject& reply);
  // For the pages (SupportData): each answer goes to answered, parsed, with
  // the ask's number, unless the ask was dropped. A new ticket or a message
  // in a ticket collects the diagnostics report first when report is set,
  // and says supportSending(ask) once the request goes.
  using SupportAnswer = std::function<void(int ask, const Asked& asked)>;
  int supportList(SupportAnswer answered = {});
  int supportNew(const QString& topic, const QString& sub, const QString& text, bool report,
                 SupportAnswer answered = {});
  int supportReply(qint64 id, const QString& text, bool report, SupportAnswer answered = {});
  // The page that asked has gone: a request still waiting for its report
  // is not sent.
  Q_INVOKABLE void supportDrop(int ask);

 signals:
  void supportSending(int ask);

 private:
  int supportSend(QJsonObject body, bool report, SupportAnswer answered);
  int supportAsks_ = 0;
  QSet<int> supportDropped_;

  // ===================================================================
  // routers: home routers and their purchase (model_routers.cpp)
  // ===================================================================
 public:
  // The routers page's list; the answer arrives as routersAnswered(ask,
  // reply, message), reply and message null when absent.
  Q_INVOKABLE int routersList();
  // A router for the subscription uuid, paid by method when the balance is
  // short: the status of the purchase ("ok", "dup", "pay", or the service's
  // word), or none with the message. Nothing while a purchase runs or an
  // order is open.
  struct Bought {
    std::optional<QString> status;
    std::optional<QString> error;
  };
  QCoro::Task<Bought> routerBuyAsync(QString uuid, qint64 method);
  // For the page: the outcome arrives as routerBought(ask, status, message).
  Q_INVOKABLE int routerBuy(const QString& uuid, int method);

 signals:
  void routersAnswered(int ask, const QVariant& reply, const QVariant& message);
  void routerBought(int ask, const QVariant& status, const QVariant& message);

 private:
  int routersAsks_ = 0;

  // ===================================================================
  // account page: the one road to /api/app/account, and the deletion
  // page's gate (model_profile.cpp)
  // ===================================================================
 public:
  // One action: the device description under "device", then the body's keys
  // (which win over it), through addonAsk.
  QCoro::Task<Asked> accountCall(QJsonObject body);
  // The deletion button may be pressed: the word is УДАЛИТЬ or DELETE in
  // any case, and with two-factor on the code has at least 6 characters.
  static bool deletionTyped(const QString& word, const QString& code, bool totp);
  Q_INVOKABLE bool deletionTyped(const QString& word, const QString& code) const {
    return deletionTyped(word, code, hasTotp());
  }
  // Opens an authenticator with a key URI: only otpauth:, only from here;
  // true when the desktop took it.
  QCoro::Task<bool> launchAuthenticator(QString uri);
 private:
};

}  // namespace kolv
