#include "desktop/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "desktop/system_files.h"
#include "kolvcore/owned.h"

namespace kolvd {

namespace {

// The log lock is the innermost lock of the process: nothing else is taken
// while it is held.
std::mutex& logLock() {
  static std::mutex m;
  return m;
}

int gFd = 2;
int gDir = -1;      // the log's folder, which passed the check
std::string gPath;  // empty while the log is standard error; else through gDir
off_t gSize = 0;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string errorText(int e) { return std::strerror(e); }

std::string older(const std::string& path, int n) { return path + "." + std::to_string(n); }

// Opens the log without following a link and takes only a plain file of
// ours that has no other name: anything else could be a file of root's
// that someone pointed the log at. shown is the path as messages name it.
int openOurs(const std::string& path, int flags, std::string* why, const std::string& shown) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ENXIO || errno == EISDIR)
      *why = "the log " + shown + " is refused: it is not a plain file";
    else
      *why = "open " + shown + ": " + (errno == ELOOP ? "it is a link" : errorText(errno));
    return -1;
  }
  struct stat st {};
  std::string wrong;
  if (::fstat(fd, &st) != 0)
    wrong = errorText(errno);
  else if (!S_ISREG(st.st_mode))
    wrong = "it is not a plain file";
  else if (st.st_uid != ::geteuid())
    wrong = "it belongs to uid " + std::to_string(st.st_uid);
  else if (st.st_nlink != 1)
    wrong = "it has other names";
  if (!wrong.empty()) {
    ::close(fd);
    *why = "the log " + shown + " is refused: " + wrong;
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  ::fchmod(fd, 0600);
  gSize = st.st_size;
  return fd;
}

// The older copy is the person's log too: only its owner reads it. Never
// through a link, and only a plain file of ours with no other name.
void ownerOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
    ::fchmod(fd, 0600);
  ::close(fd);
}

// Moves the full log aside (keeping kKeptLogs older ones) and starts a new
// one. Called with the log lock held.
void rotate() {
  ::unlink(older(gPath, kKeptLogs).c_str());
  for (int n = kKeptLogs - 1; n >= 1; --n) ::rename(older(gPath, n).c_str(), older(gPath, n + 1).c_str());
  if (::rename(gPath.c_str(), older(gPath, 1).c_str()) != 0) return;
  std::string why;
  int fd = openOurs(gPath, O_CREAT | O_EXCL, &why, gPath);
  if (fd < 0) return;  // the old file goes on: a log too long beats none
  ::close(gFd);
  gFd = fd;
  gSize = 0;
}

void writeLocked(std::string_view bytes) {
  writeAll(gFd, bytes.data(), bytes.size());
  if (gPath.empty()) return;
  gSize += static_cast<off_t>(bytes.size());
  if (gSize >= kRotateAbove) rotate();
}

}  // namespace

void logf(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 32);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  line += stamp;
  line += " kolvd: ";
  line += message;
  line += '\n';
  std::lock_guard l(logLock());
  writeLocked(line);
}

void logRaw(std::string_view bytes) {
  std::lock_guard l(logLock());
  writeLocked(bytes);
}

int logFd() {
  std::lock_guard l(logLock());
  return gFd;
}

Error openLog(const std::string& path) {
  int fd = 2;
  if (path != "-") {
    size_t cut = path.rfind('/');
    std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
      if (Error e = makeFolders(parent)) return e;
    }
    std::string why;
    // The log and its older copies are reached through the folder that
    // passed, never by a name that could lead elsewhere meanwhile.
    int dir = kolvcore::openOwned(parent, &why);
    if (dir < 0)
      return "the log folder " + parent + " is refused: " + why +
             " (it must belong to root or to the daemon's user, and no one else may write it)";
    const std::string at = "/proc/self/fd/" + std::to_string(dir) + "/" + path.substr(cut + 1);
    fd = openOurs(at, O_CREAT, &why, path);
    if (fd < 0) {
      ::close(dir);
      return why;
    }
    std::lock_guard l(logLock());
    if (gFd != 2) ::close(gFd);
    if (gDir >= 0) ::close(gDir);
    gFd = fd;
    gDir = dir;
    gPath = at;
    if (gSize > kRotateAtStartAbove) rotate();
    ownerOnly(older(at, 1));
    return {};
  }
  std::lock_guard l(logLock());
  if (gFd != 2) ::close(gFd);
  if (gDir >= 0) ::close(gDir);
  gDir = -1;
  gFd = fd;
  gPath.clear();
  gSize = 0;
  return {};
}

}  // namespace kolvd
