// The person's proxy settings: save, redirect, put back, and the crash restore.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "desktop/log.h"
#include "desktop/system.h"
#include "desktop/system_files.h"
#include "desktop/system_linux.h"
#include "desktop/system_settings.h"
#include "temp.h"

namespace kolvd {
namespace {

using kolvtest::exists;
using kolvtest::readFile;
using kolvtest::writeFile;

const Peer kAnna{"S-1-22-1-1000", false};
const Peer kBoris{"S-1-22-1-1001", false};

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    setup.dir = tmp / "data";
    setup.users = tmp / "users";
    setup.runUser = tmp / "run";
    setup.netlink = false;
    logOn("1000");
    logOn("1001");
    ASSERT_FALSE(openLog(tmp / "kolvd.log"));
  }
  void logOn(const std::string& uid) {
    std::filesystem::create_directories(setup.runUser + "/" + uid);
  }
  void logOff(const std::string& uid) { std::filesystem::remove_all(setup.runUser + "/" + uid); }
  std::string record(const Peer& p) { return readFile(settingsFile(setup.users, p.user)); }
  void setRecord(const Peer& p, const std::string& text) {
    writeFile(settingsFile(setup.users, p.user), text);
  }
  std::string leftover() { return readFile(leftoverFile(setup.dir)); }
  std::string log() { return readFile(tmp / "kolvd.log"); }

  kolvtest::TempDir tmp;
  SystemSetup setup;
};

// The record after a start, for one that held ProxyEnable first.
std::string pointed(int port) {
  return std::string("{\"ProxyEnable\":1,\"ProxyServer\":\"127.0.0.1:") + std::to_string(port) +
         "\",\"ProxyOverride\":\"" + kBypass + "\"}";
}

TEST_F(Proxy, PointsAtTheLoopbackPortAndPutsBack) {
  const std::string own =
      R"({"ProxyEnable":0,"ProxyServer":"proxy.lan:3128","ProxyOverride":"*.lan"})";
  setRecord(kAnna, own);
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  EXPECT_EQ(leftover(),
            R"({"user":"S-1-22-1-1000","enable":0,"server":"proxy.lan:3128","override":"*.lan"})");
  EXPECT_EQ(std::strlen(kBypass), 182u);
  EXPECT_EQ(record(kAnna), pointed(1080));
  EXPECT_FALSE(exists(leftoverFile(setup.dir) + ".new"));

  sys->restore();
  EXPECT_EQ(record(kAnna), own);
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));
  EXPECT_NE(log().find(" kolvd: system: the proxy settings put back\n"), std::string::npos);

  sys->restore();  // nothing saved: nothing happens
  EXPECT_EQ(record(kAnna), own);
}

TEST_F(Proxy, MissingAndEmptyValuesRoundTrip) {
  struct Case {
    const char* record;    // "" for no record at all
    const char* leftover;  // what is saved
    const char* restored;  // the record after restore
  };
  const Case cases[] = {
      {"", R"({"user":"S-1-22-1-1000","enable":0,"server":null,"override":null})",
       R"({"ProxyEnable":0})"},
      {R"({"ProxyServer":"","ProxyOverride":""})",
       R"({"user":"S-1-22-1-1000","enable":0,"server":"","override":""})",
       R"({"ProxyServer":"","ProxyOverride":"","ProxyEnable":0})"},
      {R"({"ProxyEnable":1,"ProxyOverride":"<local>"})",
       R"({"user":"S-1-22-1-1000","enable":1,"server":null,"override":"<local>"})",
       R"({"ProxyEnable":1,"ProxyOverride":"<local>"})"},
      // Values of another type count as missing.
      {R"({"ProxyEnable":"1","ProxyServer":5})",
       R"({"user":"S-1-22-1-1000","enable":0,"server":null,"override":null})",
       R"({"ProxyEnable":0})"},
      {"not json", R"({"user":"S-1-22-1-1000","enable":0,"server":null,"override":null})",
       R"({"ProxyEnable":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    std::filesystem::remove_all(setup.users);
    if (*c.record) setRecord(kAnna, c.record);
    auto sys = newSystem(setup);
    ASSERT_FALSE(sys->proxyUp(1080, kAnna));
    EXPECT_EQ(leftover(), c.leftover);
    sys->restore();
    EXPECT_EQ(record(kAnna), c.restored);
  }
}

TEST_F(Proxy, ASecondStartKeepsTheFirstLeftover) {
  const std::string own = R"({"ProxyEnable":1,"ProxyServer":"proxy.lan:3128"})";
  setRecord(kAnna, own);
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  std::string first = leftover();
  ASSERT_FALSE(sys->proxyUp(2080, kAnna));
  EXPECT_EQ(leftover(), first);
  EXPECT_NE(record(kAnna).find("127.0.0.1:2080"), std::string::npos);
  sys->restore();
  EXPECT_EQ(record(kAnna), R"({"ProxyEnable":1,"ProxyServer":"proxy.lan:3128"})");
}

// The save that runs while the engine child starts: it changes no setting,
// and what proxyUp and restore then do is what they do without it.
TEST_F(Proxy, TheSaveAheadOfTheStartChangesNothingAndGoesWithoutOne) {
  const std::string own = R"({"ProxyEnable":0,"ProxyServer":"proxy.lan:3128"})";
  const std::string annas = R"({"user":"S-1-22-1-1000","enable":0,"server":"proxy.lan:3128","override":null})";
  setRecord(kAnna, own);
  setRecord(kBoris, own);
  auto sys = newSystem(setup);

  // Saved ahead, then the start: the same leftover as without the save.
  EXPECT_TRUE(sys->proxySave(1080, kAnna));
  EXPECT_EQ(leftover(), annas);
  EXPECT_EQ(record(kAnna), own);
  EXPECT_FALSE(sys->proxySave(1080, kAnna)) << "a record kept already stays";
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  EXPECT_EQ(leftover(), annas);
  EXPECT_EQ(record(kAnna), pointed(1080));
  sys->restore();
  EXPECT_EQ(record(kAnna), own);
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));

  const std::string staged = settingsFile(setup.users, kAnna.user) + ".new";
  EXPECT_FALSE(exists(staged)) << "the record written ahead was put in place";

  // Written ahead for another port than the one started: not used.
  sys->proxySave(1080, kAnna);
  ASSERT_FALSE(sys->proxyUp(2080, kAnna));
  EXPECT_EQ(record(kAnna), pointed(2080));
  EXPECT_FALSE(exists(staged));
  sys->restore();

  // Written ahead, then a restore came between: the start writes afresh.
  sys->proxySave(1080, kAnna);
  sys->restore();
  EXPECT_FALSE(exists(staged));
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  EXPECT_EQ(leftover(), annas);
  EXPECT_EQ(record(kAnna), pointed(1080));
  sys->restore();

  // Saved ahead, then no start: the record goes and the settings never moved.
  EXPECT_TRUE(sys->proxySave(1080, kAnna));
  sys->proxyUnsave(kAnna);
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));
  EXPECT_FALSE(exists(staged));
  EXPECT_EQ(record(kAnna), own);

  // A leftover kept from before (the person was away at the last restore)
  // is not this start's to drop.
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  logOff("1000");
  sys->restore();
  logOn("1000");
  EXPECT_FALSE(sys->proxySave(1080, kAnna));
  sys->proxyUnsave(kAnna);
  EXPECT_EQ(leftover(), annas);
  EXPECT_FALSE(exists(staged));
  sys->restore();
  EXPECT_EQ(record(kAnna), own);

  // Another person's record is left to proxyUp, which puts theirs back first;
  // nobody drops it for them.
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  EXPECT_FALSE(sys->proxySave(1080, kBoris));
  sys->proxyUnsave(kBoris);
  EXPECT_EQ(leftover(), annas);
  ASSERT_FALSE(sys->proxyUp(2080, kBoris));
  EXPECT_EQ(record(kAnna), own);
  EXPECT_NE(leftover().find(kBoris.user), std::string::npos);
  sys->restore();

  // Nobody known, or a person who is not logged on: nothing is saved.
  EXPECT_FALSE(sys->proxySave(1080, Peer{"", false}));
  logOff("1001");
  EXPECT_FALSE(sys->proxySave(1080, kBoris));
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));
}

// The leftover's file is taken aside when dropped and written over at the
// next save, never through a name that is not a file of its own.
TEST_F(Proxy, TheLeftoversFileIsReusedOnlyWhenItIsItsOwn) {
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const std::string path = tmp / "record.json";
  ASSERT_FALSE(writeAtomic(path, "a longer first text", 0600, Sync::before, true));
  ino_t first = inode(path);
  moveAside(path);
  EXPECT_FALSE(exists(path));
  ASSERT_FALSE(writeAtomic(path, "short", 0600, Sync::before, true));
  EXPECT_EQ(readFile(path), "short");
  EXPECT_EQ(inode(path), first) << "written over in place";
  EXPECT_FALSE(exists(path + ".new"));

  // A copy with another name beside it is left as it is.
  moveAside(path);
  const std::string other = tmp / "other";
  ASSERT_EQ(::link((path + ".new").c_str(), other.c_str()), 0);
  ASSERT_FALSE(writeAtomic(path, "third", 0600, Sync::before, true));
  EXPECT_EQ(readFile(path), "third");
  EXPECT_EQ(readFile(other), "short");
  EXPECT_NE(inode(path), first);

  // Through the system side: the drop leaves no leftover.json.
  setRecord(kAnna, R"({"ProxyEnable":0})");
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  ino_t saved = inode(leftoverFile(setup.dir));
  sys->restore();
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  EXPECT_EQ(inode(leftoverFile(setup.dir)), saved);
  EXPECT_EQ(leftover(), R"({"user":"S-1-22-1-1000","enable":0,"server":null,"override":null})");
}

TEST_F(Proxy, AnotherPersonsLeftoverIsReplaced) {
  setRecord(kAnna, R"({"ProxyEnable":0})");
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  logOff("1000");
  sys->restore();  // Anna is away: her values stay saved
  EXPECT_NE(leftover().find("S-1-22-1-1000"), std::string::npos);

  ASSERT_FALSE(sys->proxyUp(2080, kBoris));
  EXPECT_EQ(leftover(), R"({"user":"S-1-22-1-1001","enable":0,"server":null,"override":null})");
  // Anna's settings could not be reached and stay as the tunnel left them.
  EXPECT_EQ(record(kAnna), pointed(1080));
  sys->restore();
  EXPECT_EQ(record(kBoris), R"({"ProxyEnable":0})");
}

TEST_F(Proxy, AnotherPersonsSettingsArePutBackWhenTheyCanBe) {
  setRecord(kAnna, R"({"ProxyEnable":0,"ProxyServer":"own:1"})");
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  logOff("1000");
  sys->restore();
  logOn("1000");  // back before Boris starts
  ASSERT_FALSE(sys->proxyUp(2080, kBoris));
  EXPECT_EQ(record(kAnna), R"({"ProxyEnable":0,"ProxyServer":"own:1"})");
  EXPECT_EQ(leftover(), R"({"user":"S-1-22-1-1001","enable":0,"server":null,"override":null})");
}

TEST_F(Proxy, ALoggedOffPersonsSettingsWaitForTheNextRestore) {
  setRecord(kAnna, R"({"ProxyEnable":0})");
  ASSERT_FALSE(newSystem(setup)->proxyUp(1080, kAnna));
  logOff("1000");
  auto sys = newSystem(setup);
  sys->recover();
  EXPECT_NE(
      log().find(
          " kolvd: system: the proxy settings are not put back yet: the settings of S-1-22-1-1000 "
          "cannot be opened: the user is not logged on\n"),
      std::string::npos);
  EXPECT_TRUE(exists(leftoverFile(setup.dir)));
  logOn("1000");
  sys->restore();
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));
  EXPECT_EQ(record(kAnna), R"({"ProxyEnable":0})");
}

TEST_F(Proxy, StartsThatCannotChangeTheSettings) {
  auto sys = newSystem(setup);
  EXPECT_EQ(sys->proxyUp(1080, Peer{"", false}).text,
            "whose proxy settings to change is not known");
  logOff("1001");
  EXPECT_EQ(sys->proxyUp(1080, kBoris).text,
            "the settings of S-1-22-1-1001 cannot be opened: the user is not logged on");
  EXPECT_EQ(sys->proxyUp(1080, Peer{"S-1-22-1-../../x", false}).text,
            "the settings of S-1-22-1-../../x cannot be opened: not a user of this computer");
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));

  // A leftover that cannot be saved leaves the settings alone.
  writeFile(setup.dir, "a file where the data folder belongs");
  setRecord(kAnna, R"({"ProxyEnable":0})");
  EXPECT_TRUE(sys->proxyUp(1080, kAnna));
  EXPECT_EQ(record(kAnna), R"({"ProxyEnable":0})");
}

TEST_F(Proxy, TheSystemAccountIsAlwaysThere) {
  const Peer root{"S-1-5-18", true};
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, root));
  sys->restore();
  EXPECT_EQ(record(root), R"({"ProxyEnable":0})");
}

TEST_F(Proxy, RecordsAreReadableButOnlyTheDaemonWrites) {
  auto sys = newSystem(setup);
  ASSERT_FALSE(sys->proxyUp(1080, kAnna));
  struct stat st {};
  ASSERT_EQ(::stat(setup.users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(settingsFile(setup.users, kAnna.user).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(leftoverFile(setup.dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that others may write is refused: a record could be swapped in.
  ::chmod(setup.users.c_str(), 0775);
  EXPECT_EQ(sys->proxyUp(1080, kAnna).text,
            "the settings folder " + setup.users + " is not the daemon's");
  if (::geteuid() == 0) {
    ::chmod(setup.users.c_str(), 0755);
    ASSERT_EQ(::chown(setup.users.c_str(), 65534, 65534), 0);
    EXPECT_EQ(sys->proxyUp(1080, kAnna).text,
              "the settings folder " + setup.users + " is not the daemon's");
  }
}

TEST_F(Proxy, AKilledDaemonsChangeIsPutBackAtTheNextStart) {
  const std::string own =
      R"({"ProxyEnable":1,"ProxyServer":"http=a:1;https=b:2","ProxyOverride":""})";
  setRecord(kAnna, own);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto sys = newSystem(setup);
    char ok = sys->proxyUp(1080, kAnna) ? '0' : '1';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  ::kill(child, SIGKILL);
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_NE(record(kAnna), own);

  newSystem(setup)->recover();
  EXPECT_EQ(record(kAnna), own);
  EXPECT_FALSE(exists(leftoverFile(setup.dir)));
}

TEST_F(Proxy, AnUndecodableLeftoverIsAbsent) {
  setRecord(kAnna, R"({"ProxyEnable":0})");
  const char* broken[] = {"{", R"({"enable":0})", R"({"user":"S-1-22-1-1000","enable":-1})",
                          R"({"user":"S-1-22-1-1000","server":7})"};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    writeFile(leftoverFile(setup.dir), text);
    auto sys = newSystem(setup);
    sys->restore();
    EXPECT_EQ(leftover(), text);  // nothing happens
    EXPECT_EQ(record(kAnna), R"({"ProxyEnable":0})");
    ASSERT_FALSE(sys->proxyUp(1080, kAnna));  // and the next start replaces it
    EXPECT_EQ(leftover(), R"({"user":"S-1-22-1-1000","enable":0,"server":null,"override":null})");
    sys->restore();
  }
}

}  // namespace
}  // namespace kolvd
