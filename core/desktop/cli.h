// The command line: flags before one word, then the word's own arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolvd {

struct Settings {
  std::string socket;  // the control channel
  std::string dir;     // the daemon's files
  std::string log;     // the log; - for the standard error
};

// The three defaults; the log's does not follow -dir.
Settings defaults();

// Printed with a line feed on standard error for every wrong command line.
inline constexpr std::string_view kUsage =
    "kolvd [-socket PATH] [-dir DIR] [-log FILE] run | core | call METHOD [KEY=VALUE\u2026] | "
    "watch | relay | "
    "proxy-changed | install | uninstall | version";

struct CommandLine {
  Settings settings;
  std::string word;               // empty when there is none
  std::vector<std::string> args;  // what follows the word
  std::string problem;            // the flag parser's complaint, shown before the usage line
  bool help = false;              // -h or -help
};

// args come without the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// A word and what runs it; run gives the exit code.
using WordFn = int (*)(const Settings& settings, const std::vector<std::string>& args);
struct Word {
  std::string_view name;
  WordFn run;      // nullptr while the word is not built: it shows the usage line
  size_t minArgs;  // fewer arguments show the usage line
};
// The word of that exact name, or nullptr.
const Word* findWord(std::string_view name);

// Parses, then runs the word; gives the exit code.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace kolvd
