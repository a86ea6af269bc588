#include "desktop/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "desktop/listen.h"
#include "desktop/system_files.h"
#include "json/json.h"

namespace kolvd::client {

namespace json = kolv::json;

namespace {

// The whole text is one JSON value (what follows it may only be blanks).
bool wholeJson(const std::string& text) {
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> ignore;
  constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag |
                             rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  return !reader.Parse<flags>(ms, ignore).IsError();
}

Error sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("write: ") + std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One line, without its line feed; no time-out and no length bound.
Result<std::string> readLine(int fd) {
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("read: ") + std::strerror(errno));
    if (n == 0) return Error("the daemon closed the connection");
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    if (nl) {
      line.append(buf, static_cast<size_t>(nl - buf));
      return line;
    }
    line.append(buf, static_cast<size_t>(n));
  }
}

constexpr size_t kChunk = 65536;

// Copies from one descriptor to another until the input ends or a read or
// write fails. Plain read and write: splice from a socket into a pipe can
// stall the pipe's reader on this kernel.
void copyStream(int from, int to) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  // Asked once, not by a failing send on every chunk.
  struct stat st{};
  const bool socket = ::fstat(to, &st) == 0 && S_ISSOCK(st.st_mode);
  for (;;) {
    ssize_t n = ::read(from, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Socket writes must not raise SIGPIPE (the callers ignore it for pipes).
    const char* p = buf.get();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = socket ? ::send(to, p, left, MSG_NOSIGNAL) : ::write(to, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

// One direction of the relay: bytes read from one descriptor and not yet
// written to the other. Writes never block (the caller waits for EPOLLOUT).
struct Leg {
  int from, to;
  bool toSocket;
  std::unique_ptr<char[]> buf{new char[kChunk]};
  size_t at = 0, len = 0;  // what is still to write
  bool ended = false;      // the input has ended or failed
  bool failed = false;     // a write failed: what is left is dropped

  bool empty() const { return at == len; }
  bool wantsInput() const { return !ended && empty(); }

  // Reads what is there and passes on what the output takes at once.
  void take() {
    const ssize_t n = ::read(from, buf.get(), kChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      ended = true;
      return;
    }
    at = 0;
    len = static_cast<size_t>(n);
    give();
  }
  // Writes until done or the output is full; false once a write failed.
  bool give() {
    while (!empty()) {
      const ssize_t w = toSocket ? ::send(to, buf.get() + at, len - at, MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::write(to, buf.get() + at, len - at);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) return true;
      if (w <= 0) {
        failed = ended = true;
        at = len = 0;
        return false;
      }
      at += static_cast<size_t>(w);
    }
    return true;
  }
};

// The relay's three descriptors in one epoll set. epoll rather than poll:
// poll puts the thread on every descriptor's wait queue and takes it off
// again on each call, under the same locks the daemon's and the app's
// writes take to wake it; on a virtual machine that contention costs more
// than the copy. Descriptors epoll refuses (regular files, /dev/null) are
// always ready, as poll would report them.
class Watch {
 public:
  static constexpr int kSlots = 3;
  Watch() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Watch() {
    if (ep_ >= 0) ::close(ep_);
  }
  bool ok() const { return ep_ >= 0; }

  // What slot i waits for. With keep, the descriptor stays in the set even
  // with no events, so that its errors and hang-ups are still reported;
  // without, it leaves the set (else a hang-up it no longer cares about
  // would be reported again and again). False when epoll failed.
  bool want(int i, int fd, uint32_t events, bool keep) {
    Slot& s = slots_[i];
    s.events = events;
    if (s.always) return true;
    const bool in = events || keep;
    if (in == s.in && (!in || events == s.set)) return true;
    epoll_event e{};
    e.events = events;
    e.data.u32 = static_cast<uint32_t>(i);
    const int op = !in ? EPOLL_CTL_DEL : s.in ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(ep_, op, fd, &e) != 0) {
      if (op != EPOLL_CTL_ADD || errno != EPERM) return false;
      s.always = true;
      return true;
    }
    s.in = in;
    s.set = events;
    return true;
  }

  // Waits; what each slot reported. False when the wait failed.
  bool wait(uint32_t (&got)[kSlots]) {
    int timeout = -1;
    for (int i = 0; i < kSlots; ++i) {
      got[i] = 0;
      if (slots_[i].always && slots_[i].events) {
        got[i] = slots_[i].events;
        timeout = 0;
      }
    }
    epoll_event ev[kSlots];
    const int n = ::epoll_wait(ep_, ev, kSlots, timeout);
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < n; ++i) got[ev[i].data.u32] |= ev[i].events;
    return true;
  }

 private:
  struct Slot {
    uint32_t events = 0;  // wanted
    uint32_t set = 0;     // as registered
    bool in = false;      // in the epoll set
    bool always = false;  // refused by epoll: always ready
  };
  int ep_;
  Slot slots_[kSlots];
};

std::string duration(int64_t ms) {
  // Written the way durations usually read: 0s, 250ms, 1.5s, 20s, 1m0.5s.
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    std::string t = f;
    while (t.back() == '0') t.pop_back();
    out += t;
  }
  return out + "s";
}

}  // namespace

int call(const std::string& socket, const std::string& method, const std::vector<std::string>& args,
         std::ostream& out, std::ostream& err) {
  json::Value params = json::Value::object();
  for (const auto& arg : args) {
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      err << "not KEY=VALUE: " << arg << "\n";
      return 2;
    }
    std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
    json::Value v;
    if (value.starts_with("@")) {
      auto text = readWhole(value.substr(1));
      if (!text.ok()) {
        err << text.error.text << "\n";
        return 2;
      }
      v = json::Value(std::move(*text));
    } else if (auto decoded = wholeJson(value) ? json::decode(value) : std::nullopt) {
      v = std::move(*decoded);
    } else {
      v = json::Value(value);
    }
    params.set(key, std::move(v));  // a key given twice keeps its last value
  }
  json::Value request = json::Value::object();
  request.set("id", 1);
  request.set("method", method);
  request.set("params", std::move(params));

  auto fd = dial(socket);
  if (!fd.ok()) {
    err << "no daemon: " << fd.error.text << "\n";
    return 3;
  }
  int code = 0;
  if (Error e = sendAll(*fd, json::encode(request) + "\n")) {
    err << e.text << "\n";
    code = 3;
  } else if (auto line = readLine(*fd); !line.ok()) {
    err << "no answer: " << line.error.text << "\n";
    code = 3;
  } else {
    std::string why;
    auto reply = json::decode(*line, &why);
    const json::Value* error = reply && reply->isObject() ? reply->find("error") : nullptr;
    if (!reply || !reply->isObject() || (error && !error->isString() && !error->isNull())) {
      if (why.empty())
        why =
            reply && reply->isObject() ? "the error is not a string" : "the reply is not an object";
      err << "no answer: " << why << "\n";
      code = 3;
    } else if (error && error->isString() && !error->str().empty()) {
      err << error->str() << "\n";
      code = 1;
    } else {
      const json::Value* result = reply->find("result");
      out << (result ? json::encode(*result) : "null") << "\n";
      out.flush();
    }
  }
  ::close(*fd);
  return code;
}

int watch(const std::string& socket, int outFd, std::ostream& err) {
  ::signal(SIGPIPE, SIG_IGN);
  auto fd = dial(socket);
  if (!fd.ok()) {
    err << "no daemon: " << fd.error.text << "\n";
    return 3;
  }
  if (Error e = sendAll(*fd, "{\"method\":\"subscribe\"}\n")) {
    err << e.text << "\n";
    ::close(*fd);
    return 3;
  }
  copyStream(*fd, outFd);
  ::close(*fd);
  return 0;
}

int relay(const std::string& socket, int inFd, int outFd, std::ostream& err) {
  ::signal(SIGPIPE, SIG_IGN);
  auto fd = dial(socket);
  if (!fd.ok()) {
    err << "no daemon: " << fd.error.text << "\n";
    return 3;
  }
  const int sock = *fd;
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  // A write that would block waits for EPOLLOUT instead, so a full output
  // never holds back the other direction. The output's flags are put back:
  // a terminal may share them with the shell.
  struct stat st{};
  const bool outSocket = ::fstat(outFd, &st) == 0 && S_ISSOCK(st.st_mode);
  const int outFlags = outSocket ? -1 : ::fcntl(outFd, F_GETFL);
  if (outFlags >= 0 && !(outFlags & O_NONBLOCK)) ::fcntl(outFd, F_SETFL, outFlags | O_NONBLOCK);

  // One thread, one wait over both directions (a hand-over between threads
  // costs a wake-up per line). Each direction holds at most one chunk; its
  // input is read only once the chunk has been passed on.
  Leg up{inFd, sock, true}, down{sock, outFd, outSocket};
  Watch watch;
  // epoll takes a descriptor once: an output that is the input is watched
  // through a copy.
  const int outWatch = outFd == inFd ? ::fcntl(outFd, F_DUPFD_CLOEXEC, 0) : outFd;
  if (!watch.ok() || outWatch < 0) {
    err << "epoll: " << std::strerror(errno) << "\n";
    if (outWatch >= 0 && outWatch != outFd) ::close(outWatch);
    if (outFlags >= 0 && !(outFlags & O_NONBLOCK)) ::fcntl(outFd, F_SETFL, outFlags);
    ::close(sock);
    return 3;
  }
  bool halfClosed = false;
  for (;;) {
    // The end of the input is a half-close: replies still due keep coming
    // until the daemon ends its side.
    if (up.ended && up.empty() && !halfClosed) {
      ::shutdown(sock, SHUT_WR);
      halfClosed = true;
    }
    if (down.ended && down.empty()) break;
    // The output is always watched: a reader that has gone (EPOLLERR) ends
    // the relay without waiting for the next line to fail.
    constexpr uint32_t in = EPOLLIN, out = EPOLLOUT, none = 0;
    if (!watch.want(0, inFd, up.wantsInput() ? in : none, false) ||
        !watch.want(1, sock, (down.wantsInput() ? in : none) | (up.empty() ? none : out), false) ||
        !watch.want(2, outWatch, down.empty() ? none : out, true))
      break;
    uint32_t got[Watch::kSlots];
    if (!watch.wait(got)) break;
    if (got[0] && up.wantsInput()) up.take();
    if (got[1] & (EPOLLOUT | EPOLLERR | EPOLLHUP) && !up.empty()) up.give();
    if (got[1] & (EPOLLIN | EPOLLERR | EPOLLHUP) && down.wantsInput()) down.take();
    if (got[2] & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
      if (down.empty() || !down.give()) break;
    }
    if (down.failed) break;  // the output is gone
  }
  if (outWatch != outFd) ::close(outWatch);
  if (outFlags >= 0 && !(outFlags & O_NONBLOCK)) ::fcntl(outFd, F_SETFL, outFlags);
  ::close(sock);
  return 0;
}

int lookup(const std::vector<std::string>& names, std::ostream& out) {
  int code = 0;
  for (const auto& name : names) {
    auto begun = std::chrono::steady_clock::now();
    // The request lives on the heap: a resolution that outlasts the limit
    // cannot always be cancelled and then still writes into it.
    auto* req = new gaicb{};
    auto* hints = new addrinfo{};
    hints->ai_family = AF_UNSPEC;
    hints->ai_socktype = SOCK_STREAM;
    req->ar_name = ::strdup(name.c_str());
    req->ar_request = hints;
    gaicb* list[1] = {req};
    std::string error;
    std::set<std::string> addrs;
    int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc == 0) {
      timespec limit{20, 0};
      auto deadline = begun + std::chrono::seconds(20);
      while ((rc = ::gai_error(req)) == EAI_INPROGRESS) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::seconds(0)) break;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        limit = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::gai_suspend(list, 1, &limit);
      }
    }
    bool leak = false;
    if (rc == EAI_INPROGRESS) {
      leak = ::gai_cancel(req) == EAI_NOTCANCELED;
      error = "no answer within 20s";
    } else if (rc != 0) {
      error = ::gai_strerror(rc);
    } else {
      for (addrinfo* a = req->ar_result; a; a = a->ai_next) {
        char host[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) == 0)
          addrs.insert(host);
      }
      ::freeaddrinfo(req->ar_result);
    }
    int64_t ms = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - begun)
                     .count();
    ms = (ms + 500) / 1000;
    if (error.empty()) {
      out << name << ": " << addrs.size() << (addrs.size() == 1 ? " address" : " addresses")
          << " in " << duration(ms) << "\n";
    } else {
      out << name << ": " << error << " (" << duration(ms) << ")\n";
      code = 1;
    }
    out.flush();
    if (!leak) {
      ::free(const_cast<char*>(req->ar_name));
      delete hints;
      delete req;
    }
  }
  return code;
}

}  // namespace kolvd::client
