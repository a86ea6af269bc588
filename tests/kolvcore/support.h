// Loopback pieces for the engine tests: an HTTP server, a UDP echo, a server
// engine with a VMess inbound, and small SOCKS and HTTP proxy clients.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolvcore/engine.h"

namespace enginetest {

inline constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A port found free that nothing holds: only for a port that something is
// about to listen on (and that retries when another program took it first).
int freePort();
// A loopback port that refuses every connection for as long as this lives:
// bound and never listening, so no other program can take it and answer on
// it meanwhile, as one found free and let go may be.
class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  int port() const { return port_; }
  operator int() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
};
// A connected TCP socket to 127.0.0.1:port, or -1; reads and writes time out
// after a few seconds so a broken path fails the test instead of hanging it.
int dialLoopback(int port);
bool sendAll(int fd, const std::string& data);
// Reads up to the end of an HTTP response head ("" on failure).
std::string readHead(int fd);
// Reads exactly n bytes ("" on failure).
std::string readExact(int fd, size_t n);

// Answers every request on a kept connection with status (no body), after
// delayMs; counts the requests.
class HttpServer {
 public:
  explicit HttpServer(int status = 204, int delayMs = 0);
  ~HttpServer();
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  int fd_ = -1, port_ = 0, status_, delayMs_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> open_;
  std::thread thread_;
};

class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// A "server location": an engine with a VMess inbound and a plain SOCKS
// inbound on loopback, going out directly.
class ServerEngine {
 public:
  ServerEngine();
  int vmess = 0, socks = 0;

 private:
  std::unique_ptr<kolvcore::EngineRun> run_;
};

// The client outbound for ServerEngine's VMess inbound at port.
std::string vmessOutbound(const std::string& tag, int port, const std::string& extra = "");

// SOCKS5 CONNECT through the proxy at proxyPort; the socket or -1.
int socksConnect(int proxyPort, int targetPort);
// HTTP CONNECT through the proxy at proxyPort; the socket or -1.
int httpConnect(int proxyPort, int targetPort);
// A request and the head of its answer on fd.
std::string roundTrip(int fd, const std::string& request);
std::string getRequest(int port, bool absolute = false);

// A UDP datagram through the SOCKS5 proxy at proxyPort to the echo at
// targetPort; the echoed payload ("" on failure).
std::string socksUdpEcho(int proxyPort, int targetPort, const std::string& payload);

// A fresh folder under the system's temporary folder.
std::string tempDir();

// The living children of pid, by each process's parent: the per-thread
// children lists change while the thread that forked a child ends, and a
// reader then misses it.
std::vector<pid_t> childrenOf(pid_t pid);

// A daemon's engine children by what they do: the tunnel's runs an engine
// (a child of its own), the spare waits for the next start's order with
// nothing under it.
std::vector<pid_t> tunnelCores(pid_t daemon);
std::vector<pid_t> spareCores(pid_t daemon);
// Waits up to ms until the daemon keeps exactly one spare and gives its pid,
// else -1.
pid_t awaitSpare(pid_t daemon, int ms = 20000);

// A file under /proc as it reads now; empty when its process has gone, as
// any process may at any moment.
std::string procFile(const std::string& path);

// A child process run as uid (when that is not this process's own), with
// room for files descriptors, that runs body: body calls ready() once it has
// done what it came for, and the process then waits until this goes (a
// body may also go on for ever). ok once it said it was ready; a body that
// fails ends the process first. Ended (killed) with this.
class AsUser {
 public:
  AsUser(uid_t uid, rlim_t files, const std::function<void(const std::function<void()>& ready)>& body);
  ~AsUser();
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

}  // namespace enginetest
