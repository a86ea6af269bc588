// Places a root daemon relies on, walked name by name: a link is followed
// only where no one else can swap it, and the place is handed over as the
// descriptor of what was checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "kolvcore/owned.h"

namespace {

// Builds small folder trees in the temporary directory and asks othersCanChange and openOwned
// about one place in each. A row of the table fills a fresh tree through its callback, names a
// path below it and gives the expected refusal, empty when the place must pass. The loop then puts
// the same path to both functions and expects the same text from both. Where a descriptor comes
// back, it is compared with what stat finds at the path. Rows that hand an entry to uid 65534 are
// skipped unless the test runs as root.
constexpr uid_t kNobody = 65534;

// Lives for one case: the destructor removes the folder with its contents, so entries such as
// "run" can be made again under the same names.
class Tree {
 public:
  Tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolv-owned-XXXXXX").string();
    // mkdtemp writes the real name over the six X in pattern, so the same string is the path once
    // the call succeeds.
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    ::chmod(path_.c_str(), 0755);
  }
  ~Tree() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // mkdir's mode is cut by the umask, so chmod sets it again: under umask 022 a wanted 0777 would
  // otherwise come out as 0755 and "open" would not be open. Parents must be made first.
  void folder(const std::string& name, mode_t mode) const {
    ::mkdir((*this / name).c_str(), mode);
    ::chmod((*this / name).c_str(), mode);
  }
  void link(const std::string& target, const std::string& name) const {
    (void)!::symlink(target.c_str(), (*this / name).c_str());
  }

 private:
  std::string path_;
};

// Links l1 to ln, each to the next, the last to the folder "run".
void chain(const Tree& t, int n) {
  t.folder("run", 0755);
  // With n = 3 this gives l1 to l2, l2 to l3 and l3 to "run", so reaching the folder from l1 takes
  // exactly n links. A link may be made before its target exists.
  for (int i = 1; i <= n; ++i) t.link(i == n ? "run" : "l" + std::to_string(i + 1), "l" + std::to_string(i));
}

TEST(Owned, EachNameOnTheWayIsCheckedAndOnlyLinksNoOneElseCanSwapAreFollowed) {
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const Tree&)> make;
    std::string path;  // below the tree
    std::string why;   // "" when it passes; "@" is the tree
  } cases[] = {
      {"a folder of ours", false, [](const Tree& t) { t.folder("run", 0755); }, "run", ""},
      {"a file in it", false,
       [](const Tree& t) {
         t.folder("run", 0755);
         std::FILE* f = std::fopen((t / "run/f").c_str(), "w");
         if (f) std::fclose(f);
       },
       "run/f", ""},
      {"our link to our folder", false,
       [](const Tree& t) {
         t.folder("run", 0755);
         t.link("run", "to-run");
       },
       "to-run", ""},
      {"a chain of our links, one absolute", false,
       [](const Tree& t) {
         t.folder("run", 0755);
         t.link(t / "run", "a");
         t.link("a", "b");
       },
       "b", ""},
      {"a way back up", false,
       [](const Tree& t) {
         t.folder("run", 0755);
         t.folder("run/x", 0755);
       },
       "run/x/../x/./", ""},
      {"a link of one letter", false,
       [](const Tree& t) {
         t.folder("r", 0755);
         t.link("r", "x");
       },
       "x", ""},
      // As many links on the way as the system follows, and one more.
      {"40 links on the way", false, [](const Tree& t) { chain(t, 40); }, "l1", ""},
      {"41 links on the way", false, [](const Tree& t) { chain(t, 41); }, "l1",
       "@/l41: Too many levels of symbolic links"},
      {"a folder everyone may write", false, [](const Tree& t) { t.folder("open", 0777); }, "open",
       "@/open can be written by other users"},
      {"a folder below one everyone may write", false,
       [](const Tree& t) {
         t.folder("open", 0777);
         t.folder("open/run", 0755);
       },
       "open/run", "@/open can be written by other users"},
      {"our link to a folder everyone may write", false,
       [](const Tree& t) {
         t.folder("open", 0777);
         t.link("open", "to-open");
       },
       "to-open", "@/open can be written by other users"},
      {"a folder below a sticky one", false,
       [](const Tree& t) {
         // The sticky bit lets users add entries but not rename or remove those of others, so our
         // folder inside passes, while the sticky folder itself is still refused.
         t.folder("sticky", 01777);
         t.folder("sticky/run", 0755);
       },
       "sticky/run", ""},
      {"a sticky folder itself", false, [](const Tree& t) { t.folder("sticky", 01777); }, "sticky",
       "@/sticky can be written by other users"},
      {"a link going round", false,
       [](const Tree& t) {
         // Odd steps of the walk read a and even ones b, so the 41st link, one past the limit, is
         // a again.
         t.link("b", "a");
         t.link("a", "b");
       },
       "a", "@/a: Too many levels of symbolic links"},
      {"a link to nothing", false, [](const Tree& t) { t.link("gone", "a"); }, "a/x",
       "@/gone: No such file or directory"},
      // Another user's link in a sticky folder is theirs to swap: it never
      // counts, wherever it points.
      {"another user's link to a folder of ours", true,
       [](const Tree& t) {
         t.folder("run", 0755);
         t.folder("sticky", 01777);
         t.link(t / "run", "sticky/theirs");
         (void)!::lchown((t / "sticky/theirs").c_str(), kNobody, kNobody);
       },
       "sticky/theirs/x", "@/sticky/theirs belongs to uid 65534"},
      {"another user's folder", true,
       [](const Tree& t) {
         t.folder("theirs", 0755);
         (void)!::chown((t / "theirs").c_str(), kNobody, kNobody);
         t.folder("theirs/run", 0755);
       },
       "theirs/run", "@/theirs belongs to uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves out this row alone; GTEST_SKIP would return from the test and drop the rows after it.
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped \"%s\": it needs root to make an entry of uid 65534\n", c.what);
      continue;
    }
    Tree t;
    c.make(t);
    std::string why = c.why;
    if (size_t at = why.find('@'); at != std::string::npos) why.replace(at, 1, t.path());
    EXPECT_EQ(kolvcore::othersCanChange(t / c.path), why);
    std::string said;
    const int fd = kolvcore::openOwned(t / c.path, &said);
    EXPECT_EQ(said, why);
    EXPECT_EQ(fd >= 0, why.empty());
    if (fd < 0) continue;
    // The descriptor is the place the path named.
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(fd, &held), 0);
    ASSERT_EQ(::stat((t / c.path).c_str(), &named), 0);
    // stat follows links, so for "to-run" both sides must give the inode of "run", not that of the
    // link.
    EXPECT_EQ(held.st_ino, named.st_ino);
    ::close(fd);
  }
}

}  // namespace
