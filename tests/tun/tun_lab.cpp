/*
 * Builds a small internet out of two network namespaces joined by a veth pair, and gives tests the
 * means to drive a tunnel through it. Lab::start lays out addresses and routes, then opens the
 * listeners, each served by its own thread, and runs the location server in the internet
 * namespace. Engine and daemon run in the client namespace as Child processes, whose piped output
 * tells when they are ready. Probes act in the namespace of the calling thread, so a test holds an
 * Enter while it uses them. One stop pipe ends the serving threads, and the destructor undoes even
 * a half-finished start.
 */
#include "tun_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kolvcore/tun_run.h"

namespace tunlab {

using kolv::json::Array;
using kolv::json::Object;
using kolv::json::Value;
namespace fs = std::filesystem;

namespace {

// Keeps the names of several labs in one process apart; the process id does the same between
// processes.
std::atomic<int> labCount{0};

// On failure why receives the whole command and then the runner's reason, in the form "ip netns
// add NAME: reason". On success why is left as it was.
bool ip(const std::vector<std::string>& args, std::string& why) {
  auto r = kolvcore::tun::detail::run("ip", args);
  if (!r.ok()) why = "ip";
  for (auto& a : args) if (!r.ok()) why += " " + a;
  if (!r.ok()) why += ": " + r.why();
  return r.ok();
}

// /run/netns, where "ip netns" keeps the namespaces' names, must be a
// mount point; ip makes it one the first time and leaves it mounted, and a
// chroot with it mounted cannot be unmounted. Where it is not one yet, the
// labs mount a tmpfs of their own there, named kNetnsMount, and the last lab
// to leave it empty unmounts it; one that was there before is left alone.
// Labs of every test process take turns at that through a lock on /run.
constexpr const char* kNetnsRun = "/run/netns";
// This is the mount's source field in mountinfo, the mark by which unmountNetnsRun knows a mount
// made by a lab.
constexpr const char* kNetnsMount = "kolvtun-netns";

// Holds an exclusive flock on the folder /run and blocks until it is free. The kernel drops the
// lock when the descriptor is closed, so a process that dies does not keep the others waiting.
// When /run cannot be opened, the work goes on without a lock.
class RunLock {
 public:
  RunLock() : fd_(open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~RunLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

// The source of the topmost mount at /run/netns, "" when none is there.
std::string netnsMountSource() {
  std::ifstream in("/proc/self/mountinfo");
  std::string source, line;
  // A later mount on the same point comes later in the list and overwrites source, which leaves
  // the topmost one at the end.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    if (point != kNetnsRun) continue;
    // The number of optional fields before the lone "-" varies, so they are skipped up to it; the
    // type and the source follow.
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type >> source;
  }
  return source;
}

// Call it with a RunLock held: the check and the mount are two steps, and two labs between them
// would mount twice. A mount of any source is good enough and is left as it is.
bool mountNetnsRun(std::string& why) {
  if (!netnsMountSource().empty()) return true;
  std::error_code ec;
  fs::create_directories(kNetnsRun, ec);
  // The error from creating the folder is not looked at, because a missing folder makes this mount
  // fail and report it.
  if (mount(kNetnsMount, kNetnsRun, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
    why = std::string("mount ") + kNetnsRun + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void unmountNetnsRun() {
  std::error_code ec;
  // Names of other labs keep the folder from being empty and so keep the mount. If the folder
  // cannot be read, is_empty returns false and the mount stays too.
  if (netnsMountSource() == kNetnsMount && fs::is_empty(kNetnsRun, ec)) umount2(kNetnsRun, UMOUNT_NOFOLLOW);
}

// Takes literal addresses only, IPv4 tried first; no name is looked up. On false the length is not
// set, so the caller must not use the result unless it knows the address is well formed.
bool fill(sockaddr_storage& ss, socklen_t& len, const std::string& addr, int port) {
  ss = {};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(port));
    len = sizeof *a4;
    return true;
  }
  if (inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    len = sizeof *a6;
    return true;
  }
  return false;
}

// Any family but IPv4 is read as IPv6, which is enough for sockets made from fill().
std::string peerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

// A send or recv that waits longer than this fails instead of hanging the test. On Linux the send
// timeout bounds connect as well.
void timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into a false return, where SIGPIPE would end the whole test process.
bool sendAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Puts a name in DNS wire form, each label after its length byte and a zero byte at the end:
// "web.lab" becomes 3 web 3 lab 0, nine bytes. Labels must stay within the 63 bytes DNS allows.
std::string dnsName(const std::string& name) {
  std::string out;
  std::stringstream ss(name);
  for (std::string label; std::getline(ss, label, '.');) out += char(label.size()) + label;
  return out + '\0';
}

}  // namespace

// ---- processes and namespaces

Child& Child::operator=(Child&& o) noexcept {
  // The process held so far is stopped before the new one is taken over. The source is left with
  // -1 everywhere, so its own stop() does nothing and the process has one owner.
  if (this != &o) {
    stop();
    pid = o.pid, out = o.out, in = o.in;
    o.pid = o.out = o.in = -1;
  }
  return *this;
}

// Compares whole lines only. The buffer is local, so whatever was read after the matching line is
// lost to later readers of the pipe. False means the time ran out, the output ended or there is no
// pipe.
bool Child::awaitLine(const std::string& needle, int timeoutMs, std::string* seen) {
  std::string buf;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out >= 0) {
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      std::string line = buf.substr(0, nl);
      if (seen) *seen += line + "\n";
      if (line.find(needle) != std::string::npos) return true;
    }
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{out, POLLIN, 0};
    // A timeout and an interrupted poll both go round again; the time left, worked out anew from
    // the fixed deadline, decides when to give up.
    if (poll(&p, 1, left) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out, chunk, sizeof chunk);
    if (n <= 0) {
      // The last piece without a newline is not searched, but it goes into seen so that an error
      // message shows all the output.
      if (seen) *seen += buf;
      return false;
    }
    buf.append(chunk, size_t(n));
  }
  return false;
}

void Child::kill(int sig) {
  if (pid > 0) ::kill(pid, sig);
}

// Closing its input first lets a child that waits for the end of input finish by itself. The wait
// has no time limit, so the child must end on SIGTERM. Setting pid and descriptors to -1 makes a
// second call harmless and keeps a signal from reaching a reused pid.
void Child::stop() {
  if (in >= 0) close(in), in = -1;
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  if (out >= 0) close(out), out = -1;
}

// Standard output and error share one pipe. A netnsFd of -1 leaves the child in the caller's
// namespace. Once forked, a failure shows only in the child's exit status, 126 for the namespace
// and 127 for the program, and in its output ending early.
Child spawn(const std::vector<std::string>& args, int netnsFd, bool pipeIn) {
  Child c;
  int out[2], in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children; a stray write end would hold off the end
  // of output for good. The copies dup2 makes on 0, 1 and 2 do not carry the flag and survive
  // exec.
  if (pipe2(out, O_CLOEXEC) != 0) return c;
  if (pipeIn && pipe2(in, O_CLOEXEC) != 0) return c;
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  // Found here: after fork only plain system calls are safe.
  if (copy[0].find('/') == std::string::npos) {
    std::stringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
      if (access((dir + "/" + copy[0]).c_str(), X_OK) == 0) {
        copy[0] = dir + "/" + copy[0];
        break;
      }
  }
  // argv points into the strings of copy, so copy must not change from here until exec.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (netnsFd >= 0 && setns(netnsFd, CLONE_NEWNET) != 0) _exit(126);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (pipeIn) dup2(in[0], 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's write end closed, reading out reaches its end once the child and its heirs
  // are gone.
  close(out[1]);
  if (pipeIn) close(in[0]);
  c.pid = pid;
  c.out = out[0];
  c.in = pipeIn ? in[1] : -1;
  return c;
}

// setns moves the calling thread alone, which is why the old namespace is read from thread-self.
// Sockets stay in the namespace they were made in, so they keep working after the thread has
// returned.
Enter::Enter(int netnsFd) {
  old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ = old_ >= 0 && setns(netnsFd, CLONE_NEWNET) == 0;
}

// Must run on the thread that made the object, since that is the thread it moves back.
Enter::~Enter() {
  if (old_ >= 0) {
    setns(old_, CLONE_NEWNET);
    close(old_);
  }
}

// ---- the lab

Lab::Lab() {
  // Process 4242 names its first lab's namespaces "kolvtun4242n0c" and "kolvtun4242n0i".
  std::string tag = "kolvtun" + std::to_string(getpid()) + "n" + std::to_string(labCount++);
  clientName_ = tag + "c";
  internetName_ = tag + "i";
}

Lab::~Lab() {
  // The byte is never read, so the pipe stays readable and this single write wakes all serving
  // threads. They are joined before the sockets are closed, so no thread touches a closed
  // descriptor or one reused for something else.
  if (stop_[1] >= 0) {
    char b = 1;
    (void)!write(stop_[1], &b, 1);
  }
  for (auto& t : threads_) t.join();
  for (int s : sockets_) close(s);
  for (int fd : stop_)
    if (fd >= 0) close(fd);
  // The server's process and the two descriptors would each keep a namespace alive after its name
  // is deleted, so they go first.
  location_.reset();
  if (clientFd_ >= 0) close(clientFd_);
  if (internetFd_ >= 0) close(internetFd_);
  // Deleting a name that was never made fails, which is ignored; a start that broke off between
  // the two names is cleaned up the same way.
  if (named_) {
    RunLock turn;
    std::string ignored;
    ip({"netns", "del", clientName_}, ignored);
    ip({"netns", "del", internetName_}, ignored);
    unmountNetnsRun();
  }
  // /etc/netns goes too when no other namespace's folder is left in it.
  std::error_code kept;
  if (!etc_.empty() && fs::remove_all(etc_) > 0) fs::remove(fs::path(etc_).parent_path(), kept);
  if (!dir_.empty()) fs::remove_all(dir_);
}

// Enters the namespace only to create the socket; the thread that serves it may run anywhere. Each
// socket returned is also kept in sockets_, and the destructor closes it, not the caller. Any
// failure gives -1.
int Lab::listenIn(int netnsFd, const char* addr, int port, int type) {
  Enter in(netnsFd);
  if (!in.ok()) return -1;
  sockaddr_storage ss;
  socklen_t len;
  if (!fill(ss, len, addr, port)) return -1;
  int fd = socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Datagram sockets are ready once bound; only stream sockets need listen.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  sockets_.push_back(fd);
  return fd;
}

// May fail at any step with the reason in why. What was made by then stays recorded in the
// members, and the destructor removes it.
bool Lab::start(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root";
    return false;
  }
  char tmpl[] = "/tmp/kolvtun-XXXXXX";
  if (!mkdtemp(tmpl)) {
    why = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  const std::string& c = clientName_;
  const std::string& i = internetName_;
  {
    // The lock covers both the mount and the new names. Otherwise another lab that is leaving
    // could find the fresh mount still empty and unmount it before the first name is there.
    RunLock turn;
    named_ = true;
    if (!mountNetnsRun(why) || !ip({"netns", "add", c}, why) || !ip({"netns", "add", i}, why)) return false;
  }
  // These descriptors are what setns needs later, for listeners and for child processes.
  clientFd_ = open(("/run/netns/" + c).c_str(), O_RDONLY | O_CLOEXEC);
  internetFd_ = open(("/run/netns/" + i).c_str(), O_RDONLY | O_CLOEXEC);
  if (clientFd_ < 0 || internetFd_ < 0) {
    why = "namespaces cannot be opened";
    return false;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"-n", c, "link", "set", "lo", "up"},
      {"-n", i, "link", "set", "lo", "up"},
      {"-n", c, "link", "add", "up0", "type", "veth", "peer", "name", "down0", "netns", i},
      {"-n", c, "addr", "add", std::string(clientAddr) + "/24", "dev", "up0"},
      {"-n", c, "-6", "addr", "add", std::string(clientAddr6) + "/64", "dev", "up0", "nodad"},
      // No link-local addresses: their DAD would change the snapshots the
      // tests compare.
      {"-n", c, "link", "set", "up0", "addrgenmode", "none"},
      {"-n", i, "link", "set", "down0", "addrgenmode", "none"},
      {"-n", c, "link", "set", "up0", "up"},
      {"-n", i, "addr", "add", std::string(locationAddr) + "/24", "dev", "down0"},
      {"-n", i, "-6", "addr", "add", "fd00:200::1/64", "dev", "down0", "nodad"},
      {"-n", i, "link", "set", "down0", "up"},
      {"-n", c, "route", "add", "default", "via", locationAddr},
      {"-n", c, "-6", "route", "add", "default", "via", "fd00:200::1"},
      {"-n", i, "addr", "add", std::string(webAddr) + "/32", "dev", "lo"},
      {"-n", i, "addr", "add", std::string(dnsAddr) + "/32", "dev", "lo"},
      // nodad: even on lo the address stays tentative until the kernel's DAD
      // work runs, and a bind before that fails.
      {"-n", i, "-6", "addr", "add", std::string(webAddr6) + "/128", "dev", "lo", "nodad"},
  };
  // The order counts: the pair must exist before its addresses, and both ends are up before the
  // default routes, whose gateways must be reachable on the link.
  for (auto& s : steps)
    if (!ip(s, why)) return false;
  // What "ip netns exec" puts in place of /etc/resolv.conf.
  std::error_code ec;
  etc_ = "/etc/netns/" + c;
  fs::create_directories(etc_, ec);
  if (!(std::ofstream(etc_ + "/resolv.conf") << "nameserver " << dnsAddr << "\noptions timeout:2\n")) {
    why = "no " + etc_ + "/resolv.conf";
    return false;
  }

  // Must exist before the first thread starts, since each one polls its read end.
  if (pipe2(stop_, O_CLOEXEC) != 0) {
    why = "no pipe";
    return false;
  }
  // The third value picks what serve() does: 0 is the web answer, 1 sends as many bytes as asked,
  // 2 echoes, 3 is the web answer after a delay.
  for (auto [addr, port, kind] : {std::tuple{webAddr, webPort, 0}, {webAddr6, webPort, 0}, {locationAddr, webPort, 0},
                                  {webAddr, bulkPort, 1}, {webAddr, echoPort, 2}, {webAddr, slowPort, 3}}) {
    int fd = listenIn(internetFd_, addr, port, SOCK_STREAM);
    if (fd < 0) {
      why = std::string("no listener on ") + addr;
      return false;
    }
    // The descriptor and the kind are copied into the thread, because the loop's variables are
    // gone before it ends.
    threads_.emplace_back([this, fd, kind = kind] { serve(fd, kind); });
  }
  // On every address of the internet side: the tunnel's engine asks it
  // behind the location server, a leak would ask it on the link.
  // Its own address gets a socket of its own, so that the answers come from
  // the address asked, as a resolver insists.
  for (const char* addr : {"0.0.0.0", dnsAddr}) {
    // Both sockets use port 53. SO_REUSEADDR, set in listenIn, lets the general and the specific
    // address be bound side by side, and the kernel hands a query to the more specific one.
    int dns = listenIn(internetFd_, addr, 53, SOCK_DGRAM);
    if (dns < 0) {
      why = std::string("no DNS listener on ") + addr;
      return false;
    }
    threads_.emplace_back([this, dns] { serveDns(dns); });
  }

  // The location's engine server: VLESS in, direct out; it knows the web
  // server's name the way a real one would learn it from its resolver.
  Value server = Object{
      {"log", Object{{"loglevel", "warning"}, {"access", accessLog()}}},
      {"dns", Object{{"hosts", Object{{webName, webAddr}}}}},
      {"inbounds", Array{Object{{"listen", locationAddr},
                                {"port", locationPort},
                                {"protocol", "vless"},
                                {"settings", Object{{"clients", Array{Object{{"id", userId}}}}, {"decryption", "none"}}}}}},
      {"outbounds", Array{Object{{"protocol", "freedom"}, {"settings", Object{{"domainStrategy", "UseIP"}}}}}},
  };
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server opens it.
  std::ofstream(dir_ + "/location.json") << kolv::json::encode(server);
  location_ = spawn({"v2ray", "-config", dir_ + "/location.json"}, internetFd_);
  std::string seen;
  // Waits for the server's own word instead of a fixed pause; on failure its output so far becomes
  // the reason.
  if (!location_->awaitLine("started", 10000, &seen)) {
    why = "the location server did not start: " + seen;
    return false;
  }
  return true;
}

// Serves one connection at a time and leaves the others in the listen queue. The socket timeouts
// of ten seconds keep a silent client from holding the listener for good.
void Lab::serve(int listener, int kind) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
    // The stop pipe is looked at before the listener, so a waiting connection does not delay the
    // end of the lab.
    if (p[1].revents) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeouts(fd, 10);
    char buf[65536];
    if (kind == 0 || kind == 3) {
      std::string req;
      // Headers may come in pieces, so reading goes on to the blank line. When the client ends or
      // times out first, it is answered anyway.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      if (kind == 3) {
        // A far-away server: the answer comes late (or at once when the lab ends).
        pollfd stop{stop_[0], POLLIN, 0};
        poll(&stop, 1, slowMs);
      }
      std::string body = "kolv-web " + peerText(peer) + "\n";
      std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      sendAll(fd, resp.data(), resp.size());
    } else if (kind == 1) {
      std::string line;
      while (line.find('\n') == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, size_t(n));
      }
      // The client sends a decimal count and a newline. For 100000 the loop sends 65536 bytes and
      // then 34464; text that is no number counts as 0 and sends nothing.
      long long want = std::atoll(line.c_str());
      std::memset(buf, 'k', sizeof buf);
      while (want > 0) {
        size_t n = size_t(std::min<long long>(want, sizeof buf));
        if (!sendAll(fd, buf, n)) break;
        want -= (long long)n;
      }
    } else {
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        if (!sendAll(fd, buf, size_t(n))) break;
    }
    // The request is read whole, so closing now ends cleanly; waiting for
    // the peer's close would wait out the engine's idle time.
    close(fd);
  }
}

// Answers A queries for the web server's and the location's names, and
// NXDOMAIN for other names.
void Lab::serveDns(int sock) {
  // Kept in wire form so that the name in a query can be compared byte for byte without decoding.
  // The comparison minds upper and lower case.
  const std::vector<std::pair<std::string, const char*>> known = {{dnsName(webName), webAddr},
                                                                  {dnsName(locationName), locationAddr}};
  for (;;) {
    pollfd p[2] = {{sock, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
    if (p[1].revents) return;
    unsigned char q[512];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(sock, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The least a query can be: the 12-byte header, the zero byte of an empty name, and two bytes
    // each for type and class.
    if (n < 12 + 5) continue;
    // Steps from one length byte to the next until the zero that ends the name: for "web.lab" end
    // goes 12, 16, 20. The check below then makes sure that type and class lie inside the packet.
    size_t end = 12;
    while (end < size_t(n) && q[end]) end += q[end] + 1;
    if (end + 5 > size_t(n)) continue;
    std::string name(reinterpret_cast<char*>(q + 12), end + 1 - 12);
    bool typeA = q[end + 1] == 0 && q[end + 2] == 1;
    auto entry = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == name; });
    bool hit = entry != known.end();
    // The reply begins as a copy of header and question, so it carries the asker's ID. Anything
    // after the question is cut off, and the counts for it are set to zero below.
    std::string r(reinterpret_cast<char*>(q), end + 5);
    r[2] = char(0x81);
    // The low four bits are the result code: 0 for a known name, 3 (NXDOMAIN) for any other.
    r[3] = char(hit ? 0x80 : 0x83);
    // A known name asked for another type, such as AAAA, gets no error and no records, which tells
    // the asker that the name itself exists.
    r[6] = 0, r[7] = char(hit && typeA ? 1 : 0);
    r[8] = r[9] = r[10] = r[11] = 0;
    if (hit && typeA) {
      // The record's name is a pointer to offset 12, where the question's name begins; then come
      // type A, class IN, a lifetime of 60 seconds and a data length of 4. The explicit 12 is
      // needed because the text holds zero bytes.
      r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
      in_addr a{};
      inet_pton(AF_INET, entry->second, &a);
      r.append(reinterpret_cast<char*>(&a), 4);
    }
    sendto(sock, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

Value Lab::tunSettings() {
  Array routes;
  for (auto& r : publicRoutes({"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                               "169.254.0.0/16", "224.0.0.0/3"}))
    routes.push_back(r);
  routes.push_back("::/0");
  return Object{
      {"name", "KOLV"},
      {"mtu", Value::number("1500")},
      {"gateway", Array{"172.19.0.1/30", "fd19:6b6f:6c76::1/126"}},
      {"dns", Array{"172.19.0.2"}},
      {"autoSystemRoutingTable", routes},
      {"autoOutboundsInterface", "auto"},
      {"autoSystemWfpBlockLeak", Array{"dns", "misconfigtun"}},
  };
}

// The port and the user id are those the location server in start() accepts. The address may also
// be the location's name, which serveDns can resolve.
Value Lab::locationOutbound(const std::string& address) {
  return Object{{"tag", "proxy"},
                {"protocol", "vless"},
                {"settings", Object{{"vnext", Array{Object{{"address", address},
                                                           {"port", locationPort},
                                                           {"users", Array{Object{{"id", userId}, {"encryption", "none"}}}}}}}}}};
}

// Has a socks inbound and no tun one: this is the form the demo passes through desktopConfig
// before it starts the daemon.
Value Lab::locationConfig(const std::string& address) {
  return Object{
      {"remarks", "Лаборатория"},
      {"inbounds", Array{Object{{"tag", "socks-in"},
                                 {"protocol", "socks"},
                                 {"listen", "127.0.0.1"},
                                 {"port", 10808},
                                 {"sniffing", Object{{"enabled", true}, {"destOverride", Array{"http", "tls", "quic"}}}}}}},
      {"outbounds", Array{locationOutbound(address), Object{{"tag", "direct"}, {"protocol", "freedom"}}}},
      {"dns", Object{{"servers", Array{dnsAddr}}}},
  };
}

// Port 53 traffic from the tunnel goes to the dns outbound, which takes over types 1 and 28 (A and
// AAAA) and answers the rest with code 5, refused. Other traffic matches no rule and takes the
// first outbound, the proxy.
Value Lab::tunConfig() {
  // As the daemon hands it to the engine: keys sorted, its own log section.
  return Object{
      {"dns", Object{{"queryStrategy", "UseIPv4"}, {"servers", Array{dnsAddr}}}},
      {"inbounds", Array{Object{{"port", 0},
                                {"protocol", "tun"},
                                {"settings", tunSettings()},
                                {"sniffing", Object{{"destOverride", Array{"http", "tls"}}, {"enabled", true}, {"routeOnly", false}}},
                                {"tag", "tun-in"}}}},
      {"log", Object{{"access", "none"}, {"loglevel", "warning"}}},
      {"outbounds",
       Array{Object{{"protocol", "vless"},
                    {"settings", Object{{"vnext", Array{Object{{"address", locationAddr},
                                                               {"port", locationPort},
                                                               {"users", Array{Object{{"encryption", "none"}, {"id", userId}}}}}}}}},
                    {"tag", "proxy"}},
             Object{{"protocol", "dns"},
                    {"settings", Object{{"rules", Array{Object{{"action", "hijack"}, {"qType", "1,28"}},
                                                        Object{{"action", "return"}, {"rCode", 5}}}}}},
                    {"tag", "dns-out"}}}},
      {"routing", Object{{"rules", Array{Object{{"inboundTag", Array{"tun-in"}},
                                                {"outboundTag", "dns-out"},
                                                {"port", "53"},
                                                {"type", "field"}}}}}},
  };
}

// Runs the engine directly in the client namespace, without the daemon. The name becomes the
// config's file name in the lab's folder, so engines that run together need different names. The
// caller owns the Child it gets.
std::optional<Child> Lab::startEngine(const Value& config, const std::string& name, std::string& why) {
  std::string path = dir_ + "/" + name + ".json";
  std::ofstream(path) << kolv::json::encode(config);
  Child c = spawn({"v2ray", "-config", path}, clientFd_);
  std::string seen;
  if (!c.awaitLine("started", 10000, &seen)) {
    why = "the engine did not start: " + seen;
    return std::nullopt;
  }
  return c;
}

// ---- the daemon

Control::Control(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The last byte stays zero from the initialisation, so the path is terminated even when it is
  // cut to fit.
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  // A start waits for the engine; far less than this.
  timeouts(fd_, 60);
  // A failed connect leaves fd_ at -1, and send() and line() then report failure without a check
  // by the caller.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Control::~Control() {
  if (fd_ >= 0) close(fd_);
}

bool Control::send(const Value& v) {
  std::string line = kolv::json::encode(v) + "\n";
  return fd_ >= 0 && sendAll(fd_, line.data(), line.size());
}

// One recv may bring several lines or part of one. What follows the first newline stays in buf_
// for the next call, so replies and later messages are not lost. Nothing is returned at the end of
// the connection, on a timeout, or for a line that does not decode.
std::optional<Value> Control::line() {
  for (;;) {
    if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
      std::string l = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return kolv::json::decode(l);
    }
    char chunk[4096];
    ssize_t n = fd_ >= 0 ? recv(fd_, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
}

// Takes the next line whatever it is; one without "data" is used up and gives nothing.
std::optional<Value> Control::state() {
  auto v = line();
  if (!v || !v->find("data")) return std::nullopt;
  return *v->find("data");
}

// The -1 given to spawn is right because ip itself enters the namespace. The socket, data and
// config all lie in the lab's folder, so the Lab must outlive the Daemon.
bool Daemon::start(const Lab& lab, const std::string& kolvd, std::string& why) {
  socket_ = lab.dir() + "/kolvd.sock";
  users_ = lab.dir() + "/data-users";
  // ip netns exec also gives the daemon the namespace's own /sys, where it
  // finds the physical adapter under the tunnel.
  child_ = spawn({"ip", "netns", "exec", lab.clientName(), kolvd, "-socket", socket_, "-dir", lab.dir() + "/data", "-log",
                  "-", "run"},
                 -1);
  std::string seen;
  if (!child_.awaitLine(", on " + socket_, 10000, &seen)) {
    why = "kolvd did not start: " + seen;
    return false;
  }
  // Started only after awaitLine is done, since both read the same pipe. It must keep reading for
  // as long as the daemon runs, or a full pipe would block the daemon in a write. The mutex guards
  // log_, which log() reads from other threads.
  drain_ = std::thread([this] {
    char buf[4096];
    for (ssize_t n; (n = read(child_.out, buf, sizeof buf)) > 0;) {
      std::lock_guard l(mu_);
      log_.append(buf, size_t(n));
    }
  });
  return true;
}

// The tunnel is stopped by request while the daemon can still answer, and only then is the daemon
// told to end. After a failed start there is no thread to join, but the child is still reaped.
Daemon::~Daemon() {
  if (child_.pid > 0) {
    call("stop", Value::object());
    child_.kill(SIGTERM);
  }
  // Its output ends with it; only then is the pipe ours to close.
  if (drain_.joinable()) drain_.join();
  child_.stop();
}

// Opens a connection for each request, so the first line that comes back is taken as its reply. A
// lost connection is reported in an "error" field like a refusal, which lets callers check one
// place.
Value Daemon::call(const std::string& method, Value params) {
  Control c(socket_);
  Value request = Object{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
  if (!c.send(request)) return Object{{"error", "no daemon"}};
  auto reply = c.line();
  return reply ? *reply : Value(Object{{"error", "no answer"}});
}

std::string Daemon::log() {
  std::lock_guard l(mu_);
  return log_;
}

// ---- client probes

int connectTo(const std::string& addr, int port, std::string& why) {
  sockaddr_storage ss;
  socklen_t len;
  if (!fill(ss, len, addr, port)) {
    why = "bad address " + addr;
    return -1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeouts(fd, 10);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    why = std::string("connect: ") + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// The connection goes to addr, while host only fills the Host header, so a test can name a site
// without resolving it. Returns the body alone.
std::optional<std::string> httpGet(const std::string& addr, int port, const std::string& host, std::string& why) {
  int fd = connectTo(addr, port, why);
  if (fd < 0) return std::nullopt;
  std::string req = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  std::string resp;
  // Read by Content-Length: the engine passes a half-close on only after
  // its own idle time.
  size_t body = std::string::npos, want = 0;
  if (sendAll(fd, req.data(), req.size())) {
    char buf[4096];
    for (ssize_t n; (body == std::string::npos || resp.size() < body + 4 + want) && (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      resp.append(buf, size_t(n));
      if (body == std::string::npos && (body = resp.find("\r\n\r\n")) != std::string::npos) {
        auto at = resp.find("Content-Length: ");
        // Without the header before the blank line want is 0 and reading stops at once. The 16 is
        // the length of "Content-Length: ".
        want = at < body ? std::stoul(resp.substr(at + 16)) : 0;
      }
    }
  }
  close(fd);
  if (resp.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) {
    why = "no answer: " + resp;
    return std::nullopt;
  }
  return resp.substr(body + 4);
}

// Asks for the A record and needs a literal server address. The socket is connected so that
// datagrams from elsewhere are dropped and an ICMP refusal shows up as an error here instead of a
// wait for the timeout.
std::optional<std::string> dnsQuery(const std::string& server, const std::string& name, std::string& why) {
  sockaddr_storage ss;
  socklen_t len;
  fill(ss, len, server, 53);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeouts(fd, 5);
  std::string q = std::string("\x4b\x4c\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + dnsName(name) + std::string("\x00\x01\x00\x01", 4);
  unsigned char r[512];
  ssize_t n = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || send(fd, q.data(), q.size(), 0) < 0 ||
      (n = recv(fd, r, sizeof r, 0)) < 0) {
    why = strerror(errno);
    close(fd);
    return std::nullopt;
  }
  close(fd);
  // Accepts a reply only if it has the query's ID, result code 0 and at least one answer; NXDOMAIN
  // and an empty answer both end here.
  if (n < 16 || r[0] != 0x4b || r[1] != 0x4c || (r[3] & 0x0f) != 0 || (r[6] == 0 && r[7] == 0)) {
    why = "no address in the answer";
    return std::nullopt;
  }
  // The answer's last record is the A record: its last four bytes.
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, r + n - 4, buf, sizeof buf);
  return std::string(buf);
}

// Asks only whether something came back: a refusal or NXDOMAIN with the right ID counts as an
// answer, unlike in dnsQuery. Any query type can be given, and the wait is in milliseconds, which
// suits tests that expect silence.
bool dnsAnswered(const std::string& server, const std::string& name, int qtype, int timeoutMs) {
  sockaddr_storage ss;
  socklen_t len;
  fill(ss, len, server, 53);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string q = std::string("\x4b\x4d\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + dnsName(name) +
                  char(qtype >> 8) + char(qtype & 0xff) + std::string("\x00\x01", 2);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && send(fd, q.data(), q.size(), 0) >= 0) {
    pollfd p{fd, POLLIN, 0};
    unsigned char r[512];
    answered = poll(&p, 1, timeoutMs) > 0 && recv(fd, r, sizeof r, 0) >= 2 && r[0] == 0x4b && r[1] == 0x4d;
  }
  close(fd);
  return answered;
}

std::vector<std::string> publicRoutes(const std::vector<std::string>& excluded) {
  struct Range {
    uint64_t start, end;
  };
  std::vector<Range> ranges;
  for (auto& text : excluded) {
    auto slash = text.find('/');
    in_addr a{};
    inet_pton(AF_INET, text.substr(0, slash).c_str(), &a);
    int n = slash == std::string::npos ? 32 : std::stoi(text.substr(slash + 1));
    uint64_t size = uint64_t(1) << (32 - n);
    uint64_t start = ntohl(a.s_addr) & ~(size - 1);
    ranges.push_back({start, start + size});
  }
  std::vector<std::string> out;
  // Looks at the block of prefix length n that starts at p: inside an excluded range it is
  // dropped, clear of them all it is written out, otherwise it is halved. This ends at /32 at the
  // latest, since a single address cannot be partly covered.
  auto walk = [&](auto&& self, uint64_t p, int n) -> void {
    uint64_t b = uint64_t(1) << (32 - n);
    bool covered = false, touched = false;
    for (auto& r : ranges) {
      covered = covered || (r.start <= p && r.end >= p + b);
      touched = touched || (r.start < p + b && p < r.end);
    }
    if (covered) return;
    if (touched) {
      self(self, p, n + 1);
      self(self, p + b / 2, n + 1);
      return;
    }
    in_addr a{htonl(uint32_t(p))};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    out.push_back(std::string(buf) + "/" + std::to_string(n));
  };
  walk(walk, 0, 0);
  return out;
}

// The watch is set before the first read, so a write that falls between reading and polling still
// leaves an event and is not missed. The file must exist by then, or there is nothing to watch.
bool awaitInFile(const std::string& path, const std::string& needle, int timeoutMs) {
  int in = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(in, path.c_str(), IN_MODIFY);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool found = false;
  for (;;) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    // The whole file is searched again after each change, so text written in several pieces is
    // found as well.
    if ((found = ss.str().find(needle) != std::string::npos)) break;
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{in, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    // Takes the waiting events out; left in, they would make the next poll return at once and the
    // loop spin.
    char buf[4096];
    (void)!read(in, buf, sizeof buf);
  }
  close(in);
  return found;
}

// Puts rules, routes, links, addresses and the nft ruleset into one text, so a test can compare
// the state before and after with a plain string comparison. A command that fails adds only what
// it printed and raises no error.
std::string snapshot() {
  std::string all;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-4", "rule", "show"}, {"-6", "rule", "show"}, {"-4", "route", "show", "table", "all"},
           {"-6", "route", "show", "table", "all"}, {"-o", "link", "show"}, {"-o", "addr", "show"}})
    all += kolvcore::tun::detail::run("ip", args).out;
  all += kolvcore::tun::detail::run("nft", {"list", "ruleset"}).out;
  return all;
}

}  // namespace tunlab
