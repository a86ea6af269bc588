/*
 * Starts kolvd in a test's folder, runs it as other users, and turns what it leaves behind
 * (events, settings records, child processes) into values that tests can compare. Absence and
 * nonsense are kept apart: a missing record or an ended stream gives nullopt, while text that does
 * not parse as expected throws. startDaemon returns only after the daemon has logged that it
 * listens, so a Watcher can connect straight afterwards. The process helpers read /proc, where a
 * process may vanish between two reads, and then give empty text or 0.
 */
#include "ops_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "json/json.h"
#include "support.h"

extern char** environ;

namespace opstest {

namespace json = kolv::json;

// The routing rules are empty, so traffic takes the first outbound, which is the VMess one;
// "direct" must stay behind it.
std::string proxyConfig(int locationPort) {
  return R"({"log":{"loglevel":"warning","access":"none"},)"
         R"("inbounds":[{"tag":"proxy-in","protocol":"mixed"}],)"
         R"("outbounds":[)" +
         enginetest::vmessOutbound("proxy", locationPort) +
         R"(,{"tag":"direct","protocol":"freedom"}],)"
         R"("routing":{"domainStrategy":"AsIs","rules":[]}})";
}

// Root has a SID of its own; other users get their uid at the end, so 1000 gives S-1-22-1-1000.
std::string sidOf(uid_t uid) { return uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid); }

std::optional<Event> eventOf(const std::string& line) {
  auto v = json::decode(line);
  if (!v || !v->isObject()) return std::nullopt;
  const json::Value* d = v->find("data");
  if (!d) d = &*v;  // a status record on its own, as the state method gives it
  if (!d->isObject()) return std::nullopt;
  Event e;
  // A field that is missing or of another type keeps the default from Event, so a partial record
  // still gives an event.
  if (const json::Value* s = d->find("state"); s && s->isString()) e.state = s->str();
  if (const json::Value* m = d->find("mode"); m && m->isString()) e.mode = m->str();
  if (const json::Value* x = d->find("error"); x && x->isString()) e.error = x->str();
  // A number that has no int64 value becomes -1, which keeps it apart from the 0 of a missing
  // field.
  if (const json::Value* s = d->find("since"); s && s->isNumber())
    e.since = s->asInt64().value_or(-1);
  if (const json::Value* x = d->find("ending"); x && x->isBool()) e.ending = x->boolean();
  return e;
}

Watcher::Watcher(const std::string& socket) : client_(socket) {
  if (client_.ok()) client_.send("{\"id\":1,\"method\":\"subscribe\"}\n");
}

std::optional<Event> Watcher::next() {
  auto line = client_.line();
  if (!line) return std::nullopt;
  auto e = eventOf(*line);
  if (!e) throw std::runtime_error("not an event: " + *line);
  return e;
}

std::string recordFile(const std::string& users, const std::string& sid) {
  return users + "/" + sid + ".json";
}

std::optional<Values> record(const std::string& users, const std::string& sid) {
  std::string path = recordFile(users, sid);
  if (!kolvtest::exists(path)) return std::nullopt;
  auto v = json::decode(kolvtest::readFile(path));
  if (!v || !v->isObject()) throw std::runtime_error("not a record: " + path);
  Values out;
  // Values are encoded again, so strings keep their quotes: the number 1 becomes 1, the string "1"
  // becomes "1" with its quotes.
  for (const auto& [key, value] : v->members()) out[key] = json::encode(value);
  return out;
}

std::unique_ptr<kolvtest::Daemon> startDaemon(const kolvtest::TempDir& tmp,
                                              const std::vector<std::string>& env,
                                              const std::string& seenBefore, const std::string& program) {
  std::string socket = tmp / "run/kolvd.sock";
  auto d = std::make_unique<kolvtest::Daemon>(
      std::vector<std::string>{"-socket", socket, "-dir", tmp / "data", "-log", "-", "run"}, env, program);
  d->socket = socket;
  d->dir = tmp / "data";
  if (!seenBefore.empty()) {
    auto line = d->lineWith(seenBefore);
    // A match that is itself the listening line did not come before it, so it counts as a failure.
    if (!line || line->find(", on " + socket) != std::string::npos) return nullptr;
  }
  if (!d->lineWith(", on " + socket)) return nullptr;
  return d;
}

namespace {

// Appends one chunk. False means end of file, an error or 20 seconds of silence, and the caller
// then gives up on that pipe.
bool readSome(int fd, std::string& into) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return false;  // only for a client that hangs
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  into.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

// Whether every user can run path: the file and each folder above it.
bool everyoneRuns(const std::filesystem::path& path) {
  // Climbs from the file to just below the root. With a 0700 folder /home/u, /home/u/build/kolvd
  // fails at /home/u even if the file itself is 0755.
  for (std::filesystem::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// kolvd as other users can run it: itself, or a copy in a folder of ours
// when the tree is in a folder they cannot enter (a 0700 home).
const std::string& kolvdForOthers() {
  // The static object makes the copy at most once, on first use, and removes it at normal exit.
  // When no copy is needed dir stays empty, so the destructor deletes nothing.
  struct Copy {
    std::string dir, path = KOLVD_PATH;
    Copy() {
      if (everyoneRuns(path)) return;
      dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/kolv-ops-XXXXXX");
      // mkdtemp writes the chosen name over the six X's in place and makes the folder 0700, so it
      // must be opened to others afterwards.
      if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp");
      ::chmod(dir.c_str(), 0755);
      path = dir + "/kolvd";
      std::filesystem::copy_file(KOLVD_PATH, path);
      ::chmod(path.c_str(), 0755);
    }
    ~Copy() {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  };
  static Copy copy;
  return copy.path;
}

kolvtest::Ran runAs(uid_t uid, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  // Everything is made before the fork: the child only switches and execs.
  std::vector<std::string> argv{kolvdForOthers()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv;
  for (char** e = environ; *e; ++e) envv.emplace_back(*e);
  envv.insert(envv.end(), env.begin(), env.end());
  // These pointers lead into the strings of argv and envv, which must not change from here until
  // the exec.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  for (auto& s : envv) e.push_back(s.data());
  a.push_back(nullptr);
  e.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Groups go first and the uid last, because a process that has given up root may no longer
    // change its groups. A failure exits with 126, a failed exec with 127; _exit skips the static
    // destructors, which would delete the copied program under the parent.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  kolvtest::Ran r{};
  bool outOpen = true, errOpen = true;
  // Ends once both pipes have. End of file comes only because the parent closed its own write ends
  // above.
  while (outOpen || errOpen) {
    if (outOpen) outOpen = readSome(out[0], r.out);
    if (errOpen) errOpen = readSome(err[0], r.err);
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as shells do: SIGKILL, 9, gives 137.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::vector<pid_t> enginesUnder(pid_t pid) {
  std::vector<pid_t> out = childrenOf(pid);
  // The spaces around -config match because commandOf turns the separators into spaces. A child
  // that has gone reads as empty and drops out.
  std::erase_if(out, [](pid_t c) { return commandOf(c).find(" -config ") == std::string::npos; });
  return out;
}

std::string commandOf(pid_t pid) {
  std::string cmd = enginetest::procFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  return cmd;
}

long rssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // stol skips the blanks after the label and stops at the unit, so "VmRSS: 5120 kB" gives 5120.
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace opstest
