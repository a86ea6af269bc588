// The tunnel operations: one or two requests each, and the two short runs of
// the daemon program itself (version, proxy-changed).
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <qcoro/qcorotimer.h>

#include <cmath>
#include <coroutine>
#include <memory>
#include <stdexcept>

#include "app/service/build_info.h"
#include "app/service/log.h"
#include "app/link/desktop_vpn.h"
#include "app/link/spawn.h"

namespace kolv {

namespace {

using namespace std::chrono_literals;

// How long a run of the daemon program itself may take before it is ended.
constexpr auto kRunLimit = 30s;

const QString kNotRunning = QStringLiteral(
    "Служба KOLV не запущена. Перезагрузите компьютер; если не поможет, установите приложение "
    "заново.");

QJsonObject objectOf(const QJsonValue& v, const char* what) {
  if (!v.isObject()) throw std::invalid_argument(std::string(what) + ": not an object");
  return v.toObject();
}

// A text member; empty when absent, a program fault when of another type.
QString textOf(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isString()) throw std::invalid_argument(std::string(key) + ": not a text");
  return v.toString();
}

struct Run {
  bool ran = false;
  QString error;   // why it did not run
  QByteArray out;  // its standard output
};

// Runs the daemon program with one word, no shell, and waits for its end. A
// run that hangs is killed after the limit, so no child is left behind. It
// is spawned, not forked: a start's proxy-changed comes right after its
// reply, as the tunnel's "on" arrives on the event loop.
QCoro::Task<Run> runDaemon(QString word) {
  Run r;
  std::unique_ptr<Spawned> child;
  try {
    child = std::make_unique<Spawned>(DesktopVpn::daemonPath(), QStringList{word}, true);
  } catch (const std::runtime_error& e) {
    r.error = QString::fromLocal8Bit(e.what());
    co_return r;
  }
  const bool ended = co_await child->ended(kRunLimit);
  if (!ended) {
    child.reset();  // killed and reaped
    r.error = word + ": no end within " + QString::number(kRunLimit.count()) + " s";
    co_return r;
  }
  r.ran = true;
  r.out = child->output();
  co_return r;
}

// Resumes on a later turn of the event loop, after what is posted already.
auto later() {
  struct Awaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
  };
  return Awaiter{};
}

std::optional<std::pair<QString, QString>>& bundledCache() {
  static std::optional<std::pair<QString, QString>> cache;
  return cache;
}

}  // namespace

QCoro::Task<bool> DesktopVpn::start(QString config) {
  // The versions were compared on this link already: the same daemon answers.
  if (!_isKnown()) co_await _ensure();
  QJsonObject params;
  params.insert("config", config);
  params.insert("verbose", false);
  std::exception_ptr failure;
  try {
    co_await call("start", params, 50s);
  } catch (...) {
    failure = std::current_exception();
  }
  // The daemon may have changed the person's proxy settings either way. The
  // "on" read with the reply reaches its listeners first.
  co_await later();
  co_await _proxyChanged();
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

QCoro::Task<> DesktopVpn::stop() {
  try {
    co_await call("stop", {}, 20s);
  } catch (const DesktopError& e) {
    qCWarning(logLink).noquote() << "daemon: stop: " + e.message;
  }
  co_await _proxyChanged();
}

QCoro::Task<VpnStatus> DesktopVpn::state() {
  QJsonValue result;
  try {
    result = co_await call("state");
  } catch (const DesktopError&) {
    co_return VpnStatus::off();
  }
  co_return VpnStatus::from(result);
}

QCoro::Task<std::optional<QString>> DesktopVpn::foreign() {
  QJsonValue result;
  try {
    result = co_await call("foreign", {}, 5s);
  } catch (const DesktopError&) {
    co_return std::nullopt;
  }
  if (!result.isString() || result.toString().isEmpty()) co_return std::nullopt;
  co_return result.toString();
}

QCoro::Task<VpnNetwork> DesktopVpn::network() {
  const QJsonValue result = co_await call("network");
  const QJsonObject o = objectOf(result, "network");
  co_return VpnNetwork{textOf(o, "type"), textOf(o, "iface")};
}

QCoro::Task<QList<int>> DesktopVpn::ping(json::Array outbounds) {
  QJsonObject params;
  params.insert("outbounds", QString::fromStdString(json::encode(json::Value(std::move(outbounds)))));
  params.insert("timeout", 3);
  params.insert("workers", 32);
  params.insert("url", settings().pingUrl);
  const QJsonValue result = co_await call("ping", params, 32s);
  QList<int> times;
  if (result.isNull()) co_return times;
  if (!result.isArray()) throw std::invalid_argument("ping: not a list");
  for (const QJsonValue& v : result.toArray()) {
    if (!v.isDouble()) throw std::invalid_argument("ping: not a number");
    const double t = std::trunc(v.toDouble());
    if (!(std::fabs(t) < 2e9)) throw std::invalid_argument("ping: out of range");
    times.append(static_cast<int>(t));
  }
  co_return times;
}

QCoro::Task<QString> DesktopVpn::coreVersion() {
  const std::pair<QString, QString> shipped = co_await _bundled();
  if (shipped.second != "?") co_return shipped.second;
  QJsonValue result;
  try {
    result = co_await call("hello", {}, 3s);
  } catch (const DesktopError&) {
    co_return QStringLiteral("?");
  }
  const QJsonObject hello = objectOf(result, "hello");
  if (!hello.contains("core")) co_return QStringLiteral("?");
  co_return textOf(hello, "core");
}

QCoro::Task<> DesktopVpn::_ensure() {
  QJsonValue result;
  try {
    result = co_await call("hello", {}, 4s);
  } catch (const DesktopError& e) {
    qCWarning(logLink).noquote() << "daemon: no answer to hello (" + e.message + ")";
    throw DesktopError(kNotRunning);
  }
  // Resumed by the reply: the link open now is the one that answered.
  const qint64 answered = _linkSerial();
  const QJsonObject hello = objectOf(result, "hello");
  const std::pair<QString, QString> shipped = co_await _bundled();
  const QJsonValue running = hello.value("version");
  if (shipped.first.isEmpty() || (running.isString() && running.toString() == shipped.first)) {
    _known(answered);
    co_return;
  }
  qCDebug(logLink).noquote() << "daemon: " + running.toString() + " runs, " + shipped.first + " is ours";
  co_await _renew();
}

QCoro::Task<> DesktopVpn::_renew() {
  try {
    co_await call("quit", {}, 4s);
  } catch (const DesktopError& e) {
    qCWarning(logLink).noquote() << "daemon: stays (" + e.message + ")";
    co_return;
  }
  // The service manager starts the shipped program once the old one is gone.
  for (int i = 0; i < 20; ++i) {
    co_await QCoro::sleepFor(250ms);
    bool answered = true;
    try {
      co_await call("hello", {}, 2s);
    } catch (const DesktopError&) {
      answered = false;
    }
    if (answered) co_return;
  }
}

QCoro::Task<std::pair<QString, QString>> DesktopVpn::_bundled() {
  auto& cache = bundledCache();
  // Copies: g++ 12 moves from the operand of co_return, even through a reference.
  if (cache) {
    std::pair<QString, QString> cached = *cache;
    co_return cached;
  }
  const Run r = co_await runDaemon("version");
  std::pair<QString, QString> pair{QString(), QStringLiteral("?")};
  if (!r.ran) {
    qCWarning(logLink).noquote() << "daemon: " + r.error;
  } else {
    const QStringList words = QString::fromLocal8Bit(r.out).trimmed().split(' ');
    if (words.size() == 3) pair = {words[0], words[2]};
  }
  if (!cache) cache = pair;
  std::pair<QString, QString> cached = *cache;
  co_return cached;
}

QCoro::Task<> DesktopVpn::_proxyChanged() {
  const Run r = co_await runDaemon("proxy-changed");
  if (!r.ran) qCWarning(logLink).noquote() << "daemon: " + r.error;
}

QCoro::Task<Device> DesktopVpn::device() {
  co_return device::make(device::facts(settings().systemRoot), QString::fromUtf8(build::kVersion),
                         QString::fromUtf8(build::kBuild));
}

}  // namespace kolv
