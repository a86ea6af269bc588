// What a root daemon makes, opens and runs: nothing in a place another user
// could have put there or could swap, as uid 65534 tries it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "harness.h"
#include "json/json.h"

namespace {

using kolvtest::TempDir;

// Stands for the other user as uid and as gid. The refusal texts below spell the number out, so a
// change here must be made in them too.
constexpr uid_t kNobody = 65534;
// The tail that each refusal of a folder ends with. The cases of the first test give only the part
// before it; the refusals of a log file itself come without it.
const char* const kMust = " (it must belong to root or to the daemon's user, and no one else may write it)";

bool root() { return ::geteuid() == 0; }

// Asks with lstat, so a link gives its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits beside the permissions. A missing path gives 0, which no check here takes
// for a right mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask cuts the mode given to mkdir: with 022, a folder asked for as 0777 would come out as
// 0755 and nobody else could write it. The chmod sets the exact mode, sticky bit included.
void folder(const std::string& path, mode_t mode, uid_t owner = ::geteuid()) {
  ::mkdir(path.c_str(), mode);
  ::chmod(path.c_str(), mode);
  // Handing a folder to another uid takes root, so cases that pass an owner are marked needsRoot.
  if (owner != ::geteuid()) (void)!::chown(path.c_str(), owner, owner);
}

// A process of uid 65534 that runs fn over and over until it is ended.
class Other {
 public:
  // The child works on a copy of this process's memory, so what fn does shows only in the file
  // system.
  explicit Other(std::function<void()> fn) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The group goes first: once the uid is given up, the process may no longer change its gid.
      // The child leaves with _exit, which skips the exit handlers and the buffered output it
      // copied from the test.
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(99);
      for (;;) fn();
    }
  }
  // The child's loop has no end of its own, so it is killed and then reaped. An Other declared
  // after its TempDir is destroyed first, so nothing writes into the folder while that is being
  // taken down.
  ~Other() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Runs fn as uid 65534 once; true when it ended with 0.
bool asNobody(const std::function<bool()>& fn) {
  // Only fn's return value comes back: a gtest failure recorded in the child is lost with it.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(99);
    ::_exit(fn() ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal counts as false, and so does one that could not change its ids and
  // left with 99.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// In a sticky folder like /tmp, uid 65534's link "theirs" to root's "safe".
void theirLink(const TempDir& t) {
  // The folder linked to is in order by itself, so only the link's owner can be the ground for a
  // refusal. In the sticky folder that owner may still remove or rename the link. The lchown
  // changes the link, not what it leads to.
  folder(t / "safe", 0755);
  folder(t / "shared", 01777);
  (void)!::symlink((t / "safe").c_str(), (t / "shared/theirs").c_str());
  (void)!::lchown((t / "shared/theirs").c_str(), kNobody, kNobody);
}

// Each case builds its folders in a fresh TempDir and returns the flags that point the daemon
// there, with the words it must refuse them with. The daemon must then end with 1 and leave no
// socket behind.
TEST(Places, FoldersOthersCanChangeAreRefusedBeforeAnythingIsMadeInThem) {
  struct Case {
    const char* name;
    bool needsRoot;
    // Makes the folders in tmp; gives the flags and the refusal's text.
    std::function<std::pair<std::vector<std::string>, std::string>(const TempDir&)> make;
  };
  const Case cases[] = {
      {"a socket folder of another user", true,
       [](const TempDir& t) {
         folder(t / "theirs", 0755, kNobody);
         return std::pair{std::vector<std::string>{"-socket", t / "theirs/kolvd.sock"},
                          "listen " + t / "theirs/kolvd.sock" + ": the socket folder " + t / "theirs" +
                              " is refused: " + t / "theirs" + " belongs to uid 65534"};
       }},
      {"a socket folder below one of another user", true,
       [](const TempDir& t) {
         folder(t / "theirs", 0755, kNobody);
         // The socket folder itself belongs to root with mode 0755. The refusal must name its
         // parent, whose owner could rename this folder away and put another in its place.
         folder(t / "theirs/run", 0755);
         return std::pair{std::vector<std::string>{"-socket", t / "theirs/run/kolvd.sock"},
                          "listen " + t / "theirs/run/kolvd.sock" + ": the socket folder " + t / "theirs/run" +
                              " is refused: " + t / "theirs" + " belongs to uid 65534"};
       }},
      {"a link to a folder of another user", true,
       [](const TempDir& t) {
         // The link is root's own here, and the refusal names the folder it leads to. In the next
         // case it is the other way round.
         folder(t / "theirs", 0755, kNobody);
         (void)!::symlink((t / "theirs").c_str(), (t / "link").c_str());
         return std::pair{std::vector<std::string>{"-socket", t / "link/kolvd.sock"},
                          "listen " + t / "link/kolvd.sock" + ": the socket folder " + t / "link" +
                              " is refused: " + t / "theirs" + " belongs to uid 65534"};
       }},
      // The user's own link in a shared folder, to a folder of root's: theirs
      // to swap for another once it was checked.
      {"a link of another user to a folder of root's", true,
       [](const TempDir& t) {
         theirLink(t);
         return std::pair{std::vector<std::string>{"-socket", t / "shared/theirs/kolvd.sock"},
                          "listen " + t / "shared/theirs/kolvd.sock" + ": the socket folder " + t / "shared/theirs" +
                              " is refused: " + t / "shared/theirs" + " belongs to uid 65534"};
       }},
      {"a log folder through a link of another user", true,
       [](const TempDir& t) {
         theirLink(t);
         return std::pair{std::vector<std::string>{"-log", t / "shared/theirs/kolvd.log"},
                          "the log folder " + t / "shared/theirs" + " is refused: " + t / "shared/theirs" +
                              " belongs to uid 65534"};
       }},
      {"a socket folder everyone may write", false,
       [](const TempDir& t) {
         folder(t / "open", 0777);
         return std::pair{std::vector<std::string>{"-socket", t / "open/kolvd.sock"},
                          "listen " + t / "open/kolvd.sock" + ": the socket folder " + t / "open" +
                              " is refused: " + t / "open" + " can be written by other users"};
       }},
      // Like /tmp itself: others cannot move our entries, but can add theirs.
      {"a sticky socket folder", false,
       [](const TempDir& t) {
         folder(t / "sticky", 01777);
         return std::pair{std::vector<std::string>{"-socket", t / "sticky/kolvd.sock"},
                          "listen " + t / "sticky/kolvd.sock" + ": the socket folder " + t / "sticky" +
                              " is refused: " + t / "sticky" + " can be written by other users"};
       }},
      {"a data folder of another user", true,
       [](const TempDir& t) {
         // Mode 0700 shuts everyone else out, so the owner alone is the reason for this refusal.
         folder(t / "theirs", 0700, kNobody);
         return std::pair{std::vector<std::string>{"-dir", t / "theirs"},
                          "the data folder " + t / "theirs" + " is refused: " + t / "theirs" + " belongs to uid 65534"};
       }},
      {"a data folder everyone may write", false,
       [](const TempDir& t) {
         folder(t / "open", 0777);
         return std::pair{std::vector<std::string>{"-dir", t / "open"},
                          "the data folder " + t / "open" + " is refused: " + t / "open" +
                              " can be written by other users"};
       }},
      {"a log folder of another user", true,
       [](const TempDir& t) {
         folder(t / "theirs", 0755, kNobody);
         return std::pair{std::vector<std::string>{"-log", t / "theirs/kolvd.log"},
                          "the log folder " + t / "theirs" + " is refused: " + t / "theirs" + " belongs to uid 65534"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root only this case is passed over; the ones that need no second user still run.
    if (c.needsRoot && !root()) continue;
    TempDir tmp;
    auto [flags, refusal] = c.make(tmp);
    // Good values for all three places, so that only the one a case names again is at fault. A
    // data folder case gives "-dir tmp/data ... -dir tmp/theirs run", and the second -dir wins.
    std::vector<std::string> args{"-socket", tmp / "run/kolvd.sock", "-dir", tmp / "data", "-log", "-"};
    args.insert(args.end(), flags.begin(), flags.end());  // the later flag counts
    args.push_back("run");
    kolvtest::Ran r = kolvtest::runKolvd(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(refusal + kMust), std::string::npos) << r.err;
    // The walk covers the whole TempDir and does not go through links to folders; what was made
    // behind a link is met in the real folder. The prefix kolvd.sock also catches kolvd.sock.lock.
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
      std::string name = e.path().filename();
      EXPECT_FALSE(name.starts_with("kolvd.sock") || name.starts_with(".k")) << e.path();
    }
  }
}

// The README's example, a folder below /tmp, against a user who swaps links
// in as fast as it can: a hundred starts, and root's file keeps its mode.
TEST(Places, LinksSwappedInASharedFolderNeverReachARootFile) {
  if (!root()) GTEST_SKIP() << "needs root to run the daemon against a user of its own";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  folder(tmp / "shared", 01777);  // like /tmp
  std::string target = tmp / "root-only";
  kolvtest::writeFile(target, "root's");
  ::chmod(target.c_str(), 0600);
  std::string run = tmp / "shared/kolv-run";
  // The folder belongs to uid 65534, who may therefore replace any entry in it, even one that root
  // made.
  Other swapper([&] {
    ::mkdir(run.c_str(), 0777);
    ::chmod(run.c_str(), 0777);
    for (const char* name : {"kolvd.sock", "kolvd.sock.lock", "kolvd.log", "data"}) {
      // A symlink call fails where the name is taken, so the link is made under a dotted name and
      // renamed over the real one. The rename swaps it in one step, with no moment when the name
      // is missing.
      std::string link = run + "/." + name, at = run + "/" + name;
      ::symlink(target.c_str(), link.c_str());
      ::rename(link.c_str(), at.c_str());
    }
  });
  // The user's folder is there before the first start.
  while (!std::filesystem::exists(run + "/kolvd.sock.lock")) ::sched_yield();
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    kolvtest::Ran r =
        kolvtest::runKolvd({"-socket", run + "/kolvd.sock", "-dir", tmp / "data", "-log", run + "/kolvd.log", "run"});
    // Counts a start only if it ended with 1 and named this folder and its owner; a start that
    // failed for some other reason leaves the sum below 100.
    refused += r.code == 1 && r.err.find(" is refused: " + run + " belongs to uid 65534") != std::string::npos;
    // Checked after each start, so the message shows the output of the very start that changed the
    // mode.
    ASSERT_EQ(modeOf(target), 0600u) << "start " << i << ": " << r.err;
  }
  EXPECT_EQ(refused, 100);
  EXPECT_EQ(kolvtest::readFile(target), "root's");

  // A folder that root makes there is root's alone, and serves.
  std::string mine = tmp / "shared/root-run";
  // The swapper still runs, but it touches only its own folder beside this one.
  auto d = std::make_unique<kolvtest::Daemon>(
      std::vector<std::string>{"-socket", mine + "/kolvd.sock", "-dir", tmp / "data", "-log", "-", "run"});
  ASSERT_TRUE(d->lineWith(", on " + mine + "/kolvd.sock"));
  EXPECT_EQ(modeOf(mine), 0755u);
  // Connecting to a Unix socket takes write permission on it, so 0666 lets every user connect,
  // while the folder's 0755 keeps them from replacing the socket.
  EXPECT_EQ(modeOf(mine + "/kolvd.sock"), static_cast<mode_t>(0666));
  EXPECT_FALSE(asNobody([&] { return ::symlink(target.c_str(), (mine + "/x").c_str()) == 0; }));
  EXPECT_EQ(modeOf(target), 0600u);
}

TEST(Places, ALogThatIsNotTheDaemonsOwnPlainFileIsRefused) {
  struct Case {
    const char* name;
    bool needsRoot;
    // Puts something in the log's place before the daemon starts; target is a file of the daemon's
    // user that must come through unchanged.
    std::function<void(const std::string& log, const std::string& target)> make;
    // The whole error output, with @ where the log's path goes. Each text needs one @, since the
    // replace below throws without it.
    std::string why;
  };
  const Case cases[] = {
      {"a link", false, [](const std::string& log, const std::string& target) { (void)!::symlink(target.c_str(), log.c_str()); },
       "open @: it is a link"},
      {"a second name of another file", false,
       [](const std::string& log, const std::string& target) { (void)!::link(target.c_str(), log.c_str()); },
       "the log @ is refused: it has other names"},
      {"a file of another user", true,
       [](const std::string& log, const std::string&) {
         kolvtest::writeFile(log, "");
         (void)!::chown(log.c_str(), kNobody, kNobody);
       },
       "the log @ is refused: it belongs to uid 65534"},
      {"a fifo", false, [](const std::string& log, const std::string&) { ::mkfifo(log.c_str(), 0600); },
       "the log @ is refused: it is not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root()) continue;
    TempDir tmp;
    std::string log = tmp / "kolvd.log", target = tmp / "root-only";
    kolvtest::writeFile(target, "root's");
    ::chmod(target.c_str(), 0640);
    c.make(log, target);
    kolvtest::Ran r = kolvtest::runKolvd({"-socket", tmp / "run/kolvd.sock", "-dir", tmp / "data", "-log", log, "run"});
    std::string why = c.why;
    why.replace(why.find('@'), 1, log);
    EXPECT_EQ(r.code, 1);
    // Compared whole, unlike the folder refusals: the reason must be the only thing the daemon
    // prints.
    EXPECT_EQ(r.err, why + "\n");
    EXPECT_EQ(kolvtest::readFile(target), "root's");
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_FALSE(kolvtest::exists(tmp / "run/kolvd.sock"));
  }
}

// A copy of kolvd in a folder of uid 65534, who puts a "v2ray" beside it.
TEST(Places, AnEngineInAFolderOthersCanWriteIsNeverRun) {
  if (!root()) GTEST_SKIP() << "needs root to make a folder of another user";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string bin = tmp / "bin", ran = tmp / "bin/ran";
  folder(bin, 0755, kNobody);
  std::filesystem::copy_file(KOLVD_PATH, bin + "/kolvd");
  // Written as uid 65534, so the script belongs to that user as well as the folder. If it is ever
  // run, it leaves the file "ran" as its trace.
  ASSERT_TRUE(asNobody([&] {
    kolvtest::writeFile(bin + "/v2ray", "#!/bin/sh\necho planted >" + ran + "\nexit 1\n");
    return ::chmod((bin + "/v2ray").c_str(), 0755) == 0;
  }));
  const std::string config =
      R"({"inbounds":[{"tag":"proxy-in","protocol":"mixed"}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";
  auto start = [&](const std::string& socket) {
    kolv::json::Value req = kolv::json::Value::object();
    req.set("id", 1);
    req.set("method", "start");
    kolv::json::Value params = kolv::json::Value::object();
    // The configuration travels as a string inside the request, so encode escapes its quotes.
    params.set("config", config);
    req.set("params", params);
    return kolvtest::ask(socket, kolv::json::encode(req));
  };
  // An engine found beside the daemon is passed over for another one, but one named in KOLV_ENGINE
  // is not replaced: the start fails and says why.
  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {"beside the daemon", {}},
      {"named", {"KOLV_ENGINE=" + bin + "/v2ray"}},
  };
  for (const auto& [name, env] : runs) {
    SCOPED_TRACE(name);
    std::string socket = tmp / "run/kolvd.sock";
    kolvtest::Daemon d({"-socket", socket, "-dir", tmp / "data", "-log", "-", "run"}, env, bin + "/kolvd");
    ASSERT_TRUE(d.lineWith(", on " + socket));
    std::string reply = start(socket);
    if (env.empty()) {
      // The one on PATH runs instead.
      EXPECT_EQ(reply, R"({"id":1,"result":true})");
    } else {
      EXPECT_NE(reply.find("the engine " + bin + "/v2ray is not used: " + bin + " belongs to uid 65534"),
                std::string::npos)
          << reply;
    }
    // Ends the engine that the first run started. In the second none was started, and the answer
    // is not looked at.
    kolvtest::ask(socket, R"({"id":2,"method":"stop"})");
    EXPECT_FALSE(kolvtest::exists(ran));
  }
}

}  // namespace
