// The engine child link: the order, the markers, said() and stop(), with the
// real child (kolvd core) and with a fake one that misbehaves on purpose.
#include "desktop/child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/prepare.h"
#include "kolvcore/proc.h"
#include "support.h"

using namespace std::chrono_literals;
using kolvd::Result;

namespace {

const std::string kLead("\0kolvd:", 7);

struct Ran {
  std::string out;
  std::string state;
};

// Runs the real child with input on its standard input.
Ran runChild(const std::string& input, const std::vector<std::string>& env = {}) {
  kolvcore::Spawn s;
  s.path = KOLV_CORE_CHILD;
  s.args = {"core"};
  s.env = env;
  s.err = kolvcore::Spawn::kNull;
  std::string error;
  auto p = kolvcore::Process::start(s, &error);
  EXPECT_TRUE(p) << error;
  if (!p) return {};
  kolvcore::writeAll(p->in(), input, nullptr);
  p->closeIn();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p->out(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  p->wait();
  return {out, p->state()};
}

std::string proxyConfig(const std::string& extra = "") {
  Result<kolvd::Prepared> p = kolvd::prepare(
      R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom"}])" + extra + "}",
      false, kolvd::localPort);
  EXPECT_TRUE(p.ok()) << p.error.text;
  return p.ok() ? p->config : "";
}

// A log destination the test can read back.
struct LogFile {
  std::string dir = enginetest::tempDir();
  std::string path = dir + "/kolvd.log";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ~LogFile() {
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string text() const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST(ChildSide, AnOrderNeedsItsNewline) {
  Ran r = runChild(R"({"config":"{}"})");
  EXPECT_EQ(r.out, kLead + "error no order\n");
  EXPECT_EQ(r.state, "exit status 2");

  Ran empty = runChild("");
  EXPECT_EQ(empty.out, kLead + "error no order\n");

  Ran bad = runChild("[1,2\n");
  EXPECT_TRUE(bad.out.starts_with(kLead + "error ")) << bad.out;
  EXPECT_EQ(bad.out.find('\n'), bad.out.size() - 1);
  EXPECT_EQ(bad.state, "exit status 2");
}

TEST(ChildSide, AStartFailureIsOneLine) {
  // An engine whose last words span several lines and odd blanks.
  std::string dir = enginetest::tempDir();
  std::string engine = dir + "/v2ray";
  {
    std::ofstream f(engine);
    f << "#!/bin/sh\ncat >/dev/null\nprintf 'panic: first  part\\t\\tsecond\\r\\n' >&2\nexit 2\n";
  }
  chmod(engine.c_str(), 0755);
  std::string order = kolv::json::encode(kolv::json::Value(kolv::json::Object{{"config", proxyConfig()}})) + "\n";
  Ran r = runChild(order, {"KOLV_ENGINE=" + engine});
  EXPECT_EQ(r.out, kLead + "error panic: first part second\n");
  EXPECT_EQ(r.state, "exit status 1");
  unlink(engine.c_str());
  rmdir(dir.c_str());

  // The engine's own refusal comes through word for word.
  std::string bad = kolv::json::encode(kolv::json::Value(
                        kolv::json::Object{{"config", R"({"outbounds":[{"protocol":"nonesuch"}]})"}})) +
                    "\n";
  Ran refused = runChild(bad);
  EXPECT_NE(refused.out.find("unknown config id: nonesuch"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.state, "exit status 1");
}

TEST(ChildSide, Texts) {
  const std::pair<const char*, const char*> lines[] = {
      {"a\n  b\t\tc\r\n", "a b c"}, {"  lead and trail \n", "lead and trail"}, {"", ""}, {"\n\t", ""}, {"one", "one"}};
  for (const auto& [in, out] : lines) EXPECT_EQ(kolvd::oneLine(in), out) << in;

  kolvd::lastWords w;
  EXPECT_EQ(w.Write(std::string(20000, 'a')), 20000u);
  EXPECT_EQ(w.Write("tail"), 4u);
  std::string kept = w.String();
  EXPECT_EQ(kept.size(), 16384u);
  EXPECT_TRUE(kept.ends_with("aaatail"));

  EXPECT_EQ(kolvd::startTrouble("x", w), "x");
  w.Write("wintun: Failed to setup adapter (problem code: 0x1F)\n");
  std::string ru = kolvd::startTrouble("x", w);
  EXPECT_EQ(ru.size(), 251u);
  EXPECT_TRUE(ru.starts_with("Драйвер VPN")) << ru;
}

TEST(DaemonSide, StartsAndStopsTheRealChild) {
  LogFile log;
  // A several-megabyte order: many routing rules.
  std::string rules = R"(,"routing":{"rules":[)";
  for (int i = 0; i < 60000; ++i)
    rules += (i ? "," : "") + std::string(R"({"type":"field","domain":["full:d)") + std::to_string(i) +
             R"(.example"],"outboundTag":"direct"})";
  rules += "]}";
  std::string config = proxyConfig(rules);
  ASSERT_GT(config.size(), 3u << 20);
  Result<std::shared_ptr<kolvd::core>> c = kolvd::startCore(KOLV_CORE_CHILD, config, log.fd);
  ASSERT_TRUE(c.ok()) << c.error.text;
  EXPECT_FALSE((*c)->done());
  EXPECT_EQ((*c)->said(), "running");
  (*c)->stop();
  EXPECT_TRUE((*c)->done());
  EXPECT_EQ((*c)->said(), "down");
  (*c)->stop();  // a second stop returns at once
  // The engine's own log reached the daemon's log through the child.
  EXPECT_NE(log.text().find("started"), std::string::npos) << log.text();
}

TEST(DaemonSide, StartErrorsLeaveNoChild) {
  LogFile log;
  Result<std::shared_ptr<kolvd::core>> c =
      kolvd::startCore(KOLV_CORE_CHILD, R"({"outbounds":[{"protocol":"nonesuch"}]})", log.fd);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error.text.find("unknown config id: nonesuch"), std::string::npos) << c.error.text;

  Result<std::shared_ptr<kolvd::core>> missing = kolvd::startCore("/nonexistent/kolvd", "{}", log.fd);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error.text.find("/nonexistent/kolvd"), std::string::npos);
}

class FakeChild : public ::testing::Test {
 protected:
  Result<std::shared_ptr<kolvd::core>> start(const char* mode, std::chrono::milliseconds bound = 30s) {
    setenv("KOLV_FAKE_MODE", mode, 1);
    return kolvd::startCore(KOLV_FAKE_CORE, "{}", log.fd, bound);
  }
  LogFile log;
};

TEST_F(FakeChild, EndsAtOnce) {
  Result<std::shared_ptr<kolvd::core>> c = start("silent");
  EXPECT_EQ(c.error.text, "the core ended at once: exit status 3");
}

TEST_F(FakeChild, ErrorMarker) {
  Result<std::shared_ptr<kolvd::core>> c = start("error");
  EXPECT_EQ(c.error.text, "boom");
}

TEST_F(FakeChild, DiesAfterUp) {
  Result<std::shared_ptr<kolvd::core>> c = start("die");
  ASSERT_TRUE(c.ok()) << c.error.text;
  (*c)->waitDone();
  EXPECT_EQ((*c)->said(), "exit status 7");

  Result<std::shared_ptr<kolvd::core>> d = start("down");
  ASSERT_TRUE(d.ok());
  (*d)->waitDone();
  EXPECT_EQ((*d)->said(), "down");
}

TEST_F(FakeChild, CarriageReturnsAndLogLines) {
  Result<std::shared_ptr<kolvd::core>> c = start("crlf");
  ASSERT_TRUE(c.ok()) << c.error.text;
  (*c)->stop();
  EXPECT_EQ((*c)->said(), "down");
  EXPECT_EQ(log.text(), "hello\n\npartial");
}

TEST_F(FakeChild, NoWordInTime) {
  auto t0 = std::chrono::steady_clock::now();
  Result<std::shared_ptr<kolvd::core>> c = start("mute", 300ms);
  EXPECT_EQ(c.error.text, "the core did not start in time");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(FakeChild, OneThatIgnoresItsInputIsKilled) {
  Result<std::shared_ptr<kolvd::core>> c = start("deaf");
  ASSERT_TRUE(c.ok()) << c.error.text;
  auto t0 = std::chrono::steady_clock::now();
  std::thread other([&] { (*c)->stop(); });  // stop from two tasks at once
  (*c)->stop();
  other.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 7s);
  EXPECT_EQ((*c)->said(), "signal: killed");
}

}  // namespace
