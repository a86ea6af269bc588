// Latency probes: one short-lived engine for all outbounds of a call, each
// outbound behind a private SOCKS inbound of its own, so dialling that inbound
// forces that outbound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "json/json.h"
#include "kolvcore/adapt.h"
#include "kolvcore/core.h"
#include "kolvcore/engine.h"

namespace kolvcore {

namespace json = kolv::json;
using json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 4;  // the first opens the way and is not counted
// A free port can be taken by another process before the engine binds it, so the start is tried
// again with new ports.
constexpr int kStartTries = 3;
// This bounds the extra threads of buildable over all levels of its recursion.
constexpr int kTestsAtOnce = 8;

// Held for a whole Ping, so calls run one after another.
std::mutex pingMu;

struct Url {
  std::string host;  // without brackets
  int port = 80;
  // The authority as it was written, with its brackets and port.
  std::string hostHeader;
  std::string target;  // path and query
};

// Plain HTTP only: the probe address answers plain requests.
bool parseUrl(std::string_view url, Url* out) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  url.remove_prefix(kScheme.size());
  size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // A fragment is never sent to a server.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A request target must start with a slash: an empty rest becomes "/", and "?a=1" becomes
  // "/?a=1".
  out->target = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  out->hostHeader = std::string(authority);
  std::string_view host = authority, port;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // dial sends the length of a host name in one byte, so 255 is the most it can carry.
  if (host.empty() || host.size() > 255) return false;
  // An empty port, as in "host:", leaves the default of 80.
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      // Testing p before it grows keeps it from overflowing on a long run of digits: it can reach
      // 655359 at most before the next digit is refused.
      if (c < '0' || c > '9' || p > 65535) return false;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
    out->port = p;
  }
  out->host = std::string(host);
  return true;
}

// Less than a whole millisecond left counts as none, so 0 means that the deadline has passed. The
// cap keeps the value within poll's int.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int ms = msLeft(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // An error or hang-up also counts as ready; the caller's next socket call then reports it.
    return r > 0;
  }
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Sending comes first and waiting only when the socket is full. MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads exactly n bytes.
bool recvExact(int fd, char* buf, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
      continue;
    }
    // An end of stream before the n bytes are in is a failure as well.
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A connection to host:port through the probe inbound at socksPort.
int dial(int socksPort, const Url& url, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  auto fail = [&] {
    ::close(fd);
    return -1;
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(socksPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return fail();
    // Writable only says that the connection attempt is over; SO_ERROR says whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail();
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // SOCKS5: version 5, one method offered, no authentication. The length is given because the text
  // holds a zero byte, at which a plain literal would end.
  std::string hello("\x05\x01\x00", 3);
  // Version 5, connect, and a reserved zero; the address type, address and port follow.
  std::string ask("\x05\x01\x00", 3);
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, url.host.c_str(), &v4) == 1) {
    ask += '\x01';
    ask.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, url.host.c_str(), &v6) == 1) {
    ask += '\x04';
    ask.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    // A name goes out unresolved, with its length in front, so no lookup is made here.
    ask += '\x03';
    ask += static_cast<char>(url.host.size());
    ask += url.host;
  }
  // The port goes high byte first: 8080 is sent as 0x1f 0x90.
  ask += static_cast<char>(url.port >> 8);
  ask += static_cast<char>(url.port & 0xff);
  // Both messages at once: the inbound reads them in order.
  char reply[4];
  if (!sendAll(fd, hello + ask, deadline) || !recvExact(fd, reply, 2, deadline) || reply[0] != 5 || reply[1] != 0)
    return fail();
  if (!recvExact(fd, reply, 4, deadline) || reply[1] != 0) return fail();
  // The address the inbound reports is of no use here, but it must be read off, or its bytes would
  // stand in front of the HTTP answer. Types 1 and 4 have fixed lengths; type 3 brings its own.
  size_t skip = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
  if (reply[3] == 3) {
    char n;
    if (!recvExact(fd, &n, 1, deadline)) return fail();
    // Through unsigned char, since a length above 127 would turn negative where char is signed.
    skip = static_cast<unsigned char>(n);
  }
  // The longest case is a name of 255 bytes and the port's 2, which makes 257.
  char rest[258];
  if (!recvExact(fd, rest, skip + 2, deadline)) return fail();
  return fd;
}

// Sends one HEAD and reads the response head; false when none came.
// *sawBytes tells a connection that died idle from one that failed mid-answer.
bool head(int fd, const std::string& request, Clock::time_point deadline, bool* keep, bool* sawBytes) {
  *sawBytes = false;
  if (!sendAll(fd, request, deadline)) return false;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (r <= 0) return false;
    *sawBytes = true;
    got.append(buf, static_cast<size_t>(r));
    // A peer that never ends its head is given up after 64 KiB.
    if (got.size() > 65536) return false;
  }
  // The status code is not looked at: a 404 measures the way as well as a 200 does.
  if (!got.starts_with("HTTP/")) return false;
  std::string lower = got.substr(0, got.find("\r\n\r\n"));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *keep = !lower.starts_with("http/1.0") && lower.find("\r\nconnection: close") == std::string::npos;
  return true;
}

int64_t probe(int socksPort, const Url& url, int64_t timeout, Clock::time_point callEnd) {
  // One deadline covers all the requests of this outbound together, not each of them: with a
  // timeout of 5 and 2 seconds left in the call, they share 2 seconds.
  Clock::time_point deadline = std::min(Clock::now() + std::chrono::seconds(timeout), callEnd);
  std::string request = "HEAD " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader +
                        "\r\nUser-Agent: kolvd\r\nAccept: */*\r\n\r\n";
  int64_t best = -1;
  int fd = -1;
  for (int i = 0; i < kRequests; ++i) {
    // The clock starts before a possible dial, so a server that closes after each answer has the
    // new connection counted in its times.
    Clock::time_point t0 = Clock::now();
    bool ok = false, keep = false, sawBytes = false;
    // The second try is only for a kept connection that died without sending a byte; a fresh one
    // that fails ends the probe.
    for (int tries = 0; tries < 2 && !ok; ++tries) {
      bool reused = fd >= 0;
      if (fd < 0) fd = dial(socksPort, url, deadline);
      if (fd < 0) break;
      ok = head(fd, request, deadline, &keep, &sawBytes);
      if (!ok) {
        ::close(fd);
        fd = -1;
        // A kept connection that the server closed while idle: one new one.
        if (!reused || sawBytes || msLeft(deadline) == 0) break;
      }
    }
    // Times already measured still count: when the third request fails, the second one's time is
    // the result. When only the first succeeds, the result stays -1.
    if (!ok) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    // Whole milliseconds, rounded down, so 0 is a valid result and only -1 means that there is
    // none.
    if (i > 0 && (best < 0 || ns / 1000000 < best)) best = ns / 1000000;
    if (!keep) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  return best;
}

std::string marshal(const std::vector<int64_t>& results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(results[i]);
  }
  return out + "]";
}

// The outbounds (by position) that the engine builds; a batch that fails is
// split in halves until the ones at fault are found.
// Nothing is tested past the call's end: what is left counts as unbuilt.
void buildable(const std::vector<Value>& outs, const std::vector<size_t>& which, std::vector<char>* ok,
               Clock::time_point callEnd) {
  // Entries not reached keep the 0 they came with.
  if (which.empty() || Clock::now() >= callEnd) return;
  Value cfg = Value::object();
  Value list = Value::array();
  for (size_t i : which) list.push(outs[i]);
  cfg.set("outbounds", std::move(list));
  if (testConfig(json::encode(cfg)).empty()) {
    // Threads of the halves write here without a lock. Their positions differ, and each char is an
    // object of its own, which the packed bits of a vector of bool would not be.
    for (size_t i : which) (*ok)[i] = true;
    return;
  }
  // A batch of one that fails is itself at fault and stays at 0.
  if (which.size() == 1) return;
  // With one bad outbound among 8, the tests cover 8, then 4 and 4, 2 and 2, 1 and 1: seven engine
  // runs, and the other seven outbounds pass.
  std::vector<size_t> a(which.begin(), which.begin() + static_cast<long>(which.size() / 2));
  std::vector<size_t> b(which.begin() + static_cast<long>(which.size() / 2), which.end());
  // Each test is an engine process: a few at a time, the rest on this thread.
  static std::atomic<int> busy{0};
  // fetch_add returns the count before this one, so values 0 to 7 win a thread. A loser takes its
  // addition back below and does both halves itself.
  if (busy.fetch_add(1) < kTestsAtOnce) {
    std::thread other([&] {
      buildable(outs, b, ok, callEnd);
      busy.fetch_sub(1);
    });
    buildable(outs, a, ok, callEnd);
    // The thread refers to b and the caller's arguments, so it must end before this frame does.
    other.join();
  } else {
    busy.fetch_sub(1);
    buildable(outs, a, ok, callEnd);
    buildable(outs, b, ok, callEnd);
  }
}

// Carries the mark that skips the tunnel's capture.
bool leavesAround(const Value& o) {
  const Value* stream = o.find("streamSettings");
  const Value* sockopt = stream ? stream->find("sockopt") : nullptr;
  const Value* mark = sockopt ? sockopt->find("mark") : nullptr;
  return mark && mark->isNumber() && mark->asInt64() == int64_t{tun::engineMark};
}

}  // namespace

PingResult Ping(std::string_view outboundsText, int64_t timeout, std::string_view urlText, int64_t workers) {
  std::lock_guard g(pingMu);
  // The bound is counted from here, after the wait for the lock, so a queued call still gets its
  // full time.
  Clock::time_point callEnd = Clock::now() + std::chrono::seconds(kPingCallBound);
  std::string why;
  std::optional<Value> decoded = json::decode(outboundsText, &why);
  if (!decoded) return {"", why};
  if (!decoded->isArray()) return {"", std::string("the outbounds are not a list but a ") + json::typeName(decoded->type())};
  std::vector<Value>& list = decoded->items();
  // An empty list is answered before the limits are looked at, so it succeeds even with a timeout
  // of 0.
  if (list.empty()) return {"[]", ""};
  if (timeout <= 0 || workers <= 0) return {"", "timeout and workers must be positive"};
  timeout = std::min(timeout, kPingMaxTimeout);
  workers = std::min(workers, kPingMaxWorkers);

  // One result for each entry, in the order given; whatever is dropped on the way keeps its -1.
  std::vector<int64_t> results(list.size(), -1);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < list.size(); ++i) {
    Value& o = list[i];
    if (!o.isObject()) continue;
    // The position replaces the entry's own tag, which makes tags unique and lets the routing
    // rules below name each outbound.
    o.set("tag", "ping-" + std::to_string(i));
    if (adaptProbe(o).empty()) candidates.push_back(i);
  }
  // A probe that leaves around the tunnel has its server looked up here, the
  // system's way (its lookups, like every program's, are the tunnel's to
  // answer); a name that does not resolve is not probed.
  std::vector<Value*> around;
  // These pointers stay valid because list neither grows nor shrinks from here on.
  for (size_t i : candidates)
    if (leavesAround(list[i])) around.push_back(&list[i]);
  std::vector<std::string> unpinned =
      pinServers(around, "", resolveName, std::min(callEnd, Clock::now() + kLookupBound));
  // unpinned runs parallel to around, so the place found in one indexes the other; a text there
  // that is not empty drops the candidate. Those not in around stay.
  std::erase_if(candidates, [&](size_t i) {
    auto at = std::find(around.begin(), around.end(), &list[i]);
    return at != around.end() && !unpinned[static_cast<size_t>(at - around.begin())].empty();
  });
  std::vector<char> ok(list.size(), 0);
  buildable(list, candidates, &ok, callEnd);
  std::vector<size_t> probes;
  for (size_t i : candidates)
    if (ok[i]) probes.push_back(i);
  Url url;
  // A request that cannot be made ends each probe at once: nothing to start.
  if (probes.empty() || !parseUrl(urlText, &url)) return {marshal(results), ""};

  std::unique_ptr<EngineRun> engine;
  std::vector<int> ports;
  for (int attempt = 0; attempt < kStartTries && !engine; ++attempt) {
    // New ports on each attempt, one for each probe: ports[k] belongs to probes[k].
    ports = freePorts(probes.size(), &why);
    if (ports.empty()) return {"", why};
    Value inbounds = Value::array(), outbounds = Value::array(), rules = Value::array();
    for (size_t k = 0; k < probes.size(); ++k) {
      std::string in = "ping-in-" + std::to_string(probes[k]);
      inbounds.push(Value(json::Object{{"tag", in},
                                       {"protocol", "socks"},
                                       {"listen", "127.0.0.1"},
                                       {"port", ports[k]},
                                       {"settings", Value(json::Object{{"auth", "noauth"}, {"udp", false}})}}));
      outbounds.push(list[probes[k]]);
      // This rule ties the inbound to its one outbound, so what probe sends to ports[k] leaves
      // through probes[k].
      rules.push(Value(json::Object{{"type", "field"},
                                    {"inboundTag", Value(json::Array{in})},
                                    {"outboundTag", "ping-" + std::to_string(probes[k])}}));
    }
    Value cfg(json::Object{{"log", Value(json::Object{{"loglevel", "warning"}, {"access", "none"}})},
                           {"inbounds", std::move(inbounds)},
                           {"outbounds", std::move(outbounds)},
                           {"routing", Value(json::Object{{"rules", std::move(rules)}})}});
    EngineRun::Options options;
    options.log = false;  // the probe instance keeps no log
    engine = EngineRun::start(json::encode(cfg), options, &why);
    // Only a port taken in the meantime is worth another attempt; any other reason would come
    // back.
    if (!engine && why.find("address already in use") == std::string::npos) return {"", why};
  }
  if (!engine) return {"", why};

  std::atomic<size_t> next{0};
  auto work = [&] {
    // The time is checked before an index is claimed. Each index goes to one thread, so the writes
    // to results need no lock.
    for (size_t k; Clock::now() < callEnd && (k = next.fetch_add(1)) < probes.size();)
      results[probes[k]] = probe(ports[k], url, timeout, callEnd);
  };
  // This thread is one of the workers: 3 probes with 8 workers allowed start 2 more threads.
  size_t n = std::min(probes.size(), static_cast<size_t>(workers));
  std::vector<std::thread> pool;
  for (size_t i = 1; i < n; ++i) pool.emplace_back(work);
  work();
  // The engine must outlive the probes that run through it, and results is complete only after the
  // joins.
  for (auto& t : pool) t.join();
  engine->stop();
  return {marshal(results), ""};
}

}  // namespace kolvcore
