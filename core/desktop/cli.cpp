/*
 * Turns a command line into one action and an exit code. Leading flags overwrite default settings,
 * the first argument that is not a flag is looked up in a table of words, and that word's handler
 * runs with the settings and whatever followed it. Flags count only before the word; later ones
 * reach the handler as plain arguments. A bad flag, an unknown word or too few arguments prints
 * the usage line and gives 2, while asking for help gives 0.
 */
#include "desktop/cli.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "desktop/child.h"
#include "desktop/client.h"
#include "desktop/daemon.h"
#include "desktop/service_linux.h"
#include "desktop/version.h"

namespace kolvd {

// An empty KOLV_DATA_ROOT counts as unset. With /srv, the directory is /srv/kolv and the log
// /srv/kolv/kolvd.log; the socket path does not depend on it.
Settings defaults() {
  const char* root = std::getenv("KOLV_DATA_ROOT");
  std::string dir = std::string(root && *root ? root : "/var/lib") + "/kolv";
  return Settings{"/run/kolv/kolvd.sock", dir, dir + "/kolvd.log"};
}

// Parsing ends at the first problem or help request, leaving the word empty. A repeated flag keeps
// its last value. For "--dir=/a -log /b call x", dir is /a, log is /b, the word is "call" and args
// holds "x".
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  out.settings = defaults();
  struct Flag {
    std::string_view name;
    std::string Settings::*field;
  };
  static const Flag kFlags[] = {
      {"socket", &Settings::socket},
      {"dir", &Settings::dir},
      {"log", &Settings::log},
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the word; "-" alone is one too
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.problem = "bad flag syntax: " + a;
      return out;
    }
    // Unset means the value is the next argument; "-log=" gives a set but empty value, so nothing
    // further is consumed.
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (f.name == name) flag = &f;
    if (!flag) {
      if (name == "h" || name == "help")
        out.help = true;
      else
        out.problem = "flag provided but not defined: -" + name;
      return out;
    }
    ++i;
    if (!value) {
      if (i == args.size()) {
        out.problem = "flag needs an argument: -" + name;
        return out;
      }
      // The next argument is taken even when it starts with a dash: "-dir -log" sets dir to
      // "-log".
      value = args[i++];
    }
    out.settings.*(flag->field) = *value;
  }
  if (i < args.size()) {
    out.word = args[i];
    out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  }
  return out;
}

namespace {

// The product's daemon is kolvd itself: the kolvd beside it is its own file.
Result<StopFn> startDaemon(const Settings& s) {
  Result<std::string> program = kolvdBeside();
  if (!program.ok()) return program.error;
  return daemon(s.socket, s.dir, s.log, *program);
}

int runWord(const Settings& s, const std::vector<std::string>&) {
  return untilSignal([&] { return startDaemon(s); });
}

int versionWord(const Settings&, const std::vector<std::string>&) {
  std::printf("%s core %s\n", kVersion, engineVersion().c_str());
  return 0;
}

int serviceWord(const Settings& s, const std::vector<std::string>&) {
  return runService([&] { return startDaemon(s); });
}

// A true Error means failure: its text goes to stderr and the exit code is 1, apart from the 2 of
// a usage error.
int installWords(const char* word) {
  if (Error e = service(word)) {
    std::fprintf(stderr, "%s\n", e.text.c_str());
    return 1;
  }
  return 0;
}
int installWord(const Settings&, const std::vector<std::string>&) {
  return installWords("install");
}
int uninstallWord(const Settings&, const std::vector<std::string>&) {
  return installWords("uninstall");
}

int coreWord(const Settings&, const std::vector<std::string>&) { return runCore(); }

// Reading args[0] relies on the table's minimum of 1 for this word, which runCommandLine checks
// before the handler runs.
int callWord(const Settings& s, const std::vector<std::string>& args) {
  return client::call(s.socket, args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}
int watchWord(const Settings& s, const std::vector<std::string>&) {
  return client::watch(s.socket);
}
int relayWord(const Settings& s, const std::vector<std::string>&) {
  return client::relay(s.socket);
}
int lookupWord(const Settings&, const std::vector<std::string>& names) {
  return client::lookup(names);
}
int proxyChangedWord(const Settings& s, const std::vector<std::string>&) {
  return client::proxyChanged(s.dir);
}

// Every word of the command line; a word that is not built yet shows the usage line.
constexpr Word kWords[] = {
    {"run", runWord, 0},
    {"service", serviceWord, 0},
    {"install", installWord, 0},
    {"uninstall", uninstallWord, 0},
    {"core", coreWord, 0},
    {"call", callWord, 1},
    {"watch", watchWord, 0},
    {"relay", relayWord, 0},
    {"lookup", lookupWord, 0},
    {"version", versionWord, 0},
    {"proxy-changed", proxyChangedWord, 0},
};

int usage(int code) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  return code;
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run; an unknown or
// empty name gives null.
const Word* findWord(std::string_view name) {
  for (const Word& w : kWords)
    if (w.name == name) return &w;
  return nullptr;
}

int runCommandLine(const std::vector<std::string>& args) {
  CommandLine cl = parseCommandLine(args);
  if (cl.help) return usage(0);
  if (!cl.problem.empty()) {
    std::fprintf(stderr, "%s\n", cl.problem.c_str());
    return usage(2);
  }
  const Word* w = findWord(cl.word);
  // The null test must come first, since the later ones read through w. Only a lower bound is
  // checked, so surplus arguments still reach the handler.
  if (!w || !w->run || cl.args.size() < w->minArgs) return usage(2);
  return w->run(cl.settings, cl.args);
}

}  // namespace kolvd
