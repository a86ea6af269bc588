// Whole-computer mode beside the proxy mode and beside no tunnel, in one run:
// TCP throughput and request latency from the client namespace of the lab,
// first with one engine and the kernel layer driven here, then through the
// real kolvd started in each mode with what the application writes.
// Goals: TUN throughput at least 0.8x the proxy mode's; under 1 ms added per
// request over a plain request made beside it (in interleaved blocks, to the
// same web server on the private link that the tunnel leaves alone). Needs
// root (network namespaces).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/config/tun_config.h"
#include "kolvcore/tun_linux.h"
#include "tun_lab.h"

namespace tun = kolvcore::tun;
using Clock = std::chrono::steady_clock;
using kolv::json::Object;
using kolv::json::Value;

namespace {

constexpr long long bulkBytes = 256ll << 20;
constexpr int bulkRuns = 3;
constexpr int requests = 600;
constexpr int roundTrips = 2000;

// Opens a connection to the web server's address, by some route.
using Dial = std::function<int(int port)>;

bool readExactly(int fd, char* buf, size_t n) {
  while (n) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= size_t(got);
  }
  return true;
}

int socksDial(int socksPort, int port) {
  std::string why;
  int fd = tunlab::connectTo("127.0.0.1", socksPort, why);
  if (fd < 0) return -1;
  unsigned char hello[] = {5, 1, 0}, req[10] = {5, 1, 0, 1}, reply[10];
  inet_pton(AF_INET, tunlab::webAddr, req + 4);
  req[8] = uint8_t(port >> 8), req[9] = uint8_t(port);
  if (send(fd, hello, 3, 0) != 3 || !readExactly(fd, reinterpret_cast<char*>(reply), 2) || send(fd, req, 10, 0) != 10 ||
      !readExactly(fd, reinterpret_cast<char*>(reply), 10) || reply[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Result {
  double mibps = 0, requestMs = 0, roundTripMs = 0;
  double besideMs = 0;  // plain requests on the private link, in blocks between these
};

// One HTTP request on a fresh connection; its time in ms, or -1.
double request(int fd) {
  static const std::string get = std::string("GET / HTTP/1.0\r\nHost: ") + tunlab::webAddr + "\r\n\r\n";
  if (fd < 0) return -1;
  send(fd, get.data(), get.size(), 0);
  std::string resp;
  char b[4096];
  // The answer is short and ends with a newline after the peer's address.
  while (resp.empty() || resp.back() != '\n') {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    resp.append(b, size_t(n));
  }
  close(fd);
  return resp.empty() ? -1 : 0;
}

Result measure(const Dial& dial) {
  Result r;
  std::vector<char> buf(1 << 20);
  for (int run = 0; run < bulkRuns; ++run) {
    int fd = dial(tunlab::bulkPort);
    if (fd < 0) return r;
    std::string ask = std::to_string(bulkBytes) + "\n";
    send(fd, ask.data(), ask.size(), 0);
    auto t0 = Clock::now();
    long long got = 0;
    for (ssize_t n; got < bulkBytes && (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) got += n;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    if (got == bulkBytes) r.mibps = std::max(r.mibps, double(got) / (1 << 20) / s);
  }

  // In blocks, each beside as many plain requests to the web server on the
  // private link, which no tunnel takes: both see the same load.
  std::vector<double> each, beside;
  for (int block = 0; block < requests / 30; ++block) {
    for (int i = 0; i < 30; ++i) {
      auto t0 = Clock::now();
      if (request(dial(tunlab::webPort)) < 0) return r;
      each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    for (int i = 0; i < 30; ++i) {
      std::string why;
      auto t0 = Clock::now();
      if (request(tunlab::connectTo(tunlab::locationAddr, tunlab::webPort, why)) < 0) return r;
      beside.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  r.besideMs = median(beside);
  r.requestMs = median(each);

  each.clear();
  int fd = dial(tunlab::echoPort);
  if (fd < 0) return r;
  char c = 'k';
  for (int i = 0; i < roundTrips; ++i) {
    auto t0 = Clock::now();
    if (send(fd, &c, 1, 0) != 1 || !readExactly(fd, &c, 1)) break;
    each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  close(fd);
  r.roundTripMs = median(each);
  return r;
}

// Starts the daemon's tunnel in one mode; "" or why not.
std::string startVia(tunlab::Daemon& d, bool proxy) {
  Value config = kolv::tun_config::desktopConfig(tunlab::Lab::locationConfig(), proxy, false);
  Value r = d.call("start", Object{{"config", kolv::json::encode(config)}});
  const Value* e = r.find("error");
  return e && e->isString() ? e->str() : "";
}

// The loopback port the daemon pointed the person's proxy settings at.
int proxyPort(const tunlab::Daemon& d) {
  std::ifstream f(d.users() + "/S-1-5-18.json");
  std::stringstream ss;
  ss << f.rdbuf();
  auto v = kolv::json::decode(ss.str());
  const Value* server = v ? v->find("ProxyServer") : nullptr;
  if (!server || !server->isString()) return 0;
  const std::string& text = server->str();
  return std::atoi(text.substr(text.rfind(':') + 1).c_str());
}

}  // namespace

int main() {
  tunlab::Lab lab;
  std::string why, error;
  if (!lab.start(why)) {
    std::fprintf(stderr, "tun_bench: %s\n", why.c_str());
    return 1;
  }
  tunlab::Enter in(lab.clientNs());
  auto plan = tun::planFrom(tunlab::Lab::tunSettings(), error);
  int port = tun::capturePort(error);
  int socksPort = tun::capturePort(error);
  while (socksPort == port) socksPort = tun::capturePort(error);
  // One engine serves both: the transparent inbound and the proxy mode's
  // SOCKS inbound, with the same sniffing, to the same location.
  Value config = tun::engineConfig(tunlab::Lab::tunConfig(), plan, port);
  Value socks = Object{{"tag", "proxy-in"},
                       {"listen", "127.0.0.1"},
                       {"port", socksPort},
                       {"protocol", "socks"},
                       {"settings", Object{{"auth", "noauth"}, {"udp", true}}},
                       {"sniffing", *config.find("inbounds")->items()[0].find("sniffing")}};
  config.find("inbounds")->push(socks);
  // A third inbound, the same SOCKS but straight out (no location): what
  // the location's server and the hop to it add, beside what the engine adds.
  int bareSocksPort = tun::capturePort(error);
  while (bareSocksPort == port || bareSocksPort == socksPort) bareSocksPort = tun::capturePort(error);
  Value bare = socks;
  bare.set("tag", "bare-in");
  bare.set("port", bareSocksPort);
  config.find("inbounds")->push(bare);
  config.find("outbounds")
      ->push(Object{{"tag", "bare-out"},
                    {"protocol", "freedom"},
                    {"streamSettings", Object{{"sockopt", Object{{"mark", tun::engineMark}}}}}});
  Value* rules = config.find("routing")->find("rules");
  kolv::json::Array ordered{
      Object{{"type", "field"}, {"inboundTag", kolv::json::Array{"bare-in"}}, {"outboundTag", "bare-out"}}};
  for (const Value& r : rules->items()) ordered.push_back(r);
  *rules = Value(ordered);
  auto engine = lab.startEngine(config, "engine", why);
  if (!engine) {
    std::fprintf(stderr, "tun_bench: %s\n", why.c_str());
    return 1;
  }

  auto direct = [](int p) {
    std::string w;
    return tunlab::connectTo(tunlab::webAddr, p, w);
  };
  Result plain = measure(direct);
  Result proxy = measure([&](int p) { return socksDial(socksPort, p); });
  Result bareProxy = measure([&](int p) { return socksDial(bareSocksPort, p); });
  tun::Session s = tun::up(plan, port, error);
  if (!s.isUp()) {
    std::fprintf(stderr, "tun_bench: %s\n", error.c_str());
    return 1;
  }
  Result tunnel = measure(direct);  // the same dial; the routes now capture it
  s.down();
  engine->stop();

  // The product's own road: kolvd, its engine child and our mixed front.
  tunlab::Daemon daemon;
  if (!daemon.start(lab, KOLVD, why)) {
    std::fprintf(stderr, "tun_bench: %s\n", why.c_str());
    return 1;
  }
  if (std::string e = startVia(daemon, true); !e.empty()) {
    std::fprintf(stderr, "tun_bench: proxy mode: %s\n", e.c_str());
    return 1;
  }
  int front = proxyPort(daemon);
  Result daemonProxy = measure([&](int p) { return socksDial(front, p); });
  if (std::string e = startVia(daemon, false); !e.empty()) {
    std::fprintf(stderr, "tun_bench: tun mode: %s\n", e.c_str());
    return 1;
  }
  Result daemonTun = measure(direct);
  daemon.call("stop", Value::object());

  std::printf("%-14s %10s %18s %18s %20s\n", "mode", "MiB/s", "request ms (p50)", "beside ms (p50)",
              "round trip ms (p50)");
  for (auto [name, r] : {std::pair{"direct", plain}, {"proxy engine", proxy}, {"proxy, no loc.", bareProxy},
                         {"tun engine", tunnel},
                         {"proxy kolvd", daemonProxy}, {"tun kolvd", daemonTun}})
    std::printf("%-14s %10.1f %18.3f %18.3f %20.3f\n", name, r.mibps, r.requestMs, r.besideMs, r.roundTripMs);
  auto report = [&](const char* what, const Result& t, const Result& p) {
    double ratio = p.mibps > 0 ? t.mibps / p.mibps : 0;
    std::printf("%s: tun/proxy throughput %.2fx (goal >= 0.80x); tun added per request %.3f ms over direct "
                "beside it (goal < 1 ms), %.3f ms over the direct run, %.3f ms over proxy; per round trip %.3f ms "
                "over direct\n",
                what, ratio, t.requestMs - t.besideMs, t.requestMs - plain.requestMs, t.requestMs - p.requestMs,
                t.roundTripMs - plain.roundTripMs);
  };
  report("engine", tunnel, proxy);
  report("kolvd", daemonTun, daemonProxy);
  const double location = (proxy.requestMs - proxy.besideMs) - (bareProxy.requestMs - bareProxy.besideMs);
  std::printf("of a request's added time, the location's server and the hop to it: %.3f ms (proxy engine "
              "beside the same engine without a location); tun kolvd without it: %.3f ms\n",
              location, daemonTun.requestMs - daemonTun.besideMs - location);
  return 0;
}
