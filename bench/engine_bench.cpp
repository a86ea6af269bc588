// Whole-process measurements of the engine path, each beside its reference
// in the same run:
//   connect: order written to "up" through the engine child (a fresh one,
//            and one started ahead as the daemon keeps it), beside the bare
//            engine's own start to a listening port;
//   front:   bulk throughput, per-request latency, and a request on a new
//            connection each time through our mixed front, beside the
//            engine's own SOCKS inbound of the same engine;
//   ping:    200 outbounds against loopback servers with 32 workers.
// Usage: engine_bench [path of the engine child program] [fresh]; with
// "fresh", only the request on a new connection each time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "desktop/child.h"
#include "desktop/prepare.h"
#include "json/json.h"
#include "kolvcore/core.h"
#include "kolvcore/engine.h"
#include "kolvcore/proc.h"
#include "support.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int freePort() { return *kolvd::localPort(); }

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool recvExact(int fd, size_t n) {
  char buf[65536];
  while (n > 0) {
    ssize_t r = recv(fd, buf, std::min(n, sizeof buf), 0);
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// SOCKS5 CONNECT to 127.0.0.1:target through the proxy at port.
int socks(int port, int target) {
  int fd = dial(port);
  if (fd < 0) return -1;
  std::string ask("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  ask += static_cast<char>(target >> 8);
  ask += static_cast<char>(target & 0xff);
  if (!sendAll(fd, ask) || !recvExact(fd, 2 + 10)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback server: on each connection reads one byte of command: 'b' then
// sends bulk bytes until the peer closes; 'e' echoes 64-byte messages.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    std::thread([this] {
      while (true) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char cmd;
          if (recv(c, &cmd, 1, 0) == 1) {
            std::string block(1 << 16, 'x');
            char buf[64];
            if (cmd == 'b')
              while (sendAll(c, block)) {
              }
            if (cmd == 'e')
              while (recv(c, buf, sizeof buf, MSG_WAITALL) == sizeof buf && sendAll(c, std::string(buf, sizeof buf))) {
              }
          }
          close(c);
        }).detach();
      }
    }).detach();
  }
  int port = 0;

 private:
  int fd_ = -1;
};

std::string socksInbound(const std::string& tag, int port) {
  return R"({"tag":")" + tag + R"(","protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"settings":{"auth":"noauth","udp":true}})";
}

// Connect: the engine child (order written to "up") beside the bare engine
// from its start to a listening port.
void connectTime(const std::string& child) {
  const int rounds = 31;
  std::vector<double> ours, spared, bare;
  // The daemon starts its engine child ahead and sends the order to that
  // one; a fresh child pays for its own program's start on top.
  kolvd::Spare spare(child, -1);
  spare.refill();
  for (int i = -1; i < rounds; ++i) {  // round -1 warms the caches
    auto prepared = kolvd::prepare(
        R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})", false,
        kolvd::localPort);
    auto t0 = Clock::now();
    auto c = kolvd::startCore(child, prepared->config, -1);
    if (i >= 0) ours.push_back(ms(Clock::now() - t0));
    if (!c.ok()) {
      std::printf("connect: %s\n", c.error.text.c_str());
      return;
    }
    (*c)->stop();
    // The one waiting ahead has long been made by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    t0 = Clock::now();
    c = kolvd::startCore(child, prepared->config, -1, std::chrono::seconds(30), nullptr, nullptr, nullptr, &spare);
    if (i >= 0) spared.push_back(ms(Clock::now() - t0));
    if (!c.ok()) {
      std::printf("connect: %s\n", c.error.text.c_str());
      return;
    }
    (*c)->stop();

    // The same inbounds that stand behind our front: SOCKS and HTTP.
    int port = freePort(), http = freePort();
    std::string config = R"({"log":{"loglevel":"warning","access":"none"},"inbounds":[)" + socksInbound("in", port) +
                         R"(,{"tag":"h","protocol":"http","listen":"127.0.0.1","port":)" + std::to_string(http) +
                         R"(}],"outbounds":[{"protocol":"freedom"}]})";
    kolvcore::Spawn s;
    s.path = kolvcore::Engine();
    s.args = {"-config", "stdin:"};
    s.out = kolvcore::Spawn::kNull;
    s.err = kolvcore::Spawn::kNull;
    t0 = Clock::now();
    std::string error;
    auto p = kolvcore::Process::start(s, &error);
    kolvcore::writeAll(p->in(), config, nullptr);
    p->closeIn();
    int fd;
    while ((fd = dial(port)) < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (i >= 0) bare.push_back(ms(Clock::now() - t0));
    close(fd);
    p->signal(SIGTERM);
    p->wait();
  }
  double o = median(ours), w = median(spared), b = median(bare);
  std::printf("connect: order to up %.1f ms with a fresh child, %.1f ms with the one started ahead; bare engine to "
              "listening %.1f ms; ratios %.2f fresh, %.2f ahead (goal <= 1.3)\n", o, w, b, o / b, w / b);
}

// Front: the same engine run, once through our front, once its SOCKS inbound.
void frontThroughput(bool freshOnly) {
  Sink sink;
  int front = freePort(), direct = freePort();
  std::string config = R"({"inbounds":[{"tag":"m","protocol":"mixed","listen":"127.0.0.1","port":)" + std::to_string(front) +
                       R"(,"settings":{"auth":"noauth","udp":true}},)" + socksInbound("s", direct) +
                       R"(],"outbounds":[{"protocol":"freedom"}]})";
  if (std::string e = kolvcore::Start(config, -1, 0); !e.empty()) {
    std::printf("front: %s\n", e.c_str());
    return;
  }
  auto bulk = [&](int port) {
    const size_t total = size_t(1) << 30;
    int fd = socks(port, sink.port);
    sendAll(fd, "b");
    auto t0 = Clock::now();
    recvExact(fd, total);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    return static_cast<double>(total) / secs / 1e6;
  };
  auto echo = [&](int port) {
    int fd = socks(port, sink.port);
    sendAll(fd, "e");
    std::string msg(64, 'm');
    std::vector<double> each;
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      sendAll(fd, msg);
      recvExact(fd, msg.size());
      each.push_back(ms(Clock::now() - t0) * 1000);
    }
    close(fd);
    return median(each);
  };
  std::vector<double> f, d;
  if (!freshOnly) {
  bulk(front);
  bulk(direct);  // warm both ways first
  for (int i = 0; i < 3; ++i) {
    f.push_back(bulk(front));
    d.push_back(bulk(direct));
  }
  std::printf("front: throughput %.0f MB/s through the front, %.0f MB/s direct, ratio %.2f (goal >= 0.95)\n", median(f),
              median(d), median(f) / median(d));
  double lf = echo(front), ld = echo(direct);
  std::printf("front: request latency %.1f us through the front, %.1f us direct, ratio %.2f\n", lf, ld, lf / ld);
  }
  // A proxied request as a browser's first one to a site: connect, the
  // SOCKS handshake, one request and its answer, close; the two interleaved.
  auto fresh = [&](int port) {
    auto t0 = Clock::now();
    int fd = socks(port, sink.port);
    std::string msg(64, 'm');
    const bool ok = fd >= 0 && sendAll(fd, "e" + msg) && recvExact(fd, msg.size());
    if (fd >= 0) close(fd);
    return ok ? ms(Clock::now() - t0) * 1000 : -1.0;
  };
  std::vector<double> nf, nd;
  const double cpuStart = cpuMs();
  for (int i = 0; i < 1000; ++i) {
    nf.push_back(fresh(front));
    nd.push_back(fresh(direct));
  }
  const double mf = median(nf), md = median(nd);
  std::printf("front: a request on a new connection %.1f us through the front, %.1f us direct, ratio %.2f (goal <= 1.2)\n",
              mf, md, mf / md);
  auto at = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[size_t(double(v.size() - 1) * q)];
  };
  std::printf("front: new connection p10/p90 %.0f/%.0f us through the front, %.0f/%.0f us direct\n", at(nf, 0.1),
              at(nf, 0.9), at(nd, 0.1), at(nd, 0.9));
  // Each pair ran one after the other, under much the same load: the median
  // of their ratios is steadier on a busy computer than the ratio of medians.
  std::vector<double> pairs;
  for (size_t i = 0; i < nf.size(); ++i)
    if (nf[i] > 0 && nd[i] > 0) pairs.push_back(nf[i] / nd[i]);
  std::printf("front: median of the %zu pairs' ratios %.2f\n", pairs.size(), median(pairs));
  // The processor time of this process (the client and the front) across
  // the thousand of each, beside the wall time: on a loaded computer the
  // ratio of the medians also holds the waits for a processor.
  std::printf("front: bench process CPU over both: %.0f ms\n", cpuMs() - cpuStart);
  kolvcore::Stop();
}

void ping200() {
  enginetest::HttpServer page(204);
  std::vector<std::unique_ptr<kolvcore::EngineRun>> servers;
  std::vector<int> ports;
  for (int i = 0; i < 4; ++i) {
    int port = freePort();
    std::string config = R"({"log":{"loglevel":"warning","access":"none"},"inbounds":[{"protocol":"vmess","listen":"127.0.0.1","port":)" +
                         std::to_string(port) + R"(,"settings":{"clients":[{"id":")" + kUser +
                         R"(","alterId":0}]}}],"outbounds":[{"protocol":"freedom"}]})";
    kolvcore::EngineRun::Options o;
    o.log = false;
    std::string error;
    servers.push_back(kolvcore::EngineRun::start(config, o, &error));
    if (!servers.back()) {
      std::printf("ping: %s\n", error.c_str());
      return;
    }
    ports.push_back(port);
  }
  std::string outbounds = "[";
  for (int i = 0; i < 200; ++i) {
    outbounds += (i ? "," : "") + std::string(R"({"tag":"o)") + std::to_string(i) +
                 R"(","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                 std::to_string(ports[i % ports.size()]) + R"(,"users":[{"id":")" + kUser + R"(","alterId":0}]}]}})";
  }
  outbounds += "]";
  std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/generate_204";
  std::vector<double> took;
  int measured = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    kolvcore::PingResult r = kolvcore::Ping(outbounds, 3, url, 32);
    took.push_back(ms(Clock::now() - t0));
    measured = 0;
    if (auto v = kolv::json::decode(r.results); v && v->isArray())
      for (const auto& x : v->items()) measured += x.asInt64().value_or(-1) >= 0;
    if (!r.error.empty()) std::printf("ping: %s\n", r.error.c_str());
  }
  std::printf("ping: 200 outbounds, 32 workers: %.0f ms (goal < 2000), %s\n", median(took),
              measured == 200 ? "all 200 measured" : "not all measured");
}

}  // namespace

int main(int argc, char** argv) {
  std::string child = argc > 1 ? argv[1] : KOLV_BENCH_CHILD;
  const bool freshOnly = argc > 2 && std::string(argv[2]) == "fresh";
  if (freshOnly) {
    frontThroughput(true);
    return 0;
  }
  connectTime(child);
  frontThroughput(false);
  ping200();
  return 0;
}
