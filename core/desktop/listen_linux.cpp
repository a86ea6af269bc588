// The control channel on Linux: a Unix domain stream socket. Peer identity
// comes from SO_PEERCRED; a uid stands for a SID as "S-1-22-1-<uid>", root
// for the system account "S-1-5-18".
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop/listen.h"
#include "kolvcore/owned.h"

namespace kolvd {

namespace {

constexpr const char* kSystemSid = "S-1-5-18";
constexpr const char* kAdministratorsSid = "S-1-5-32-544";
constexpr const char* kUserSidPrefix = "S-1-22-1-";

std::string sidOf(uid_t uid) {
  return uid == 0 ? kSystemSid : kUserSidPrefix + std::to_string(uid);
}

std::string sysError(int e) { return std::strerror(e); }

// A socket's address. A path too long for one (a folder deep in a
// temporary tree) is named through a descriptor of its folder, held while
// the address lives, so where a socket may lie never depends on how deep
// its folder is.
class Address {
 public:
  Address() = default;
  Address(const Address&) = delete;
  Address& operator=(const Address&) = delete;
  ~Address() { drop(); }

  // 0, or why the path cannot be named (the folder's own error when it
  // cannot be opened).
  int set(const std::string& path) {
    drop();
    std::memset(&a_, 0, sizeof a_);
    a_.sun_family = AF_UNIX;
    if (path.empty()) return ENOENT;
    if (path.size() < sizeof a_.sun_path) {
      std::memcpy(a_.sun_path, path.data(), path.size());
      return 0;
    }
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos) return ENAMETOOLONG;
    const std::string folder = cut == 0 ? "/" : path.substr(0, cut);
    dir_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return errno;
    const std::string shortName = "/proc/self/fd/" + std::to_string(dir_) + path.substr(cut);
    if (shortName.size() >= sizeof a_.sun_path) {
      drop();
      return ENAMETOOLONG;
    }
    std::memcpy(a_.sun_path, shortName.data(), shortName.size());
    return 0;
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&a_); }
  static constexpr socklen_t size() { return sizeof(sockaddr_un); }

 private:
  void drop() {
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
  }
  sockaddr_un a_{};
  int dir_ = -1;
};

// The uid of the process on the other end, or an error; "not a pipe" for
// anything that is not a Unix stream.
Result<uid_t> peerUid(int fd) {
  int domain = 0;
  socklen_t n = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) != 0 || domain != AF_UNIX)
    return Error("not a pipe");
  ucred cred{};
  n = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return Error(sysError(errno));
  return cred.uid;
}

// Creates the folder and its missing parents, each with mode 0755 whatever
// the umask: clients of every user must reach the socket inside. The mode
// is set through the new folder's descriptor, never by a path a link could
// have taken meanwhile.
Error makeFolders(const std::string& dir) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0755) == 0) {
      int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return "mkdir " + part + ": " + sysError(errno);
      ::fchmod(fd, 0755);
      ::close(fd);
    } else if (errno != EEXIST) {
      return "mkdir " + part + ": " + sysError(errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "mkdir " + dir + ": " + sysError(errno);
  if (!S_ISDIR(st.st_mode)) return "mkdir " + dir + ": " + sysError(ENOTDIR);
  return {};
}

// A folder that another user could change would let that user swap what
// the daemon makes in it for a link to a file of root's. *fd is the folder
// that passed: what the daemon makes there goes through it, never by a name
// that could lead elsewhere meanwhile.
Error safeFolder(const std::string& what, const std::string& dir, int* fd) {
  std::string why;
  *fd = kolvcore::openOwned(dir.empty() ? "." : dir, &why);
  if (*fd >= 0) return {};
  return "the " + what + " " + dir + " is refused: " + why +
         " (it must belong to root or to the daemon's user, and no one else may write it)";
}

// Whether something answers on the socket path: a connection, or a full
// backlog, means a live server.
bool answers(const Address& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;  // cannot tell: do not take the path away
  int r = ::connect(fd, a.get(), a.size());
  int e = errno;
  ::close(fd);
  return r == 0 || e == EAGAIN;
}

// Whether the path still names the open file (and not a newer one).
bool sameFile(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

class UnixListener final : public Listener {
 public:
  // path names the socket for messages; at is how it is reached, through the
  // descriptor dirFd of its folder, which the listener holds.
  UnixListener(int fd, int lockFd, int dirFd, std::string path, std::string at, dev_t dev, ino_t ino)
      : fd_(fd), lockFd_(lockFd), dirFd_(dirFd), path_(std::move(path)), at_(std::move(at)),
        lockAt_(at_ + ".lock"), dev_(dev), ino_(ino) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~UnixListener() override {
    close();
    ::close(fd_);
    for (int w : wake_)
      if (w >= 0) ::close(w);
    if (lockFd_ >= 0) ::close(lockFd_);
    ::close(dirFd_);
  }

  Result<int> accept() override {
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
      if (closed_) return Error("accept " + path_ + ": use of closed network connection");
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, wake_[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
        return Error("accept " + path_ + ": " + sysError(errno));
      if (closed_) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
      switch (errno) {
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors for now: the clients that hold them will go.
          std::this_thread::sleep_for(pause);
          pause = std::min(pause * 2, std::chrono::milliseconds(1000));
          continue;
        default:
          return Error("accept " + path_ + ": " + sysError(errno));
      }
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // Remove the socket file only while it is still ours.
    struct stat st {};
    if (::lstat(at_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(at_.c_str());
    // The lock goes with the socket; it is still held until the listener
    // ends, and a daemon that opened it meanwhile sees it removed.
    if (lockFd_ >= 0 && sameFile(lockFd_, lockAt_)) ::unlink(lockAt_.c_str());
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  int lockFd_;
  int dirFd_;
  std::string path_;
  std::string at_;
  std::string lockAt_;
  dev_t dev_;
  ino_t ino_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Listener>> listen(const std::string& path) {
  if (path.empty()) return Error(sysError(ENOENT));
  size_t cut = path.rfind('/');
  std::string folder = cut == std::string::npos ? "" : cut == 0 ? "/" : path.substr(0, cut);
  if (!folder.empty()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      if (Error e = makeFolders(folder)) return e;
    }
  }
  int dirFd = -1;
  if (Error e = safeFolder("socket folder", folder, &dirFd)) return e;
  // Everything below is made and looked at in the folder that was checked,
  // through its descriptor.
  const std::string in = "/proc/self/fd/" + std::to_string(dirFd);
  const std::string atPath = in + "/" + path.substr(cut == std::string::npos ? 0 : cut + 1);
  Address a;
  if (int e = a.set(atPath)) {
    ::close(dirFd);
    return Error(sysError(e));
  }
  // The socket is made with its mode in a private folder of ours and then
  // moved into place: no mode is ever set by a path.
  std::string privateDir = in + "/.kXXXXXX";
  std::string made = privateDir + "/s";
  Address at;
  // Two daemons starting at once must not both take a stale path: the one
  // that holds the lock beside the socket decides.
  std::string lockPath = path + ".lock";
  std::string lockAt = atPath + ".lock";
  int lockFd = -1;
  for (int tries = 0; lockFd < 0; ++tries) {
    lockFd = ::open(lockAt.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
      int e = errno;
      ::close(dirFd);
      return Error("open " + lockPath + ": " + sysError(e));
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(lockFd);
      ::close(dirFd);
      return Error(sysError(e == EWOULDBLOCK ? EADDRINUSE : e));
    }
    // A daemon that stopped meanwhile removed the file it held: a lock on a
    // removed file keeps no one out, so take the one that is there now.
    if (!sameFile(lockFd, lockAt)) {
      ::close(lockFd);
      lockFd = -1;
      if (tries == 100) {
        ::close(dirFd);
        return Error(sysError(EADDRINUSE));
      }
    }
  }
  // A start that fails leaves no lock behind; it is removed while held.
  auto dropLock = [&] {
    if (sameFile(lockFd, lockAt)) ::unlink(lockAt.c_str());
    ::close(lockFd);
    ::close(dirFd);
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    dropLock();
    return Error(sysError(e));
  }
  bool privateMade = false;
  auto fail = [&](int e) -> Result<std::unique_ptr<Listener>> {
    ::close(fd);
    if (privateMade) {
      ::unlink(made.c_str());
      ::rmdir(privateDir.c_str());
    }
    dropLock();
    return Error(sysError(e));
  };
  // A socket file that no one answers on is left from a daemon that died;
  // anything else in its place, or a live socket, keeps it.
  struct stat old {};
  if (::lstat(atPath.c_str(), &old) == 0 && (!S_ISSOCK(old.st_mode) || answers(a))) return fail(EADDRINUSE);
  if (!::mkdtemp(privateDir.data())) return fail(errno);
  made = privateDir + "/s";
  privateMade = true;
  if (int e = at.set(made)) return fail(e);
  // Every local user may connect; the peer's identity decides what it may
  // do. Only we can reach the private folder, so the mode is set before
  // anyone can see the socket.
  struct stat st {};
  if (::bind(fd, at.get(), at.size()) != 0 || ::chmod(made.c_str(), 0666) != 0 ||
      ::lstat(made.c_str(), &st) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::rename(made.c_str(), atPath.c_str()) != 0)
    return fail(errno);
  ::rmdir(privateDir.c_str());
  return std::unique_ptr<Listener>(new UnixListener(fd, lockFd, dirFd, path, atPath, st.st_dev, st.st_ino));
}

Result<Peer> peerOf(int fd) {
  Result<uid_t> uid = peerUid(fd);
  if (!uid.ok()) return uid.error;
  return Peer{sidOf(*uid), *uid == 0};
}

bool present(const std::string& sid) {
  if (sid == kSystemSid) return true;
  std::string_view prefix = kUserSidPrefix;
  if (sid.size() <= prefix.size() || sid.compare(0, prefix.size(), prefix) != 0) return false;
  std::string uid = sid.substr(prefix.size());
  if (uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos) return false;
  const char* root = std::getenv("KOLV_RUN_USER_ROOT");
  std::string dir = std::string(root && *root ? root : "/run/user") + "/" + uid;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<int> dial(const std::string& path) {
  Address a;
  if (int e = a.set(path)) return Error("open " + path + ": " + sysError(e));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error("open " + path + ": " + sysError(errno));
    if (::connect(fd, a.get(), a.size()) == 0) break;
    int e = errno;
    ::close(fd);
    // A full backlog is a busy server; anything else (no socket, no one
    // listening) means no daemon, at once.
    if (e != EAGAIN) return Error("open " + path + ": " + sysError(e));
    if (std::chrono::steady_clock::now() >= deadline)
      return Error("open " + path + ": timed out waiting for the daemon");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (Error e = ownPipe(fd)) {
    ::close(fd);
    return e;
  }
  return fd;
}

Error ownPipe(int fd) {
  Result<uid_t> uid = peerUid(fd);
  if (!uid.ok()) return uid.error;
  std::string sid = sidOf(*uid);
  if (ours(sid)) return {};
  return "the pipe is not the daemon's: " + sid;
}

bool ours(const std::string& sid) {
  return sid == kSystemSid || sid == kAdministratorsSid || sid == sidOf(::geteuid());
}

namespace {

// Removes an entry and everything below it without following links.
void removeAt(int dirFd, const char* name) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      if (DIR* d = ::fdopendir(sub)) {
        while (dirent* e = ::readdir(d)) {
          if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
          removeAt(sub, e->d_name);
        }
        ::closedir(d);
      } else {
        ::close(sub);
      }
    }
    ::unlinkat(dirFd, name, AT_REMOVEDIR);
  } else {
    ::unlinkat(dirFd, name, 0);
  }
}

}  // namespace

Error ownDir(const std::string& dir) {
  struct stat st {};
  // A link or a file in the folder's place goes (a link, not its target).
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0) return "remove " + dir + ": " + sysError(errno);
  }
  if (Error e = makeFolders(dir)) return e;
  uid_t me = ::geteuid();
  // A folder someone else made or may write is not taken over: what they
  // left in it could be a link the daemon writes through. The folder that
  // passed is the one opened.
  int checked = -1;
  if (Error refused = safeFolder("data folder", dir, &checked)) return refused;
  int fd = ::openat(checked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(checked);
  if (fd < 0) return "open " + dir + ": " + sysError(errno);
  if (::fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != me) || (st.st_mode & 022)) {
    ::close(fd);
    return "the data folder " + dir + " is refused: it changed while it was checked";
  }
  if (::fchown(fd, me, ::getegid()) != 0 || ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    return "secure " + dir + ": " + sysError(e);
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return "list " + dir + ": " + sysError(e);
  }
  // Collect first: removing while reading may skip entries.
  std::vector<std::string> strangers;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat es {};
    if (::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (es.st_uid != 0 && es.st_uid != me) strangers.push_back(e->d_name);
  }
  for (const std::string& name : strangers) removeAt(fd, name.c_str());
  ::closedir(d);
  return {};
}

}  // namespace kolvd
