// AppModel: the Russian-sites bypass (kept in step with the service), the
// proxy-only mode, start at login, and the tray's line and menu.
#include <QJsonObject>
#include <exception>

#include "app/service/api.h"
#include "app/desktop/desktop.h"
#include "app/model/model.h"
#include "app/service/store.h"
#include "app/records/subscription.h"
#include "app/config/tun_config.h"

namespace kolv {

// --- the bypass -------------------------------------------------------------------

void AppModel::setRuDirect(bool on) { unawaited(setRuDirectAsync(on), "ru-direct"); }

// The order matters. The choice and its pending mark are stored before the tunnel is touched or
// the service is told: sendRuDirect does nothing without the mark, and takeRuDirect ignores the
// service's value while it stands.
QCoro::Task<> AppModel::setRuDirectAsync(bool on) {
  if (on == ruDirect) co_return;
  ruDirect = on;
  ruDirectSetAt = clock_.now();
  // On is the default and is stored as no key at all; only "off" is written, which is what
  // start-up compares against.
  const std::optional<QString> stored =
      on ? std::nullopt : std::optional<QString>(QStringLiteral("off"));
  co_await store->setText(QStringLiteral("ru_direct"), stored);
  co_await store->setText(QStringLiteral("ru_direct_pending"), QStringLiteral("1"));
  notify();
  co_await ruDirectChanged();
  co_await sendRuDirect();
}

// With no location chosen the answer is true; a configuration that throws while being examined
// counts as having no bypass.
bool AppModel::ruDirectApplies() const {
  const std::optional<Location> l = location();
  if (!l) return true;
  try {
    return tun_config::hasRuDirect(l->config());
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool AppModel::ruDirectPending() const {
  return store.isSet() && store->text(QStringLiteral("ru_direct_pending")).has_value();
}

// A wanted tunnel is started again so that it picks up the new setting, unless there is no
// location or the model is blocked.
QCoro::Task<> AppModel::ruDirectChanged() {
  const std::optional<Location> l = location();
  if (vpnStatus.wanted()) {
    if (l && !blocked()) co_await start(*l);
  } else {
    co_await noQuickStart();
  }
}

// With a session the link comes from the current subscription, and subUrl is not used as a
// fallback; without one it is subUrl.
std::optional<QString> AppModel::directSub() const {
  if (session) {
    const std::shared_ptr<const Sub> current = sub();
    if (!current) return std::nullopt;
    return current->url;
  }
  return subUrl;
}

QCoro::Task<> AppModel::sendRuDirect() {
  const std::optional<QString> link = directSub();
  if (!link || link->isEmpty() || !ruDirectPending()) co_return;
  // The value is noted because the person may switch again during the request. If off is sent and
  // the switch goes back on before the reply, ruDirect no longer equals the noted value and the
  // mark stays, so the newer choice is still to be sent.
  const bool on = ruDirect;
  try {
    QJsonObject body;
    body.insert(QStringLiteral("sub"), *link);
    body.insert(QStringLiteral("on"), on);
    const QString path = QStringLiteral("/api/app/direct");
    const QJsonObject reply = co_await api->call(path, body);
    if (ruDirect == on && reply.value("direct") == QJsonValue(on)) {
      co_await store->setText(QStringLiteral("ru_direct_pending"), std::nullopt);
      notify();
    }
  } catch (const ApiError&) {
    // Stays pending and goes again with the next refresh.
  }
}

// A local choice not yet confirmed goes out first and ends the run. Otherwise, for a link without
// a session, the request carries no "on", so it only asks for the service's value.
QCoro::Task<> AppModel::syncRuDirect() {
  if (ruDirectPending()) {
    co_await sendRuDirect();
    co_return;
  }
  if (session || !subUrl) co_return;
  QJsonObject reply;
  try {
    QJsonObject body;
    body.insert(QStringLiteral("sub"), *subUrl);
    const QString path = QStringLiteral("/api/app/direct");
    reply = co_await api->call(path, body);
  } catch (const ApiError&) {
    co_return;
  }
  const QJsonValue direct = reply.value("direct");
  // A missing or null answer means no opinion and is ignored; any other value that is not a
  // boolean is thrown to the caller.
  if (direct.isUndefined() || direct.isNull()) co_return;
  if (!direct.isBool()) throw std::runtime_error("/api/app/direct: \"direct\" is not a truth value");
  co_await takeRuDirect(direct.toBool());
}

QCoro::Task<> AppModel::takeRuDirect(std::optional<bool> direct) {
  if (ruDirectPending() || !direct || *direct == ruDirect) co_return;
  // For 20 seconds after a local change the service's value is ignored, since an answer prepared
  // before the change could undo it. At 19,999 ms it is dropped, at 20,000 ms taken.
  if (ruDirectSetAt && ruDirectSetAt->msecsTo(clock_.now()) < 20'000) co_return;
  ruDirect = *direct;
  const std::optional<QString> stored =
      ruDirect ? std::nullopt : std::optional<QString>(QStringLiteral("off"));
  co_await store->setText(QStringLiteral("ru_direct"), stored);
  notify();
  // The value came from the service, so no pending mark is set and nothing is sent back.
  co_await ruDirectChanged();
}

// Back to the default with no mark left, so a choice made for one list is not sent for the next.
// It neither notifies nor restarts the tunnel; dropData calls it while clearing the list.
QCoro::Task<> AppModel::resetRuDirect() {
  ruDirect = true;
  co_await store->setText(QStringLiteral("ru_direct"), std::nullopt);
  co_await store->setText(QStringLiteral("ru_direct_pending"), std::nullopt);
}

// --- desktop mode and start at login ----------------------------------------------

void AppModel::setDesktopProxy(bool on) { unawaited(setDesktopProxyAsync(on), "desktop mode"); }

QCoro::Task<> AppModel::setDesktopProxyAsync(bool on) {
  if (on == desktopProxy) co_return;
  desktopProxy = on;
  dropModeNote();
  const std::optional<QString> stored =
      on ? std::optional<QString>(QStringLiteral("proxy")) : std::nullopt;
  co_await store->setText(QStringLiteral("desktop_mode"), stored);
  notify();
  const std::optional<Location> l = location();
  // The mode reaches a running tunnel only through a new start; otherwise it waits for the next
  // connection.
  if (vpnStatus.wanted() && l && !blocked()) co_await start(*l);
}

void AppModel::setStartsAtLogin(bool on) {
  unawaited(setStartsAtLoginAsync(on), "start at login");
}

QCoro::Task<> AppModel::setStartsAtLoginAsync(bool on) {
  co_await Desktop::setStartsAtLogin(on);
  // Read back rather than assumed, so the switch shows what the system reports even if the request
  // had no effect.
  startsAtLogin = co_await Desktop::startsAtLogin();
  notify();
}

// --- the tray ------------------------------------------------------------------------

AppModel::TrayTexts AppModel::trayTexts(const VpnStatus& status, const QString& name,
                                        bool signedIn) {
  TrayTexts t;
  if (status.on()) {
    t = {QStringLiteral("on"), QStringLiteral("Подключено"), {}};
  } else if (status.busy()) {
    t = {QStringLiteral("busy"), QStringLiteral("Подключение…"), {}};
  } else if (status.stopping()) {
    t = {QStringLiteral("busy"), QStringLiteral("Отключение…"), {}};
  } else {
    t = {QStringLiteral("off"), QStringLiteral("VPN выключен"), {}};
  }
  // The action follows what is wanted, not what is reached, so a connection still being made can
  // be cancelled from the menu.
  t.action = status.wanted() ? QStringLiteral("Отключить") : QStringLiteral("Подключить");
  if (!name.isEmpty() && signedIn) t.line += QStringLiteral(" · ") + name;
  return t;
}

// Connected to changed, so it runs on each notify. The key of state and name skips repeated calls
// to the host, and nothing is sent before start-up is done.
void AppModel::tray() {
  if (!ready) return;
  const QString name = locationLabel();
  const TrayTexts t = trayTexts(vpnStatus, name, session || subUrl);
  const QString key = t.state + ' ' + name;
  if (trayKey == key) return;
  trayKey = key;
  // Desktop::tray logs its own failures.
  unawaited(Desktop::tray(t.action, t.line, t.state), "tray");
}

QCoro::Task<> AppModel::onTray(QString command) {
  try {
    if (command == QLatin1String("toggle")) {
      // Without an account or consent there is nothing to connect, so the window opens for the
      // person to finish that first.
      if ((!session && !subUrl) || !consent) {
        co_await Desktop::showWindow();
        co_return;
      }
      co_await toggleAsync();
      // The tray has no room for a note left by the toggle, so the window is brought up to show
      // it.
      if (note) co_await Desktop::showWindow();
    } else if (command == QLatin1String("open")) {
      co_await Desktop::showWindow();
    } else if (command == QLatin1String("quit")) {
      // The tunnel is stopped before the host quits, so that it does not outlive the program.
      if (vpnStatus.state != QLatin1String("off")) co_await Vpn::stop();
      co_await Desktop::quit();
    }
  } catch (const std::exception& e) {
    qCWarning(logModel).noquote() << "tray: " + QString::fromUtf8(e.what());
  }
}

}  // namespace kolv
