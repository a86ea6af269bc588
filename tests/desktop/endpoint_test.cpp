// The socket endpoint, peer identity and the data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "desktop/listen.h"
#include "harness.h"

namespace {

using kolvtest::TempDir;

// Gives the identity text the endpoint should report for this process: the fixed S-1-5-18 for
// root, otherwise the effective uid appended to a prefix, so uid 1000 gives S-1-22-1-1000. The
// tests using it can therefore run as root or as an ordinary user.
std::string own() {
  return ::geteuid() == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(::geteuid());
}

TEST(Endpoint, FirstListenerWinsAndPeersAreKnown) {
  TempDir tmp;
  std::string path = tmp / "run/kolvd.sock";
  auto l = kolvd::listen(path);
  ASSERT_TRUE(l.ok()) << l.error.text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Connecting to a Unix socket on Linux needs write permission on its file, so other users can
  // dial only if it is 0666. The mask strips the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((tmp / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The first listener is still open here, so a second one on the same path has to fail.
  EXPECT_FALSE(kolvd::listen(path).ok());

  auto c = kolvd::dial(path);
  ASSERT_TRUE(c.ok()) << c.error.text;
  // One thread can dial first and accept afterwards, because the kernel queues the connection on
  // the listening socket.
  auto s = (*l)->accept();
  ASSERT_TRUE(s.ok());
  auto p = kolvd::peerOf(*s);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->user, own());
  EXPECT_EQ(p->admin, ::geteuid() == 0);
  // ownPipe gives back an error, so false means that the server at the other end was accepted.
  EXPECT_FALSE(kolvd::ownPipe(*c));
  ::close(*c);
  ::close(*s);

  (*l)->close();
  // Accepting on a closed listener must report a failure, not block, and the socket file must be
  // gone by then.
  EXPECT_FALSE((*l)->accept().ok());
  EXPECT_FALSE(kolvtest::exists(path));
}

// A socket that someone serves on without the lock beside it (no daemon of
// ours, or one whose lock file went) is live: listen leaves it in place and
// fails, and the one serving on it goes on accepting.
TEST(Endpoint, ALiveSocketWithoutTheLockIsKept) {
  TempDir tmp;
  const std::string path = tmp / "kolvd.sock";
  // Non-blocking, so that the accept loop at the end of the test stops on an empty queue instead
  // of hanging.
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(other, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path has to fit in sun_path, which on Linux holds 108 bytes with the terminating zero.
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 8), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto l = kolvd::listen(path);
  EXPECT_FALSE(l.ok());
  EXPECT_EQ(l.error.text, std::strerror(EADDRINUSE));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // That the path still exists proves little: a listener that removed the file and bound its own
  // would leave the same name on another inode.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the path names another socket";
  // The failed attempt must not leave a lock file behind either.
  EXPECT_FALSE(kolvtest::exists(path + ".lock"));

  // A client still reaches the one that served first (the probe's
  // connection may be queued before it).
  auto c = kolvd::dial(path);
  ASSERT_TRUE(c.ok()) << c.error.text;
  int accepted = 0;
  for (;;) {
    const int s = ::accept4(other, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) break;
    ++accepted;
    ::close(s);
  }
  // One connection is the dial above; a second may be the probe made by listen, so the count has
  // only a lower bound.
  EXPECT_GE(accepted, 1);
  ::close(*c);
  ::close(other);
}

TEST(Endpoint, SocketFolderIsOpenToAllWhateverTheUmask) {
  TempDir tmp;
  // Under this umask a folder made with 0755 would end up as 0700 (0755 & ~077), and other users
  // could not reach the socket. The umask belongs to the whole process, so it is put back before
  // an assertion can leave the test.
  mode_t old = ::umask(077);
  auto l = kolvd::listen(tmp / "var/run/kolvd.sock");
  ::umask(old);
  ASSERT_TRUE(l.ok()) << l.error.text;
  struct stat st {};
  for (const char* folder : {"var", "var/run"}) {
    ASSERT_EQ(::stat((tmp / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
  }
}

TEST(Endpoint, DialFailsAtOnceWithoutADaemon) {
  TempDir tmp;
  std::string path = tmp / "kolvd.sock";
  auto r = kolvd::dial(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text, "open " + path + ": No such file or directory");
  // A socket file that no one listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  // Binding alone creates the socket file and closing the descriptor does not remove it. The path
  // then exists with no listener, which turns the expected error from "No such file" into
  // "Connection refused".
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  r = kolvd::dial(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.text, "open " + path + ": Connection refused");
}

TEST(Endpoint, NotASocket) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The descriptor really is a pipe; the message means that it is not a socket endpoint whose peer
  // can be asked for.
  EXPECT_EQ(kolvd::peerOf(p[0]).error.text, "not a pipe");
  EXPECT_EQ(kolvd::ownPipe(p[0]).text, "not a pipe");
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Endpoint, OursAndPresent) {
  EXPECT_TRUE(kolvd::ours("S-1-5-18"));
  EXPECT_TRUE(kolvd::ours("S-1-5-32-544"));
  EXPECT_TRUE(kolvd::ours(own()));
  EXPECT_FALSE(kolvd::ours("S-1-22-1-" + std::to_string(::geteuid() + 1)));

  TempDir tmp;
  ::mkdir((tmp / "1000").c_str(), 0700);
  kolvtest::writeFile(tmp / "1001", "");
  setenv("KOLV_RUN_USER_ROOT", tmp.path().c_str(), 1);
  EXPECT_TRUE(kolvd::present("S-1-22-1-1000"));
  EXPECT_FALSE(kolvd::present("S-1-22-1-1001"));  // not a session folder
  EXPECT_FALSE(kolvd::present("S-1-22-1-1002"));
  // With no uid the looked-up path would be the root folder itself, which exists, so this must be
  // refused by its form.
  EXPECT_FALSE(kolvd::present("S-1-22-1-"));
  // For a temp folder /tmp/abc this asks for ../abc/1000, which leads back to the existing 1000
  // folder. Only a check of the uid text itself can refuse it.
  EXPECT_FALSE(
      kolvd::present("S-1-22-1-../" + tmp.path().substr(tmp.path().rfind('/') + 1) + "/1000"));
  // Ends in 1000, which has a folder, but the prefix is not the one for uids.
  EXPECT_FALSE(kolvd::present("S-1-5-21-1000"));
  EXPECT_TRUE(kolvd::present("S-1-5-18"));
}

// Uses lstat so that a link shows up as a link and not as its target. A missing path gives 0,
// which no file type test matches.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(DataFolder, LinkOrFileInItsPlaceGoes) {
  TempDir tmp;
  std::string target = tmp / "target", dir = tmp / "kolv";
  ::mkdir(target.c_str(), 0755);
  kolvtest::writeFile(target + "/keep", "x");
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
  // ownDir returns an error, so false is success.
  ASSERT_FALSE(kolvd::ownDir(dir));
  EXPECT_TRUE(S_ISDIR(modeOf(dir)));
  EXPECT_EQ(modeOf(dir) & 0777, 0700u);
  EXPECT_EQ(kolvtest::readFile(target + "/keep"), "x");  // the link went, not its target
  // Changing the mode through the link would have made the target 0700.
  EXPECT_EQ(modeOf(target) & 0777, 0755u);

  std::string file = tmp / "a/b/kolv";
  ::mkdir((tmp / "a").c_str(), 0755);
  ::mkdir((tmp / "a/b").c_str(), 0755);
  kolvtest::writeFile(file, "x");
  ASSERT_FALSE(kolvd::ownDir(file));
  EXPECT_TRUE(S_ISDIR(modeOf(file)));
  // Missing parents are created with 0755; only the last folder is closed to others.
  ASSERT_FALSE(kolvd::ownDir(tmp / "new/parents/kolv"));
  EXPECT_EQ(modeOf(tmp / "new/parents") & 0777, 0755u);
  EXPECT_EQ(modeOf(tmp / "new/parents/kolv") & 0777, 0700u);
}

TEST(DataFolder, EntriesOfOtherUsersGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  TempDir tmp;
  // Root's folder, left open by an older daemon: what others put in it goes.
  std::string dir = tmp / "kolv";
  ::mkdir(dir.c_str(), 0755);
  // This file belongs to another user too, but lies outside the folder. Only the link to it may be
  // removed.
  std::string outside = tmp / "outside";
  kolvtest::writeFile(outside, "x");
  ::chown(outside.c_str(), 65534, 65534);
  kolvtest::writeFile(dir + "/leftover.json", "root's");
  kolvtest::writeFile(dir + "/prepared.json", "a user's");
  ::chown((dir + "/prepared.json").c_str(), 65534, 65534);
  ::mkdir((dir + "/tree").c_str(), 0755);
  // Root owns this inner file while its folder is given to another user, so the whole tree must go
  // even though it is not empty.
  kolvtest::writeFile(dir + "/tree/inner", "");
  ::chown((dir + "/tree").c_str(), 54321, 54321);
  // The owner is then set with lchown, since chown would follow the link and change the outside
  // file.
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link").c_str()), 0);
  ::lchown((dir + "/link").c_str(), 65534, 65534);

  ASSERT_FALSE(kolvd::ownDir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(kolvtest::readFile(dir + "/leftover.json"), "root's");
  EXPECT_FALSE(kolvtest::exists(dir + "/prepared.json"));
  EXPECT_FALSE(kolvtest::exists(dir + "/tree"));
  EXPECT_FALSE(kolvtest::exists(dir + "/link"));
  EXPECT_EQ(kolvtest::readFile(outside), "x");
}

// Runs fn in a child process switched to uid; gives its exit code.
template <class Fn>
int asUser(uid_t uid, Fn fn) {
  // The child works on a copy of memory, so fn can read what it captured but its changes never
  // reach the parent. Results have to come back through the exit code or a pipe.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after giving up root the process could no longer change it.
    // Code 99 marks a failed switch, and _exit keeps the child from running the parent's exit
    // handlers.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives 128.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class AsOtherUsers : public ::testing::TestWithParam<uid_t> {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body. The folder is opened below so that the switched
    // users can pass through it to the socket.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    ::chmod(tmp.path().c_str(), 0755);
  }
  TempDir tmp;
};

TEST_P(AsOtherUsers, PeerIsTheClientsUser) {
  uid_t uid = GetParam();
  std::string path = tmp / "run/kolvd.sock";
  auto l = kolvd::listen(path);
  ASSERT_TRUE(l.ok()) << l.error.text;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Forked here and not through asUser, which waits for the child to end, while this parent must
  // accept meanwhile. The listener already exists, so the child can connect at once.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    char c;
    (void)!::read(go[0], &c, 1);  // hold the connection until the server looked
    ::_exit(0);
  }
  auto s = (*l)->accept();
  ASSERT_TRUE(s.ok());
  auto p = kolvd::peerOf(*s);
  ASSERT_TRUE(p.ok()) << p.error.text;
  EXPECT_EQ(p->user, "S-1-22-1-" + std::to_string(uid));
  EXPECT_FALSE(p->admin);
  (void)!::write(go[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(*s);
  ::close(go[0]);
  ::close(go[1]);
}

TEST_P(AsOtherUsers, ClientRefusesAServerOfAnotherUser) {
  uid_t uid = GetParam();
  std::string folder = tmp / "theirs";
  ::mkdir(folder.c_str(), 0755);
  ::chown(folder.c_str(), uid, uid);
  std::string path = folder + "/kolvd.sock";
  // The child reports on ready once it listens, then stays on done, so its socket is live during
  // both dials.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
    auto l = kolvd::listen(path);
    if (!l.ok()) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::string theirs = "S-1-22-1-" + std::to_string(uid);
  auto r = kolvd::dial(path);
  EXPECT_FALSE(r.ok());
  // The child never accepts, so dial must judge the server from the connection alone, and it names
  // the identity it found.
  EXPECT_EQ(r.error.text, "the pipe is not the daemon's: " + theirs);
  // The same user's own client takes it.
  EXPECT_EQ(asUser(uid, [&] { return kolvd::dial(path).ok() ? 0 : 1; }), 0);
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_P(AsOtherUsers, DaemonRefusesQuitFromAUser) {
  uid_t uid = GetParam();
  auto d = kolvtest::Daemon::serve(tmp);
  ASSERT_TRUE(d);
  std::string socket = d->socket;
  // The reply is read in the child, so its text comes back over this pipe; the exit code only says
  // whether it was written whole.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  EXPECT_EQ(asUser(uid,
                   [&] {
                     std::string reply = kolvtest::ask(socket, R"({"id":1,"method":"quit"})");
                     return ::write(out[1], reply.data(), reply.size()) ==
                                    static_cast<ssize_t>(reply.size())
                                ? 0
                                : 1;
                   }),
            0);
  ::close(out[1]);
  char buf[256];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0),
            R"({"id":1,"result":null,"error":"only an administrator may end the daemon"})");
  // The daemon must still be serving after the refused quit. Only the id is compared, as the state
  // itself does not matter here.
  EXPECT_EQ(kolvtest::ask(socket, R"({"id":2,"method":"state"})").substr(0, 8), R"({"id":2,)");
}

// Each of the three tests above runs once per uid, six runs in all.
INSTANTIATE_TEST_SUITE_P(Uids, AsOtherUsers, ::testing::Values(65534, 54321));

}  // namespace
