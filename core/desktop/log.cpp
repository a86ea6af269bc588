#include "desktop/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace kolvd {

namespace {

// The log lock is the innermost lock of the process: nothing else is taken
// while it is held.
std::mutex& logLock() {
  static std::mutex m;
  return m;
}

int gFd = 2;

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

}  // namespace

constexpr off_t kRotateAbove = 4 * 1024 * 1024;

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
  writeAll(gFd, line.data(), line.size());
}

int logFd() {
  std::lock_guard l(logLock());
  return gFd;
}

Error openLog(const std::string& path) {
  int fd = 2;
  if (path != "-") {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (!ec) ::chmod(parent.c_str(), 0755);
    }
    std::string old = path + ".1";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove)
      ::rename(path.c_str(), old.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return "open " + path + ": " + std::strerror(errno);
    ::fchmod(fd, 0600);
    ::chmod(old.c_str(), 0600);
  }
  std::lock_guard l(logLock());
  if (gFd != 2) ::close(gFd);
  gFd = fd;
  return {};
}

}  // namespace kolvd
