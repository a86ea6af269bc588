// The root daemon against an unprivileged local user: no socket, file or
// mark of the computer reaches the engine through a configuration, nothing
// the engine opens holds a caller, and a start that cannot run leaves a
// running tunnel alone.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "harness.h"
#include "json/json.h"
#include "kolvcore/engine.h"
#include "ops_support.h"
#include "support.h"

namespace {

namespace json = kolv::json;
using kolvtest::readFile;
using kolvtest::writeFile;

constexpr uid_t kNobody = 65534;

// A listening Unix socket that never accepts: a connection shows as pending.
class Listener {
 public:
  explicit Listener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and the copy stops one byte short of the array, so the path stays
    // terminated; a path longer than that is cut.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // A listening socket polls readable while a connection waits in its backlog. As nothing accepts,
  // a connection made at any earlier moment still shows here, and the zero timeout makes this a
  // plain look.
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
};

// Whether anyone opened the watched files since the watch began.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool add(const std::string& path) { return ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) >= 0; }
  // With no event queued the non-blocking read fails and this is false. A read takes the events it
  // returns off the queue, so a later call reports only what is left or new.
  bool opened() const {
    // The kernel writes inotify_event records into the buffer, hence the alignment.
    alignas(inotify_event) char buf[4096];
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

// No one holds the FIFO open for reading: a writer that does not wait finds none.
bool fifoUnread(const std::string& path) {
  // Opening a FIFO for writing without waiting fails with ENXIO when it has no reader. Any other
  // failure, such as a missing file, gives false, so it cannot pass for an unread FIFO.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == ENXIO;
}

// The configuration travels as a JSON string inside params, not as a nested object. Its own quotes
// and backslashes are escaped once more, so a bad escape in it is met when the configuration is
// parsed, not when the request line is. The newline ends the request.
std::string request(int id, const std::string& method, const std::string& config) {
  json::Value params = json::Object{{"config", config}};
  return json::encode(json::Object{{"id", id}, {"method", method}, {"params", std::move(params)}}) + "\n";
}

// A reply without an error string leaves error empty. An Answer made after a lost connection looks
// the same, but ask() has by then marked the test as failed.
struct Answer {
  json::Value result;
  std::optional<std::string> error;
};

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client's user reaches the socket below here.
    ::chmod(tmp.path().c_str(), 0755);
    // These folders are made before the daemon starts, since its environment points at them;
    // sessions gets one folder named after the client's uid.
    std::filesystem::create_directories(sessions);
    std::filesystem::create_directories(users);
    ::chmod(users.c_str(), 0755);
    std::filesystem::create_directories(sessions + "/" + std::to_string(client));
    daemon = opstest::startDaemon(tmp, {"KOLV_USERS_DIR=" + users, "KOLV_RUN_USER_ROOT=" + sessions});
    ASSERT_TRUE(daemon) << "kolvd did not start";
  }

  std::string socket() const { return tmp / "run/kolvd.sock"; }

  // One request on a connection made as the client's user.
  Answer ask(const std::string& line) {
    auto conns = kolvtest::connectAs(client, socket(), 1);
    if (conns.size() != 1 || !conns[0]->send(line)) {
      ADD_FAILURE() << "no connection as " << client;
      return {};
    }
    std::optional<std::string> reply = conns[0]->line();
    std::optional<json::Value> v = reply ? json::decode(*reply) : std::nullopt;
    if (!v || !v->isObject()) {
      ADD_FAILURE() << "no reply to " << line;
      return {};
    }
    Answer a;
    if (const json::Value* r = v->find("result")) a.result = *r;
    if (const json::Value* e = v->find("error"); e && e->isString()) a.error = e->str();
    return a;
  }

  std::string state() {
    Answer a = ask(R"({"id":1,"method":"state"})" "\n");
    const json::Value* s = a.result.find("state");
    // A reply without a state gives "", which matches neither "on" nor "off" and so fails the
    // comparison in the test.
    return s && s->isString() ? s->str() : "";
  }

  // The loopback port the client's settings point at, or -1.
  int proxyPort() const {
    auto r = opstest::record(users, opstest::sidOf(client));
    if (!r || (*r)["ProxyEnable"] != "1") return -1;
    const std::string& server = (*r)["ProxyServer"];
    const std::string lead = "\"127.0.0.1:";
    return server.starts_with(lead) ? std::stoi(server.substr(lead.size())) : -1;
  }

  // As the unprivileged user when we are root, so that peer checks are real.
  uid_t client = ::geteuid() == 0 ? kNobody : ::geteuid();
  // tmp comes before the paths because their initializers use it. daemon comes last so that it is
  // destroyed first, while the folder it works in is still there.
  kolvtest::TempDir tmp;
  std::string sessions = tmp / "sessions", users = tmp / "users";
  std::unique_ptr<kolvtest::Daemon> daemon;
};

// A configuration of the app's proxy mode with this outbound and more
// top-level sections.
std::string withOutbound(const std::string& outbound, const std::string& more = "") {
  // more is pasted straight after the outbounds list, so it must be empty or begin with a comma.
  return R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[)" + outbound + "]" + more + "}";
}

// stream must be a complete JSON object; it is inserted as it stands, which lets a case pass
// settings that no well-meant client would write.
std::string vmessWith(const std::string& stream) {
  return R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":1,)"
         R"("users":[{"id":"6f1c2b6e-8a7d-4c1e-9a3b-000000000000"}]}]},"streamSettings":)" +
         stream + "}";
}

TEST_F(Guard, NoSocketFileOrMarkOfTheComputerReachesTheEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon must run as root and the client as uid 65534";
  // Root's own corner: a socket, a secret and a FIFO that only root can reach.
  const std::string corner = tmp / "root";
  std::filesystem::create_directory(corner);
  ::chmod(corner.c_str(), 0700);
  Listener rootOnly(corner + "/private.sock");
  ASSERT_TRUE(rootOnly.ok());
  writeFile(corner + "/secret", "s3cret\n");
  ::chmod((corner + "/secret").c_str(), 0600);
  const std::string fifo = corner + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The watch begins after the secret is written, so the test's own open of that file does not
  // count.
  OpenWatch watch;
  ASSERT_TRUE(watch.add(corner + "/secret") && watch.add(fifo));
  // At the root, ".." stays at the root, so surplus steps do no harm and the absolute path that
  // follows is resolved from there.
  const std::string up = "../../../../../../../../../..";
  // The child that waits for a start is there before and after, unused.
  const pid_t spare = enginetest::awaitSpare(daemon->pid());
  ASSERT_GT(spare, 0);

  // Each refusal is the whole text expected. It names the setting by its keys without list
  // positions, as in outbounds.settings.servers.address; a plain string within a list ends in a
  // bare dot, as in routing.rules.domain. with nothing after it. The server address case also puts
  // a space before the path, so a padded path has to be recognized too.
  struct Case {
    const char* name;
    std::string config;
    std::string refusal;
  } cases[] = {
      {"domain socket to the daemon's own socket",
       withOutbound(vmessWith(R"({"network":"domainsocket","dsSettings":{"path":")" + socket() + R"("}})")),
       "config: outbounds.streamSettings.network is a socket of this computer"},
      {"domain socket to a root-only socket",
       withOutbound(vmessWith(R"({"network":"ds","dsSettings":{"path":")" + corner + R"(/private.sock"}})")),
       "config: outbounds.streamSettings.network is a socket of this computer"},
      {"abstract socket settings without the network",
       withOutbound(vmessWith(R"({"dsSettings":{"path":"kolv","abstract":true}})")),
       "config: outbounds.streamSettings.dsSettings is a socket of this computer"},
      {"socket path as a server address",
       withOutbound(R"({"tag":"p","protocol":"socks","settings":{"servers":[{"address":" )" + socket() +
                    R"(","port":1}]}})"),
       "config: outbounds.settings.servers.address is a socket of this computer"},
      {"a file in a key of the hosts",
       withOutbound(R"({"tag":"direct","protocol":"freedom"})",
                    R"(,"dns":{"hosts":{"ext:)" + up + corner + R"(/secret:x":"1.1.1.1"}})"),
       "config: dns.hosts.ext:" + up + corner + "/secret:x names a file"},
      {"a FIFO in a routing rule",
       withOutbound(R"({"tag":"direct","protocol":"freedom"})",
                    R"(,"routing":{"rules":[{"type":"field","domain":["ext:)" + up + fifo +
                        R"(:x"],"outboundTag":"direct"}]})"),
       "config: routing.rules.domain. names a file"},
      {"a FIFO as a certificate",
       withOutbound(vmessWith(R"({"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + fifo +
                              R"(","keyFile":")" + fifo + R"("}]}})")),
       "config: outbounds.streamSettings.tlsSettings.certificates.certificateFile names a file"},
      {"a mark of the client's choosing", withOutbound(vmessWith(R"({"sockopt":{"mark":255}})")),
       "config: outbounds.streamSettings.sockopt.mark is set by the daemon alone"},
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A check delivers the refusal as its result and no error, while a start delivers the same
    // text as its error. Asking both shows that a start applies the rules itself and does not
    // depend on an earlier check.
    Answer checked = ask(request(id++, "check", c.config));
    EXPECT_EQ(checked.result, json::Value(c.refusal));
    EXPECT_EQ(checked.error, std::nullopt);
    Answer started = ask(request(id++, "start", c.config));
    EXPECT_EQ(started.error, c.refusal);
  }
  EXPECT_EQ(state(), "off");
  EXPECT_TRUE(enginetest::tunnelCores(daemon->pid()).empty()) << "an engine child ran";
  // The pid is compared, not just the count: a spare that was used and then replaced would still
  // leave one child, but another one.
  EXPECT_EQ(enginetest::spareCores(daemon->pid()), std::vector<pid_t>{spare}) << "the waiting child was used";
  EXPECT_FALSE(rootOnly.reached());
  EXPECT_FALSE(watch.opened());
  EXPECT_TRUE(fifoUnread(fifo));
}

// This calls testConfig directly, with no daemon in front, so the time bound is the only thing
// that ends the wait. Opening a FIFO for reading blocks until a writer comes, and here none does.
TEST(GuardEngine, AFifoNeverHoldsTheEnginesTestBeyondItsBound) {
  kolvtest::TempDir tmp;
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Past the daemon's check, the engine itself would wait on the FIFO.
  const std::string config =
      R"({"inbounds":[{"tag":"s","protocol":"socks","listen":"127.0.0.1","port":1}],"outbounds":[)" +
      vmessWith(R"({"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + fifo +
                R"(","keyFile":")" + fifo + R"("}]}})") +
      "]}";
  EXPECT_EQ(kolvcore::testConfig(config, std::chrono::milliseconds(300)), "the engine did not finish its test in time");
  // On Linux a reader still blocked in its open already counts as a reader, so this also shows
  // that the expired test left nothing waiting on the FIFO.
  EXPECT_TRUE(fifoUnread(fifo));
  // A configuration without one still passes under the same bound's default.
  EXPECT_EQ(kolvcore::testConfig(R"({"inbounds":[{"tag":"s","protocol":"socks","listen":"127.0.0.1","port":1}],)"
                                 R"("outbounds":[{"protocol":"freedom"}]})"),
            "");
}

// Takes the port, the leftover file, the engine pids and the event stream of a working tunnel as a
// baseline, then compares them after each refused start. Equal pids mean that the engine was not
// even restarted.
TEST_F(Guard, ABrokenStartWhileOnKeepsTheTunnelAndItsSettings) {
  enginetest::ServerEngine location;
  enginetest::HttpServer web{204};
  Answer first = ask(request(1, "start", opstest::proxyConfig(location.vmess)));
  ASSERT_EQ(first.error, std::nullopt);
  ASSERT_EQ(state(), "on");
  const int port = proxyPort();
  ASSERT_GT(port, 0);
  const std::string leftover = readFile(tmp / "data/leftover.json");
  std::vector<pid_t> cores = enginetest::tunnelCores(daemon->pid());
  ASSERT_EQ(cores.size(), 1u);
  opstest::Watcher w(socket());
  // The first event is the current state. It has to be taken here, or the last check would read
  // this "on" instead of the stop's "off".
  auto now = w.next();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, "on");

  struct Case {
    const char* name;
    std::string config;
    std::string error;  // the start's error begins with this
  } cases[] = {
      {"a lone surrogate", withOutbound(R"({"tag":"pro\udc00xy","protocol":"freedom"})"),
       "config: a lone surrogate in a string at offset "},
      {"refused by the adapter", withOutbound(vmessWith(R"({"security":"reality"})")),
       R"(config: outbound "proxy": security "reality" is not supported by this engine)"},
      {"a balancer this engine cannot run",
       withOutbound(R"({"tag":"proxy","protocol":"freedom"})",
                    R"(,"routing":{"balancers":[{"tag":"b","selector":["proxy"],"strategy":{"type":"leastPing"}}]})"),
       "config: "},
      {"refused by the engine", withOutbound(R"({"tag":"x","protocol":"nonesuch"})"), "main: failed to read config files: "},
  };
  // These ids, 10 to 13, stay apart from the 1 of the first start and of state(), and the 99 of
  // the stop.
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ask(request(id++, "start", c.config));
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(a.error->starts_with(c.error)) << *a.error;
    EXPECT_EQ(state(), "on");
    EXPECT_EQ(proxyPort(), port);
    EXPECT_EQ(readFile(tmp / "data/leftover.json"), leftover);
    EXPECT_EQ(enginetest::tunnelCores(daemon->pid()), cores);
  }
  // Unchanged settings do not prove a working path, so a real request goes through the local proxy
  // port and the VMess location to the web server.
  int fd = enginetest::socksConnect(port, web.port());
  ASSERT_GE(fd, 0) << "the tunnel no longer carries traffic";
  std::string reply = enginetest::roundTrip(fd, enginetest::getRequest(web.port()));
  ::close(fd);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 204 Whatever");

  // Nothing was published in between: the stop's "off" comes next.
  Answer stopped = ask(R"({"id":99,"method":"stop"})" "\n");
  EXPECT_EQ(stopped.error, std::nullopt);
  // Events arrive in order on this one subscription, so an "off" or "on" published by a refused
  // start would be read here ahead of the stop's event, and its error or state would give it away
  // only if it differed from "off".
  auto off = w.next();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->state, "off");
}

// Here the escape stands in the request line itself, not inside the configuration string, so the
// whole line fails to decode. Its id is then unknown and the reply carries 0 with a null result.
// The second request uses the same connection to show that the bad line did not end it.
TEST_F(Guard, ALoneSurrogateInARequestLineIsUndecodable) {
  auto conns = kolvtest::connectAs(client, socket(), 1);
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_TRUE(conns[0]->send(R"({"id":3,"method":"st\udc00ate"})" "\n"));
  EXPECT_EQ(conns[0]->line(), R"({"id":0,"result":null})");
  ASSERT_TRUE(conns[0]->send(R"({"id":4,"method":"state"})" "\n"));
  auto next = conns[0]->line();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with(R"({"id":4,)")) << *next;
}

}  // namespace
