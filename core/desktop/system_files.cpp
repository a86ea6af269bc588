/*
 * Replaces a file by writing the new text to path + ".new" and renaming that over path, so path
 * itself is not written in place. writeNew does the writing for the one-step, open-descriptor and
 * staged forms, which differ in when they rename and whether they sync. They share one temporary
 * name for each path, so two writes of the same path must not overlap, and commitStaged needs a
 * stageAtomic before it.
 */
#include "desktop/system_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolvd {

std::string sysError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(sysError("open", path, errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error(sysError("read", path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be opened
// as a folder name.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace {

// Opens the temporary file with the mode and writes text to it: the open
// descriptor, or -1 with *error. A reused one is written over in place and
// cut to the text's length.
int writeNew(const std::string& tmp, const std::string& text, unsigned mode, bool reuse, Error* error) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | (reuse ? 0 : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, mode);
  struct stat st {};
  // With a second hard link, writing here would also change the file under its other name. The
  // retry passes reuse as false, so it happens once at most.
  if (fd >= 0 && reuse && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    // Not a file of its own: it goes, and a new one takes its place.
    ::close(fd);
    ::unlink(tmp.c_str());
    return writeNew(tmp, text, mode, false, error);
  }
  if (fd < 0) {
    *error = sysError("open", tmp, errno);
    return -1;
  }
  // An old temporary file may carry another mode.
  ::fchmod(fd, mode);
  const char* p = text.data();
  size_t left = text.size();
  off_t at = 0;
  // pwrite may take less than it was given: if 4096 of 10000 bytes go out, the next round writes
  // the other 5904 at offset 4096.
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = sysError("write", tmp, errno);
      ::close(fd);
      return -1;
    }
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  // at now equals the text's length. When 300 bytes replace 500, the last 200 old ones would
  // otherwise stay at the end.
  if (reuse && ::ftruncate(fd, at) != 0) {
    *error = sysError("truncate", tmp, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Error writeAtomic(const std::string& path, const std::string& text, unsigned mode, Sync sync, bool reuse) {
  std::string tmp = path + ".new";
  Error error;
  int fd = writeNew(tmp, text, mode, reuse, &error);
  if (fd < 0) return error;
  auto fail = [&](const char* what, const std::string& at) {
    // Read before close, which may set errno itself.
    int e = errno;
    ::close(fd);
    return sysError(what, at, e);
  };
  if (sync == Sync::after) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", tmp);
    // A journal commits the rename with the file's own sync here, so the
    // folder's sync after it has next to nothing left to do.
    if (::fsync(fd) != 0) return fail("sync", path);
    if (::close(fd) != 0) return sysError("close", path, errno);
  } else {
    if (sync == Sync::before && ::fsync(fd) != 0) return fail("sync", tmp);
    if (::close(fd) != 0) return sysError("close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp, errno);
  }
  if (sync == Sync::none) return {};
  // The new text is already in place at path, so a folder that cannot be opened or synced does not
  // fail the write; syncAt does report it.
  int dfd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

int writeAtomicOpen(const std::string& path, const std::string& text, unsigned mode, Error* error) {
  std::string tmp = path + ".new";
  int fd = writeNew(tmp, text, mode, false, error);
  if (fd < 0) return -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = sysError("rename", tmp, errno);
    ::close(fd);
    return -1;
  }
  // The descriptor follows the file through the rename, so it now refers to path; the caller must
  // close it.
  return fd;
}

bool syncAt(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return false;
  int dfd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  bool ok = ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

Error stageAtomic(const std::string& path, const std::string& text, unsigned mode) {
  Error error;
  int fd = writeNew(path + ".new", text, mode, false, &error);
  if (fd < 0) return error;
  if (::close(fd) != 0) return sysError("close", path + ".new", errno);
  return {};
}

Error commitStaged(const std::string& path) {
  std::string tmp = path + ".new";
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp, errno);
  return {};
}

void dropStaged(const std::string& path) { ::unlink((path + ".new").c_str()); }

void moveAside(const std::string& path) {
  // If the rename fails, path is deleted instead, since callers count on it being gone more than
  // on having a copy to reuse.
  if (::rename(path.c_str(), (path + ".new").c_str()) != 0) ::unlink(path.c_str());
}

Error makeFolders(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  std::string parent = folderOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = makeFolders(parent)) return e;
  }
  // EEXIST counts as success: another process may have made the folder since the stat, or a
  // trailing slash made the parent step create this very folder.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", path, errno);
  return {};
}

}  // namespace kolvd
