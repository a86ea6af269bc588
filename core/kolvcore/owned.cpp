/*
 * Walks a path from the root or the working folder one name at a time, holding a descriptor of the
 * folder reached so far, and refuses at the first entry whose owner or mode lets another user
 * change it. The names still to walk sit in a queue, and a symbolic link puts its target's names
 * at the front, so they meet the same checks. The program search runs its candidates through this
 * walk and keeps the reason for the first refusal.
 */
#include "kolvcore/owned.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace kolvcore {

namespace {

// "" when the entry open at fd (named at) belongs to root or to us and no
// one else can write it; a sticky folder on the way is fine.
std::string checkOne(int fd, const std::string& at, bool last, uid_t me) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return at + ": " + std::strerror(errno);
  if (st.st_uid != 0 && st.st_uid != me) return at + " belongs to uid " + std::to_string(st.st_uid);
  bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  // Group write counts as much as write for others. A root folder of mode 1777 passes in the
  // middle of a path but is refused as its last entry.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !sticky)) return at + " can be written by other users";
  return "";
}

// The names of path, in order; "" and "." left out.
void pushNames(const std::string& path, std::deque<std::string>* names) {
  std::deque<std::string> out;
  for (size_t from = 0; from <= path.size();) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    std::string name = path.substr(from, to - from);
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    from = to + 1;
  }
  // These go in front of what is left, since a link's target comes before the rest: with l
  // pointing to x/y, the walk of /a/l/c has c left at l and goes on as x, y, c.
  names->insert(names->begin(), out.begin(), out.end());
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// This is for messages only, as the kernel resolves ".." itself: /a/b gives /a, and /a gives /.
std::string parentOf(const std::string& shown) {
  size_t cut = shown.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : shown.substr(0, cut);
}

}  // namespace

int openOwned(const std::string& path, std::string* why) {
  std::string no;
  if (!why) why = &no;
  const uid_t me = ::geteuid();
  if (path.empty()) {
    *why = path + ": " + std::strerror(ENOENT);
    return -1;
  }
  std::deque<std::string> names;
  pushNames(path, &names);
  std::string shown = path[0] == '/' ? "/" : ".";
  int fd = ::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = shown + ": " + std::strerror(errno);
    return -1;
  }
  // With no names left, as for "/" or ".", the start is itself the place asked for, so a sticky
  // bit does not excuse it.
  if (std::string bad = checkOne(fd, shown, names.empty(), me); !bad.empty()) {
    ::close(fd);
    *why = bad;
    return -1;
  }
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    const std::string at = name == ".." ? parentOf(shown) : joined(shown, name);
    // Never through a link: one that is met is read and walked anew below.
    int next = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (next < 0 || ::fstat(next, &st) != 0) {
      *why = joined(shown, name) + ": " + std::strerror(errno);
      if (next >= 0) ::close(next);
      ::close(fd);
      return -1;
    }
    // On Linux a link's own mode reads as 0777, so checkOne would refuse every link; only the
    // owner is tested.
    if (S_ISLNK(st.st_mode)) {
      // A link in a folder that only root or we can change, and of root or
      // ours (a sticky folder lets its owner swap it): it points where it
      // points for good, so its target is walked in its place.
      std::string bad = st.st_uid != 0 && st.st_uid != me
                            ? joined(shown, name) + " belongs to uid " + std::to_string(st.st_uid)
                            : "";
      char target[PATH_MAX];
      // The empty name reads the very link that next holds, not whatever bears its name by now.
      ssize_t n = bad.empty() ? ::readlinkat(next, "", target, sizeof target - 1) : 0;
      // The count runs over the whole walk, so links that point at each other end with ELOOP at
      // the 41st.
      if (bad.empty() && (n <= 0 || ++links > 40))
        bad = joined(shown, name) + ": " + std::strerror(n < 0 ? errno : ELOOP);
      ::close(next);
      if (!bad.empty()) {
        ::close(fd);
        *why = bad;
        return -1;
      }
      const std::string to(target, static_cast<size_t>(n));
      pushNames(to, &names);
      // A relative target goes on from fd, still the folder that holds the link. An absolute one
      // starts over at the root, which is checked again because it may now be the last entry.
      if (to[0] == '/') {
        ::close(fd);
        shown = "/";
        fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
          *why = shown + ": " + std::strerror(errno);
          return -1;
        }
        if (std::string rootBad = checkOne(fd, shown, names.empty(), me); !rootBad.empty()) {
          ::close(fd);
          *why = rootBad;
          return -1;
        }
      }
      continue;
    }
    ::close(fd);
    fd = next;
    shown = at;
    if (std::string bad = checkOne(fd, shown, names.empty(), me); !bad.empty()) {
      ::close(fd);
      *why = bad;
      return -1;
    }
  }
  return fd;
}

std::string othersCanChange(const std::string& path) {
  std::string why;
  int fd = openOwned(path, &why);
  if (fd >= 0) ::close(fd);
  return why;
}

std::string safeProgram(const std::string& named, std::string* error) {
  auto usable = [](const std::string& p) { return ::access(p.c_str(), X_OK) == 0 && othersCanChange(p).empty(); };
  // A name with a slash is a path and is not searched for.
  if (named.find('/') != std::string::npos) {
    if (std::string why = othersCanChange(named); !why.empty()) {
      if (error) *error = "the engine " + named + " is not used: " + why;
      return "";
    }
    return named;
  }
  // Only the first refusal is kept; it tells a program that was found but refused from one that is
  // not installed.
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
