/*
 * Checks how kolvd reads its command line, at two levels. parseCommandLine and defaults are called
 * in this process and their fields compared, while exit codes and output come from the real
 * program, started through runKolvd. The default paths depend on KOLV_DATA_ROOT, which belongs to
 * the whole process, so the two tests that compare them set or clear it before their first call.
 */
#include "desktop/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/version.h"
#include "harness.h"

namespace {

using kolvd::parseCommandLine;
using kolvtest::runKolvd;

const std::string kUsageLine = std::string(kolvd::kUsage) + "\n";

// help comes last and has a default, so rows that don't ask for help can leave it out.
struct ParseCase {
  std::vector<std::string> args;
  std::string socket, dir, log, word;
  std::vector<std::string> rest;
  std::string problem;
  bool help = false;
};

// One dash or two open a flag, three are bad syntax. "--" ends the flags and is dropped, so "-run"
// after it is the word, while a lone "-" is itself a word.
TEST(CommandLine, ParsesFlagsBeforeTheWord) {
  setenv("KOLV_DATA_ROOT", "/data", 1);
  const std::string s = "/run/kolv/kolvd.sock", d = "/data/kolv", l = "/data/kolv/kolvd.log";
  const ParseCase cases[] = {
      {{}, s, d, l, "", {}, ""},
      {{"run"}, s, d, l, "run", {}, ""},
      {{"-socket", "/tmp/x.sock", "run"}, "/tmp/x.sock", d, l, "run", {}, ""},
      {{"-socket=/tmp/x.sock", "-dir=/a", "-log=-", "run"},
       "/tmp/x.sock",
       "/a",
       "-",
       "run",
       {},
       ""},
      // The log's default stays put when -dir moves.
      {{"-dir", "/elsewhere", "run"}, s, "/elsewhere", l, "run", {}, ""},
      {{"--log", "/l", "version"}, s, d, "/l", "version", {}, ""},
      // A value may begin with a dash; "=" may be empty.
      {{"-log", "-dir", "run"}, s, d, "-dir", "run", {}, ""},
      {{"-dir=", "run"}, s, "", l, "run", {}, ""},
      // Flags after the word belong to the word.
      {{"run", "-socket", "/x"}, s, d, l, "run", {"-socket", "/x"}, ""},
      {{"call", "state", "a=b"}, s, d, l, "call", {"state", "a=b"}, ""},
      {{"--", "-run"}, s, d, l, "-run", {}, ""},
      {{"-", "run"}, s, d, l, "-", {"run"}, ""},
      {{"-x", "run"}, s, d, l, "", {}, "flag provided but not defined: -x"},
      {{"-socket"}, s, d, l, "", {}, "flag needs an argument: -socket"},
      {{"---dir", "x"}, s, d, l, "", {}, "bad flag syntax: ---dir"},
      {{"-=x"}, s, d, l, "", {}, "bad flag syntax: -=x"},
      {{"-h", "run"}, s, d, l, "", {}, "", true},
      {{"-dir", "/a", "-help"}, s, "/a", l, "", {}, "", true},
  };
  for (const ParseCase& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    kolvd::CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.problem, c.problem);
    EXPECT_EQ(got.help, c.help);
    // After a problem or a request for help the other fields are not compared, so the paths in
    // those rows check nothing.
    if (!c.problem.empty() || c.help) continue;
    EXPECT_EQ(got.settings.socket, c.socket);
    EXPECT_EQ(got.settings.dir, c.dir);
    EXPECT_EQ(got.settings.log, c.log);
    EXPECT_EQ(got.word, c.word);
    EXPECT_EQ(got.args, c.rest);
  }
}

TEST(CommandLine, DefaultsFollowTheDataRoot) {
  unsetenv("KOLV_DATA_ROOT");
  kolvd::Settings d = kolvd::defaults();
  EXPECT_EQ(d.socket, "/run/kolv/kolvd.sock");
  EXPECT_EQ(d.dir, "/var/lib/kolv");
  EXPECT_EQ(d.log, "/var/lib/kolv/kolvd.log");
  // An empty variable counts as unset; otherwise the folder would come out as "/kolv".
  setenv("KOLV_DATA_ROOT", "", 1);
  EXPECT_EQ(kolvd::defaults().dir, "/var/lib/kolv");
}

// Usage goes to standard error even for -h, which exits with 0. A bad command line gives 2 and an
// absent daemon 3. The last row gives 2 although its socket doesn't exist, so the arguments are
// checked before the daemon's absence is reported.
TEST(CommandLine, ExitCodesAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, kUsageLine},
      {{"start"}, 2, kUsageLine},
      {{"Run"}, 2, kUsageLine},
      {{"call"}, 2, kUsageLine},
      {{"-h"}, 0, kUsageLine},
      {{"-help", "run"}, 0, kUsageLine},
      {{"-nope", "run"}, 2, "flag provided but not defined: -nope\n" + kUsageLine},
      {{"-dir"}, 2, "flag needs an argument: -dir\n" + kUsageLine},
      // The word's own arguments reach it.
      {{"-socket", "/nonexistent/kolvd.sock", "call", "state"},
       3,
       "no daemon: open /nonexistent/kolvd.sock: No such file or directory\n"},
      {{"-socket=/nonexistent/kolvd.sock", "call", "state", "bad"}, 2, "not KEY=VALUE: bad\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    kolvtest::Ran r = runKolvd(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Words after "version" are ignored. The expected line is built from the same version sources, so
// a new version needs no edit here.
TEST(CommandLine, VersionPrintsThreeWords) {
  kolvtest::Ran r = runKolvd({"version", "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string(KOLV_VERSION_TEXT) + " core " + kolvd::engineVersion() + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
