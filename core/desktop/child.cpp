#include "desktop/child.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <thread>

#include "desktop/log.h"
#include "desktop/workers.h"
#include "json/json.h"
#include "kolvcore/core.h"
#include "kolvcore/proc.h"

namespace kolvd {

namespace json = kolv::json;

namespace {

constexpr size_t kOrderBuffer = 1 << 20;
const std::string kLead("\0kolvd:", 7);

const char* const kAdapterTrouble = "Failed to setup adapter (problem code: 0x1F";
const char* const kAdapterText =
    "Драйвер VPN в Windows не запустился, так бывает после обновления. Перезагрузите компьютер. "
    "До перезагрузки работает режим «Системный прокси».";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

size_t lastWords::Write(std::string_view data) {
  std::lock_guard g(mu);
  if (data.size() >= kKeep) {
    text.assign(data.substr(data.size() - kKeep));
  } else {
    text.append(data);
    if (text.size() > kKeep) text.erase(0, text.size() - kKeep);
  }
  return data.size();
}

std::string lastWords::String() const {
  std::lock_guard g(mu);
  return text;
}

std::string oneLine(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (blank(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

void StartAbort::fire() {
  std::function<void()> hook;
  {
    std::lock_guard g(mu_);
    if (fired_) return;
    fired_ = true;
    hook = hook_;
  }
  if (hook) hook();
}

bool StartAbort::fired() const {
  std::lock_guard g(mu_);
  return fired_;
}

void StartAbort::onFire(std::function<void()> hook) {
  bool now = false;
  {
    std::lock_guard g(mu_);
    now = fired_ && hook;
    hook_ = hook;
  }
  if (now) hook();
}

std::string troubleKind(const std::string& error) {
  static const std::pair<std::string_view, std::string_view> kKinds[] = {
      {"config: ", "config: the engine refused the configuration"},
      {"tun: the server name ", "tun: a server name of the configuration cannot be resolved"},
      {"tun: ", "tun: the whole-computer tunnel did not come up"},
  };
  for (const auto& [lead, kind] : kKinds)
    if (error.starts_with(lead)) return std::string(kind);
  // The daemon's own words may stand as they are.
  if (error == kAdapterText || error == kStartStopped || error == "the core did not start in time" ||
      error.starts_with("the core ended at once: exit status ") || error.starts_with("the core ended at once: signal: "))
    return error;
  return "the engine did not start";
}

std::string startTrouble(const std::string& error, const lastWords& words) {
  if (words.String().find(kAdapterTrouble) != std::string::npos) return kAdapterText;
  return error;
}

int runCore(int in, int out, int err) {
  // A daemon that went away must not kill us mid-write; its input's end
  // tells us to stop.
  ::signal(SIGPIPE, SIG_IGN);
  auto marker = [&](const std::string& m) { kolvcore::writeAll(out, kLead + m + "\n", nullptr); };

  lastWords words;
  kolvcore::SetLog([&](std::string_view line) {
    std::string l(line);
    l += '\n';
    kolvcore::writeAll(err, l, nullptr);
    words.Write(l);
  });
  // The engine is a process of its own here: when it ends by itself, so does
  // this child, so that the daemon learns of it.
  int ended = ::eventfd(0, EFD_CLOEXEC);
  std::mutex mu;
  std::string endedWhy;
  kolvcore::SetOnEnd([&](const std::string& w) {
    {
      std::lock_guard g(mu);
      endedWhy = w;
    }
    uint64_t one = 1;
    (void)!::write(ended, &one, sizeof one);
  });
  // The daemon clears the system after a failed start only when the
  // capture may have begun.
  kolvcore::SetOnCapture([&] { marker("capture"); });
  auto finish = [&](int code) {
    kolvcore::Stop();
    kolvcore::SetOnCapture(nullptr);
    kolvcore::SetOnEnd(nullptr);
    kolvcore::SetLog(nullptr);
    ::close(ended);
    return code;
  };
  // The order: everything up to the first newline, however long. A child
  // started ahead waits here with nothing of the engine running; once the
  // order begins to come, the engine program starts up while the rest is
  // read and decoded.
  std::string order;
  std::unique_ptr<char[]> chunk(new char[kOrderBuffer]);
  size_t newline = std::string::npos;
  bool warmed = false;
  while (newline == std::string::npos) {
    ssize_t n = ::read(in, chunk.get(), kOrderBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!warmed) {
      kolvcore::Warm();
      warmed = true;
    }
    size_t old = order.size();
    order.append(chunk.get(), static_cast<size_t>(n));
    newline = order.find('\n', old);
  }
  chunk.reset();
  if (newline == std::string::npos) {
    marker("error no order");
    return finish(2);
  }
  order.resize(newline);
  std::string why;
  std::optional<json::Value> decoded = json::decode(order, &why);
  std::string config;
  uid_t person = ::getuid();
  if (decoded && !decoded->isObject()) why = "the order is not a JSON object";
  if (decoded && decoded->isObject()) {
    if (const json::Value* c = decoded->find("config"); c && c->isString()) {
      config = c->str();
    } else if (c && !c->isNull()) {
      why = "the order's config is not a text";
    }
    // The tunnel's own person, whose connections the front serves first.
    if (const json::Value* p = decoded->find("person"); p && !p->isNull()) {
      const std::optional<int64_t> uid = p->isNumber() ? p->asInt64() : std::nullopt;
      if (uid && *uid >= 0 && *uid < int64_t(uid_t(-1)))
        person = uid_t(*uid);
      else
        why = "the order's person is not a user id";
    }
  }
  if (!decoded || !why.empty()) {
    marker("error " + oneLine(why));
    return finish(2);
  }
  std::string().swap(order);
  decoded.reset();

  kolvcore::SetPerson(person);
  if (std::string e = kolvcore::Start(config, -1, 0); !e.empty()) {
    marker("error " + oneLine(startTrouble(e, words)));
    return finish(1);
  }
  marker("up");
  // What the order and the engine's start took goes back, once the daemon
  // knows.
  ::malloc_trim(0);

  // Wait for the end of input (the request to stop) or of the engine.
  bool engineEnded = false;
  char sink[65536];
  while (true) {
    pollfd p[2] = {{in, POLLIN, 0}, {ended, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (p[1].revents & POLLIN) {
      engineEnded = true;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      ssize_t n = ::read(in, sink, sizeof sink);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  kolvcore::Stop();
  if (engineEnded) {
    std::lock_guard g(mu);
    marker("error " + oneLine("the engine ended: " + endedWhy));
  } else {
    marker("down");
  }
  return finish(engineEnded ? 1 : 0);
}

struct core::State {
  std::unique_ptr<kolvcore::Process> proc;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string last;                    // the last marker, without the lead
  bool settled = false;  // the one outcome came: up, or a start error
  bool aborted = false;  // a stop ended the start
  bool capturing = false;  // the child began to bring a capture up
  bool up = false;
  bool down = false;  // it said its engine went
  std::string startError;
  bool done = false;
  std::function<void()> afterDone;  // runs on the reader once done is raised
  std::once_flag once;
  std::chrono::steady_clock::time_point asked;  // when its input was closed

  void marker(std::string said) {
    std::lock_guard g(mu);
    if (said == "capture") {
      capturing = true;
      return;
    }
    if (!settled && (said == "up" || said.starts_with("error "))) {
      settled = true;
      up = said == "up";
      if (!up) startError = said.substr(6);
    }
    if (said == "down") down = true;
    last = std::move(said);
    cv.notify_all();
  }

  // Reads the child's output to the end: markers are kept, the rest goes to
  // the log as it came. The child's own log, when it comes on a pipe of its
  // own, is read to its end on the same thread before the child counts as
  // done, so nothing it said comes later.
  void readMarkers(int logFd) {
    auto out = [&](std::string_view l) {
      std::string_view body = l;
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
      if (!body.starts_with(kLead)) {
        if (l.empty()) return;
        if (logFd == kTheLog)
          logRaw(l);
        else if (logFd >= 0)
          kolvcore::writeAll(logFd, l, nullptr);
        return;
      }
      marker(std::string(body.substr(kLead.size())));
    };
    auto err = [](std::string_view l) { logRaw(l); };
    // Its log first in each round: what it wrote there before a marker is
    // in the log before the marker counts.
    if (logFd == kTheLog)
      kolvcore::readLines({{proc->err(), err}, {proc->out(), out}});
    else
      kolvcore::readLines(proc->out(), out);
    proc->wait();
    std::function<void()> then;
    {
      std::lock_guard g(mu);
      done = true;
      then = std::move(afterDone);
      cv.notify_all();
    }
    if (then) then();
  }
};

core::~core() = default;

std::string core::said() const {
  {
    std::lock_guard g(s_->mu);
    if (!s_->last.empty() && s_->last != "up") return s_->last;
  }
  std::string state = s_->proc->state();
  return state.empty() ? "running" : state;
}

bool core::done() const {
  std::lock_guard g(s_->mu);
  return s_->done;
}

void core::waitDone() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

bool core::waitDone(std::chrono::milliseconds bound) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, bound, [&] { return s_->done; });
}

bool core::whenDone(std::function<void()> then) {
  std::lock_guard g(s_->mu);
  if (s_->done) return false;
  s_->afterDone = std::move(then);
  return true;
}

void core::askStop() {
  std::call_once(s_->once, [&] {
    s_->asked = std::chrono::steady_clock::now();
    s_->proc->closeIn();
  });
}

void core::stopEngine(std::chrono::milliseconds bound) {
  askStop();
  bool gone;
  {
    std::unique_lock lock(s_->mu);
    gone = s_->cv.wait_until(lock, s_->asked + bound, [&] { return s_->done || s_->down; });
  }
  if (!gone) stop(bound);
}

void core::stop(std::chrono::milliseconds bound) {
  askStop();
  // The bound counts from the request to stop, whatever came between.
  bool ended;
  {
    std::unique_lock lock(s_->mu);
    ended = s_->cv.wait_until(lock, s_->asked + bound, [&] { return s_->done; });
  }
  if (ended) return;
  s_->proc->signal(SIGKILL);
  waitDone();
}

Result<std::shared_ptr<core>> launch(const std::string& exe, int logFd) {
  kolvcore::Spawn spawn;
  spawn.path = exe;
  spawn.args = {"core"};
  // The daemon's own log gets the child's lines through us, so that it can
  // be rotated while the child runs.
  spawn.err = logFd == kTheLog ? kolvcore::Spawn::kPipe : logFd >= 0 ? logFd : kolvcore::Spawn::kNull;
  // A daemon that dies (even by SIGKILL) takes its child along, and the
  // child its engine.
  spawn.dieWithParent = true;
  std::string error;
  auto state = std::make_shared<core::State>();
  state->proc = kolvcore::Process::start(spawn, &error);
  if (!state->proc) return Error(error);
  if (Error e = kolvd::spawn([state, logFd] { state->readMarkers(logFd); })) {
    state->proc->signal(SIGKILL);
    state->proc->wait();
    return e;
  }
  std::shared_ptr<core> handle(new core());
  handle->s_ = state;
  return handle;
}

namespace {

// What tells one program file from another: a new file at the same path (an
// update) is another program, and a fresh start would run it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec changed{};
  off_t size = 0;
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec && size == o.size;
  }
};

// Ended, or dead and not yet reaped by its reader: a spare killed a moment
// ago would take the order and fail the start.
bool ended(const core& c, pid_t pid) {
  if (c.done()) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;  // ECHILD: reaped meanwhile
}

std::optional<FileId> fileId(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_ctim, st.st_size};
}

}  // namespace

struct Spare::Shared {
  std::string exe;
  int logFd;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<core> waiting;  // guarded by mu
  std::optional<FileId> file;     // of waiting's program when it was started
  bool making = false;            // a refill is on its way
  bool closed = false;
};

Spare::Spare(std::string exe, int logFd) : s_(std::make_shared<Shared>()) {
  s_->exe = std::move(exe);
  s_->logFd = logFd;
}

Spare::~Spare() { close(); }

void Spare::refill() {
  {
    std::lock_guard g(s_->mu);
    if (s_->closed || s_->making || s_->waiting) return;
    s_->making = true;
  }
  auto make = [s = s_] {
    // The file is looked at before the start: a change meanwhile makes the
    // spare look older than it is, never newer.
    std::optional<FileId> file = fileId(s->exe);
    Result<std::shared_ptr<core>> made = launch(s->exe, s->logFd);
    std::shared_ptr<core> extra;
    {
      std::lock_guard g(s->mu);
      s->making = false;
      if (made.ok() && !s->closed) {
        s->waiting = *made;
        s->file = file;
      } else if (made.ok()) {
        extra = *made;
      }
      s->cv.notify_all();
    }
    if (extra) extra->stop();
  };
  if (spawn(make)) {
    std::lock_guard g(s_->mu);
    s_->making = false;
    s_->cv.notify_all();
  }
}

void Spare::close() {
  std::shared_ptr<core> gone;
  {
    std::unique_lock l(s_->mu);
    s_->closed = true;
    s_->cv.wait(l, [&] { return !s_->making; });
    gone = std::move(s_->waiting);
  }
  // Its input's end is its order to end ("error no order").
  if (gone) gone->stop();
}

std::shared_ptr<core> Spare::take(const std::string& exe, int logFd) {
  std::shared_ptr<core> c;
  std::optional<FileId> file;
  {
    std::lock_guard g(s_->mu);
    c = std::move(s_->waiting);
    file = s_->file;
  }
  if (!c) return nullptr;
  // One that ended meanwhile, or that a fresh start would not give.
  if (exe != s_->exe || logFd != s_->logFd || ended(*c, c->s_->proc->pid()) || !file || fileId(exe) != file) {
    c->askStop();
    return nullptr;
  }
  return c;
}

Result<std::shared_ptr<core>> startCore(const std::string& exe, const std::string& config, int logFd,
                                        std::chrono::milliseconds startBound, StartAbort* abort, bool* captured,
                                        const std::function<void()>& meanwhile, Spare* spare,
                                        std::optional<uid_t> person) {
  // Another waits for the next start once this one has settled, however.
  struct Refill {
    Spare* s;
    ~Refill() {
      if (s) s->refill();
    }
  } refill{spare};
  std::string error;
  std::shared_ptr<core> handle = spare ? spare->take(exe, logFd) : nullptr;
  if (!handle) {
    Result<std::shared_ptr<core>> fresh = launch(exe, logFd);
    if (!fresh.ok()) return fresh.error;
    handle = *fresh;
  }
  std::shared_ptr<core::State> state = handle->s_;
  // Known once the child has ended (every return below but a running one).
  struct Tell {
    bool* to;
    const std::shared_ptr<core::State>& s;
    ~Tell() {
      if (!to) return;
      std::lock_guard g(s->mu);
      *to = s->capturing;
    }
  } tell{captured, state};
  // A child that a stop ended is killed at once: it brought nothing up that
  // the daemon's clean-up after a failed start does not clear.
  struct Unhook {
    StartAbort* a;
    ~Unhook() {
      if (a) a->onFire(nullptr);
    }
  } unhook{abort};
  if (abort)
    abort->onFire([weak = std::weak_ptr<core::State>(state)] {
      if (auto st = weak.lock()) {
        std::lock_guard g(st->mu);
        st->aborted = true;
        st->cv.notify_all();
      }
    });
  auto killed = [&] {
    state->proc->signal(SIGKILL);
    handle->waitDone();
    return Error(kStartStopped);
  };

  json::Object fields{{"config", config}};
  if (person) fields.emplace_back("person", *person);
  std::string order = json::encode(json::Value(std::move(fields))) + "\n";
  if (!kolvcore::writeAll(state->proc->in(), order, &error)) {
    // A child that ended before it read its order says more than the pipe.
    if (handle->waitDone(std::chrono::seconds(1))) return Error("the core ended at once: " + handle->said());
    handle->stop();
    return Error(error);
  }

  // The bound counts from the order, whatever meanwhile takes.
  auto until = std::chrono::steady_clock::now() + startBound;
  if (meanwhile) meanwhile();
  std::unique_lock lock(state->mu);
  state->cv.wait_until(lock, until, [&] { return state->settled || state->done || state->aborted; });
  if (state->aborted && !state->done) {
    lock.unlock();
    return killed();
  }
  if (state->settled) {
    bool up = state->up;
    std::string why = state->startError.empty() ? "the core failed without a word" : state->startError;
    lock.unlock();
    if (up) return handle;
    handle->stop();
    return Error(why);
  }
  bool ended = state->done;
  lock.unlock();
  if (ended) return Error("the core ended at once: " + handle->said());
  handle->stop();
  return Error("the core did not start in time");
}

}  // namespace kolvd
