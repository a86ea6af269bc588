// call and relay against the real daemon, started in this process on a
// socket in a temporary folder.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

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
    auto started = daemon(socket, tmp / "data", tmp / "data/kolvd.log");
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

}  // namespace
}  // namespace kolvd
