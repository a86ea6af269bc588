#include "desktop/server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/child.h"
#include "desktop/log.h"
#include "desktop/memory.h"
#include "desktop/server_conn.h"
#include "desktop/version.h"

namespace kolvd {

using kolv::json::Value;

namespace {

constexpr size_t kReaderStack = 64 * 1024;

// Reads request lines: the buffer starts at 64 KiB and doubles up to the
// 16 MiB bound, which includes the line end. Every byte of it is taken from
// the user's quota first; a line the quota cannot hold ends the connection
// like one past the bound. After a long line the buffer shrinks back.
class LineReader {
 public:
  static constexpr size_t kStart = 64 * 1024;
  static constexpr size_t kBound = 16 * 1024 * 1024;
  enum class Got { Line, End, TooLong };

  LineReader(int fd, Quota& quota, const Peer& peer) : fd_(fd), quota_(quota), peer_(peer) {}
  ~LineReader() {
    quota_.giveBytes(peer_, cap_);
    if (cap_ > kStart) released();
  }

  // line stays valid until the next call.
  Got next(std::string_view& line) {
    if (cap_ > kStart && end_ - start_ <= kStart) shrink();
    for (;;) {
      if (const void* lf =
              scan_ < end_ ? std::memchr(buf_.get() + scan_, '\n', end_ - scan_) : nullptr) {
        size_t at = static_cast<const char*>(lf) - buf_.get();
        line = trimmed(start_, at);
        start_ = scan_ = at + 1;
        return Got::Line;
      }
      scan_ = end_;
      if (eof_) {
        if (start_ == end_) return Got::End;
        // The last line before the client closed, without its line feed.
        line = trimmed(start_, end_);
        start_ = scan_ = end_;
        return Got::Line;
      }
      if (!room()) return Got::TooLong;
      ssize_t n = ::recv(fd_, buf_.get() + end_, cap_ - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Got::End;
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  std::string_view trimmed(size_t from, size_t to) {
    if (to > from && buf_[to - 1] == '\r') --to;
    return {buf_.get() + from, to - from};
  }

  // Makes space after end_; false when the pending line fills the bound or
  // the quota.
  bool room() {
    if (!buf_) {
      if (!quota_.takeBytes(peer_, kStart)) return false;
      buf_.reset(new char[kStart]);  // left uninitialised: untouched pages cost nothing
      cap_ = kStart;
    }
    if (end_ < cap_) return true;
    size_t pending = end_ - start_;
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, pending);
    } else {
      if (cap_ >= kBound || !quota_.takeBytes(peer_, cap_ * 2)) return false;
      std::unique_ptr<char[]> bigger(new char[cap_ * 2]);
      std::memcpy(bigger.get(), buf_.get(), pending);
      buf_ = std::move(bigger);
      quota_.giveBytes(peer_, cap_);
      cap_ *= 2;
    }
    scan_ -= start_;
    start_ = 0;
    end_ = pending;
    return true;
  }

  // Back to the starting size, keeping what is pending (it fits).
  void shrink() {
    size_t pending = end_ - start_;
    std::unique_ptr<char[]> small(new char[kStart]);
    std::memcpy(small.get(), buf_.get() + start_, pending);
    buf_ = std::move(small);
    quota_.giveBytes(peer_, cap_ - kStart);
    cap_ = kStart;
    scan_ -= start_;
    start_ = 0;
    end_ = pending;
    released();
  }

  int fd_;
  Quota& quota_;
  const Peer& peer_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0, scan_ = 0;
  bool eof_ = false;
};

// A decoded line takes many times its size (a value per number): long lines
// of other users are decoded a few at a time, so a flood of them costs the
// daemon about one decoded 16 MiB line, not one per connection.
class DecodeGate {
 public:
  static constexpr size_t kFree = LineReader::kStart;  // shorter lines never wait
  static constexpr size_t kBytes = LineReader::kBound;

  class Turn {
   public:
    Turn(DecodeGate& g, size_t n, const Peer& p) : g_(g), n_(p.admin || n < kFree ? 0 : n) {
      if (!n_) return;
      std::unique_lock l(g_.m_);
      g_.cv_.wait(l, [&] { return g_.used_ == 0 || g_.used_ + n_ <= kBytes; });
      g_.used_ += n_;
    }
    ~Turn() {
      if (!n_) return;
      std::lock_guard l(g_.m_);
      g_.used_ -= n_;
      g_.cv_.notify_all();
    }

   private:
    DecodeGate& g_;
    size_t n_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t used_ = 0;
};

DecodeGate gDecodeGate;

// The keys each method reads of its parameters. A request keeps only those,
// so a line of junk beside them is not held while the method waits or runs.
std::optional<Value> pruned(const std::string& method, std::optional<Value> params) {
  static const std::pair<std::string_view, std::vector<std::string_view>> kKeys[] = {
      {"start", {"config", "verbose"}},
      {"check", {"config"}},
      {"ping", {"outbounds", "timeout", "url", "workers"}},
  };
  if (!params) return params;
  for (const auto& [name, keys] : kKeys) {
    if (name != method) continue;
    // Anything but an object is refused by the method all the same.
    if (!params->isObject()) return Value();
    Value kept = Value::object();
    for (std::string_view k : keys) {
      Value* v = params->find(k);
      if (!v) continue;
      // No parameter is a list or an object: an empty one of the same kind
      // gets the same refusal and holds nothing.
      if (v->isArray())
        kept.set(std::string(k), Value::array());
      else if (v->isObject())
        kept.set(std::string(k), Value::object());
      else
        kept.set(std::string(k), std::move(*v));
    }
    return kept;
  }
  return Value();  // the method reads none
}

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Server::Server(std::string exe, std::unique_ptr<System> sys, Bounds bounds, std::chrono::milliseconds startBound)
    : exe_(std::move(exe)),
      startBound_(startBound),
      spare_(std::make_unique<Spare>(exe_, kTheLog)),
      sys_(std::move(sys)),
      quota_(bounds) {}

Server::~Server() {
  {
    std::lock_guard ops(ops_);
    down();
  }
  spare_->close();
  std::unique_lock l(mu_);
  watchersGone_.wait(l, [this] { return watchers_ == 0; });
}

Error Server::serve(Listener& listener) {
  std::shared_ptr<Server> self = shared_from_this();
  spare_->refill();
  for (;;) {
    Result<int> fd = listener.accept();
    if (!fd.ok()) return fd.error;
    int c = *fd;
    if (spawn([self, c] { self->handle(c); })) ::close(c);
  }
}

void Server::handle(int fd) {
  auto c = std::make_shared<Conn>(fd);
  Result<Peer> peer = peerOf(fd);
  if (!peer.ok()) {
    logf("refused: " + peer.error.text);
    c->writeLine(responseLine(0, Reply{Value(), "refused: " + peer.error.text}));
    c->hangUp();
    return;
  }
  c->peer = *peer;
  if (Quota::Admit a = quota_.connect(c->peer); a != Quota::Admit::Yes) {
    std::string why = "too many connections of " + c->peer.user;
    if (a == Quota::Admit::No) logf("refused: " + why);
    c->writeLine(responseLine(0, Reply{Value(), "refused: " + why}));
    c->hangUp();
    return;
  }
  {
    LineReader reader(fd, quota_, c->peer);
    std::string_view line;
    while (reader.next(line) == LineReader::Got::Line) {
      std::optional<DecodeGate::Turn> turn(std::in_place, gDecodeGate, line.size(), c->peer);
      Result<Request> req = decodeRequest(line);
      if (req.ok()) req->params = pruned(req->method, std::move(req->params));
      turn.reset();
      if (line.size() >= DecodeGate::kFree) released();  // what the decoder took goes back
      if (!req.ok()) {
        c->writeLine(undecodableLine());
        continue;
      }
      if (req->method == "subscribe") {
        feed(c);
        break;
      }
      if (req->method == "ping") {
        // Probes take seconds: the next line is read at once and the reply
        // comes when they end; a lost reply is no one's business.
        queuePing(c, std::move(*req));
        continue;
      }
      Reply reply = call(req->id, req->method, req->params, c->peer);
      if (!c->writeLine(responseLine(req->id, reply))) break;
      if (req->method == "quit" && !reply.error) {
        logf("quit: asked to");
        ::_exit(0);
      }
    }
  }
  quota_.disconnect(c->peer);
  c->hangUp();
  // What a burst of connections took goes back once the burst is over.
  released();
}

void Server::feed(const std::shared_ptr<Conn>& c) {
  Status first;
  std::shared_ptr<Subscriber> s = subscribe(&first, c->peer.user);
  // Whatever the client sends now is thrown away; its end is the done signal.
  auto drain = [c, s] {
    char sink[4096];
    for (;;) {
      ssize_t n = ::recv(c->fd, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    std::lock_guard l(s->m);
    s->done = true;
    s->cv.notify_all();
  };
  if (spawn(std::move(drain), kReaderStack)) {
    unsubscribe(s);
    return;
  }
  bool ok = c->writeLine(eventLine(first));
  while (ok) {
    std::unique_lock l(s->m);
    s->cv.wait(l, [&] { return s->done || !s->queue.empty(); });
    if (s->queue.empty()) break;  // done
    Status next = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->writing;
    l.unlock();
    ok = c->writeLine(eventLine(next));
    l.lock();
    --s->writing;
    s->cv.notify_all();
  }
  {
    std::lock_guard l(s->m);
    s->done = true;  // nothing more will be written for it
    s->queue.clear();
    s->cv.notify_all();
  }
  unsubscribe(s);
}

std::shared_ptr<Subscriber> Server::subscribe(Status* first, const std::string& user) {
  auto s = std::make_shared<Subscriber>();
  s->user = user;
  std::lock_guard l(mu_);
  subs_.insert(s);
  if (first) {
    *first = status_;
    if (!ownerError_.empty() && user == statusOwner_) first->error = ownerError_;
  }
  return s;
}

void Server::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard l(mu_);
  subs_.erase(s);
}

size_t Server::subscribers() {
  std::lock_guard l(mu_);
  return subs_.size();
}

void Server::set(const std::string& state, const std::string& mode, const Error& error, const std::string& owner,
                 const Error& own) {
  bool personal = !owner.empty() && own && own.text != error.text;
  {
    std::lock_guard l(mu_);
    Status s;
    s.state = state;
    s.mode = mode;
    s.ending = ending_;
    if (error) s.error = error.text;
    s.since = state == "on" ? unixMillis() : 0;
    status_ = s;
    statusOwner_ = personal ? owner : "";
    ownerError_ = personal ? own.text : "";
    Status theirs = s;
    if (personal) theirs.error = own.text;
    for (const auto& sub : subs_) {
      std::lock_guard q(sub->m);
      if (sub->queue.size() >= Subscriber::kDepth) continue;  // a stuck reader misses it
      sub->queue.push_back(personal && sub->user == owner ? theirs : s);
      sub->cv.notify_one();
    }
  }
  // The log is root's: it gets the whole text.
  const Error& logged = personal ? own : error;
  if (logged)
    logf("state: " + state + ", " + logged.text);
  else
    logf("state: " + state + (mode.empty() ? "" : " " + mode));
}

Status Server::now() {
  std::lock_guard l(mu_);
  return status_;
}

Status Server::nowFor(const std::string& user) {
  std::lock_guard l(mu_);
  Status s = status_;
  if (!ownerError_.empty() && user == statusOwner_) s.error = ownerError_;
  return s;
}

void Server::down() {
  std::shared_ptr<core> child;
  std::string mode;
  {
    std::lock_guard l(mu_);
    child = std::move(running_);
    mode = runningMode_;
  }
  if (!child) return;
  if (mode == "tun") {
    // What the child made stays in the system until it has ended.
    child->stop();
    sys_->tunDown();
    sys_->restore();
    return;
  }
  // The settings go back while the child winds down; their sync follows
  // after the reply, but for the daemon's own end, after which nothing would.
  bool ending;
  {
    std::lock_guard l(mu_);
    ending = ending_;
  }
  child->askStop();
  if (ending)
    sys_->restore();
  else
    sys_->restoreSoon();
  // Nothing of the system's goes with a proxy child's process: once its
  // engine is gone, what is left of its end is its own.
  child->stopEngine();
}

void Server::stopHeld() {
  down();
  if (now().state != "off") set("off", "", {});
  // What the tunnel's run took goes back once a run of starts and stops is
  // over, also when they all come on one connection.
  released();
}

void Server::stop() {
  endStart(nullptr, true);
  std::lock_guard ops(ops_);
  {
    std::lock_guard l(mu_);
    --urgentStops_;
  }
  stopHeld();
}

void Server::flush(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard l(mu_);
    subs.assign(subs_.begin(), subs_.end());
  }
  auto until = std::chrono::steady_clock::now() + bound;
  for (const auto& sub : subs) {
    std::unique_lock l(sub->m);
    sub->cv.wait_until(l, until, [&] { return sub->done || (sub->queue.empty() && !sub->writing); });
  }
}

void Server::end() {
  {
    std::lock_guard l(mu_);
    ending_ = true;
  }
  stop();
  // After the stop: a start that it ended may have asked for another.
  spare_->close();
}

// Every method but subscribe; ping runs on a thread of its own (see handle).
Server::Method Server::methodOf(const std::string& name) {
  static const std::pair<std::string_view, Method> kMethods[] = {
      {"hello", &Server::hello},
      {"state", &Server::state},
      {"quit", &Server::quit},
      {"start", &Server::startMethod},
      {"stop", &Server::stopMethod},
      {"check", &Server::checkMethod},
      {"ping", &Server::pingMethod},
      {"foreign", &Server::foreignMethod},
      {"network", &Server::networkMethod},
  };
  for (const auto& [n, m] : kMethods)
    if (n == name) return m;
  return nullptr;
}

Reply Server::call(int64_t, const std::string& method, const std::optional<Value>& params,
                   const Peer& peer) {
  Method m = methodOf(method);
  if (!m) return Reply{Value(), "no method " + quoted(method)};
  return (this->*m)(params, peer);
}

Reply Server::hello(const std::optional<Value>&, const Peer&) {
  Value v = Value::object();
  v.set("core", engineVersion());
  v.set("os", "linux");
  v.set("pid", static_cast<int64_t>(::getpid()));
  v.set("protocol", 1);
  v.set("version", kVersion);
  return Reply{std::move(v), {}};
}

Reply Server::state(const std::optional<Value>&, const Peer& peer) {
  return Reply{statusValue(nowFor(peer.user)), {}};
}

Reply Server::quit(const std::optional<Value>&, const Peer& peer) {
  if (!peer.admin) return Reply{Value(), "only an administrator may end the daemon"};
  if (now().state != "off") return Reply{Value(), "the tunnel is up"};
  return Reply{Value(true), {}};
}

}  // namespace kolvd
