#include "desktop/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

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

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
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
// With stop, waits for input first so that a write on stop ends it.
void copyStream(int from, int to, int stop = -1) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  // Asked once, not by a failing send on every chunk.
  struct stat st{};
  const bool socket = ::fstat(to, &st) == 0 && S_ISSOCK(st.st_mode);
  for (;;) {
    if (stop >= 0) {
      pollfd p[2] = {{from, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
    }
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
  int sock = *fd;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    err << "pipe: " << std::strerror(errno) << "\n";
    ::close(sock);
    return 3;
  }
  // The end of the input is a half-close: replies still due keep coming
  // until the daemon ends its side.
  std::thread up([&] {
    copyStream(inFd, sock, wake[0]);
    ::shutdown(sock, SHUT_WR);
  });
  copyStream(sock, outFd);
  writeAll(wake[1], "x", 1);
  ::shutdown(sock, SHUT_RDWR);  // a write blocked on a full socket fails now
  up.join();
  ::close(wake[0]);
  ::close(wake[1]);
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
      out << name << ": " << addrs.size() << " addresses in " << duration(ms) << "\n";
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
