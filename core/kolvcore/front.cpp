#include "kolvcore/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace kolvcore {

namespace {

constexpr size_t kStack = 128 * 1024;  // a pump needs next to none
constexpr int kPipeSize = 1024 * 1024;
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

// The threads that serve connections. One that has served a connection
// waits a while for the next: a new thread on a busy computer waits for its
// first turn behind everything that runs (milliseconds, twice a connection),
// a sleeping one is woken at once. They never take SIGPIPE: splice into a
// socket whose peer has gone raises it, and the process may not ignore it
// for us.
class Workers {
 public:
  // Never destroyed: idle workers may still wait when the process ends.
  static Workers& get() {
    static Workers* w = new Workers;
    return *w;
  }

  void run(std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      if (idle_ > 0) {
        --idle_;  // taken for this job
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    spawn(std::move(fn));
  }

 private:
  static constexpr auto kIdle = std::chrono::seconds(30);

  void spawn(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int r = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
          std::unique_ptr<std::function<void()>> j(static_cast<std::function<void()>*>(p));
          get().work(std::move(*j));
          return nullptr;
        },
        job);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
      // No thread to spare: run it here; the accept loop waits meanwhile.
      std::unique_ptr<std::function<void()>> j(job);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      (*j)();
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  }

  void work(std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;  // what the job holds goes now, not when the next comes
      std::unique_lock l(mu_);
      ++idle_;
      if (!cv_.wait_for(l, kIdle, [&] { return !jobs_.empty(); })) {
        --idle_;
        return;
      }
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;  // waiting workers no job has taken yet
};

void detached(std::function<void()> fn) { Workers::get().run(std::move(fn)); }

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

struct Front::Shared : std::enable_shared_from_this<Shared> {
  int listenFd = -1;
  sockaddr_storage socks{}, http{};
  socklen_t socksLen = 0, httpLen = 0;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // connection threads
  bool stopping = false;
  std::set<int> fds;  // open connection sockets, shut down on stop

  // One proxied connection; the second pump to end closes both sockets.
  struct Conn {
    int client = -1, engine = -1;
    int pumps = 2;
  };

  bool enter() {
    std::lock_guard g(mu);
    if (stopping) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard g(mu);
    if (--running == 0) cv.notify_all();
  }
  void track(int fd) {
    std::lock_guard g(mu);
    fds.insert(fd);
    if (stopping) ::shutdown(fd, SHUT_RDWR);
  }
  void forget(int fd) {
    std::lock_guard g(mu);
    fds.erase(fd);
    ::close(fd);
  }

  void accept() {
    while (true) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        {
          std::lock_guard g(mu);
          if (stopping) return;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      track(fd);
      if (!enter()) {
        forget(fd);
        continue;
      }
      detached([self = shared_from_this(), fd] {
        self->connection(fd);
        self->leave();
      });
    }
  }

  void connection(int client) {
    unsigned char first = 0;
    ssize_t n;
    do {
      n = ::recv(client, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      forget(client);
      return;
    }
    // SOCKS 5 and 4 begin with their version byte; anything else is HTTP.
    bool socksClient = first == 5 || first == 4;
    const sockaddr_storage& to = socksClient ? socks : http;
    int engine = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (engine < 0) {
      forget(client);
      return;
    }
    track(engine);
    int r;
    do {
      r = ::connect(engine, reinterpret_cast<const sockaddr*>(&to), socksClient ? socksLen : httpLen);
    } while (r < 0 && errno == EINTR);
    if (r != 0) {
      forget(engine);
      forget(client);
      return;
    }
    noDelay(client);
    noDelay(engine);
    auto conn = std::make_shared<Conn>();
    conn->client = client;
    conn->engine = engine;
    if (enter()) {
      detached([self = shared_from_this(), conn] {
        self->pump(conn, conn->engine, conn->client);
        self->leave();
      });
    } else {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(engine, SHUT_RDWR);
      conn->pumps = 1;
    }
    pump(conn, client, engine);
  }

  // Moves bytes from one socket to the other through a pipe, in the kernel.
  void pump(const std::shared_ptr<Conn>& conn, int from, int to) {
    int p[2];
    bool clean = false;
    if (::pipe2(p, O_CLOEXEC) == 0) {
      ::fcntl(p[1], F_SETPIPE_SZ, kPipeSize);
      while (true) {
        ssize_t in = ::splice(from, nullptr, p[1], nullptr, kChunk, SPLICE_F_MOVE);
        if (in < 0 && errno == EINTR) continue;
        if (in == 0) clean = true;
        if (in <= 0) break;
        bool ok = true;
        while (in > 0) {
          ssize_t out = ::splice(p[0], nullptr, to, nullptr, static_cast<size_t>(in), SPLICE_F_MOVE);
          if (out < 0 && errno == EINTR) continue;
          if (out <= 0) {
            ok = false;
            break;
          }
          in -= out;
        }
        if (!ok) break;
      }
      ::close(p[0]);
      ::close(p[1]);
    }
    if (clean) {
      // Half-close: the other side may still answer.
      ::shutdown(to, SHUT_WR);
    } else {
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
    }
    bool last;
    {
      std::lock_guard g(mu);
      last = --conn->pumps == 0;
    }
    if (last) {
      forget(conn->client);
      forget(conn->engine);
    }
  }
};

std::unique_ptr<Front> Front::listen(const std::string& address, int port, int socksPort, int httpPort,
                                     std::string* error) {
  auto s = std::make_shared<Shared>();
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
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd, 1024) != 0) {
    std::string why = std::strerror(errno);
    for (char& c : why)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (fd >= 0) ::close(fd);
    if (error) *error = "listen tcp " + where + ": " + why;
    return nullptr;
  }
  s->listenFd = fd;
  std::unique_ptr<Front> f(new Front());
  f->s_ = std::move(s);
  return f;
}

void Front::serve() {
  if (!s_->acceptor.joinable()) s_->acceptor = std::thread([s = s_] { s->accept(); });
}

void Front::stop() {
  if (!s_ || s_->listenFd < 0) return;
  {
    std::lock_guard g(s_->mu);
    s_->stopping = true;
    for (int fd : s_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(s_->listenFd, SHUT_RDWR);
  if (s_->acceptor.joinable()) s_->acceptor.join();
  ::close(s_->listenFd);
  s_->listenFd = -1;
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->running == 0; });
}

Front::~Front() { stop(); }

}  // namespace kolvcore
