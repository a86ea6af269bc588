// The real kolvd program on a socket in a temporary folder.
#include "desktop/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "desktop/listen.h"
#include "desktop/log.h"
#include "harness.h"
#include "json/json.h"

namespace {

using kolvtest::Client;
using kolvtest::Daemon;
using kolvtest::TempDir;

constexpr size_t kBound = 16 * 1024 * 1024;
const std::string kOff = R"({"state":"off","error":null,"since":0,"mode":""})";

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = Daemon::serve(tmp);
    ASSERT_TRUE(daemon) << "kolvd did not start";
  }
  TempDir tmp;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(Served, HelloTellsWhoAnswers) {
  std::string reply = kolvtest::ask(daemon->socket, R"({"id":1,"method":"hello"})");
  auto v = kolv::json::decode(reply);
  ASSERT_TRUE(v) << reply;
  EXPECT_EQ(*v->find("id")->asInt64(), 1);
  EXPECT_FALSE(v->has("error"));
  const kolv::json::Value& r = *v->find("result");
  std::vector<std::string> keys;
  for (const auto& m : r.members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "os", "pid", "protocol", "version"}));
  EXPECT_TRUE(r.find("core")->isString());
  EXPECT_EQ(r.find("os")->str(), "linux");
  EXPECT_EQ(*r.find("pid")->asInt64(), daemon->pid());
  EXPECT_EQ(*r.find("protocol")->asInt64(), 1);
  EXPECT_EQ(r.find("version")->str(), KOLV_VERSION_TEXT);
}

TEST_F(Served, AnswersEachLineInOrder) {
  struct Step {
    std::string request, reply;
  };
  const Step steps[] = {
      {R"({"method":"state"})", R"({"id":0,"result":)" + kOff + "}"},
      {R"({"id":3,"method":"Hello"})", R"({"id":3,"result":null,"error":"no method \"Hello\""})"},
      {"plain text", R"({"id":0,"result":null})"},
      {R"({"id":4,"method":"state"})", R"({"id":4,"result":)" + kOff + "}"},
      {"", R"({"id":0,"result":null})"},
      {R"({"id":"7","method":"state"})", R"({"id":0,"result":null})"},
      {R"({"id":5.0,"method":"state","params":"anything"})", R"({"id":5,"result":)" + kOff + "}"},
      {"{\"id\":6,\"method\":\"state\"}\r", R"({"id":6,"result":)" + kOff + "}"},
      {R"({"id":8,"method":"bad\u0001\"name"})",
       R"({"id":8,"result":null,"error":"no method \"bad\\x01\\\"name\""})"},
  };
  Client c(daemon->socket);
  ASSERT_TRUE(c.ok());
  std::string all;
  for (const Step& s : steps) all += s.request + "\n";
  ASSERT_TRUE(c.send(all));
  for (const Step& s : steps) EXPECT_EQ(c.line().value_or("<end>"), s.reply) << s.request;
}

TEST_F(Served, ReadsTheLastLineWithoutLineFeed) {
  Client c(daemon->socket);
  ASSERT_TRUE(c.send(R"({"id":1,"method":"state"})"
                     "\n"
                     R"({"id":2,"method":"state"})"));
  c.shutdownWrite();
  EXPECT_EQ(c.line().value_or(""), R"({"id":1,"result":)" + kOff + "}");
  EXPECT_EQ(c.line().value_or(""), R"({"id":2,"result":)" + kOff + "}");
  EXPECT_EQ(c.line(), std::nullopt);
}

// A request of exactly `size` bytes with its line feed.
std::string requestOfSize(size_t size, int id) {
  std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"state","params":")";
  std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(Served, LineBoundIsSixteenMebibytesWithItsEnd) {
  {
    Client c(daemon->socket);
    ASSERT_TRUE(c.send(requestOfSize(kBound, 1) + R"({"id":2,"method":"state"})"
                                                  "\n"));
    EXPECT_EQ(c.line().value_or(""), R"({"id":1,"result":)" + kOff + "}");
    EXPECT_EQ(c.line().value_or(""), R"({"id":2,"result":)" + kOff + "}");
  }
  {
    Client c(daemon->socket);
    c.send(requestOfSize(kBound + 1, 3));  // may fail part way: the daemon hangs up
    EXPECT_EQ(c.line(), std::nullopt);
  }
  // The daemon goes on serving others.
  EXPECT_EQ(kolvtest::ask(daemon->socket, R"({"id":4,"method":"state"})"),
            R"({"id":4,"result":)" + kOff + "}");
}

TEST_F(Served, DeepParamsFitTheConnectionsStack) {
  // As deep as the JSON reader takes, and one past it.
  for (size_t depth : {size_t{9990}, size_t{10001}}) {
    std::string params = std::string(depth, '[') + std::string(depth, ']');
    std::string reply = kolvtest::ask(daemon->socket, R"({"id":1,"method":"state","params":)" + params + "}");
    EXPECT_EQ(reply, depth < 10000 ? R"({"id":1,"result":)" + kOff + "}" : R"({"id":0,"result":null})");
  }
  EXPECT_NE(kolvtest::ask(daemon->socket, R"({"id":2,"method":"state"})"), "");
}

TEST_F(Served, SubscribeStreamsStatusAndIgnoresInput) {
  Client c(daemon->socket);
  ASSERT_TRUE(c.send(R"({"id":4,"method":"subscribe"})"
                     "\n"));
  EXPECT_EQ(c.line().value_or(""), R"({"data":)" + kOff + R"(,"event":"state"})");
  // Later requests on a stream are read and thrown away: the end follows.
  ASSERT_TRUE(c.send(R"({"id":5,"method":"state"})"
                     "\nnot json\n"));
  c.shutdownWrite();
  EXPECT_EQ(c.line(), std::nullopt);
}

TEST_F(Served, QuitFromRootEndsTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root is an administrator";
  Client watcher(daemon->socket);
  ASSERT_TRUE(watcher.send("{\"method\":\"subscribe\"}\n"));
  ASSERT_TRUE(watcher.line());
  EXPECT_EQ(kolvtest::ask(daemon->socket, R"({"id":2,"method":"quit"})"),
            R"({"id":2,"result":true})");
  EXPECT_EQ(daemon->wait(), 0);
  EXPECT_TRUE(daemon->lineWith("kolvd: quit: asked to"));
  EXPECT_EQ(watcher.line(), std::nullopt);  // the stream simply ends
}

TEST_F(Served, SecondDaemonOnTheSameSocketFails) {
  std::string log = tmp / "second.log";
  kolvtest::Ran r =
      kolvtest::runKolvd({"-socket", daemon->socket, "-dir", tmp / "second", "-log", log, "run"});
  EXPECT_EQ(r.code, 1);
  std::string line = "kolvd: listen " + daemon->socket + ": ";
  EXPECT_NE(kolvtest::readFile(log).find(line), std::string::npos) << kolvtest::readFile(log);
  EXPECT_NE(r.err.find("listen " + daemon->socket + ": "), std::string::npos) << r.err;
  // The first one still answers.
  EXPECT_NE(kolvtest::ask(daemon->socket, R"({"id":1,"method":"state"})"), "");
}

TEST_F(Served, SecondDaemonLeavesTheFirstsProxyChangeAlone) {
  // What the first daemon's proxy-mode tunnel holds: the person's record
  // pointed at its port, and their own values in leftover.json.
  std::string record = daemon->dir + "-users/S-1-5-18.json";
  const std::string pointed = R"({"ProxyServer":"127.0.0.1:1080","ProxyEnable":1})";
  const std::string saved = R"({"user":"S-1-5-18","enable":0,"server":null,"override":null})";
  ::mkdir((daemon->dir + "-users").c_str(), 0755);
  kolvtest::writeFile(record, pointed);
  kolvtest::writeFile(daemon->dir + "/leftover.json", saved);
  kolvtest::Ran r = kolvtest::runKolvd(
      {"-socket", daemon->socket, "-dir", daemon->dir, "-log", tmp / "second.log", "run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(kolvtest::readFile(record), pointed);
  EXPECT_EQ(kolvtest::readFile(daemon->dir + "/leftover.json"), saved);
}

TEST_F(Served, SelfTestAsksLikeAClient) {
  EXPECT_FALSE(kolvd::askOnce(daemon->socket));
  std::string missing = tmp / "none.sock";
  EXPECT_EQ(kolvd::askOnce(missing).text, "open " + missing + ": No such file or directory");
  // A listener that reads the request and hangs up without a word.
  std::string mute = tmp / "mute.sock";
  auto l = kolvd::listen(mute);
  ASSERT_TRUE(l.ok());
  std::thread t([&] {
    auto c = (*l)->accept();
    if (!c.ok()) return;
    char buf[64];
    (void)!::recv(*c, buf, sizeof buf, 0);
    ::close(*c);
  });
  EXPECT_EQ(kolvd::askOnce(mute).text, "read: the daemon closed the connection");
  t.join();
}

// The self-test tries three times against a daemon that never answers, and
// not again once the daemon is stopping.
TEST(SelfTest, ThreeTriesAndNoneMoreOnceStopping) {
  struct Case {
    bool stopping;
    int tries;
    std::vector<std::string> lines;
  };
  const std::string why = ": read: the daemon closed the connection";
  const Case cases[] = {
      {false, 3, {"request 1" + why, "request 2" + why, "request 3" + why}},
      {true, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopping ? "stopping" : "serving");
    TempDir tmp;
    ASSERT_FALSE(kolvd::openLog(tmp / "kolvd.log"));
    auto l = kolvd::listen(tmp / "mute.sock");
    ASSERT_TRUE(l.ok()) << l.error.text;
    // Reads each request and hangs up without a word.
    std::atomic<int> tries = 0;
    std::thread mute([&] {
      for (auto fd = (*l)->accept(); fd.ok(); fd = (*l)->accept()) {
        ++tries;
        char buf[64];
        (void)!::recv(*fd, buf, sizeof buf, 0);
        ::close(*fd);
      }
    });
    const std::atomic<bool> stopping = c.stopping;
    kolvd::askItself(tmp / "mute.sock", &stopping);
    (*l)->close();
    mute.join();
    (void)kolvd::openLog("-");
    EXPECT_EQ(tries, c.tries);
    std::vector<std::string> lines;
    std::istringstream log(kolvtest::readFile(tmp / "kolvd.log"));
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find("channel: no answer to the daemon's own ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 39));
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// The engine children's program is named by its full path: a bare or a
// relative name would run whatever the working folder holds.
TEST(Daemon, RefusesAProgramNotNamedByItsFullPath) {
  TempDir tmp;
  kolvtest::writeFile(tmp / "kolvd", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((tmp / "kolvd").c_str(), 0755), 0);
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  for (const std::string program : {"kolvd", "./kolvd"}) {
    kolvd::Result<kolvd::StopFn> r = kolvd::daemon(tmp / "kolvd.sock", tmp / "data", "-", program);
    EXPECT_FALSE(r.ok()) << program;
    if (r.ok()) (*r)();
    EXPECT_EQ(r.error.text, "the daemon's program " + program + " cannot be run");
  }
  std::filesystem::current_path(was);
  EXPECT_FALSE(kolvtest::exists(tmp / "kolvd.sock"));
}

TEST(Daemon, EndsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    auto d = Daemon::serve(tmp);
    ASSERT_TRUE(d);
    ASSERT_NE(kolvtest::ask(d->socket, R"({"id":1,"method":"state"})"), "");
    ::kill(d->pid(), sig);
    // A clean stop: its last line, no failure before it, and nothing left
    // beside the socket.
    std::string log = d->rest();
    EXPECT_EQ(d->wait(), 0);
    EXPECT_TRUE(log.ends_with(" kolvd: kolvd ends\n")) << log;
    EXPECT_EQ(log.find("serve: "), std::string::npos) << log;
    EXPECT_FALSE(kolvtest::exists(d->socket));
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "run")) << "left beside the socket";
  }
}

TEST(Daemon, ReplacesAStaleSocketButNoFile) {
  TempDir tmp;
  std::string socket = tmp / "run/kolvd.sock";
  ::mkdir((tmp / "run").c_str(), 0755);
  {
    // What a daemon that died leaves: a socket file no one listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  {
    auto d = Daemon::serve(tmp);
    ASSERT_TRUE(d);
    EXPECT_EQ(kolvtest::ask(d->socket, R"({"id":1,"method":"state"})"),
              R"({"id":1,"result":)" + kOff + "}");
  }
  // A plain file at the path is someone's data: the daemon leaves it and fails.
  std::string file = tmp / "file.sock";
  kolvtest::writeFile(file, "keep");
  kolvtest::Ran r = kolvtest::runKolvd({"-socket", file, "-dir", tmp / "data", "-log", "-", "run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(kolvtest::readFile(file), "keep");
  EXPECT_FALSE(kolvtest::exists(file + ".lock"));
}

// Start-up that stops at listen (the socket's folder is a file), so the log
// shows what the daemon did before it.
kolvtest::Ran failAtListen(const TempDir& tmp, std::vector<std::string> flags,
                           std::vector<std::string> env = {}) {
  kolvtest::writeFile(tmp / "blocker", "");
  std::vector<std::string> args{"-socket", tmp / "blocker/kolvd.sock"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("run");
  return kolvtest::runKolvd(args, env);
}

void expectOwnerOnly(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// A log larger than 4 MiB at the start moves aside before the daemon writes
// to it; one of exactly 4 MiB stays. The older files move one up and three
// of them stay.
TEST(Daemon, AtTheStartALogOverFourMiBMovesAside) {
  const size_t bound = 4194304;
  ASSERT_EQ(kolvd::kRotateAtStartAbove, static_cast<off_t>(bound));
  for (size_t size : {bound, bound + 1}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    std::string log = tmp / "logs/kolvd.log";
    ::mkdir((tmp / "logs").c_str(), 0755);
    kolvtest::writeFile(log, std::string(size, 'a'));
    for (int n = 1; n <= 3; ++n) kolvtest::writeFile(log + "." + std::to_string(n), std::string(n, 'o'));
    EXPECT_EQ(failAtListen(tmp, {"-dir", tmp / "data", "-log", log}).code, 1);
    const bool moved = size > bound;
    std::string now = kolvtest::readFile(log);
    EXPECT_EQ(now.starts_with(std::string(size, 'a')), !moved);
    EXPECT_NE(now.find("kolvd: listen "), std::string::npos);
    EXPECT_EQ(kolvtest::readFile(log + ".1"), moved ? std::string(size, 'a') : "o");
    EXPECT_EQ(kolvtest::readFile(log + ".2"), moved ? "o" : "oo");
    EXPECT_EQ(kolvtest::readFile(log + ".3"), moved ? "oo" : "ooo");
    EXPECT_FALSE(kolvtest::exists(log + ".4"));
    expectOwnerOnly({log, log + ".1"});
  }
}

// The older copy is made owner-only at the start, but never through a link:
// the file a ".1" link names keeps its mode.
TEST(Daemon, AtTheStartTheOlderCopyIsOwnerOnlyButNotThroughALink) {
  TempDir tmp;
  std::string log = tmp / "logs/kolvd.log", other = tmp / "other";
  ::mkdir((tmp / "logs").c_str(), 0755);
  kolvtest::writeFile(other, "x");
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(other.c_str(), (log + ".1").c_str()), 0);
  EXPECT_EQ(failAtListen(tmp, {"-dir", tmp / "data", "-log", log}).code, 1);
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  expectOwnerOnly({log});
}

// While the daemon runs, the line that takes the log to 16 MiB moves it
// aside and the next goes to a new file; three older files stay.
TEST(Daemon, WhileRunningTheLogMovesAsideAtSixteenMiB) {
  const size_t bound = 16 * 1024 * 1024;
  ASSERT_EQ(kolvd::kRotateAbove, static_cast<off_t>(bound));
  TempDir tmp;
  std::string log = tmp / "kolvd.log";
  const size_t start = static_cast<size_t>(kolvd::kRotateAtStartAbove);
  kolvtest::writeFile(log, std::string(start, 'a'));
  for (int n = 1; n <= 3; ++n) kolvtest::writeFile(log + "." + std::to_string(n), std::string(n, 'o'));
  ASSERT_FALSE(kolvd::openLog(log));
  kolvd::logRaw(std::string(bound - start - 2, 'b'));
  kolvd::logRaw("c");  // one byte short of the bound: the file stays
  EXPECT_EQ(kolvtest::readFile(log + ".1"), "o");
  kolvd::logRaw("d");
  kolvd::logf("after");
  ASSERT_FALSE(kolvd::openLog("-"));
  std::string old = kolvtest::readFile(log + ".1");
  EXPECT_EQ(old.size(), bound);
  EXPECT_TRUE(old.ends_with("cd"));
  std::string now = kolvtest::readFile(log);
  EXPECT_TRUE(now.ends_with(" kolvd: after\n")) << now;
  EXPECT_LT(now.size(), 100u);
  EXPECT_EQ(kolvtest::readFile(log + ".2"), "o");
  EXPECT_EQ(kolvtest::readFile(log + ".3"), "oo");
  EXPECT_FALSE(kolvtest::exists(log + ".4"));
  expectOwnerOnly({log, log + ".1"});
}

TEST(Daemon, LogDefaultStaysWhenDirMoves) {
  TempDir tmp;
  EXPECT_EQ(failAtListen(tmp, {"-dir", tmp / "elsewhere"}, {"KOLV_DATA_ROOT=" + tmp.path()}).code,
            1);
  EXPECT_NE(kolvtest::readFile(tmp / "kolv/kolvd.log").find("kolvd: listen "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(kolvtest::exists(tmp / "elsewhere/kolvd.log"));
}

}  // namespace
