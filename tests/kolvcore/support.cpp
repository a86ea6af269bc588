/*
 * Gives tests loopback servers that answer them, clients that speak SOCKS5 and HTTP CONNECT
 * through a proxy, and views of other processes through /proc. Most clients start from one dialled
 * socket with timeouts, send a request whole and read the reply to its exact end, so the socket
 * returned carries just the tunnelled bytes. Helpers report failure as -1, false or an empty
 * string, while servers that cannot start throw. The servers run on their own threads, which their
 * destructors stop and join before closing the listening socket.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <chrono>
#include <thread>
#include <vector>

namespace enginetest {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A peer that stays silent for five seconds makes recv or send fail, so a broken tunnel ends in a
// failed check and not in a hung test.
void timeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Binding to port 0 lets the kernel choose, and getsockname then tells which port it chose. Only
// stream sockets listen, as datagram sockets have no such state. The caller owns the descriptor.
int listenLoopback(int type, int* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 128) != 0) || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  *port = ntohs(a.sin_port);
  return fd;
}

// Network order, high byte first: 8080 is 0x1f90 and becomes 0x1f, 0x90.
std::string portBytes(int port) {
  std::string s;
  s += static_cast<char>(port >> 8);
  s += static_cast<char>(port & 0xff);
  return s;
}

// The explicit length keeps the zero bytes; without it the string would end after 0x7f.
std::string ipv4Loopback() { return std::string("\x7f\x00\x00\x01", 4); }

bool socksHello(int fd) { return sendAll(fd, std::string("\x05\x01\x00", 3)) && readExact(fd, 2) == std::string("\x05\x00", 2); }

// Reads a SOCKS5 reply; the bound port in *bound.
bool socksReply(int fd, int* bound) {
  std::string head = readExact(fd, 4);
  if (head.size() != 4 || head[1] != 0) return false;
  // Address type 1 is four bytes and type 4 sixteen; otherwise one more byte gives the length of a
  // name. The two port bytes follow, and all must be read so that none is taken for tunnelled
  // data.
  size_t n = head[3] == 1 ? 4 : head[3] == 4 ? 16 : static_cast<unsigned char>(readExact(fd, 1)[0]);
  std::string rest = readExact(fd, n + 2);
  if (rest.size() != n + 2) return false;
  // Without the casts a byte from 0x80 up could be sign-extended and spoil the sum: 0x1f, 0x90
  // must give 8080.
  if (bound) *bound = (static_cast<unsigned char>(rest[n]) << 8) | static_cast<unsigned char>(rest[n + 1]);
  return true;
}

}  // namespace

// The port is free only at the moment of closing; another process may take it before the caller
// binds, so callers must be ready to retry.
int freePort() {
  int port = 0;
  close(listenLoopback(SOCK_STREAM, &port));
  return port;
}

// The socket is bound but does not listen, so connections to the port are refused while the object
// holds it.
DeadPort::DeadPort() {
  // Without address reuse: no one else's bind can share the port then.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot bind on loopback");
  port_ = ntohs(a.sin_port);
}
DeadPort::~DeadPort() { close(fd_); }

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeouts(fd);
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return where SIGPIPE would end the test process.
bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// All or nothing: end of stream, an error or a timeout gives an empty string, and the bytes read
// so far are lost.
std::string readExact(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  return out;
}

// Reads byte by byte so as not to take anything after the blank line, which in a tunnel already
// belongs to the next reader.
std::string readHead(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return "";
    got += c;
  }
  return got;
}

HttpServer::HttpServer(int status, int delayMs) : status_(status), delayMs_(delayMs) {
  fd_ = listenLoopback(SOCK_STREAM, &port_);
  thread_ = std::thread([this] {
    std::vector<std::thread> conns;
    while (!stop_) {
      // Waits at most 50 ms at a time so that the loop soon sees stop_.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeouts(c);
      {
        std::lock_guard g(mu_);
        // Listed before its thread starts, so the destructor can wake a read in progress. A
        // connection listed after the destructor's pass finds stop_ already set and ends at once.
        open_.push_back(c);
      }
      conns.emplace_back([this, c] {
        while (!stop_) {
          std::string head = readHead(c);
          if (head.empty()) break;
          ++requests_;
          if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
          std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Whatever\r\n";
          // A 204 answer has no body and must not carry a length; for other statuses the zero
          // tells the client not to wait for one.
          if (status_ != 204) answer += "Content-Length: 0\r\n";
          if (!sendAll(c, answer + "\r\n")) break;
        }
        std::lock_guard g(mu_);
        // Removed and closed under one lock, so the destructor cannot shut down a descriptor
        // number that has since been reused.
        std::erase(open_, c);
        close(c);
      });
    }
    for (auto& t : conns) t.join();
  });
}

HttpServer::~HttpServer() {
  stop_ = true;
  shutdown(fd_, SHUT_RDWR);
  {
    std::lock_guard g(mu_);
    for (int c : open_) shutdown(c, SHUT_RDWR);
  }
  thread_.join();
  close(fd_);
}

UdpEcho::UdpEcho() {
  fd_ = listenLoopback(SOCK_DGRAM, &port_);
  thread_ = std::thread([this] {
    char buf[65536];
    while (true) {
      sockaddr_storage from;
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      // This payload ends the thread and is not echoed, so a test cannot use it as its own data.
      if (n == 4 && std::memcmp(buf, "quit", 4) == 0) return;
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port_);
  sendto(s, "quit", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
  thread_.join();
  close(fd_);
}

ServerEngine::ServerEngine() {
  std::string error;
  // A port found free may be taken by another test before the engine binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    vmess = freePort();
    socks = freePort();
    std::string clients = std::string(R"({"clients":[{"id":")") + kUser + R"(","alterId":0}]})";
    std::string config = R"({"log":{"loglevel":"warning","access":"none"},"inbounds":[)"
                         R"({"protocol":"vmess","listen":"127.0.0.1","port":)" +
                         std::to_string(vmess) + R"(,"settings":)" + clients + "}," +
                         R"({"protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(socks) +
                         R"(,"settings":{"auth":"noauth","udp":true}}],)"
                         R"("outbounds":[{"protocol":"freedom"}]})";
    kolvcore::EngineRun::Options o;
    o.log = false;
    run_ = kolvcore::EngineRun::start(config, o, &error);
    // Only a taken port is worth new ports and another try; any other error would come back, so it
    // is reported at once.
    if (run_ || error.find("address already in use") == std::string::npos) break;
  }
  if (!run_) throw std::runtime_error("server engine: " + error);
}

// extra is pasted in as raw JSON after the settings, so unless empty it must begin with a comma.
std::string vmessOutbound(const std::string& tag, int port, const std::string& extra) {
  return R"({"tag":")" + tag + R"(","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"users":[{"id":")" + kUser + R"(","alterId":0}]}]})" + extra + "}";
}

int socksConnect(int proxyPort, int targetPort) {
  int fd = dialLoopback(proxyPort);
  if (fd < 0) return -1;
  if (!socksHello(fd) || !sendAll(fd, std::string("\x05\x01\x00\x01", 4) + ipv4Loopback() + portBytes(targetPort)) ||
      !socksReply(fd, nullptr)) {
    close(fd);
    return -1;
  }
  return fd;
}

int httpConnect(int proxyPort, int targetPort) {
  int fd = dialLoopback(proxyPort);
  if (fd < 0) return -1;
  std::string target = "127.0.0.1:" + std::to_string(targetPort);
  std::string head = roundTrip(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  if (!head.starts_with("HTTP/1.1 200")) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string roundTrip(int fd, const std::string& request) {
  if (!sendAll(fd, request)) return "";
  return readHead(fd);
}

std::string getRequest(int port, bool absolute) {
  std::string host = "127.0.0.1:" + std::to_string(port);
  return std::string("GET ") + (absolute ? "http://" + host + "/generate_204" : "/generate_204") +
         " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The TCP connection stays open until the exchange is over, because the relay lives only as long
// as it does.
std::string socksUdpEcho(int proxyPort, int targetPort, const std::string& payload) {
  int fd = dialLoopback(proxyPort);
  if (fd < 0) return "";
  int relay = 0;
  std::string out;
  if (socksHello(fd) && sendAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) &&
      socksReply(fd, &relay)) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeouts(u);
    sockaddr_in to = loopback(relay);
    // The header is ten bytes: two reserved, fragment 0, address type 1, four of address and two
    // of port. The reply carries the same header, which is cut off below; an empty payload thus
    // looks like no answer.
    std::string datagram = std::string("\x00\x00\x00\x01", 4) + ipv4Loopback() + portBytes(targetPort) + payload;
    // UDP may drop the first datagram while the way is set up: a few tries.
    for (int i = 0; i < 5 && out.empty(); ++i) {
      sendto(u, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{u, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[2048];
      ssize_t n = recv(u, buf, sizeof buf, 0);
      if (n > 10) out.assign(buf + 10, static_cast<size_t>(n - 10));
    }
    close(u);
  }
  close(fd);
  return out;
}

std::string tempDir() {
  std::string t = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/kolvcore-XXXXXX");
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  return t;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = procFile(entry.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // For "42 (a) b) S 7" the text after the last parenthesis gives state S and parent 7. Zombies
    // are left out, as they have ended and only wait to be reaped.
    if (rest >> state >> parent && parent == pid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// A child of the daemon counts as a tunnel core once it has a child itself, and as spare until
// then.
std::vector<pid_t> tunnelCores(pid_t daemon) {
  std::vector<pid_t> out = childrenOf(daemon);
  std::erase_if(out, [](pid_t c) { return childrenOf(c).empty(); });
  return out;
}

std::vector<pid_t> spareCores(pid_t daemon) {
  std::vector<pid_t> out = childrenOf(daemon);
  std::erase_if(out, [](pid_t c) { return !childrenOf(c).empty(); });
  return out;
}

// Waits for exactly one spare, so two also keep it waiting. It looks at least once, even with ms
// at 0.
pid_t awaitSpare(pid_t daemon, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::vector<pid_t> spares = spareCores(daemon);
    if (spares.size() == 1) return spares[0];
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string procFile(const std::string& path) {
  // Not through a stream: the read of a process that ended meanwhile fails
  // with ESRCH, which the stream buffer throws through its iterators.
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // A failed read drops what came before it, so callers do not parse half a file.
  if (n < 0) out.clear();
  return out;
}

// Two pipes tie the processes together: the child writes to one when the body calls ready, and
// waits on the other until the parent closes it. The constructor returns after that byte, or with
// ok_ false if the child exits first.
AsUser::AsUser(uid_t uid, rlim_t files, const std::function<void(const std::function<void()>& ready)>& body) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    // Raising the hard limit needs root, so this comes before the change of user. Others can only
    // lift the soft limit to the hard one, and exit if that is below files.
    if (::geteuid() == 0) r.rlim_max = std::max(r.rlim_max, files);
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur < files) ::_exit(3);
    // Group first: once the user is changed, the right to change the group is gone.
    if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(4);
    body([&] { (void)!::write(ready[1], "r", 1); });
    char c;
    while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  char c = 0;
  // The parent has closed its copy of the write end, so a child that dies early gives end of file
  // here and not an endless wait.
  ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
}

AsUser::~AsUser() {
  if (hold_ >= 0) ::close(hold_);
  // After a failed fork pid_ is -1, and kill would then signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace enginetest
