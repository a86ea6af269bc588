// AppModel: which location is used, connecting and disconnecting, the start
// of one location, the watchdogs that follow a start, every tunnel status,
// the connectivity check and the connect events.
#include <QJsonDocument>
#include <QJsonObject>
#include <exception>
#include <utility>

#include "app/service/api.h"
#include "app/service/connectivity.h"
#include "app/link/desktop_error.h"
#include "app/link/desktop_vpn.h"
#include "app/model/model.h"
#include "app/service/store.h"
#include "app/records/subscription.h"
#include "app/config/tun_config.h"

namespace kolv {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const QString kNoServers = QStringLiteral("Нет списка серверов");
const QString kNoStart =
    QStringLiteral("VPN не запустился. Попробуйте ещё раз; если не поможет, перезагрузите компьютер.");
const QString kCrashed = QStringLiteral(
    "VPN отключился из-за сбоя. Нажмите на кнопку, чтобы подключиться снова; если повторится, "
    "перезагрузите компьютер.");
const QString kNoTraffic =
    QStringLiteral("Через эту локацию нет связи. Выберите «Авто» или другую страну.");

bool capitalCyrillic(const QString& text) {
  return !text.isEmpty() && text.front().unicode() >= 0x0410 && text.front().unicode() <= 0x042F;
}

QCoro::Task<> sendEvent(Api* api, QString name) {
  const QString path = QStringLiteral("/api/app/event");
  QJsonObject body;
  body.insert(QStringLiteral("ev"), name);
  try {
    co_await api->call(path, body);
  } catch (const std::exception&) {
    // The service's answer and its failure are not ours to show.
  }
}

}  // namespace

// --- the location in use ------------------------------------------------------

bool AppModel::wlpOffer() const {
  if (!ownShop() || !session || !me) return false;
  return me->value("offers").toObject().value("wlp") == QJsonValue(true);
}

bool AppModel::wlpStub(const Location& location) const {
  if (!location.remarks.contains(QStringLiteral("⚡"))) return false;
  const std::shared_ptr<const Sub> current = sub();
  if (current && !current->wlp) return true;
  return location.serverDescription &&
         location.serverDescription->startsWith(QStringLiteral("Не подключено"));
}

std::optional<Location> AppModel::location() const {
  if (!subData || subData->locations.empty()) return std::nullopt;
  const Location* first = nullptr;
  for (const Location& l : subData->locations) {
    if (wlpStub(l)) continue;
    if (chosenLocation && l.remarks == *chosenLocation) return l;
    if (!first) first = &l;
  }
  if (first) return *first;
  return subData->locations.front();
}

QVariant AppModel::qml_location() const {
  const std::optional<Location> l = location();
  if (!l) return QVariant::fromValue(nullptr);
  return QVariantMap{{"remarks", l->remarks},
                     {"serverDescription", view::of(l->serverDescription)}};
}

qint64 AppModel::dataAt() const { return subData ? subData->at.toMSecsSinceEpoch() : 0; }

QVariant AppModel::dataExpire() const {
  return subData && subData->expire ? QVariant(*subData->expire) : QVariant::fromValue(nullptr);
}

QString AppModel::locationLabel() const {
  const std::optional<Location> l = location();
  return l ? l->remarks : QString();
}

void AppModel::clearTarget() {
  if (!target) return;
  target.reset();
  notify();
}

void AppModel::shareText(const QString& text) {
  auto sharing = [](QString text) -> QCoro::Task<> { co_await Vpn::share(std::move(text)); };
  unawaited(sharing(text), "share");
}

// --- choosing, connecting, disconnecting ----------------------------------------

void AppModel::chooseLocation(const QString& name) {
  unawaited(chooseLocationAsync(name), "chooseLocation");
}

QCoro::Task<> AppModel::chooseLocationAsync(QString name) {
  chosenLocation = name;
  co_await store->setText(QStringLiteral("location"), name);
  note.reset();
  notify();
  const std::optional<Location> l = location();
  if (vpnStatus.wanted() && l && !blocked()) co_await start(*l);
}

void AppModel::toggle() { unawaited(toggleAsync(), "toggle"); }

QCoro::Task<> AppModel::toggleAsync() {
  if (vpnStatus.wanted()) {
    co_await disconnectAsync();
  } else {
    co_await connectAsync();
  }
}

void AppModel::connectVpn() { unawaited(connectAsync(), "connect"); }

QCoro::Task<> AppModel::connectAsync() {
  // A second press while a connect is on its way is the same connect.
  if (connecting_) co_return;
  connecting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{connecting_};
  // Only a line to clear is worth a redraw before the daemon is asked: the
  // screens follow the daemon's own "connecting".
  if (note) {
    note.reset();
    notify();
  }
  if (!subData) {
    co_await refreshAsync();
  } else if (subData->at.msecsTo(clock_.now()) > 1'800'000) {
    refresh();
  }
  const std::optional<QString> reason = blocked();
  const std::optional<Location> l = location();
  if (reason || !l) {
    note = reason ? *reason : dataError ? *dataError : kNoServers;
    notify();
    co_return;
  }
  co_await start(*l);
}

void AppModel::disconnectVpn() { unawaited(disconnectAsync(), "disconnect"); }

QCoro::Task<> AppModel::disconnectAsync() {
  ++startSeq;
  note.reset();
  if (store->text(QStringLiteral("update_connected")))
    co_await store->setText(QStringLiteral("update_connected"), std::nullopt);
  co_await Vpn::stop();
}

namespace {
// The whole-computer mode's own faults: nothing connects in it, and what
// the person can do about it. The chosen mode stays; no weaker one is
// started behind the person's back.
const QString kTunRights = QStringLiteral(
    "Режиму «Весь компьютер» нужна служба KOLV с правами администратора. Выберите «Системный прокси» "
    "в настройках или запустите службу KOLV от имени администратора.");
const QString kNoTunDevice = QStringLiteral(
    "В системе нет устройства TUN для режима «Весь компьютер». Выберите «Системный прокси» в настройках.");
}  // namespace

std::optional<QString> AppModel::tunProblem(const QString& text) {
  // This system's whole-computer device that could not be made, by the
  // system's reason as the daemon names it (errno's words, C locale): no
  // right to make one, or no TUN driver at all. Other reasons keep their lead-in.
  static const QString made = QStringLiteral(" cannot be made: ");
  if (!text.startsWith(QLatin1String("tun: the device ")) || !text.contains(made)) return std::nullopt;
  const QString why = text.mid(text.indexOf(made) + made.size());
  if (why.endsWith(QLatin1String("Operation not permitted")) || why.endsWith(QLatin1String("Permission denied")))
    return kTunRights;
  if (why == QLatin1String("/dev/net/tun: No such file or directory") ||
      why == QLatin1String("/dev/net/tun: No such device") ||
      why == QLatin1String("/dev/net/tun: No such device or address"))
    return kNoTunDevice;
  return std::nullopt;
}

void AppModel::dropModeNote() {
  // Said of the mode that was: another mode is another start.
  if (note == kTunRights || note == kNoTunDevice) note.reset();
}

QString AppModel::startProblem(const QString& text, bool fromDaemon) {
  if (fromDaemon && capitalCyrillic(text)) return text;
  if (fromDaemon)
    if (std::optional<QString> tun = tunProblem(text)) return *tun;
  return QStringLiteral("Не удалось запустить VPN: ") + text;
}

QString AppModel::foreignMessage(const QString& name) {
  return QStringLiteral("Похоже, на компьютере работает другой VPN") + QStringLiteral(" («") + name +
         QStringLiteral("»)") +
         QStringLiteral(
             " — он может забирать трафик себе. Если сайты не открываются, отключите его или "
             "выберите режим «Системный прокси» на главном экране.");
}

QCoro::Task<bool> AppModel::start(Location l, bool again) {
  const qint64 seq = ++startSeq;
  bool ok = false;
  std::optional<QString> foreign;
  std::optional<QString> problem;
  // Asked alongside the start, ahead of it on the same link: the daemon
  // answers one link's requests in turn, so it still looks for another VPN
  // before this start changes the routes, and the start waits for no reply.
  std::optional<QCoro::Task<std::optional<QString>>> asking;
  if (!desktopProxy && vpnStatus.state == QLatin1String("off"))
    asking.emplace(DesktopVpn::foreign());
  try {
    const json::Value config = tun_config::desktopConfig(l.config(), desktopProxy, ruDirect, true);
    ok = co_await Vpn::start(QString::fromStdString(json::encode(config)));
  } catch (const DesktopError& e) {
    problem = startProblem(e.message, true);
  } catch (const std::runtime_error& e) {
    problem = startProblem(QString::fromUtf8(e.what()), false);
  }
  if (asking) foreign = co_await std::move(*asking);
  if (problem) {
    ok = false;
    note = problem;
    failNote_ = note;
  } else if (ok && foreign) {
    foreignNote = foreignMessage(*foreign);
    note = foreignNote;
  }
  notify();
  if (ok) unawaited(watchStart(std::move(l), seq, again), "start watch");
  co_return ok;
}

// --- the watchdogs -------------------------------------------------------------

QCoro::Task<> AppModel::watchStart(Location l, qint64 seq, bool again) {
  co_await clock_.sleep(seconds(8));
  if (startSeq != seq) co_return;
  if (vpnStatus.wanted() || vpnStatus.error) co_return;
  if (note && note != foreignNote) co_return;
  qCWarning(logModel).noquote() << (again ? "vpn: no tunnel 8 s after the start, twice"
                                          : "vpn: no tunnel 8 s after the start: once more");
  if (!again) {
    co_await start(std::move(l), true);
    co_return;
  }
  note = kNoStart;
  failNote_ = note;
  event(QStringLiteral("connect_fail"));
  notify();
}

void AppModel::onVpn(const VpnStatus& status) {
  const VpnStatus previous = vpnStatus;
  vpnStatus = status;
  const std::optional<Location> l = location();
  qCDebug(logModel).noquote() << "vpn: " + status.state +
                                     (status.error ? " (" + *status.error + ")" : QString()) + " at " +
                                     (l ? l->remarks : QStringLiteral("null"));
  if (status.on() && !previous.on()) {
    // The screens first: the traffic check's set-up is no part of "on".
    notify();
    unawaited(afterConnect(status.since), "after connect");
    return;
  }
  const bool off = status.state == QLatin1String("off");
  bool interrupted = false;
  if (status.state == QLatin1String("off")) {
    interrupted = DesktopVpn::interrupted;
    DesktopVpn::interrupted = false;
  }
  if (interrupted) {
    unawaited(comeBack(), "come back");
  } else if (previous.on() && off && status.error &&
             status.error->startsWith(QLatin1String("the core stopped"))) {
    const QDateTime now = clock_.now();
    if (!crashRestartAt || crashRestartAt->msecsTo(now) > 120'000) {
      crashRestartAt = now;
      unawaited(comeBack(), "come back");
    } else {
      note = kCrashed;
      failNote_ = note;
      event(QStringLiteral("connect_fail"));
    }
  } else if (off && status.error) {
    note = tunProblem(*status.error).value_or(QStringLiteral("Не удалось подключиться: ") + *status.error);
    failNote_ = note;
    event(QStringLiteral("connect_fail"));
  }
  notify();
}

QCoro::Task<> AppModel::comeBack() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const qint64 seq = startSeq;
    co_await clock_.sleep(seconds(3));
    const std::optional<Location> l = location();
    if (startSeq != seq || vpnStatus.state != QLatin1String("off") || !l || blocked()) co_return;
    qCWarning(logModel).noquote() << "vpn: the tunnel went without being asked to: connecting again";
    note.reset();
    // Its own answer, not the line: a crash told meanwhile is no failed start.
    const bool through = co_await start(*l);
    if (through) co_return;
  }
}

QCoro::Task<> AppModel::afterConnect(qint64 since) {
  const bool ok = co_await online(3);
  if (!vpnStatus.on() || vpnStatus.since != since) co_return;
  if (ok)
    qCDebug(logModel).noquote() << "vpn: traffic passes";
  else
    qCWarning(logModel).noquote() << "vpn: traffic does not pass";
  event(ok ? QStringLiteral("connect") : QStringLiteral("connect_fail"));
  if (ok) {
    // A failure that this check contradicts (of an earlier tunnel, or before
    // a restart by a settings change) does not stay on the home line.
    if (note && (note == kNoTraffic || note == failNote_)) {
      note.reset();
      notify();
    }
    unawaited(newsRun(), "news");
    co_return;
  }
  if (!(foreignNote && note == foreignNote)) note = kNoTraffic;
  notify();
  unawaited(watchPass(since), "traffic watch");
}

QCoro::Task<> AppModel::watchPass(qint64 since) {
  for (int i = 0; i < 40; ++i) {
    co_await clock_.sleep(seconds(15));
    if (!vpnStatus.on() || vpnStatus.since != since) co_return;
    if (note != kNoTraffic && !(foreignNote && note == foreignNote)) co_return;
    const bool ok = co_await online(1);
    if (!ok) continue;
    if (!vpnStatus.on() || vpnStatus.since != since) continue;
    qCDebug(logModel).noquote() << "vpn: traffic passes now";
    if (note == kNoTraffic || (foreignNote && note == foreignNote)) note.reset();
    notify();
    co_return;
  }
}

// --- the connectivity check and the events -------------------------------------

QCoro::Task<bool> AppModel::online(int rounds) {
  const QStringList pages = connectivity::settings().pages;
  for (int i = 0; i < rounds; ++i) {
    if (!pages.isEmpty()) {
      // The proxy mode carries only what follows the person's proxy setting,
      // so the check goes that way too; no such setting, no passing traffic.
      std::optional<QNetworkProxy> proxy;
      bool through = true;
      if (desktopProxy && vpnStatus.on()) {
        proxy = connectivity::personProxy();
        through = proxy.has_value();
      }
      if (through) {
        try {
          const QString page = pages.at(i % pages.size());
          const int status = co_await connectivity::get(page, milliseconds(6000), proxy);
          if (status == 204 || status == 200) co_return true;
        } catch (const std::runtime_error&) {
          // A failed round counts as no answer.
        }
      }
    }
    co_await clock_.sleep(seconds(1));
  }
  co_return false;
}

void AppModel::event(const QString& ev) {
  if (!session || !consent) return;
  unawaited(sendEvent(&*api, ev), "event");
}

QCoro::Task<> AppModel::noQuickStart() { co_return; }

}  // namespace kolv
