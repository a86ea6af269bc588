// A two-namespace lab for the whole-computer mode: a client namespace whose
// only way out is a veth link into an "internet" namespace that holds the
// location's engine server, a web server and a DNS server. Shared by the
// tests and the benchmark.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace tunlab {

// Addresses in the lab. The web and DNS servers sit behind the location
// server on public-looking addresses, so the tunnel's routes cover them; the
// location server itself is on the private link, which the routes leave out.
inline constexpr const char* clientAddr = "10.200.0.2";
inline constexpr const char* clientAddr6 = "fd00:200::2";
inline constexpr const char* locationAddr = "10.200.0.1";
inline constexpr int locationPort = 10086;
inline constexpr const char* webAddr = "198.51.100.10";
inline constexpr const char* webAddr6 = "2001:db8:100::10";
inline constexpr const char* dnsAddr = "198.51.100.53";
inline constexpr const char* webName = "web.kolv.test";
// The location server's own name, as a location may give it. The client's
// resolver (resolv.conf of programs run by "ip netns exec") is the DNS
// server, which the tunnel's routes cover.
inline constexpr const char* locationName = "location.kolv.test";
inline constexpr int webPort = 80;    // "GET" answers with the peer's address
// (also on locationAddr, which the tunnel's routes leave out)
inline constexpr int bulkPort = 81;   // "<n>\n" answers with n bytes
inline constexpr int echoPort = 82;   // echoes until the peer closes
inline constexpr int slowPort = 83;   // as webPort, after slowMs
inline constexpr int slowMs = 20;
inline constexpr const char* userId = "6f1d6f3e-1d7e-4c6b-9d3e-1a2b3c4d5e6f";

// A process started by the lab, its standard output piped to us.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output (and error)
  int in = -1;   // write end of its standard input, when asked for
  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  ~Child() { stop(); }
  // Reads output until a line holds needle; false on end of output or time-out.
  bool awaitLine(const std::string& needle, int timeoutMs, std::string* seen = nullptr);
  void kill(int sig);
  // SIGTERM, then wait.
  void stop();
};

// argv[0] is a path or a name on PATH; netnsFd < 0 keeps our namespace.
Child spawn(const std::vector<std::string>& argv, int netnsFd, bool pipeIn = false);

// Puts the calling thread into a network namespace until destroyed.
class Enter {
 public:
  explicit Enter(int netnsFd);
  ~Enter();
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

class Lab {
 public:
  Lab();
  ~Lab();
  // Namespaces, link, servers and the location's engine; false with why.
  bool start(std::string& why);

  int clientNs() const { return clientFd_; }
  int internetNs() const { return internetFd_; }
  const std::string& clientName() const { return clientName_; }
  const std::string& dir() const { return dir_; }
  std::string accessLog() const { return dir_ + "/access.log"; }

  // The tunnel settings and the whole configuration the daemon prepares for
  // TUN mode at this location.
  static kolv::json::Value tunSettings();
  static kolv::json::Value tunConfig();
  // The location's configuration as the service hands it to the application:
  // the VLESS outbound to the location server at address (an address or
  // a name), its DNS server.
  static kolv::json::Value locationConfig(const std::string& address = locationAddr);
  static kolv::json::Value locationOutbound(const std::string& address = locationAddr);
  // Starts an engine in the client namespace and waits until it runs.
  std::optional<Child> startEngine(const kolv::json::Value& config, const std::string& name, std::string& why);

 private:
  void serve(int listener, int kind);
  void serveDns(int sock);
  int listenIn(int netnsFd, const char* addr, int port, int type);

  std::string clientName_, internetName_, dir_, etc_;
  int clientFd_ = -1, internetFd_ = -1;
  bool named_ = false;  // its namespaces were added under /run/netns
  int stop_[2] = {-1, -1};
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::optional<Child> location_;
};

// One connection to a daemon's control socket, line by line.
class Control {
 public:
  explicit Control(const std::string& socketPath);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  bool send(const kolv::json::Value& v);
  std::optional<kolv::json::Value> line();
  // The next state event's data.
  std::optional<kolv::json::Value> state();

 private:
  int fd_ = -1;
  std::string buf_;
};

// The real kolvd in the lab's client namespace, its socket and folders in
// the lab's folder, its log kept.
class Daemon {
 public:
  ~Daemon();
  bool start(const Lab& lab, const std::string& kolvd, std::string& why);
  // The whole reply line of one request on a fresh connection.
  kolv::json::Value call(const std::string& method, kolv::json::Value params);
  std::string log();
  pid_t pid() const { return child_.pid; }
  const std::string& socket() const { return socket_; }
  const std::string& users() const { return users_; }

 private:
  Child child_;
  std::thread drain_;
  std::mutex mu_;
  std::string log_, socket_, users_;
  int64_t id_ = 0;
};

// Client-side probes; run them from a thread inside the client namespace.
// An HTTP GET of "/" (HTTP/1.0); the body, or nullopt with why.
std::optional<std::string> httpGet(const std::string& addr, int port, const std::string& host, std::string& why);
// An A query over UDP; the first address, or nullopt with why.
std::optional<std::string> dnsQuery(const std::string& server, const std::string& name, std::string& why);
// Whether a query of type qtype comes back with any answer within timeoutMs.
bool dnsAnswered(const std::string& server, const std::string& name, int qtype, int timeoutMs);
// Opens a TCP connection (-1 with why).
int connectTo(const std::string& addr, int port, std::string& why);

// The public IPv4 routes that leave out the given ranges.
std::vector<std::string> publicRoutes(const std::vector<std::string>& excluded);

// Everything of the current namespace that the tunnel may touch, as text.
std::string snapshot();

// Waits until the file holds needle (the engine writes its access log after
// the connection it reports).
bool awaitInFile(const std::string& path, const std::string& needle, int timeoutMs);

}  // namespace tunlab
