// The link to the daemon: relay children, the shared request link and the
// state stream.
#include "app/link/desktop_vpn.h"
#include "app/link/desktop_vpn_child.h"
#include "app/service/test_hooks.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <cmath>
#include <deque>
#include <memory>

namespace kolv {

namespace {

using namespace std::chrono_literals;

const QString kNoAnswer = QStringLiteral("Служба KOLV не отвечает");
const QString kLate = QStringLiteral("Служба KOLV не ответила вовремя");
const QString kLost = QStringLiteral("Связь со службой KOLV прервалась");

QCoro::Task<> sleep(std::chrono::milliseconds d) { co_await QCoro::sleepFor(d); }

// Reports once that a child has started or failed to.
class StartWatch : public QObject {
  Q_OBJECT

 public:
  explicit StartWatch(QProcess* p) {
    connect(p, &QProcess::started, this, &StartWatch::settled);
    connect(p, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      if (e == QProcess::FailedToStart) emit settled();
    });
  }

 signals:
  void settled();
};

// One line-framed link to the daemon through one `kolvd relay` child. Lines
// are strict UTF-8, split at "\n", "\r\n" or a lone "\r". The child never
// outlives the link: close() (or the destructor) kills and reaps it.
class Wire : public QObject {
  Q_OBJECT

 public:
  struct Event {
    enum Kind { Line, End, Error } kind;
    QString text;  // the line, or the error
  };

  Wire() : proc_(new QProcess(QCoreApplication::instance())) {
    proc_->setStandardErrorFile(QProcess::nullDevice());
    proc_->setProcessChannelMode(QProcess::SeparateChannels);
    connect(proc_, &QProcess::readyReadStandardOutput, this, [this] { take(); });
    connect(proc_, &QProcess::finished, this, [this] {
      take();
      finish();
    });
    connect(proc_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      if (e == QProcess::ReadError) fail("the relay's output cannot be read");
    });
  }
  ~Wire() override { close(); }

  // Starts the relay; throws std::runtime_error with the system's text when
  // the program cannot be started.
  static QCoro::Task<std::shared_ptr<Wire>> open() {
    auto wire = std::make_shared<Wire>();
    QStringList args = DesktopVpn::settings().daemonArgs;
    args << "relay";
    const bool started = co_await detail::startChild(wire->proc_.data(), DesktopVpn::daemonPath(), args);
    if (!started) {
      const QString why = wire->proc_ ? wire->proc_->errorString() : QStringLiteral("gone");
      wire->close();
      throw std::runtime_error(why.toStdString());
    }
    co_return wire;
  }

  // Queues one line for the daemon; never waits and never fails. QProcess
  // keeps the writes whole and in order.
  void send(const QByteArray& json) {
    if (!proc_ || proc_->state() != QProcess::Running) return;
    proc_->write(json + '\n');
  }

  // The next line, or the end or the error of the line sequence (then again
  // and again).
  QCoro::Task<Event> next() {
    while (events_.empty()) co_await qCoro(this, &Wire::changed);
    Event e = events_.front();
    if (e.kind == Event::Line) events_.pop_front();
    co_return e;
  }

  // True once the lines have ended or failed.
  bool lost() const { return done_; }

  void close() {
    if (!proc_) return;
    QProcess* p = proc_.data();
    proc_ = nullptr;
    p->disconnect(this);
    if (p->state() == QProcess::NotRunning) {
      p->deleteLater();
      return;
    }
    // Reaped by QProcess when it reports the end.
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    p->kill();
    if (!done_) finish();
  }

 signals:
  void changed();

 private:
  void push(Event e) {
    const bool wake = events_.empty();
    events_.push_back(std::move(e));
    if (wake) emit changed();
  }

  void take() {
    if (!proc_ || done_) return;
    const QByteArray chunk = proc_->readAllStandardOutput();
    qsizetype from = 0;
    for (qsizetype i = 0; i < chunk.size() && !done_; ++i) {
      const char c = chunk[i];
      if (skipLf_) {  // a "\r\n" may be split across reads
        skipLf_ = false;
        if (c == '\n') {
          from = i + 1;
          continue;
        }
      }
      if (c != '\n' && c != '\r') continue;
      partial_.append(chunk.constData() + from, i - from);
      from = i + 1;
      skipLf_ = c == '\r';
      line();
    }
    if (!done_) partial_.append(chunk.constData() + from, chunk.size() - from);
  }

  void line() {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                    QStringConverter::Flag::ConvertInitialBom);
    QString text = utf8(partial_);
    partial_.clear();
    if (utf8.hasError()) {
      fail("the relay's output is not UTF-8");
      return;
    }
    push({Event::Line, std::move(text)});
  }

  void finish() {
    if (done_) return;
    if (!partial_.isEmpty()) line();
    if (done_) return;
    done_ = true;
    push({Event::End, {}});
  }

  void fail(const QString& why) {
    if (done_) return;
    done_ = true;
    partial_.clear();
    push({Event::Error, why});
  }

  QPointer<QProcess> proc_;
  QByteArray partial_;
  bool skipLf_ = false;
  bool done_ = false;
  std::deque<Event> events_;
};

// ---- the request link ----

// The completion handle of one request that waits for its reply, with its
// time-out. The waiting call is resumed exactly once: by the reply, the link
// loss or the time-out, whichever comes first.
class Pending : public std::enable_shared_from_this<Pending> {
 public:
  explicit Pending(std::chrono::milliseconds timeout) {
    timer_.setSingleShot(true);
    timer_.setInterval(timeout);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      const std::shared_ptr<Pending> self = shared_from_this();
      resume();
    });
  }

  void complete(QJsonValue result) {
    if (settled) return;
    settled = true;
    this->result = std::move(result);
    wake();
  }
  void fail(QString message) {
    if (settled) return;
    settled = true;
    error = std::move(message);
    wake();
  }

  // Suspends until settled or timed out, the time counted from here.
  auto wait() {
    struct Awaiter {
      Pending* p;
      bool await_ready() const noexcept { return p->settled; }
      void await_suspend(std::coroutine_handle<> h) {
        p->waiter_ = h;
        p->timer_.start();
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }

  bool settled = false;
  QJsonValue result;
  std::optional<QString> error;

 private:
  void wake() {
    // The one holding the last reference may be the call we resume.
    const std::shared_ptr<Pending> self = shared_from_this();
    resume();
  }
  void resume() {
    timer_.stop();
    if (auto h = std::exchange(waiter_, {})) h.resume();
  }

  QTimer timer_;
  std::coroutine_handle<> waiter_;
};

// The pending or finished opening of the request link, shared by every caller
// that arrives while it runs.
class Opening : public QObject {
  Q_OBJECT

 public:
  bool finished = false;
  std::shared_ptr<Wire> wire;  // none when the relay could not be started

 signals:
  void done();
};

struct Link {
  qint64 counter = 0;  // for the whole run: an id is never used twice
  QHash<qint64, std::shared_ptr<Pending>> waiting;
  std::shared_ptr<Opening> opening;
};

Link& link() {
  static Link* l = new Link;  // lives as long as the run
  return *l;
}

void match(const QString& line) {
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject o = doc.object();
  const QJsonValue idValue = o.value("id");
  if (!idValue.isDouble()) return;
  // A client that numbers by float may send 5.0 for 5.
  const double d = std::trunc(idValue.toDouble());
  if (!(std::fabs(d) < 9.2e18)) return;
  const std::shared_ptr<Pending> pending = link().waiting.take(static_cast<qint64>(d));
  if (!pending) return;
  const QJsonValue error = o.value("error");
  if (error.isString() && !error.toString().isEmpty()) {
    pending->fail(error.toString());
  } else if (error.isString() || error.isNull() || error.isUndefined()) {
    const QJsonValue result = o.value("result");
    pending->complete(result.isUndefined() ? QJsonValue() : result);
  }
  // Any other error value: the line is dropped and the request ends by its time-out.
}

QCoro::Task<> listen(std::shared_ptr<Wire> wire, std::shared_ptr<Opening> opening) {
  for (;;) {
    const Wire::Event e = co_await wire->next();
    if (e.kind != Wire::Event::Line) break;
    match(e.text);
  }
  Link& l = link();
  if (l.opening == opening) l.opening.reset();
  const auto waiting = std::exchange(l.waiting, {});
  for (const auto& p : waiting) p->fail(kLost);
  wire->close();
}

QCoro::Task<> runOpening(std::shared_ptr<Opening> opening) {
  QString why;
  try {
    opening->wire = co_await Wire::open();
  } catch (const std::exception& e) {
    why = QString::fromStdString(e.what());
  }
  opening->finished = true;
  if (opening->wire) {
    listen(opening->wire, opening);
  } else {
    if (link().opening == opening) link().opening.reset();
    qDebug().noquote() << "daemon: " + why;
  }
  emit opening->done();
}

QCoro::Task<std::shared_ptr<Wire>> requests() {
  Link& l = link();
  if (!l.opening) {
    l.opening = std::make_shared<Opening>();
    runOpening(l.opening);
  }
  const std::shared_ptr<Opening> opening = l.opening;
  if (!opening->finished) co_await qCoro(opening.get(), &Opening::done);
  if (!opening->wire) throw DesktopError(kNoAnswer);
  // A copy: g++ 12 moves from the operand of co_return, even from a member.
  std::shared_ptr<Wire> wire = opening->wire;
  co_return wire;
}

QByteArray requestLine(qint64 id, const QString& method, const QJsonObject& params) {
  return "{\"id\":" + QByteArray::number(id) +
         ",\"method\":" + QByteArray::fromStdString(json::quote(method.toStdString())) +
         ",\"params\":" + QJsonDocument(params).toJson(QJsonDocument::Compact) + "}";
}

// ---- the state stream ----

void publish(VpnStates* source, const VpnStatus& s) {
  // Listeners run later, never inside the loop.
  QMetaObject::invokeMethod(source, [source, s] { emit source->status(s); }, Qt::QueuedConnection);
}

// One line of the state relay: a status (with its ending flag), nothing for
// another event, or a failure text for a malformed line.
struct StateLine {
  std::optional<VpnStatus> status;
  bool ending = false;
  QString malformed;
};

StateLine readStateLine(const QString& line) {
  StateLine r;
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError) {
    r.malformed = err.errorString();
    return r;
  }
  if (!doc.isObject()) {
    r.malformed = "not an object";
    return r;
  }
  const QJsonObject o = doc.object();
  if (o.value("event") != QJsonValue("state")) return r;
  const QJsonValue data = o.value("data");
  try {
    r.status = VpnStatus::from(data);
  } catch (const std::exception& e) {
    // A malformed status ends the attempt like any malformed line, so the
    // stream goes on with the next relay.
    r.malformed = QString::fromStdString(e.what());
    return r;
  }
  const QJsonValue ending = data.toObject().value("ending");
  if (!ending.isUndefined() && !ending.isNull() && !ending.isBool()) {
    r.status.reset();
    r.malformed = "status: ending has the wrong type";
    return r;
  }
  r.ending = ending.toBool();
  return r;
}

QCoro::Task<> stateLoop(VpnStates* source) {
  VpnStatus last = VpnStatus::off();
  int failures = 0;
  for (;;) {
    bool failed = false;
    QString why;
    std::shared_ptr<Wire> wire;
    try {
      wire = co_await Wire::open();
    } catch (const std::exception& e) {
      failed = true;
      why = QString::fromStdString(e.what());
    }
    if (wire) {
      wire->send(R"({"method":"subscribe"})");
      for (;;) {
        const Wire::Event e = co_await wire->next();
        if (e.kind == Wire::Event::End) break;
        if (e.kind == Wire::Event::Error) {
          failed = true;
          why = e.text;
          break;
        }
        const StateLine s = readStateLine(e.text);
        if (!s.malformed.isEmpty()) {
          failed = true;
          why = s.malformed;
          break;
        }
        if (s.status) {
          if (s.ending && last.state != "off") DesktopVpn::interrupted = true;
          publish(source, *s.status);
          last = *s.status;
        }
        failures = 0;
      }
      // Also after a failure: an abandoned relay must not linger.
      wire->close();
      wire.reset();
    }
    if (failed && failures == 0) qDebug().noquote() << "daemon: no state (" + why + ")";
    if (failures == 0) {
      if (last.state != "off") DesktopVpn::interrupted = true;
      publish(source, VpnStatus::off());
      last = VpnStatus::off();
    }
    const std::chrono::milliseconds delay = failures < 5 ? 2s : 15s;
    co_await DesktopVpn::settings().pause(delay);
    ++failures;
  }
}

}  // namespace

QCoro::Task<bool> detail::startChild(QProcess* process, QString program, QStringList args) {
  StartWatch watch(process);
  process->start(program, args);
  if (process->state() == QProcess::Starting) co_await qCoro(&watch, &StartWatch::settled);
  co_return process->state() != QProcess::NotRunning || process->error() != QProcess::FailedToStart;
}

DesktopSettings& DesktopVpn::settings() {
  static DesktopSettings* s = [] {
    auto* d = new DesktopSettings;
    d->pause = &sleep;
    // A test or the demo points the app at a daemon on a socket of its own
    // and at a probe page on loopback (a build for tests only).
    if (const QString socket = test_hooks::setting(test_hooks::kSocket); !socket.isEmpty())
      d->daemonArgs = {QStringLiteral("-socket"), socket};
    if (const QString page = test_hooks::setting(test_hooks::kPingUrl); !page.isEmpty())
      d->pingUrl = page;
    return d;
  }();
  return *s;
}

QString DesktopVpn::daemonPath() {
  const QString& set = settings().daemonPath;
  if (!set.isEmpty()) return set;
  return QCoreApplication::applicationDirPath() + "/kolvd";
}

QCoro::Task<QJsonValue> DesktopVpn::call(QString method, QJsonObject params,
                                         std::chrono::milliseconds timeout) {
  const std::shared_ptr<Wire> wire = co_await requests();
  Link& l = link();
  const qint64 id = ++l.counter;
  // The link may have ended between its opening and this caller's turn.
  if (wire->lost()) throw DesktopError(kLost);
  auto pending = std::make_shared<Pending>(timeout);
  l.waiting.insert(id, pending);
  wire->send(requestLine(id, method, params));
  co_await pending->wait();
  if (!pending->settled) {
    if (l.waiting.value(id) == pending) l.waiting.remove(id);
    throw DesktopError(kLate);
  }
  if (pending->error) throw DesktopError(*pending->error);
  QJsonValue result = pending->result;
  co_return result;
}

VpnStates* DesktopVpn::states() {
  static VpnStates* source = [] {
    auto* s = new VpnStates(QCoreApplication::instance());
    stateLoop(s);
    return s;
  }();
  return source;
}

}  // namespace kolv

#include "desktop_vpn.moc"
