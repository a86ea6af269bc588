// call and relay against the real daemon, started in this process on a
// socket in a temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/client.h"
#include "desktop/daemon.h"
#include "temp.h"

namespace kolvd {
namespace {

using kolvtest::drain;

class RealDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    socket = tmp / "run/kolvd.sock";
    auto started = daemon(socket, tmp / "data", tmp / "data/kolvd.log", KOLVD_PATH);
    ASSERT_TRUE(started.ok()) << started.error.text;
    stop = *started;
  }
  void TearDown() override {
    if (stop) stop();
  }
  kolvtest::TempDir tmp;
  std::string socket;
  StopFn stop;
};

TEST_F(RealDaemon, CallPrintsTheResultOrTheError) {
  std::ostringstream out, err;
  EXPECT_EQ(client::call(socket, "state", {}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "{\"state\":\"off\",\"error\":null,\"since\":0,\"mode\":\"\"}\n");

  std::ostringstream out2, err2;
  EXPECT_EQ(client::call(socket, "Hello", {}, out2, err2), 1);
  EXPECT_EQ(err2.str(), "no method \"Hello\"\n");
  EXPECT_EQ(out2.str(), "");
}

TEST_F(RealDaemon, RelayHandsOverEveryReplyAfterItsInputEnds) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string requests =
      "{\"id\":1,\"method\":\"state\",\"params\":{}}\n{\"id\":2,\"method\":\"hello\",\"params\":{"
      "}}\n";
  ASSERT_EQ(::write(in[1], requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  ::close(in[1]);  // all is written before the relay even starts
  std::string got;
  std::thread read([&] { got = drain(out[0]); });
  std::ostringstream err;
  EXPECT_EQ(client::relay(socket, in[0], out[1], err), 0) << err.str();
  ::close(out[1]);
  read.join();
  EXPECT_EQ(got.substr(0, got.find('\n') + 1),
            "{\"id\":1,\"result\":{\"state\":\"off\",\"error\":null,\"since\":0,\"mode\":\"\"}}\n");
  EXPECT_NE(got.find("{\"id\":2,\"result\":{\"core\":"), std::string::npos) << got;
  ::close(in[0]);
  ::close(out[0]);
}

std::string linkOf(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The living children of pid, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    if (p <= 0 || *end) continue;
    std::string stat = kolvtest::readFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid && state != "Z") out.push_back(static_cast<pid_t>(p));
  }
  ::closedir(d);
  return out;
}

// The spare `kolvd core` that a daemon hosted here starts ahead is the kolvd
// program, not this test binary: gtest would take the copy's "core" for no
// filter and run every test again, each copy starting a daemon and a spare
// of its own.
TEST_F(RealDaemon, ItsSpareRunsKolvdAndNeverThisTestBinary) {
  const std::string self = linkOf("/proc/self/exe");
  // A child between its fork and its exec still shows this program, with
  // this process's arguments; a copy shows it with the word "core".
  auto word = [](pid_t c) {
    std::string cmdline = kolvtest::readFile("/proc/" + std::to_string(c) + "/cmdline");
    size_t first = cmdline.find('\0');
    return first == std::string::npos ? std::string() : cmdline.substr(first + 1);
  };
  pid_t spare = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (spare < 0 && std::chrono::steady_clock::now() < until) {
    for (pid_t c : childrenOf(::getpid())) {
      std::string exe = linkOf("/proc/" + std::to_string(c) + "/exe");
      if (exe == self && word(c) == std::string("core\0", 5)) {
        ADD_FAILURE() << "a copy of the test binary runs as the daemon's child " << c;
        return;
      }
      if (exe == KOLVD_PATH) spare = c;
    }
    if (spare < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(spare, 0) << "no spare kolvd core started";
  EXPECT_EQ(word(spare), std::string("core\0", 5));
}

// A daemon given no runnable kolvd refuses to start rather than running
// something else; the kolvd beside a test binary is such a program.
TEST(HostedDaemon, StartsOnlyWithARunnableKolvd) {
  Result<std::string> beside = kolvdBeside();
  ASSERT_TRUE(beside.ok()) << beside.error.text;
  std::string self = linkOf("/proc/self/exe");
  EXPECT_EQ(*beside, self.substr(0, self.rfind('/') + 1) + "kolvd");
  kolvtest::TempDir tmp;
  for (const std::string& program : {std::string(), std::string("kolvd"), *beside, tmp / "kolvd"}) {
    auto started = daemon(tmp / "run/kolvd.sock", tmp / "data", "-", program);
    ASSERT_FALSE(started.ok()) << program;
    EXPECT_EQ(started.error.text,
              "the daemon's program " + (program.empty() ? "(none)" : program) + " cannot be run");
    EXPECT_FALSE(kolvtest::exists(tmp / "run/kolvd.sock")) << program;
    EXPECT_TRUE(childrenOf(::getpid()).empty()) << program;
  }
}

}  // namespace
}  // namespace kolvd
