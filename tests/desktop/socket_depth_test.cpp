// A control socket in a folder deeper than a socket address holds: the
// daemon, its clients and the relay meet on it as on a short path.
#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "desktop/listen.h"
#include "harness.h"

namespace {

using kolvtest::TempDir;

// A folder under tmp whose socket path is past the address's limit.
std::string deepFolder(const TempDir& tmp) {
  std::string dir = tmp.path();
  while (dir.size() + sizeof "/kolvd.sock" <= sizeof(sockaddr_un{}.sun_path) + 20) dir += "/nested-temporary-folder";
  return dir;
}

TEST(SocketDepth, ListenDialAndCloseDeepInATemporaryTree) {
  TempDir tmp;
  const std::string path = deepFolder(tmp) + "/kolvd.sock";
  ASSERT_GT(path.size(), sizeof(sockaddr_un{}.sun_path));
  auto l = kolvd::listen(path);
  ASSERT_TRUE(l.ok()) << l.error.text;
  EXPECT_TRUE(kolvtest::exists(path));
  // A second daemon finds the first one answering there.
  EXPECT_FALSE(kolvd::listen(path).ok());
  auto c = kolvd::dial(path);
  ASSERT_TRUE(c.ok()) << c.error.text;
  auto s = (*l)->accept();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(kolvd::ownPipe(*c));
  ::close(*c);
  ::close(*s);
  (*l)->close();
  EXPECT_FALSE(kolvtest::exists(path));
  // A dead socket left there is taken over, as on a short path.
  EXPECT_FALSE(kolvd::dial(path).ok());
}

TEST(SocketDepth, TheDaemonServesACallDeepInATemporaryTree) {
  TempDir tmp;
  const std::string socket = deepFolder(tmp) + "/run/kolvd.sock";
  kolvtest::Daemon d({"-socket", socket, "-dir", tmp / "data", "-log", "-", "run"});
  ASSERT_TRUE(d.lineWith(", on " + socket)) << d.rest();
  const kolvtest::Ran r = kolvtest::runKolvd({"-socket", socket, "call", "state"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"state\""), std::string::npos) << r.out;
}

}  // namespace
