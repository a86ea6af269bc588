#include "kolvcore/owned.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kolvcore {

namespace {

std::string checkOne(const std::string& at, bool last, uid_t me) {
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return at + ": " + std::strerror(errno);
  if (st.st_uid != 0 && st.st_uid != me) return at + " belongs to uid " + std::to_string(st.st_uid);
  bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !sticky)) return at + " can be written by other users";
  return "";
}

}  // namespace

std::string othersCanChange(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return path + ": " + std::strerror(errno);
  std::string p = real;
  uid_t me = ::geteuid();
  if (std::string why = checkOne("/", p == "/", me); !why.empty()) return why;
  for (size_t slash = p.find('/', 1); p != "/"; slash = p.find('/', slash + 1)) {
    bool last = slash == std::string::npos;
    if (std::string why = checkOne(last ? p : p.substr(0, slash), last, me); !why.empty()) return why;
    if (last) break;
  }
  return "";
}

std::string safeProgram(const std::string& named, std::string* error) {
  auto usable = [](const std::string& p) { return ::access(p.c_str(), X_OK) == 0 && othersCanChange(p).empty(); };
  if (named.find('/') != std::string::npos) {
    if (std::string why = othersCanChange(named); !why.empty()) {
      if (error) *error = "the engine " + named + " is not used: " + why;
      return "";
    }
    return named;
  }
  std::string refused;
  auto consider = [&](const std::string& p) {
    if (::access(p.c_str(), X_OK) != 0) return false;
    if (usable(p)) return true;
    if (refused.empty()) refused = othersCanChange(p);
    return false;
  };
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    if (consider(dir + named)) return dir + named;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry is the working folder: never for a root daemon's engine.
    if (!dir.empty() && dir[0] == '/' && consider(dir + "/" + named)) return dir + "/" + named;
    start = end + 1;
  }
  if (error)
    *error = refused.empty() ? "the engine " + named + " is not installed"
                             : "the engine " + named + " is not used: " + refused;
  return "";
}

}  // namespace kolvcore
