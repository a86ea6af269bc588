// The console clients against a small stand-in daemon on a Unix socket.
#include "desktop/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "temp.h"

namespace kolvd {
namespace {

using kolvtest::drain;
using kolvtest::writeFile;

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

void sendText(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Runs cut unless stopped within a minute, so that a client that hangs
// fails its test instead of stalling the run.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> cut)
      : thread_([this, cut] {
          std::unique_lock lock(m_);
          if (cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopped_; })) return;
          fired_ = true;
          cut();
        }) {}
  ~Watchdog() { stop(); }
  // True when the minute had passed.
  bool stop() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false, fired_ = false;
  std::thread thread_;
};

// Serves one connection with the script, on its own thread; a script still
// running after a minute has its connection cut.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::function<void(int)> script) {
    path = tmp / "kolvd.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
      std::abort();
    thread_ = std::thread([this, script] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      Watchdog dog([c] { ::shutdown(c, SHUT_RDWR); });
      script(c);
      dog.stop();
      ::close(c);
    });
  }
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  kolvtest::TempDir tmp;
  std::string path;

 private:
  int fd_;
  std::thread thread_;
};

struct Ran {
  int code;
  std::string out, err;
};

Ran call(const std::string& path, const std::string& method, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = client::call(path, method, args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Call, SendsArgumentsAsFilesJsonValuesAndStrings) {
  std::string sent;
  FakeDaemon d([&](int fd) {
    sent = readLine(fd);
    sendText(fd, "{\"id\":1,\"result\":[12,-1]}\n");
  });
  writeFile(d.tmp / "config.json", "{\"inbounds\": [1.50]}\n");
  Ran r = call(d.path, "ping",
               {"config=@" + d.tmp / "config.json", "timeout=3", "workers=32",
                "url=http://cp.lan/204", "on=true", "none=null", "list=[1, \"a\"]", "s=\"quoted\"",
                "k=1", "eq=a=b", "k=2", "empty=", "pair=1,2", "tail=3abc", "big=1.50"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      sent,
      "{\"id\":1,\"method\":\"ping\",\"params\":{\"config\":\"{\\\"inbounds\\\": "
      "[1.50]}\\n\",\"timeout\":3,"
      "\"workers\":32,\"url\":\"http://cp.lan/204\",\"on\":true,\"none\":null,\"list\":[1,\"a\"],"
      "\"s\":\"quoted\",\"k\":2,\"eq\":\"a=b\",\"empty\":\"\",\"pair\":\"1,2\",\"tail\":\"3abc\","
      "\"big\":1.50}}");
  EXPECT_EQ(r.out, "[12,-1]\n");
  EXPECT_EQ(r.err, "");
}

TEST(Call, WithoutParametersSendsAnEmptyObjectAndPrintsTheResult) {
  std::string sent;
  FakeDaemon d([&](int fd) {
    sent = readLine(fd);
    sendText(
        fd, "{\"id\":1,\"result\":{\"state\":\"off\",\"error\":null,\"since\":0,\"mode\":\"\"}}\n");
  });
  Ran r = call(d.path, "state", {});
  EXPECT_EQ(sent, "{\"id\":1,\"method\":\"state\",\"params\":{}}");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"state\":\"off\",\"error\":null,\"since\":0,\"mode\":\"\"}\n");
}

TEST(Call, Replies) {
  struct Case {
    const char* reply;  // nullptr: the daemon closes without a word
    int code;
    const char* out;
    const char* errStart;
  };
  const Case cases[] = {
      {"{\"id\":1,\"result\":true,\"error\":\"the tunnel was brought up by another person at this "
       "computer\"}\n",
       1, "", "the tunnel was brought up by another person at this computer\n"},
      {"{\"id\":1,\"result\":null}\r\n", 0, "null\n", ""},
      {"{\"id\":1,\"result\":\"x\",\"error\":\"\"}\n", 0, "\"x\"\n", ""},
      {"{\"id\":1}\n", 0, "null\n", ""},
      {"not json\n", 3, "", "no answer: "},
      {"[1]\n", 3, "", "no answer: "},
      {nullptr, 3, "", "no answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply : "(closed)");
    FakeDaemon d([&](int fd) {
      readLine(fd);
      if (c.reply) sendText(fd, c.reply);
    });
    Ran r = call(d.path, "stop", {});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.substr(0, std::strlen(c.errStart)), c.errStart);
    if (c.code == 3) {
      EXPECT_GT(r.err.size(), std::strlen(c.errStart) + 1);  // the reason follows
    }
  }
}

TEST(Call, BadArgumentsEndBeforeConnecting) {
  kolvtest::TempDir tmp;
  std::string nowhere = tmp / "none.sock";
  Ran r = call(nowhere, "hello", {"a=1", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "not KEY=VALUE: x\n");
  r = call(nowhere, "start", {"config=@" + tmp / "missing.json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "open " + tmp / "missing.json" + ": No such file or directory\n");
}

TEST(Clients, NoDaemon) {
  kolvtest::TempDir tmp;
  std::string nowhere = tmp / "none.sock";
  std::string want = "no daemon: open " + nowhere + ": No such file or directory\n";
  Ran r = call(nowhere, "state", {});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, want);
  std::ostringstream err;
  EXPECT_EQ(client::watch(nowhere, 1, err), 3);
  EXPECT_EQ(err.str(), want);
  std::ostringstream err2;
  EXPECT_EQ(client::relay(nowhere, 0, 1, err2), 3);
  EXPECT_EQ(err2.str(), want);
}

TEST(Watch, SubscribesAndPrintsEveryEvent) {
  const std::string events =
      "{\"data\":{\"state\":\"off\",\"error\":null,\"since\":0,\"mode\":\"\"},\"event\":\"state\"}"
      "\n"
      "{\"data\":{\"state\":\"connecting\",\"error\":null,\"since\":0,\"mode\":\"proxy\"},"
      "\"event\":\"state\"}\n";
  std::string sent;
  FakeDaemon d([&](int fd) {
    sent = readLine(fd);
    sendText(fd, events);
  });
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::ostringstream err;
  EXPECT_EQ(client::watch(d.path, out[1], err), 0);
  ::close(out[1]);
  EXPECT_EQ(sent, "{\"method\":\"subscribe\"}");
  EXPECT_EQ(drain(out[0]), events);
  ::close(out[0]);
}

TEST(Relay, EndOfInputStillDeliversTheRepliesDue) {
  // The daemon answers only after the client's side has ended.
  FakeDaemon d([](int fd) {
    std::vector<std::string> lines;
    for (std::string l; !(l = readLine(fd)).empty();) lines.push_back(l);
    for (size_t i = 0; i < lines.size(); ++i)
      sendText(fd, "{\"id\":" + std::to_string(i + 1) + ",\"result\":true}\n");
  });
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string big(200000, 'x');  // larger than any one pipe or socket buffer
  std::thread feed([&] {
    std::string text =
        "{\"id\":1,\"method\":\"state\",\"params\":{}}\n{\"id\":2,\"method\":\"" + big + "\"}\n";
    (void)!::write(in[1], text.data(), text.size());
    ::close(in[1]);
  });
  std::string got;
  std::thread read([&] { got = drain(out[0]); });
  std::ostringstream err;
  EXPECT_EQ(client::relay(d.path, in[0], out[1], err), 0);
  ::close(in[0]);  // a feeder the relay stopped reading gives up
  ::close(out[1]);
  feed.join();
  read.join();
  EXPECT_EQ(got, "{\"id\":1,\"result\":true}\n{\"id\":2,\"result\":true}\n");
  ::close(out[0]);
}

TEST(Relay, EndsWhenTheDaemonEndsWhileInputStaysOpen) {
  FakeDaemon d([](int fd) { sendText(fd, "bye\n"); });
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  kolvtest::TempDir tmp;
  int out = ::open((tmp / "out").c_str(), O_WRONLY | O_CREAT, 0600);  // not a pipe: plain copies
  std::ostringstream err;
  Watchdog dog([&] { ::close(in[1]); });  // would end it the other way
  EXPECT_EQ(client::relay(d.path, in[0], out, err), 0);
  if (dog.stop()) ADD_FAILURE() << "the relay outlived the daemon";
  else ::close(in[1]);
  ::close(out);
  EXPECT_EQ(kolvtest::readFile(tmp / "out"), "bye\n");
  ::close(in[0]);
}

TEST(Relay, NeitherDirectionHoldsUpTheOther) {
  // The daemon writes a long line before it reads a byte, while the longest
  // request line is on its way in: a relay that sat in either write would
  // hold up the other direction for good. The input is a file, so every
  // read of it fills a whole chunk at once.
  const std::string event(4 << 20, 'e'), request(16 << 20, 'r');
  std::string seen;
  FakeDaemon d([&](int fd) {
    sendText(fd, event + "\n");
    seen = drain(fd);  // up to the relay's half-close
    sendText(fd, "{\"id\":1,\"result\":true}\n");
  });
  writeFile(d.tmp / "in", request + "\n");
  const int in = ::open((d.tmp / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::string got;
  std::thread read([&] { got = drain(out[0]); });
  std::ostringstream err;
  EXPECT_EQ(client::relay(d.path, in, out[1], err), 0);
  ::close(out[1]);
  read.join();
  EXPECT_TRUE(seen == request + "\n") << seen.size() << " bytes reached the daemon";
  EXPECT_TRUE(got == event + "\n{\"id\":1,\"result\":true}\n") << got.size() << " bytes came back";
  ::close(in);
  ::close(out[0]);
}

TEST(Relay, EndsWhenItsOutputIsNoLongerRead) {
  // An input that stays open: only the reader that went away can end the
  // relay, whether the daemon is silent or still talks. When it talks, the
  // reader goes once more has been sent than the output pipe holds, so the
  // relay's next write fails, and must not kill it with SIGPIPE.
  for (const bool talks : {false, true}) {
    SCOPED_TRACE(talks ? "the daemon talks" : "the daemon is silent");
    ::signal(SIGPIPE, SIG_DFL);  // the relay itself must ignore it
    int in[2], out[2], sent[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(sent), 0);
    FakeDaemon d([&](int fd) {
      if (talks) {
        sendText(fd, std::string(150000, 'e'));  // pipe (64 KiB) and socket take it all
        ::close(sent[1]);
      }
      drain(fd);
    });
    if (!talks) ::close(out[0]);
    std::thread reader([&] {
      if (!talks) return;
      drain(sent[0]);
      ::close(out[0]);
    });
    std::ostringstream err;
    Watchdog dog([&] { ::close(in[1]); });  // would end it the other way
    EXPECT_EQ(client::relay(d.path, in[0], out[1], err), 0);
    if (dog.stop()) ADD_FAILURE() << "the relay outlived its reader";
    else ::close(in[1]);
    reader.join();
    ::close(out[1]);
    ::close(in[0]);
    ::close(sent[0]);
    if (!talks) ::close(sent[1]);
  }
}

// An address goes through the same lookup as a name and resolves on any
// machine: a fresh system may have no /etc/hosts, and then no "localhost".
TEST(Lookup, OneLinePerNameAndFailureAtTheEnd) {
  std::ostringstream out;
  EXPECT_EQ(client::lookup({"127.0.0.1", "nosuch.invalid", "127.0.0.1"}, out), 1);
  std::istringstream lines(out.str());
  std::string l;
  const std::regex ok(R"(127\.0\.0\.1: 1 address in [0-9]+(\.[0-9]+)?(ms|s))");
  const std::regex bad(R"(nosuch\.invalid: .+ \([0-9]+(\.[0-9]+)?(ms|s)\))");
  ASSERT_TRUE(std::getline(lines, l));
  EXPECT_TRUE(std::regex_match(l, ok)) << l;
  ASSERT_TRUE(std::getline(lines, l));
  EXPECT_TRUE(std::regex_match(l, bad)) << l;
  ASSERT_TRUE(std::getline(lines, l));
  EXPECT_TRUE(std::regex_match(l, ok)) << l;
  std::ostringstream none;
  EXPECT_EQ(client::lookup({}, none), 0);
}

}  // namespace
}  // namespace kolvd
