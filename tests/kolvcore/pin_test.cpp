// Server names in the whole-computer mode: looked up before the capture
// comes up and pinned as addresses, with TLS and Host headers as they were.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "kolvcore/adapt.h"
#include "kolvcore/engine.h"
#include "support.h"

namespace {

using kolv::json::Value;
using kolvcore::adapt;
using kolvcore::Plan;
using kolvcore::Ports;
using kolvcore::Resolver;

// loc.example answers IPv6 first, as a system that prefers it would.
const Resolver fake = [](const std::string& name, std::string* why) -> std::vector<std::string> {
  // Two address families under one name let a case tell the first answer from the first IPv4
  // answer: for loc.example these are 2001:db8::1 and 192.0.2.1.
  static const std::map<std::string, std::vector<std::string>> known = {
      {"loc.example", {"2001:db8::1", "192.0.2.1"}},
      {"cdn.example", {"192.0.2.2"}},
      {"alt.example", {"192.0.2.3"}},
  };
  auto it = known.find(name);
  // A failed lookup is an empty list with the reason in *why; the reason ends up at the tail of
  // the expected error text.
  if (it == known.end()) {
    *why = "Name or service not known";
    return {};
  }
  return it->second;
};

// This inbound is what makes adapt pin names; the same outbounds behind kSocks come back
// unchanged.
constexpr const char* kTun = R"({"tag":"tun-in","protocol":"tun","settings":{"name":"KOLV"}})";
constexpr const char* kSocks = R"({"tag":"s","protocol":"socks","listen":"127.0.0.1","port":1080})";

// The outbounds the engine gets, without the engine marks (their own test).
std::string pinned(const std::string& outbounds, const std::string& strategy = "", const char* inbound = kTun,
                   const Resolver& resolve = fake) {
  // The dns section carries its own trailing comma, so the configuration put together below is
  // valid JSON with or without it.
  std::string dns = strategy.empty() ? "" : R"("dns":{"queryStrategy":")" + strategy + R"("},)";
  Plan plan;
  std::string e = adapt("{" + dns + R"("inbounds":[)" + inbound + R"(],"outbounds":)" + outbounds + "}", Ports::Placeholder,
                        &plan, resolve);
  // The prefix lets a table row hold a failure in the same column as a rewritten list.
  if (!e.empty()) return "error: " + e;
  Value cfg = *kolv::json::decode(plan.config);
  Value list = *cfg.find("outbounds");
  // An outbound that had no stream settings can gain some just to hold sockopt. Once that is
  // erased the empty object goes as well, so the result compares equal to the input. The stream
  // pointer leads into o and must not be used after the second erase.
  for (Value& o : list.items()) {
    if (Value* stream = o.find("streamSettings")) {
      stream->erase("sockopt");
      if (stream->size() == 0) o.erase("streamSettings");
    }
  }
  return kolv::json::encode(list);
}

TEST(Pin, NamesBecomeAddressesWithTheirTlsAndHostKept) {
  struct Case {
    const char* name;
    // The out column is compared as text, so key order counts: existing keys keep their places and
    // added ones come last. In row "a" of the TLS case, headers follows path and tlsSettings
    // follows wsSettings.
    std::string in, strategy, out;
  } cases[] = {
      {"the first address in the system's order",
       R"([{"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"loc.example","port":443}]}}])", "",
       R"([{"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":443}]}}])"},
      {"the first IPv4 address when the dns asks for IPv4",
       R"([{"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":"loc.example","port":443}]}}])", "UseIPv4",
       R"([{"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.1","port":443}]}}])"},
      {"every server list, and each name looked up in its own right",
       R"([{"tag":"t","protocol":"trojan","settings":{"servers":[{"address":"loc.example","port":1}]}},)"
       R"({"tag":"s","protocol":"shadowsocks","settings":{"servers":[{"address":"alt.example","port":2},{"address":"cdn.example","port":3}]}},)"
       R"({"tag":"h","protocol":"http","settings":{"servers":[{"address":"cdn.example","port":4}]}},)"
       R"({"tag":"k","protocol":"socks","settings":{"servers":[{"address":"alt.example","port":5}]}}])",
       "UseIPv4",
       R"([{"tag":"t","protocol":"trojan","settings":{"servers":[{"address":"192.0.2.1","port":1}]}},)"
       R"({"tag":"s","protocol":"shadowsocks","settings":{"servers":[{"address":"192.0.2.3","port":2},{"address":"192.0.2.2","port":3}]}},)"
       R"({"tag":"h","protocol":"http","settings":{"servers":[{"address":"192.0.2.2","port":4}]}},)"
       R"({"tag":"k","protocol":"socks","settings":{"servers":[{"address":"192.0.2.3","port":5}]}}])"},
      {"TLS without a server name gets the name; WebSocket Host the name and a port not the scheme's own",
       R"([{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"loc.example","port":443}]},)"
       R"("streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/w"}}},)"
       R"({"tag":"b","protocol":"vless","settings":{"vnext":[{"address":"loc.example","port":"8443"}]},)"
       R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"","allowInsecure":false},"wsSettings":{"headers":{"host":""}}}},)"
       R"({"tag":"c","protocol":"vmess","settings":{"vnext":[{"address":"loc.example","port":80}]},"streamSettings":{"network":"ws"}},)"
       R"({"tag":"d","protocol":"vmess","settings":{"vnext":[{"address":"loc.example","port":443}]},"streamSettings":{"network":"websocket"}}])",
       "UseIPv4",
       R"([{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},)"
       R"("streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/w","headers":{"Host":"loc.example"}},"tlsSettings":{"serverName":"loc.example"}}},)"
       R"({"tag":"b","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":"8443"}]},)"
       R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"loc.example","allowInsecure":false},"wsSettings":{"headers":{"host":"loc.example:8443"}}}},)"
       R"({"tag":"c","protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.1","port":80}]},"streamSettings":{"network":"ws","wsSettings":{"headers":{"Host":"loc.example"}}}},)"
       R"({"tag":"d","protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"network":"websocket","wsSettings":{"headers":{"Host":"loc.example:443"}}}}])"},
      {"a server name and a Host that are set stay; xtls settings get the name too; HTTP/2 sends its own default Host",
       R"([{"tag":"a","protocol":"trojan","settings":{"servers":[{"address":"loc.example","port":443}]},)"
       R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"sni.example"},"wsSettings":{"headers":{"HOST":"cdn.example"}}}},)"
       R"({"tag":"b","protocol":"vless","settings":{"vnext":[{"address":"loc.example","port":443}]},)"
       R"("streamSettings":{"network":"h2","security":"tls","xtlsSettings":{}}},)"
       R"({"tag":"c","protocol":"vless","settings":{"vnext":[{"address":"loc.example","port":443}]},"streamSettings":{"network":"http","httpSettings":{"path":"/"}}}])",
       "UseIPv4",
       R"([{"tag":"a","protocol":"trojan","settings":{"servers":[{"address":"192.0.2.1","port":443}]},)"
       R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"sni.example"},"wsSettings":{"headers":{"HOST":"cdn.example"}}}},)"
       R"({"tag":"b","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},)"
       R"("streamSettings":{"network":"h2","security":"tls","xtlsSettings":{"serverName":"loc.example"},"tlsSettings":{"serverName":"loc.example"}}},)"
       R"({"tag":"c","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"network":"http","httpSettings":{"path":"/"}}}])"},
      {"addresses stay as they are and are never looked up",
       R"([{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.9","port":1},{"address":"2001:db8::9","port":2},{"address":"[2001:db8::8]","port":3}]},)"
       R"("streamSettings":{"security":"tls"}},{"tag":"b","protocol":"freedom","settings":{"redirect":"[2001:db8::7]:53"}},)"
       R"({"tag":"c","protocol":"freedom","settings":{"redirect":":53"}},{"tag":"d","protocol":"blackhole"}])",
       "",
       R"([{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.9","port":1},{"address":"2001:db8::9","port":2},{"address":"[2001:db8::8]","port":3}]},)"
       R"("streamSettings":{"security":"tls"}},{"tag":"b","protocol":"freedom","settings":{"redirect":"[2001:db8::7]:53"}},)"
       R"({"tag":"c","protocol":"freedom","settings":{"redirect":":53"}},{"tag":"d","protocol":"blackhole"}])"},
      {"a chain keeps the name for the server it goes through; a redirect and a dns server are pinned",
       R"([{"tag":"a","protocol":"socks","settings":{"servers":[{"address":"nowhere.example","port":1}]},"proxySettings":{"tag":"b"}},)"
       R"({"tag":"b","protocol":"freedom","settings":{"redirect":"loc.example:443"}},)"
       R"({"tag":"c","protocol":"freedom","settings":{"redirect":"loc.example"}},)"
       R"({"tag":"d","protocol":"dns","settings":{"address":"cdn.example","port":53}}])",
       "",
       R"([{"tag":"a","protocol":"socks","settings":{"servers":[{"address":"nowhere.example","port":1}]},"proxySettings":{"tag":"b"}},)"
       R"({"tag":"b","protocol":"freedom","settings":{"redirect":"[2001:db8::1]:443"}},)"
       R"({"tag":"c","protocol":"freedom","settings":{"redirect":"2001:db8::1"}},)"
       R"({"tag":"d","protocol":"dns","settings":{"address":"192.0.2.2","port":53}}])"},
      {"servers of different names on a plain stream",
       R"([{"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":"loc.example","port":1},{"address":"alt.example","port":1}]}}])",
       "UseIPv4",
       R"([{"tag":"p","protocol":"vmess","settings":{"vnext":[{"address":"192.0.2.1","port":1},{"address":"192.0.2.3","port":1}]}}])"},
      {"a name that does not resolve fails the start and names itself",
       R"([{"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.9","port":1}]}},)"
       R"({"tag":"q","protocol":"vless","settings":{"vnext":[{"address":"nowhere.example","port":1}]}}])",
       "", "error: tun: the server name nowhere.example cannot be resolved: Name or service not known"},
      {"TLS cannot carry two names",
       R"([{"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"loc.example","port":443},{"address":"alt.example","port":443}]},)"
       R"("streamSettings":{"security":"tls"}}])",
       "",
       R"(error: tun: outbound "p" has servers of different names, but its TLS or Host header can carry one only: alt.example, loc.example)"},
      {"nor can a WebSocket Host carry two ports",
       R"([{"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"loc.example","port":80},{"address":"loc.example","port":8080}]},)"
       R"("streamSettings":{"network":"ws"}}])",
       "",
       R"(error: tun: outbound "p" has servers of different names, but its TLS or Host header can carry one only: loc.example, loc.example:8080)"},
  };
  // The WebSocket rows show when the port joins the Host: with TLS, 443 gives loc.example and
  // "8443" gives loc.example:8443; without TLS, 80 gives loc.example and 443 gives
  // loc.example:443. The port may be a number or a string.
  for (const auto& c : cases) EXPECT_EQ(pinned(c.in, c.strategy), c.out) << c.name;
}

TEST(Pin, OnlyTheWholeComputerModePinsNames) {
  // The fake resolver does not know this name, so a lookup would show up as an error, and pinning
  // would add a serverName to the TLS settings. Unchanged text therefore rules out both.
  const std::string named =
      R"([{"tag":"p","protocol":"vless","settings":{"vnext":[{"address":"nowhere.example","port":443}]},"streamSettings":{"security":"tls"}}])";
  // Proxy mode: the engine looks the name up itself, when it dials.
  EXPECT_EQ(pinned(named, "", kSocks), named);
  // The check builds the instance only: nothing is looked up.
  EXPECT_EQ(pinned(named, "", kTun, Resolver()), named);
}

// Whether this machine resolves "localhost" at all: a fresh system may
// have no /etc/hosts and no name server, and then it resolves no name.
bool localhostResolves() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* got = nullptr;
  // On failure there is no list to free, so freeaddrinfo comes only after this return.
  if (getaddrinfo("localhost", nullptr, &hints, &got) != 0) return false;
  freeaddrinfo(got);
  return true;
}
constexpr const char* kNoNames = "this machine resolves no names (\"localhost\" has no address: no /etc/hosts?)";

TEST(Pin, TheSystemResolverAnswersNamesAndAddresses) {
  std::string why;
  // An address needs no name server and must come back as the single answer, so this part runs on
  // a machine without any name resolution.
  EXPECT_EQ(kolvcore::resolveName("192.0.2.7", &why), std::vector<std::string>{"192.0.2.7"}) << why;
  // An empty name is a failure with a reason, not an empty success.
  EXPECT_TRUE(kolvcore::resolveName("", &why).empty());
  EXPECT_FALSE(why.empty());
  // Placed after the checks that need no names, so those still count where localhost is unknown.
  if (!localhostResolves()) GTEST_SKIP() << "names not tried: " << kNoNames;
  std::vector<std::string> local = kolvcore::resolveName("localhost", &why);
  // The system may also answer ::1 and in either order, so the address is searched for rather than
  // compared with the first entry.
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end()) << why;
}

// 96 names, of which the resolver answers the first few and then never
// again (until the test lets it go): the lookup ends at its bound with the
// answers it has.
TEST(Pin, TheWholeLookupEndsAtItsBound) {
  // Shared by pointer and captured by value: a resolver call may still be waiting here when
  // pinServers has given up on it, so the gate has to outlive the test's own frame.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const Resolver stuck = [gate](const std::string& name, std::string* why) -> std::vector<std::string> {
    // This compares text, which agrees with the numbers because they are padded to two digits:
    // n00, n01 and n02 sort before n03.example and are answered, and n03 to n95 wait.
    if (name < "n03.example") return {"192.0.2.9"};
    std::unique_lock l(gate->mu);
    // The predicate covers both a spurious wake-up and a call that arrives after the gate was
    // opened, which then does not wait.
    gate->cv.wait(l, [&] { return gate->open; });
    *why = "late";
    return {};
  };
  std::vector<Value> outbounds;
  for (int i = 0; i < 96; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "n%02d.example", i);
    outbounds.push_back(*kolv::json::decode(std::string(R"({"protocol":"vmess","settings":{"vnext":[{"address":")") +
                                            name + R"(","port":443}]}})"));
  }
  std::vector<Value*> list;
  // The pointers are taken once the vector is full; growing it afterwards could move the values
  // and leave them dangling.
  for (Value& o : outbounds) list.push_back(&o);
  // Must return while the gate is still shut. If it waited for its unfinished lookups the test
  // would hang here, since the gate opens only after the call.
  std::vector<std::string> errors =
      kolvcore::pinServers(list, "", stuck, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  {
    // Setting the flag under the mutex keeps a waiter from missing the change between its check
    // and its sleep. Opening the gate at all lets the stuck calls run to their end.
    std::lock_guard l(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // One entry for each outbound, in list order, empty where it was pinned. The indexes below
  // depend on the size, hence ASSERT.
  ASSERT_EQ(errors.size(), 96u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(errors[i], "") << i;
  // The answers that came in time are written into their outbounds although the other 93 names
  // failed.
  EXPECT_EQ(kolv::json::encode(*outbounds[0].find("settings")), R"({"vnext":[{"address":"192.0.2.9","port":443}]})");
  // The wording is fixed: it says 10 s although the deadline passed above lay 200 ms ahead.
  EXPECT_EQ(errors[3], "tun: the server name n03.example cannot be resolved: no answer within 10 s");
  EXPECT_EQ(errors[95], "tun: the server name n95.example cannot be resolved: no answer within 10 s");
}

// A listener in place of the location server, on a free loopback port.
struct Listener {
  // A port of 0 means that the set-up did not come through, because it is assigned only after
  // bind, listen and getsockname have all succeeded.
  int fd = -1, port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and the system picks a free port; getsockname then tells which one
    // it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 16) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// The first thing the engine sends its server through a VLESS outbound to
// "localhost" with this stream, pinned or not: the head of a WebSocket
// upgrade, or a TLS ClientHello. Each run has a server of its own: the
// engine's retries must not reach the next one.
std::string firstBytes(const std::string& stream, bool pin, int* port) {
  // Declared before the engine, so it is destroyed after it: the port stays open for as long as
  // the engine may dial it.
  Listener server;
  *port = server.port;
  Value outbound = *kolv::json::decode(R"({"protocol":"vless","settings":{"vnext":[{"address":"localhost","port":)" +
                                       std::to_string(server.port) + R"(,"users":[{"id":")" + enginetest::kUser +
                                       R"(","encryption":"none"}]}]},"streamSettings":)" + stream + "}");
  // Answers without asking the system, with the one address the listener is bound to.
  const Resolver loopback = [](const std::string&, std::string*) { return std::vector<std::string>{"127.0.0.1"}; };
  // pinServers changes outbound in place. Besides the empty error, the address itself is checked:
  // if the name were still there, the pinned run would dial by name and prove nothing about
  // pinning.
  if (pin && (kolvcore::pinServers({&outbound}, "", loopback) != std::vector<std::string>{""} ||
              kolv::json::encode(outbound).find(R"("address":"127.0.0.1")") == std::string::npos))
    return "not pinned";
  int socks = enginetest::freePort();
  std::string config = R"({"log":{"loglevel":"warning","access":"none"},"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" +
                       std::to_string(socks) + R"(,"settings":{"auth":"noauth"}}],"outbounds":[)" + kolv::json::encode(outbound) + "]}";
  kolvcore::EngineRun::Options options;
  options.log = false;
  std::string error;
  auto engine = kolvcore::EngineRun::start(config, options, &error);
  if (!engine) return "engine: " + error;
  // Nothing has to listen on port 9. It is only the target named to the proxy, while the
  // connection the engine opens goes to the listener.
  int client = enginetest::socksConnect(socks, 9);
  if (client < 0) return "no socks connection";
  enginetest::sendAll(client, "x");
  pollfd p{server.fd, POLLIN, 0};
  std::string got;
  // Waits up to 10 s for the engine to dial. Without the poll, accept4 would block for good if no
  // connection came; this way got just stays empty.
  if (poll(&p, 1, 10000) == 1) {
    int fd = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd in{fd, POLLIN, 0};
    char buf[4096];
    // Tells when the first message is complete. A TLS record starts with 0x16 and has its body
    // length in bytes 3 and 4, high byte first: 02 00 means 512, so 517 bytes with the header.
    // Anything else is taken for an HTTP head, which ends at an empty line.
    auto whole = [&] {
      if (got.starts_with("\x16") && got.size() >= 5)
        return got.size() >= 5 + (size_t(uint8_t(got[3])) << 8 | uint8_t(got[4]));
      return got.find("\r\n\r\n") != std::string::npos;
    };
    // A message may arrive in several pieces, so reading goes on until it is whole, 5 s pass in
    // silence, the engine closes the connection or a read fails.
    for (ssize_t n; !whole() && poll(&in, 1, 5000) == 1 && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fd);
  }
  close(client);
  engine->stop();
  return got;
}

// The line break in the search text keeps the match at the start of a header line; together with
// "Host: " it is 8 characters, the offset of the value. "\r\nHost: localhost:4321\r\n" gives
// localhost:4321, and a head without the header gives "".
std::string hostHeader(const std::string& head) {
  size_t at = head.find("\r\nHost: ");
  return at == std::string::npos ? "" : head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
}

// The server name of a ClientHello ("" when it has none).
std::string serverName(const std::string& hello) {
  // Reading past the end gives 0, so a short or cut hello leads the walk to its end and not
  // outside the string.
  auto byte = [&](size_t i) -> size_t { return i < hello.size() ? uint8_t(hello[i]) : 0; };
  auto two = [&](size_t i) { return byte(i) << 8 | byte(i + 1); };
  // This makes 43, the offset of the session id's length byte. Each of the next steps skips a
  // length field and what it counts: a session id of 32 bytes moves on to 43 + 1 + 32 = 76.
  size_t at = 5 + 4 + 2 + 32;  // record and handshake headers, version, random
  at += 1 + byte(at);          // session id
  at += 2 + two(at);           // cipher suites
  at += 1 + byte(at);          // compression methods
  // The end of the extensions as their own length field gives it, but no further than the bytes
  // that were received.
  size_t end = std::min(hello.size(), at + 2 + two(at));
  // An extension is two bytes of type, two of length and a body, so each step moves at least 4 and
  // the loop ends. Type 0 is the server name: its body has a list length of two bytes, a name type
  // of one and a name length of two, which puts the length at 3 and the name at 5.
  for (at += 2; at + 4 <= end; at += 4 + two(at + 2))
    if (two(at) == 0) return hello.substr(at + 4 + 5, two(at + 4 + 3));
  return "";
}

TEST(Pin, TheEngineSendsAPinnedServerTheNameItSentBefore) {
  struct Case {
    const char* name;
    std::string stream;
    // Picks the part of the first bytes to compare: the Host line of an upgrade, or the name
    // inside a ClientHello.
    std::string (*seen)(const std::string&);
    std::string expected;  // PORT: the server's
  } cases[] = {
      {"WebSocket Host", R"({"network":"ws","wsSettings":{"path":"/w"}})", hostHeader, "localhost:PORT"},
      {"TLS server name", R"({"security":"tls"})", serverName, "localhost"},
      {"TLS server name under WebSocket", R"({"network":"ws","security":"tls"})", serverName, "localhost"},
  };
  // By name the engine looks "localhost" up itself; pinned it dials the
  // address, so that half needs no resolver.
  const bool byName = localhostResolves();
  for (const auto& c : cases) {
    // Both ways are held to the same expected text, which is how pinning is shown to leave the
    // server's view unchanged.
    for (bool pin : {false, true}) {
      if (!pin && !byName) continue;
      int port = 0;
      std::string seen = c.seen(firstBytes(c.stream, pin, &port));
      // The listener has a different port on each run, so it is replaced by the word PORT. A TLS
      // server name carries no port, finds no match and stays as it is.
      if (size_t at = seen.find(":" + std::to_string(port)); at != std::string::npos) seen.replace(at + 1, std::string::npos, "PORT");
      EXPECT_EQ(seen, c.expected) << c.name << (pin ? ", pinned" : ", by name");
    }
  }
  // Reported at the end, after the pinned half has run, so a result that covers one half only is
  // visible as such.
  if (!byName) GTEST_SKIP() << "pinned only: " << kNoNames;
}

}  // namespace
