// The systemd unit: install, uninstall, and the notify protocol of `service`.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "desktop/service_linux.h"
#include "temp.h"

namespace kolvd {
namespace {

using kolvtest::exists;
using kolvtest::readFile;
using kolvtest::writeFile;

// Install hands this path to service() as systemctl, so the tests run a fixture in place of the
// real manager and then read the command lines it leaves in the calls file.
const std::string kFake = std::string(KOLV_FIXTURES) + "/fake-systemctl";

// The whole unit expected without the RestartSteps and RestartMaxDelaySec lines, which the Unit
// test below sees at version 254. @PROGRAM@ is a placeholder for the program's path.
const char* kUnit252 =
    "[Unit]\n"
    "Description=The tunnel of the KOLV app\n"
    "StartLimitIntervalSec=0\n"
    "\n[Service]\n"
    "Type=notify\n"
    "ExecStart=@PROGRAM@ service\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "KillMode=mixed\n"
    "\n[Install]\n"
    "WantedBy=multi-user.target\n";

// Gives each test its own temporary folder holding the units, the program and the log of systemctl
// calls, so no test sees another's files. The tunnel's clean-up is replaced by a counter.
class Install : public ::testing::Test {
 protected:
  // Environment variables outlive a test, so the two that steer the fake are unset here. Otherwise
  // a start status set by one test would make a later install fail.
  void SetUp() override {
    ::setenv("FAKE_SYSTEMCTL_LOG", (tmp / "calls").c_str(), 1);
    ::unsetenv("FAKE_SYSTEMD_VERSION");
    ::unsetenv("FAKE_START_STATUS");
    setup.unitDir = tmp / "units";
    setup.systemctl = kFake;
    // A folder that exists stands for a running systemd.
    // WithoutSystemdInstallSaysSoAndUninstallStillClears points this at a missing one.
    setup.managerDir = tmp.path();
    setup.program = tmp / "kolvd";
    // The program must be a real file that only its owner can write, or install would refuse it as
    // in RefusesAProgramThatOthersCanChange.
    writeFile(setup.program, "");
    ::chmod(setup.program.c_str(), 0755);
    // The returned list names what could not be cleared. It is empty unless a test fills stays.
    setup.clearTunnel = [this] {
      ++cleared;
      return stays;
    };
  }
  std::string calls() { return readFile(tmp / "calls"); }
  std::string unit() { return readFile(setup.unitDir + "/kolvd.service"); }
  kolvtest::TempDir tmp;
  ServiceSetup setup;
  int cleared = 0;
  std::vector<std::string> stays;
};

TEST_F(Install, WritesEnablesAndStartsTheUnit) {
  EXPECT_FALSE(service("install", setup));
  std::string expected = kUnit252;
  // 9 is the length of "@PROGRAM@", so exactly the placeholder is replaced.
  expected.replace(expected.find("@PROGRAM@"), 9, setup.program);
  EXPECT_EQ(unit(), expected);
  // The order matters: systemd has to reload before it can enable and start a unit file that was
  // just written.
  EXPECT_EQ(calls(), "--version\ndaemon-reload\nenable kolvd.service\nstart kolvd.service\n");
}

TEST_F(Install, ReplacesARunningService) {
  // A unit file already on disk is what turns the install into a replacement: the old service is
  // stopped, disabled and removed first, then the normal install follows.
  writeFile(setup.unitDir + "/kolvd.service", "[Service]\nExecStart=/old/kolvd service\n");
  setup.program = "";  // the running program
  EXPECT_FALSE(service("install", setup));
  EXPECT_EQ(calls(),
            "--version\nstop kolvd.service\nis-active kolvd.service\ndisable "
            "kolvd.service\ndaemon-reload\n"
            "daemon-reload\nenable kolvd.service\nstart kolvd.service\n");
  // readlink adds no terminating zero, so the text is built from the returned length n.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_NE(unit().find("ExecStart=" + std::string(self, static_cast<size_t>(n)) + " service\n"),
            std::string::npos);
}

TEST_F(Install, TheStartsOutcomeIsTheInstallsOutcome) {
  ::setenv("FAKE_START_STATUS", "1", 1);
  // A failed start is returned as the command and its exit status, while the unit file written
  // before it stays in place.
  EXPECT_EQ(service("install", setup).text, kFake + " start kolvd.service: exit status 1");
  EXPECT_TRUE(exists(setup.unitDir + "/kolvd.service"));

  // Here the command cannot be run at all, so the error holds the system's reason instead of an
  // exit status.
  setup.systemctl = tmp / "no-systemctl";
  EXPECT_EQ(service("install", setup).text, setup.systemctl + ": No such file or directory");
}

TEST_F(Install, UninstallAlsoClearsTheTunnel) {
  // With no unit file only the version is asked, and the tunnel is cleared all the same.
  EXPECT_FALSE(service("uninstall", setup));  // nothing registered: still fine
  EXPECT_EQ(calls(), "--version\n");
  EXPECT_EQ(cleared, 1);
  // The rest needs a registered service, hence the ASSERT. Installing does not clear the tunnel,
  // so the counter stays at 1.
  ASSERT_FALSE(service("install", setup));
  EXPECT_EQ(cleared, 1);
  // The log grows over the whole test. Removing it leaves just the calls of the next uninstall to
  // compare.
  std::filesystem::remove(tmp / "calls");
  EXPECT_FALSE(service("uninstall", setup));
  EXPECT_FALSE(exists(setup.unitDir + "/kolvd.service"));
  EXPECT_EQ(calls(),
            "--version\nstop kolvd.service\nis-active kolvd.service\ndisable "
            "kolvd.service\ndaemon-reload\n");
  EXPECT_EQ(cleared, 2);

  // What stays is said, and the uninstall still succeeds.
  stays = {"table inet kolv", "rule 7600 inet"};
  ::testing::internal::CaptureStderr();
  // The service is already gone here, so this also shows that leftovers are reported when nothing
  // was registered. They are joined with a comma and a space.
  EXPECT_FALSE(service("uninstall", setup));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "uninstall: the tunnel's rules stay: table inet kolv, rule 7600 inet\n");
}

TEST_F(Install, WithoutSystemdInstallSaysSoAndUninstallStillClears) {
  setup.managerDir = tmp / "no-systemd";
  EXPECT_EQ(service("install", setup).text,
            "install needs systemd, which does not run on this computer: the service cannot be registered");
  EXPECT_FALSE(exists(setup.unitDir + "/kolvd.service"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(service("uninstall", setup));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "uninstall: there is no service to remove: systemd does not run\n");
  EXPECT_EQ(cleared, 1);
  // The fake was still set as systemctl, so a missing log proves that the check for systemd comes
  // before any command.
  EXPECT_FALSE(exists(tmp / "calls"));  // systemctl was never asked
}

// The service runs its program as root at every start.
TEST_F(Install, RefusesAProgramThatOthersCanChange) {
  // One way for a program to be refused. make runs inside the loop, so a case that is skipped
  // creates no files.
  struct Case {
    const char* name;
    // Giving a file to another user works only for root, so such a case is skipped for everyone
    // else.
    bool needsRoot;
    std::function<std::string()> make;  // gives the program's path
    std::string why;                    // what the refusal names, after the path
  };
  // Kept outside the table because the folder case needs the name twice: to build the program's
  // path and as the thing the refusal blames.
  const std::string open = tmp / "open";
  const Case cases[] = {
      {"a program others may write", false,
       [&] {
         // 0757 differs from the accepted 0755 only in the write bit for others, so nothing else
         // can cause the refusal.
         std::string p = tmp / "open-kolvd";
         writeFile(p, "");
         ::chmod(p.c_str(), 0757);
         return p;
       },
       tmp / "open-kolvd can be written by other users"},
      {"in a folder others may write", false,
       [&] {
         ::mkdir(open.c_str(), 0777);
         ::chmod(open.c_str(), 0777);
         // mkdir applies the umask, which is why chmod sets 0777 again. The program itself gets
         // 0755, so only its folder is at fault.
         writeFile(open + "/kolvd", "");
         ::chmod((open + "/kolvd").c_str(), 0755);
         return open + "/kolvd";
       },
       open + " can be written by other users"},
      {"a program of another user", true,
       [&] {
         // The mode is the accepted 0755, which leaves the owner as the only reason to refuse.
         std::string p = tmp / "theirs";
         writeFile(p, "");
         ::chmod(p.c_str(), 0755);
         (void)!::chown(p.c_str(), 65534, 65534);
         return p;
       },
       tmp / "theirs belongs to uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    setup.program = c.make();
    EXPECT_EQ(service("install", setup).text,
              "install: " + setup.program + " is not registered: " + c.why +
                  " (the program and its folders must belong to root, and no one else may write them)");
    // The refusal must come before anything is written, so no unit file may be left behind.
    EXPECT_FALSE(exists(setup.unitDir + "/kolvd.service"));
  }
}

// RestartSteps and RestartMaxDelaySec exist from systemd 254 on, so the version decides whether
// they are written.
TEST(Unit, FollowsTheSystemdVersionAndQuotesThePath) {
  auto newer = unitText("/opt/kolv/kolvd", 254);
  ASSERT_TRUE(newer.ok());
  EXPECT_NE(newer->find("RestartSec=2\nKillMode=mixed\nRestartSteps=2\nRestartMaxDelaySec=60\n"),
            std::string::npos);

  // A space puts the path in quotes. A percent sign, a dollar sign and a backslash are each
  // doubled, because systemd would otherwise expand or unescape them in ExecStart.
  const std::pair<const char*, const char*> paths[] = {
      {"/opt/my apps/kolvd", "ExecStart=\"/opt/my apps/kolvd\" service\n"},
      {"/opt/100%/$x\\kolvd", "ExecStart=/opt/100%%/$$x\\\\kolvd service\n"},
  };
  for (auto [path, line] : paths) {
    auto t = unitText(path, 252);
    ASSERT_TRUE(t.ok());
    EXPECT_NE(t->find(line), std::string::npos) << *t;
  }
  // A line break in the path would let it add its own section and User= line to the unit, so
  // unitText gives an error instead of text.
  EXPECT_FALSE(unitText("/opt/x\n[Service]\nUser=nobody", 252).ok());
}

// A datagram socket in the service manager's place.
class Manager {
 public:
  // Binds the socket at once. The tests create a Manager before they fork, so the address exists
  // when the child sends its first message.
  explicit Manager(bool abstract) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
      // The leading @ is how NOTIFY_SOCKET writes an abstract address. The process id keeps test
      // processes running side by side apart.
      name = "@kolv-test-notify-" + std::to_string(::getpid());
      // The first byte of sun_path stays zero, which marks the address as abstract; the name
      // without its @ follows.
      std::memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
      // For an abstract address every byte within the length is part of the name, so trailing
      // zeros must not be counted. name.size() includes the @, which stands for the zero byte.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else {
      name = tmp / "notify";
      std::memcpy(a.sun_path, name.data(), name.size());
      len = sizeof a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
  }
  ~Manager() { ::close(fd); }
  // The next message; "" when none comes (the child has ended by then).
  std::string next(int waitMs) {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and an error -1, so both end as "".
    if (::poll(&p, 1, waitMs) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  kolvtest::TempDir tmp;
  std::string name;
  int fd;
};

// Without NOTIFY_SOCKET runService gives 1 and never calls the start function.
TEST(Service, FailsWithoutTheServiceManager) {
  ::unsetenv("NOTIFY_SOCKET");
  bool started = false;
  EXPECT_EQ(runService([&]() -> Result<StopFn> {
              started = true;
              return StopFn([] {});
            }),
            1);
  EXPECT_FALSE(started);
}

TEST(Service, ReportsReadyAndStoppingAroundTheDaemon) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    Manager m(abstract);
    // The child writes "s" when the daemon starts and "e" when it is stopped, so the bytes in the
    // pipe also prove the order.
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    pid_t child = ::fork();
    // The child leaves through _exit, so it runs neither the destructors, which would delete the
    // parent's temporary folder, nor the rest of the tests.
    if (child == 0) {
      ::setenv("NOTIFY_SOCKET", m.name.c_str(), 1);
      int code = runService([&]() -> Result<StopFn> {
        (void)!::write(said[1], "s", 1);
        return StopFn([&] { (void)!::write(said[1], "e", 1); });
      });
      ::_exit(code);
    }
    ::close(said[1]);
    // READY=1 is awaited before SIGTERM is sent, so the signal meets a daemon that has started.
    EXPECT_EQ(m.next(30000), "READY=1");
    ::kill(child, SIGTERM);
    EXPECT_EQ(m.next(30000), "STOPPING=1");
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    char buf[8];
    // The child has ended, so both bytes are already in the pipe. A failed read gives -1, which
    // max turns into an empty string rather than a huge size.
    ssize_t n = ::read(said[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "se");
    ::close(said[0]);
  }
}

TEST(Service, AFailedStartEndsWithOneAndNoReady) {
  Manager m(false);
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("NOTIFY_SOCKET", m.name.c_str(), 1);
    ::_exit(runService(
        []() -> Result<StopFn> { return Error("listen /run/kolv/kolvd.sock: in use"); }));
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  // The child has been waited for, so any message it sent would already be queued and no waiting
  // time is needed.
  EXPECT_EQ(m.next(0), "");
}

}  // namespace
}  // namespace kolvd
