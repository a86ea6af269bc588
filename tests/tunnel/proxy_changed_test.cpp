// proxy-changed: the person's desktop follows their settings record, and the
// desktop's own values come back once the record's proxy is off.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>

#include "desktop/client.h"
#include "desktop/system.h"
#include "desktop/system_settings.h"
#include "temp.h"

namespace kolvd {
namespace {

using kolvtest::exists;
using kolvtest::readFile;
using kolvtest::writeFile;

const std::string kFake = std::string(KOLV_FIXTURES) + "/fake-gsettings";
const char* kProxy = "org.gnome.system.proxy";

// A desktop whose person set up a proxy of their own.
const std::map<std::string, std::string> kOwn = {
    {"org.gnome.system.proxy mode", "'manual'"},
    {"org.gnome.system.proxy ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
    {"org.gnome.system.proxy.http host", "'corp.proxy'"},
    {"org.gnome.system.proxy.http port", "8080"},
    {"org.gnome.system.proxy.https host", "'corp.proxy'"},
    {"org.gnome.system.proxy.https port", "8443"},
    {"org.gnome.system.proxy.ftp host", "''"},
    {"org.gnome.system.proxy.ftp port", "0"},
    {"org.gnome.system.proxy.socks host", "'socks.corp'"},
    {"org.gnome.system.proxy.socks port", "1080"},
    {"org.gnome.system.proxy autoconfig-url", "'http://wpad/wpad.dat'"},
};

// Both sides of the hand-over in one process: setup is the daemon's side, which writes the
// settings record, and person is the desktop's side, which reads it. They meet only in the users
// folder, so setup.users and person.users must stay the same path.
class ProxyChanged : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_GSETTINGS", (tmp / "gnome").c_str(), 1);
    // One file for each key, named by schema, space and key: "org.gnome.system.proxy.http port"
    // holds "8080" and a newline.
    for (const auto& [key, value] : kOwn) writeFile(tmp / ("gnome/schemas/" + key), value + "\n");
    setup.dir = tmp / "data";
    setup.users = tmp / "users";
    setup.runUser = tmp / "run";
    setup.netlink = false;
    // This folder is what makes uid 1000 count as logged on; without it proxyUp refuses. The
    // number must match person.uid and the end of anna's user string.
    std::filesystem::create_directories(setup.runUser + "/1000");
    person.users = setup.users;
    person.state = tmp / "state/kolv";
    person.gsettings = kFake;
    person.uid = 1000;
  }
  // Reads back every file in the folder, less its closing newline, so the result compares directly
  // with kOwn and a key too many or too few shows up as well.
  std::map<std::string, std::string> desktop() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "gnome/schemas")) {
      std::string v = readFile(e.path().string());
      if (!v.empty() && v.back() == '\n') v.pop_back();
      out[e.path().filename().string()] = v;
    }
    return out;
  }
  // The log grows over a whole test, so a check on one run has to cut off what was there before.
  std::string calls() { return readFile(tmp / "gnome/calls"); }

  kolvtest::TempDir tmp;
  SystemSetup setup;
  client::ProxyChangedSetup person;
  const Peer anna{"S-1-22-1-1000", false};
};

std::string ourIgnoreHosts() {
  std::string s = "['localhost', '127.0.0.0/8', '10.0.0.0/8'";
  for (int i = 16; i <= 31; ++i) s += ", '172." + std::to_string(i) + ".0.0/16'";
  return s + ", '192.168.0.0/16']";
}

TEST_F(ProxyChanged, FollowsTheRecordAndPutsTheDesktopsOwnValuesBack) {
  auto sys = newSystem(setup);
  // A true result is an error, hence ASSERT_FALSE. This changes only the record; the desktop moves
  // when proxyChanged runs.
  ASSERT_FALSE(sys->proxyUp(1080, anna));
  EXPECT_EQ(client::proxyChanged(person), 0);
  auto on = desktop();
  EXPECT_EQ(on["org.gnome.system.proxy mode"], "'manual'");
  for (const char* proto : {"http", "https", "ftp"}) {
    EXPECT_EQ(on[std::string(kProxy) + "." + proto + " host"], "'127.0.0.1'") << proto;
    EXPECT_EQ(on[std::string(kProxy) + "." + proto + " port"], "1080") << proto;
  }
  // One server for all is not a SOCKS server: the person's own goes out of the way.
  EXPECT_EQ(on["org.gnome.system.proxy.socks host"], "''");
  EXPECT_EQ(on["org.gnome.system.proxy.socks port"], "0");
  EXPECT_EQ(on["org.gnome.system.proxy ignore-hosts"], ourIgnoreHosts());
  EXPECT_EQ(on["org.gnome.system.proxy autoconfig-url"], "'http://wpad/wpad.dat'");
  EXPECT_TRUE(exists(person.state + "/gnome-proxy.json"));

  // A new start on another port: the desktop's own values stay the saved ones.
  ASSERT_FALSE(sys->proxyUp(2080, anna));
  EXPECT_EQ(client::proxyChanged(person), 0);
  EXPECT_EQ(desktop()["org.gnome.system.proxy.http port"], "2080");

  // There was no record before the first start, so this leaves one with ProxyEnable 0, which the
  // next run takes as off.
  sys->restore();
  EXPECT_EQ(client::proxyChanged(person), 0);
  // Had the second run saved what it found, the http port would come back as 1080 instead of 8080.
  EXPECT_EQ(desktop(), kOwn);
  EXPECT_FALSE(exists(person.state + "/gnome-proxy.json"));

  // Off and nothing saved: the person's set-up is not touched again.
  std::string before = calls();
  EXPECT_EQ(client::proxyChanged(person), 0);
  EXPECT_EQ(calls().substr(before.size()), "get org.gnome.system.proxy mode\n");
}

// The record is written by hand, since proxyUp sets one server for all. The brackets of [::1] are
// dropped, gopher has no key here, and https, which is not named, loses the person's own host.
TEST_F(ProxyChanged, NamedServersGoToTheirProtocols) {
  writeFile(
      settingsFile(setup.users, anna.user),
      R"({"ProxyEnable":1,"ProxyServer":"http=h1:81;socks=[::1]:1081;gopher=x:1","ProxyOverride":"*.lan; 10.1.*"})");
  EXPECT_EQ(client::proxyChanged(person), 0);
  auto on = desktop();
  EXPECT_EQ(on["org.gnome.system.proxy.http host"], "'h1'");
  EXPECT_EQ(on["org.gnome.system.proxy.http port"], "81");
  EXPECT_EQ(on["org.gnome.system.proxy.https host"], "''");
  EXPECT_EQ(on["org.gnome.system.proxy.socks host"], "'::1'");
  EXPECT_EQ(on["org.gnome.system.proxy.socks port"], "1081");
  EXPECT_EQ(on["org.gnome.system.proxy ignore-hosts"], "['*.lan', '10.1.0.0/16']");
}

TEST_F(ProxyChanged, DoesNothingWithoutGnomesSettings) {
  std::filesystem::remove_all(tmp / "gnome/schemas");
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, anna));
  EXPECT_EQ(client::proxyChanged(person), 0);
  // The mode is asked first, and when that fails nothing more is read or set.
  EXPECT_EQ(calls(), "get org.gnome.system.proxy mode\n");
  EXPECT_FALSE(exists(person.state + "/gnome-proxy.json"));

  person.gsettings = tmp / "no-such-program";
  EXPECT_EQ(client::proxyChanged(person), 0);
  // Not even the folder for the saved values is made.
  EXPECT_FALSE(exists(person.state));
}

TEST_F(ProxyChanged, ThePersonReadsTheirOwnRecordWithoutRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Everything the other user must reach, made reachable as it is on a real system.
  ::chmod(tmp.path().c_str(), 0755);
  std::filesystem::create_directories(setup.runUser + "/65534");
  const Peer nobody{"S-1-22-1-65534", false};
  auto sys = newSystem(setup);
  // Done before the fork, while still root: the child may read the record but not write it.
  ASSERT_FALSE(sys->proxyUp(1080, nobody));
  std::filesystem::create_directories(tmp / "nobody");
  ASSERT_EQ(::chown((tmp / "nobody").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((tmp / "gnome").c_str(), 65534, 65534), 0);
  for (const auto& e : std::filesystem::directory_iterator(tmp / "gnome/schemas"))
    ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((tmp / "gnome/schemas").c_str(), 65534, 65534), 0);

  // A copy of the stand-in the other user can run, wherever the tree is.
  const std::string gsettings = tmp / "fake-gsettings";
  std::filesystem::copy_file(kFake, gsettings);
  ::chmod(gsettings.c_str(), 0755);

  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Status 9
    // tells a failed switch from a result of proxyChanged.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
    ::setenv("HOME", (tmp / "nobody").c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("KOLV_GSETTINGS", gsettings.c_str(), 1);
    ::setenv("KOLV_USERS_DIR", setup.users.c_str(), 1);
    ::_exit(client::proxyChanged(setup.dir));
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(desktop()["org.gnome.system.proxy.http port"], "1080");
  // With XDG_STATE_HOME unset, the saved values go below HOME.
  EXPECT_TRUE(exists(tmp / "nobody/.local/state/kolv/gnome-proxy.json"));
}

}  // namespace
}  // namespace kolvd
