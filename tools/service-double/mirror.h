// One mirror host: its own HTTPS port on loopback and a fault it can be told
// to show instead of the service.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "certs.h"
#include "service.h"

namespace kolv::fake {

struct Mode {
  enum class Kind {
    Service,  // the service's endpoints
    Refuse,   // nothing listens on the port (it stays this mirror's)
    Stall,    // takes the request and never answers
    Trickle,  // answers 200 and sends its body a byte at a time, forever
    BadTls,   // a certificate no one trusts
    Fixed,    // a set status, headers and body (web pages, bare JSON, redirects)
  };
  Kind kind = Kind::Service;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// "service", "refuse", ...; false for an unknown name.
bool modeKind(const std::string& name, Mode::Kind* kind);

class Mirror {
 public:
  Mirror(int index, Service& service, const Tls& tls);
  ~Mirror();

  // Binds a free port on the first start, the same port later.
  void start();
  int port() const { return port_; }
  void setMode(Mode mode);
  // Requests that reached this mirror: their count and the latest ones.
  json::Value seen();
  void clearSeen();

 private:
  void listen();
  void stopListening();
  // While refusing, the port is held by a socket that is bound but does not
  // listen: a connect is refused, and no other program on the machine can
  // take the port meanwhile (a busy machine's other tests would, and answer).
  void holdPort();
  void releasePort();
  void handle(const httplib::Request& req, httplib::Response& res);
  bool badTls();

  const int index_;
  Service& service_;
  const Tls& tls_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable wake_;
  Mode mode_;
  uint64_t generation_ = 0;  // moves on every mode change; ends stalls
  bool closing_ = false;
  long count_ = 0;
  std::deque<json::Value> seen_;

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int held_ = -1;
};

}  // namespace kolv::fake
