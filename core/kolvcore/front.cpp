#include "kolvcore/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>
#include <thread>

#include "kolvcore/sock_diag.h"

namespace kolvcore {

namespace {

constexpr size_t kChunk = 1024 * 1024;

bool parseAddress(const std::string& address, int port, sockaddr_storage* out, socklen_t* len) {
  std::memset(out, 0, sizeof *out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v4;
    return true;
  }
  std::string a = address;
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *v6;
    return true;
  }
  return false;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// One thread serves the listener and every connection with one epoll: a
// connection costs no thread hand-over (on a busy computer each woken thread
// waits its turn, twice a connection), and bytes still move in the kernel.
struct Front::Shared {
  using Clock = std::chrono::steady_clock;
  int listenFd = -1;
  int epollFd = -1;
  int wakeFd = -1;  // the stop's knock
  int reserve = -1;  // a descriptor kept for a look at the backlog at the limit
  sockaddr_storage socks{}, http{};
  socklen_t socksLen = 0, httpLen = 0;
  std::thread loop;
  std::chrono::milliseconds firstBytesWithin{Front::kFirstBytesWithin};
  uid_t person = 0;
  SocketOwners owners;  // the loop thread's own

  // What one account holds of the front. Keyed by uid; kUnknown for peers
  // whose owner the kernel could not name.
  struct Account {
    int atOnce = 0;
    Clock::time_point windowEnds;  // of the second its last counted connections came in
    int inWindow = 0;
  };
  static constexpr int64_t kUnknown = -1;
  std::unordered_map<int64_t, Account> accounts;  // the loop thread's own
  // Connections of other accounts, oldest first: the first to go when the
  // person's need a descriptor.
  std::set<uint64_t> others;  // the loop thread's own
  size_t pipeBytes = 0;       // what the connections' pipes may hold together

  // One way of a connection: from one socket through a pipe into the other.
  struct Way {
    int pipe[2] = {-1, -1};
    size_t cap = 0;   // what the pipe may hold
    size_t held = 0;  // bytes in the pipe
    bool ended = false;  // its source said end of stream, and the pipe is drained
    bool readEnd = false;  // its source said end of stream
  };
  enum class Stage { peeking, connecting, open };
  struct Conn {
    int client = -1, engine = -1;
    Stage stage = Stage::peeking;
    Way up, down;  // client to engine, engine to client
    uint32_t clientMask = 0, engineMask = 0;  // what the epoll watches of each
    uint64_t id = 0;  // even; never used again, so a late event of a closed one finds nothing
    bool lingers = false;  // the engine's end reached the client, whose own end has not come
    int64_t owner = kUnknown;
    bool mine = false;  // the person's
  };
  // The connections not open yet, in the order they came, with the time by
  // which their first bytes must have gone on: all wait the same time, so
  // the oldest is always first.
  std::deque<std::pair<uint64_t, Clock::time_point>> due;  // the loop thread's own
  // Connections the engine has ended while the client's way is still open,
  // by the time they go: the engine lets go of a connection whose handshake
  // never finished, and its client must not hold the front for ever.
  std::deque<std::pair<uint64_t, Clock::time_point>> ending;  // the loop thread's own
  // Out of descriptors: the listener is out of the epoll until retryAt, and
  // the backlog waits in the kernel meanwhile.
  bool paused = false;
  Clock::time_point retryAt;
  static constexpr auto kRetryFor = std::chrono::milliseconds(250);
  std::unordered_map<uint64_t, Conn*> conns;  // the loop thread's own
  uint64_t nextId = 4;
  // Empty pipes of connections that ended, for the next ones: a connection
  // then costs no pipe2, and a resize only when it needs another size.
  struct SparePipe {
    int fd[2];
    size_t cap;
  };
  std::vector<SparePipe> spare;  // the loop thread's own
  // For each kind (SOCKS, HTTP), a connection to the engine's inbound opened
  // as the last client of that kind came, for the next one: its connect and
  // the engine's accept are then off that client's way. Kept a short while
  // only, well within the time the engine gives a connection for its first
  // bytes (4 s), and made only after a client of its kind, so a quiet front
  // holds none.
  struct Ahead {
    int fd = -1;
    std::chrono::steady_clock::time_point at;
  };
  Ahead ahead[2];  // the loop thread's own
  static constexpr auto kAheadFor = std::chrono::milliseconds(1000);

  static constexpr uint64_t kListen = 1, kWake = 3;
  // Connections taken from the backlog before the others are looked at
  // again: a flood of them must not starve the relays.
  static constexpr int kAcceptsPerRound = 64;
  // Both sockets of a connection are watched for every change, once.
  static constexpr uint32_t kOpen = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  static constexpr size_t kSparePipes = 32;
  static uint64_t tag(Conn* c, bool engine) { return c->id | (engine ? 1 : 0); }

  // Each socket is added once, edge-triggered: what it reports while it is
  // not looked at (the client's bytes while the engine's end connects) comes
  // once, and is read when its connection is open.
  void watch(int fd, uint32_t* had, uint32_t want, uint64_t data) {
    if (*had == want) return;
    epoll_event e{};
    e.events = want;
    e.data.u64 = data;
    ::epoll_ctl(epollFd, want == 0 ? EPOLL_CTL_DEL : *had == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
    *had = want;
  }

  void close(Conn* c) {
    for (int fd : {c->client, c->engine})
      if (fd >= 0) ::close(fd);  // also leaves the epoll
    for (Way* w : {&c->up, &c->down}) {
      if (w->pipe[0] < 0) continue;
      pipeBytes -= w->cap;
      // Only an empty pipe is kept: what is left in one is of this connection.
      if (w->held == 0 && spare.size() < kSparePipes) {
        spare.push_back({{w->pipe[0], w->pipe[1]}, w->cap});
        continue;
      }
      for (int p : w->pipe) ::close(p);
    }
    release(c);
    conns.erase(c->id);
    delete c;
  }

  // Whether an account may have one more connection now; counts it if so.
  bool admit(int64_t owner, bool mine) {
    Account& a = accounts[owner];
    if (mine) {
      if (a.atOnce >= kPersonAtOnce) return false;
      ++a.atOnce;
      return true;
    }
    const auto now = Clock::now();
    if (now >= a.windowEnds) {
      a.windowEnds = now + std::chrono::seconds(1);
      a.inWindow = 0;
    }
    if (a.atOnce >= kOtherAtOnce || a.inWindow >= kOtherPerSecond) return false;
    ++a.atOnce;
    ++a.inWindow;
    return true;
  }

  void release(Conn* c) {
    if (!c->mine) others.erase(c->id);
    auto found = accounts.find(c->owner);
    if (found == accounts.end()) return;
    // An account that holds nothing and whose second is over is forgotten.
    if (--found->second.atOnce == 0 && (c->mine || Clock::now() >= found->second.windowEnds)) accounts.erase(found);
  }

  static int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  // At the descriptor limit: lets go of a spare pipe, else ends the oldest
  // connection of another account; false when there is neither.
  bool makeRoom() {
    if (!spare.empty()) {
      for (int fd : spare.back().fd) ::close(fd);
      spare.pop_back();
      return true;
    }
    if (others.empty()) return false;
    close(conns.at(*others.begin()));
    return true;
  }

  // After a failed open: room is made for the person's connection alone.
  bool roomFor(const Conn* c) {
    const bool full = errno == EMFILE || errno == ENFILE;
    return full && c->mine && makeRoom();
  }

  void pause() {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
    paused = true;
    retryAt = Clock::now() + kRetryFor;
  }

  void resume() {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListen;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &e);
    paused = false;
  }

  // Ends the connections whose first bytes did not come in time, and lets
  // the listener try again once its pause is over.
  void expire() {
    const auto now = Clock::now();
    while (!due.empty()) {
      auto found = conns.find(due.front().first);
      const bool waits = found != conns.end() && found->second->stage != Stage::open;
      if (waits && due.front().second > now) break;
      due.pop_front();
      if (waits) close(found->second);
    }
    while (!ending.empty()) {
      auto found = conns.find(ending.front().first);
      if (found != conns.end() && ending.front().second > now) break;
      ending.pop_front();
      if (found != conns.end()) close(found->second);
    }
    if (paused && now >= retryAt) resume();
  }

  bool pipeFor(Way* w, size_t want) {
    if (!spare.empty()) {
      w->pipe[0] = spare.back().fd[0];
      w->pipe[1] = spare.back().fd[1];
      w->cap = spare.back().cap;
      spare.pop_back();
    } else if (::pipe2(w->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return false;
    }
    if (w->cap != want) {
      const int set = ::fcntl(w->pipe[1], F_SETPIPE_SZ, int(want));
      // A user's pipes past the system's bound stay as they are.
      w->cap = size_t(set > 0 ? set : std::max(::fcntl(w->pipe[1], F_GETPIPE_SZ), 0));
    }
    pipeBytes += w->cap;
    return true;
  }

  // Ends a connection at once with a reset: nothing of it lingers here.
  static void refuse(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }

  int64_t ownerOf(int fd, const sockaddr_storage& peer) {
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return kUnknown;
    const std::optional<uid_t> uid = owners.ownerOf(peer, self);
    return uid ? int64_t(*uid) : kUnknown;
  }

  void accept() {
    for (int round = 0; round < kAcceptsPerRound; ++round) {
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof peer;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const bool noFds = errno == EMFILE || errno == ENFILE;
        if (!noFds && errno != ENOBUFS && errno != ENOMEM) {
          // A descriptor is taken before the backlog is looked at: the
          // reserve was let go for nobody.
          if (reserve < 0) reserve = openReserve();
          return;
        }
        // Out of descriptors: the reserve's lets the front see whose
        // connection waits first.
        if (noFds && reserve >= 0) {
          ::close(std::exchange(reserve, -1));
          continue;
        }
        // Out of memory, or no reserve: the listener would stay ready and
        // fail again, so it rests while the connections held are served.
        pause();
        return;
      }
      const int64_t owner = ownerOf(fd, peer);
      const bool mine = owner == int64_t(person);
      if (reserve < 0) {
        // Taken in the reserve's place: only the person's stays, in room
        // that other accounts' connections make; the reserve is taken
        // again either way.
        const bool room = mine && makeRoom();
        if (!room) refuse(fd);
        reserve = openReserve();
        if (!room && mine) {
          pause();
          return;
        }
        if (!room) continue;
      }
      if (!admit(owner, mine)) {
        refuse(fd);
        continue;
      }
      auto* c = new Conn;
      c->client = fd;
      c->id = nextId;
      c->owner = owner;
      c->mine = mine;
      nextId += 2;
      conns.emplace(c->id, c);
      if (!mine) others.insert(c->id);
      due.emplace_back(c->id, Clock::now() + firstBytesWithin);
      // Watched once, for every change (edge-triggered): what comes before
      // the connection is open is looked at when it is due, and only the
      // first bytes wake the peek.
      watch(fd, &c->clientMask, kOpen, tag(c, false));
      // A client speaks first, and its first bytes are often here already.
      peek(c);
    }
    // The round ended after the reserve went for a look: taken again, and
    // the listener, still ready, is looked at next round.
    if (reserve < 0) reserve = openReserve();
  }

  void peek(Conn* c) {
    unsigned char first = 0;
    ssize_t n = ::recv(c->client, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;  // until its next edge
    if (n <= 0) return close(c);
    // SOCKS 5 and 4 begin with their version byte; anything else is HTTP.
    const int kind = first == 5 || first == 4 ? 0 : 1;
    Ahead& a = ahead[kind];
    bool ready = false;
    if (a.fd >= 0 && std::chrono::steady_clock::now() - a.at < kAheadFor) {
      // Only while the engine has not let it go (or said anything) meanwhile.
      pollfd p{a.fd, POLLOUT | POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        c->engine = std::exchange(a.fd, -1);
        ready = p.revents & POLLOUT;
      }
    }
    if (c->engine < 0) {
      dropAhead(kind);
      while ((c->engine = openEngine(kind, &ready)) < 0)
        if (!roomFor(c)) return close(c);
    }
    // The client's bytes wait in its socket until the engine's end is there;
    // on loopback that is before the next look at the epoll, which reports
    // it at once.
    c->stage = Stage::connecting;
    watch(c->engine, &c->engineMask, kOpen, tag(c, true));
    if (ready) connected(c);
    // After this client's bytes went: one for the next client of its kind.
    a.fd = openEngine(kind, &ready);
    a.at = std::chrono::steady_clock::now();
  }

  // A new connection to the engine's inbound of a kind, or -1; *now when it
  // is connected already.
  int openEngine(int kind, bool* now) {
    const sockaddr_storage& to = kind == 0 ? socks : http;
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    noDelay(fd);
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), kind == 0 ? socksLen : httpLen);
    if (r != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    *now = r == 0;
    return fd;
  }

  void dropAhead(int kind) {
    if (ahead[kind].fd >= 0) ::close(ahead[kind].fd);
    ahead[kind].fd = -1;
  }

  // How long the epoll may wait: until the oldest connection opened ahead is
  // too old to keep, the first bytes of the oldest connection are due, the
  // listener's pause is over, or for ever.
  int waitMs() {
    int ms = -1;
    const auto now = std::chrono::steady_clock::now();
    auto until = [&](Clock::time_point at) {
      const int k = at <= now ? 0 : int(std::chrono::ceil<std::chrono::milliseconds>(at - now).count());
      ms = ms < 0 ? k : std::min(ms, k);
    };
    if (!due.empty()) until(due.front().second);
    if (!ending.empty()) until(ending.front().second);
    if (paused) until(retryAt);
    for (int kind : {0, 1}) {
      if (ahead[kind].fd < 0) continue;
      const auto left = ahead[kind].at + kAheadFor - now;
      if (left <= std::chrono::milliseconds(0)) {
        dropAhead(kind);
        continue;
      }
      const int k = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      ms = ms < 0 ? k : std::min(ms, k);
    }
    return ms;
  }

  void connected(Conn* c) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c->engine, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return close(c);
    // The person's connection gets large pipes while the budget lasts.
    const size_t size = c->mine && pipeBytes + 2 * kBigPipe <= kPipeBudget ? kBigPipe : kSmallPipe;
    for (Way* w : {&c->up, &c->down})
      while (!pipeFor(w, size))
        if (!roomFor(c)) return close(c);
    c->stage = Stage::open;
    // Open, each way moves until its socket has no more for now, so no
    // change is missed and nothing is asked of the epoll a round trip.
    step(c);
  }

  // Moves what it can one way; false when the connection broke.
  bool move(Way& w, int from, int to) {
    while (!w.ended) {
      if (w.held > 0) {
        ssize_t out = ::splice(w.pipe[0], nullptr, to, nullptr, w.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (out < 0 && errno == EINTR) continue;
        if (out < 0 && errno == EAGAIN) return true;  // until the target's next edge
        if (out <= 0) return false;
        w.held -= size_t(out);
        continue;
      }
      if (w.readEnd) {
        // Half-close: the other side may still answer.
        w.ended = true;
        ::shutdown(to, SHUT_WR);
        break;
      }
      ssize_t in = ::splice(from, nullptr, w.pipe[1], nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (in < 0 && errno == EINTR) continue;
      if (in < 0 && errno == EAGAIN) return true;  // until the source's next edge
      if (in < 0) return false;
      if (in == 0) w.readEnd = true;
      w.held += size_t(in);
    }
    return true;
  }

  void step(Conn* c) {
    if (!move(c->up, c->client, c->engine) || !move(c->down, c->engine, c->client)) return close(c);
    if (c->up.ended && c->down.ended) return close(c);
    if (c->down.ended && !c->lingers) {
      c->lingers = true;
      ending.emplace_back(c->id, Clock::now() + firstBytesWithin);
    }
  }

  void event(uint64_t data, uint32_t what) {
    auto found = conns.find(data & ~uint64_t(1));
    if (found == conns.end()) return;  // closed by an earlier event of this round
    Conn* c = found->second;
    const bool engine = data & 1;
    switch (c->stage) {
      case Stage::peeking:
        if (engine) return;
        if (what & EPOLLERR) return close(c);
        return peek(c);
      case Stage::connecting:
        // The engine's end reports its connect once; the client waits.
        if (engine && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) connected(c);
        return;
      case Stage::open:
        // Errors and ends show in the splices themselves.
        return step(c);
    }
  }

  void run() {
    // splice into a socket whose peer has gone raises SIGPIPE, and the
    // process may not ignore it for us: this thread never takes it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epollFd, events, 64, waitMs());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == kWake) stop = true;
        else if (data == kListen) accept();
        else event(data, events[i].events);
      }
      if (stop) break;
      expire();
    }
    while (!conns.empty()) close(conns.begin()->second);
    for (const auto& p : spare)
      for (int fd : p.fd) ::close(fd);
    spare.clear();
    dropAhead(0);
    dropAhead(1);
    if (reserve >= 0) ::close(std::exchange(reserve, -1));
  }
};

std::unique_ptr<Front> Front::listen(const std::string& address, int port, int socksPort, int httpPort,
                                     uid_t person, std::string* error, std::chrono::milliseconds firstBytesWithin) {
  auto s = std::make_shared<Shared>();
  s->firstBytesWithin = firstBytesWithin;
  s->person = person;
  sockaddr_storage at;
  socklen_t len = 0;
  std::string where = address + ":" + std::to_string(port);
  if (!parseAddress(address, port, &at, &len)) {
    if (error) *error = "listen tcp " + where + ": not an address";
    return nullptr;
  }
  parseAddress("127.0.0.1", socksPort, &s->socks, &s->socksLen);
  parseAddress("127.0.0.1", httpPort, &s->http, &s->httpLen);
  int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Taken over by every accepted connection: no call for it each time.
  if (fd >= 0) noDelay(fd);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd, 1024) != 0) {
    std::string why = std::strerror(errno);
    for (char& c : why)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (fd >= 0) ::close(fd);
    if (error) *error = "listen tcp " + where + ": " + why;
    return nullptr;
  }
  s->listenFd = fd;
  nonBlocking(fd);
  s->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  s->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = Shared::kWake;
  if (s->epollFd < 0 || s->wakeFd < 0 || ::epoll_ctl(s->epollFd, EPOLL_CTL_ADD, s->wakeFd, &e) != 0) {
    std::string why = std::strerror(errno);
    for (int d : {fd, s->epollFd, s->wakeFd})
      if (d >= 0) ::close(d);
    if (error) *error = "listen tcp " + where + ": " + why;
    return nullptr;
  }
  s->reserve = Shared::openReserve();
  std::unique_ptr<Front> f(new Front());
  f->s_ = std::move(s);
  return f;
}

void Front::serve() {
  if (s_->loop.joinable()) return;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = Shared::kListen;
  ::epoll_ctl(s_->epollFd, EPOLL_CTL_ADD, s_->listenFd, &e);
  s_->loop = std::thread([s = s_] { s->run(); });
  // Named, so that its share of the process can be told apart.
  ::pthread_setname_np(s_->loop.native_handle(), "kolv-front");
}

void Front::stop() {
  if (!s_ || s_->listenFd < 0) return;
  const uint64_t one = 1;
  (void)!::write(s_->wakeFd, &one, sizeof one);
  if (s_->loop.joinable()) s_->loop.join();
  // Never served: the connections in the backlog go with the listener.
  ::close(s_->listenFd);
  ::close(s_->epollFd);
  ::close(s_->wakeFd);
  if (s_->reserve >= 0) ::close(s_->reserve);
  s_->reserve = -1;
  s_->listenFd = s_->epollFd = s_->wakeFd = -1;
}

Front::~Front() { stop(); }

}  // namespace kolvcore
