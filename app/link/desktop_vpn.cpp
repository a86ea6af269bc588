// The link to the daemon: relay children, the shared request link and the
// state stream.
#include "app/link/desktop_vpn.h"
#include "app/service/log.h"
#include "app/service/task.h"
#include "app/link/desktop_vpn_child.h"
#include "app/service/test_hooks.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QVarLengthArray>
#include <QTimer>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <coroutine>
#include <cstring>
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
//
// The child's standard input and output are pipes of our own rather than
// QProcess's channels: a line is written at once (QProcess holds it until
// the next turn of the event loop), and a reply resumes its reader at once
// rather than through a queued signal, so a request costs one wake of this
// thread instead of three.
class Wire : public QObject, public std::enable_shared_from_this<Wire> {
  Q_OBJECT

 public:
  struct Event {
    enum Kind { Line, End, Error } kind;
    QByteArray text;  // the line (valid UTF-8), or the error
  };

  Wire() : proc_(new QProcess(QCoreApplication::instance())) {
    proc_->setStandardErrorFile(QProcess::nullDevice());
    proc_->setStandardInputFile(QProcess::nullDevice());
    proc_->setStandardOutputFile(QProcess::nullDevice());
    // The application's end deletes its children: a relay still running
    // (or killed and not yet reaped) is ended and reaped before that.
    QProcess* p = proc_.data();
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, p, [p] {
      if (p->state() == QProcess::NotRunning) return;
      p->kill();
      p->waitForFinished(2000);
    });
  }
  ~Wire() override { close(); }

  // Starts the relay; throws std::runtime_error with the system's text when
  // the program cannot be started.
  static QCoro::Task<std::shared_ptr<Wire>> open() {
    auto wire = std::make_shared<Wire>();
    QStringList args = DesktopVpn::settings().daemonArgs;
    args << "relay";
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    if (::pipe2(down, O_CLOEXEC) != 0) {
      const int e = errno;
      ::close(up[0]);
      ::close(up[1]);
      throw std::runtime_error(std::strerror(e));
    }
    // In the child, after QProcess has set up /dev/null: our pipes become
    // its standard input and output (dup2 drops close-on-exec on the copies).
    const int childIn = up[0], childOut = down[1];
    wire->proc_->setChildProcessModifier([childIn, childOut] {
      ::dup2(childIn, STDIN_FILENO);
      ::dup2(childOut, STDOUT_FILENO);
    });
    const bool started =
        co_await detail::startChild(wire->proc_.data(), DesktopVpn::daemonPath(), args);
    ::close(childIn);
    ::close(childOut);
    wire->attach(up[1], down[0]);
    if (!started) {
      const QString why = wire->proc_ ? wire->proc_->errorString() : QStringLiteral("gone");
      wire->close();
      throw std::runtime_error(why.toStdString());
    }
    co_return wire;
  }

  // Writes one line for the daemon now, or queues what the pipe does not
  // take yet; never waits and never fails (a failed write is dropped).
  void send(const QByteArray& json) {
    if (in_ < 0) return;
    outbox_ += json;
    outbox_ += '\n';
    if (outbox_.size() == json.size() + 1) flush();
  }

  // The next line, or the end or the error of the line sequence (then again
  // and again). Resumed straight from the read of the relay's output.
  auto next() {
    struct Awaiter {
      Wire* w;
      bool await_ready() const noexcept { return !w->events_.empty(); }
      void await_suspend(std::coroutine_handle<> h) { w->reader_ = h; }
      Event await_resume() {
        Event e = w->events_.front();
        if (e.kind == Event::Line) w->events_.pop_front();
        return e;
      }
    };
    return Awaiter{this};
  }

  // True once the lines have ended or failed.
  bool lost() const { return done_; }

  // Run after each read, once its reader has taken the lines and waits again.
  std::function<void()> afterRead;

  void close() {
    detach();
    if (!proc_) return;
    QProcess* p = proc_.data();
    proc_ = nullptr;
    if (p->state() == QProcess::NotRunning) {
      p->deleteLater();
    } else {
      // Reaped by QProcess when it reports the end.
      QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
      p->kill();
    }
    if (!done_) {
      finish();
      wakeLater();
    }
  }

 private:
  void attach(int in, int out) {
    in_ = in;
    out_ = out;
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
    // Not our children: one may be deleted while it is signalling.
    reading_ = new QSocketNotifier(out_, QSocketNotifier::Read);
    connect(reading_, &QSocketNotifier::activated, this, [this] { take(); });
    writing_ = new QSocketNotifier(in_, QSocketNotifier::Write);
    writing_->setEnabled(false);
    connect(writing_, &QSocketNotifier::activated, this, [this] { flush(); });
  }

  void detach() {
    for (QSocketNotifier* n : {reading_, writing_}) {
      if (!n) continue;
      n->setEnabled(false);
      n->disconnect(this);
      n->deleteLater();
    }
    reading_ = writing_ = nullptr;
    for (int* fd : {&in_, &out_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    outbox_.clear();
  }

  void flush() {
    while (!outbox_.isEmpty() && in_ >= 0) {
      // A relay that has gone must not kill us with SIGPIPE. Ours is taken
      // back only when this thread did not block it already (then one may
      // have been pending before).
      sigset_t pipe, old;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, &old);
      const ssize_t n = ::write(in_, outbox_.constData(), static_cast<size_t>(outbox_.size()));
      const int e = errno;
      if (n < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec zero{};
        sigtimedwait(&pipe, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (n < 0 && e == EINTR) continue;
      if (n < 0 && e == EAGAIN) break;
      if (n < 0) {
        // The relay's input is gone: what is queued and what comes is lost
        // (its requests end by their time-out or the link loss).
        outbox_.clear();
        return;
      }
      outbox_.remove(0, n);
    }
    if (writing_) writing_->setEnabled(!outbox_.isEmpty());
  }

  void push(Event e) { events_.push_back(std::move(e)); }

  // Wakes the one waiting for a line, here and now.
  void wake() {
    if (events_.empty()) return;
    if (auto h = std::exchange(reader_, {})) h.resume();
  }

  // The end came from close(), whose caller must not find itself inside
  // the reader: the reader hears of it on the next turn of the loop.
  void wakeLater() {
    if (!reader_) return;
    QMetaObject::invokeMethod(
        this,
        [w = weak_from_this()] {
          if (const std::shared_ptr<Wire> self = w.lock()) self->wake();
        },
        Qt::QueuedConnection);
  }

  void take() {
    if (out_ < 0 || done_) return;
    // The reader we resume may drop the last reference to this link.
    const std::shared_ptr<Wire> self = shared_from_this();
    char chunk[16384];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      fail("the relay's output cannot be read");
    } else if (got == 0) {
      finish();
    } else {
      qsizetype from = 0;
      for (qsizetype i = 0; i < got && !done_; ++i) {
        const char c = chunk[i];
        if (skipLf_) {  // a "\r\n" may be split across reads
          skipLf_ = false;
          if (c == '\n') {
            from = i + 1;
            continue;
          }
        }
        if (c != '\n' && c != '\r') continue;
        partial_.append(chunk + from, i - from);
        from = i + 1;
        skipLf_ = c == '\r';
        line();
      }
      if (!done_) partial_.append(chunk + from, got - from);
    }
    wake();
    if (afterRead) afterRead();
  }

  void line() {
    // Only checked here: the readers parse the bytes.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                    QStringConverter::Flag::ConvertInitialBom);
    QVarLengthArray<QChar, 512> text(utf8.requiredSpace(partial_.size()));
    utf8.appendToBuffer(text.data(), partial_);
    if (utf8.hasError()) {
      fail("the relay's output is not UTF-8");
      return;
    }
    push({Event::Line, std::exchange(partial_, {})});
  }

  void finish() {
    if (done_) return;
    if (!partial_.isEmpty()) line();
    if (done_) return;
    done_ = true;
    push({Event::End, {}});
    detach();
  }

  void fail(const QString& why) {
    if (done_) return;
    done_ = true;
    partial_.clear();
    push({Event::Error, why.toUtf8()});
    detach();
  }

  QPointer<QProcess> proc_;
  int in_ = -1, out_ = -1;  // our ends of the relay's input and output
  QSocketNotifier* reading_ = nullptr;
  QSocketNotifier* writing_ = nullptr;
  QByteArray outbox_;  // what the relay's input has not taken yet
  QByteArray partial_;
  bool skipLf_ = false;
  bool done_ = false;
  std::deque<Event> events_;
  std::coroutine_handle<> reader_;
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
  qint64 openings = 0;  // relays started for requests in the run
  qint64 serial = 0;    // the opening's
  qint64 known = 0;     // the link whose daemon answered hello as ours
};

Link& link() {
  static Link* l = new Link;  // lives as long as the run
  return *l;
}

void match(const QByteArray& line) {
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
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
    unawaited(listen(opening->wire, opening), logLink(), "daemon: listen");
  } else {
    if (link().opening == opening) link().opening.reset();
    qCWarning(logLink).noquote() << "daemon: " + why;
  }
  emit opening->done();
}

QCoro::Task<std::shared_ptr<Wire>> requests() {
  Link& l = link();
  if (!l.opening) {
    l.opening = std::make_shared<Opening>();
    l.serial = ++l.openings;
    unawaited(runOpening(l.opening), logLink(), "daemon: open");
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
         ",\"params\":" +
         (params.isEmpty() ? QByteArray("{}") : QJsonDocument(params).toJson(QJsonDocument::Compact)) + "}";
}

// ---- the state stream ----

// Listeners run later, never inside the loop.
void publish(VpnStates* source, const VpnStatus& s) { source->post(s); }

// One line of the state relay: a status (with its ending flag), nothing for
// another event, or a failure text for a malformed line.
struct StateLine {
  std::optional<VpnStatus> status;
  bool ending = false;
  QString malformed;
};

StateLine readStateLine(const QByteArray& line) {
  StateLine r;
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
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
      // The statuses of a read reach their listeners in the same turn of the
      // loop, not after the timers that fell due meanwhile (a frame).
      wire->afterRead = [source] { source->deliver(); };
      for (;;) {
        const Wire::Event e = co_await wire->next();
        if (e.kind == Wire::Event::End) break;
        if (e.kind == Wire::Event::Error) {
          failed = true;
          why = QString::fromUtf8(e.text);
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
    if (failed && failures == 0) qCWarning(logLink).noquote() << "daemon: no state (" + why + ")";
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
  Link& l = link();
  std::shared_ptr<Wire> wire;
  if (l.opening && l.opening->finished && l.opening->wire) {
    wire = l.opening->wire;  // open already: nothing to wait for
  } else {
    wire = co_await requests();
  }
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

qint64 DesktopVpn::_linkSerial() {
  const Link& l = link();
  if (!l.opening || !l.opening->finished || !l.opening->wire || l.opening->wire->lost()) return 0;
  return l.serial;
}

void DesktopVpn::_known(qint64 serial) { link().known = serial; }

bool DesktopVpn::_isKnown() {
  const qint64 serial = _linkSerial();
  return serial != 0 && serial == link().known;
}

VpnStates* DesktopVpn::states() {
  static VpnStates* source = [] {
    auto* s = new VpnStates(QCoreApplication::instance());
    unawaited(stateLoop(s), logLink(), "daemon: states");
    return s;
  }();
  return source;
}

}  // namespace kolv

#include "desktop_vpn.moc"
