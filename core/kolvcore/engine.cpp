/*
 * Runs the engine as a child process, either kept running as an EngineRun or taken to its end by
 * runEngine, and turns its output into a ready signal or an error text. For a kept run, spawn
 * starts the process and a reader thread, then feed writes the configuration and waits. The reader
 * sets started_ or ended_ under mu_ and wakes feed through cv_. Stopping sets stopping_ before the
 * signal goes out, so the reader can tell a wanted end from a sudden one.
 */
#include "kolvcore/engine.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kolvcore/core.h"
#include "kolvcore/owned.h"

namespace kolvcore {

namespace {

// The engine needs this long for a clean stop; it ends in milliseconds.
constexpr std::chrono::seconds kStopBound{5};
constexpr size_t kKeptLines = 200;

std::mutex logMu;
std::function<void(std::string_view)> logSink;

std::mutex engineMu;
std::string enginePath;

bool startedLine(std::string_view line) {
  return line.find("] v2ray.com/core: V2Ray ") != std::string_view::npos && line.ends_with(" started");
}

// "2026/12/18 22:24:47 [Warning] ..." and the like.
bool logLinePrefix(std::string_view line) {
  // The highest index read below is 20, the opening bracket of the level, so 21 characters are the
  // least that can be checked.
  if (line.size() < 21) return false;
  auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  return digit(0) && digit(3) && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
         line[19] == ' ' && line[20] == '[';
}

bool banner(std::string_view line) {
  return line.starts_with("V2Ray ") || line == "A unified platform for anti-censorship.";
}

}  // namespace

void SetLog(std::function<void(std::string_view)> sink) {
  std::lock_guard g(logMu);
  logSink = std::move(sink);
}

void logLine(std::string_view line) {
  std::lock_guard g(logMu);
  if (logSink) {
    // The sink runs with logMu held, so lines reach it one at a time; a sink that calls logLine or
    // SetLog would deadlock.
    logSink(line);
    return;
  }
  std::string l(line);
  l += '\n';
  writeAll(STDERR_FILENO, l, nullptr);
}

void SetEngine(std::string path) {
  std::lock_guard g(engineMu);
  enginePath = std::move(path);
}

// The first that is set wins: the SetEngine path, a non-empty KOLV_ENGINE, what safeProgram finds,
// then the bare name.
std::string Engine() {
  {
    std::lock_guard g(engineMu);
    if (!enginePath.empty()) return enginePath;
  }
  if (const char* env = std::getenv("KOLV_ENGINE"); env && *env) return env;
  std::string path = safeProgram("v2ray", nullptr);
  return path.empty() ? "v2ray" : path;
}

namespace {

// The engine as it is run: never one that another user could have put or
// changed, since the daemon runs it as root.
std::string engineToRun(std::string* error) {
  std::string path = safeProgram(Engine(), error);
  if (path.empty() && error && error->empty()) *error = "the engine cannot be found";
  return path;
}

}  // namespace

std::string engineError(const std::vector<std::string>& lines, const std::string& state) {
  for (const std::string& l : lines)
    if (l.starts_with("panic: ")) return l;
  // Searched from the end: with "V2Ray 5", "bad config", "2026/12/18 22:24:47 [Warning] x" the log
  // line is passed over and "bad config" is given.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty() && !banner(*it) && !logLinePrefix(*it)) return *it;
  return "the engine ended: " + (state.empty() ? std::string("without a word") : state);
}

std::unique_ptr<EngineRun> EngineRun::spawn(Options options, std::string* error) {
  Spawn s;
  s.path = engineToRun(error);
  if (s.path.empty()) return nullptr;
  s.args = {"-config", "stdin:"};
  // Copied here because options is moved from a few lines below.
  s.env = options.env;
  s.err = Spawn::kStdout;
  s.dieWithParent = true;
  std::unique_ptr<EngineRun> run(new EngineRun());
  run->options_ = std::move(options);
  run->proc_ = Process::start(s, error);
  if (!run->proc_) return nullptr;
  // The thread holds a bare pointer and uses proc_ at once, so proc_ is set first and the run must
  // outlive the thread, unless stop detached it.
  run->reader_ = std::thread([r = run.get()] { r->read(); });
  return run;
}

std::unique_ptr<EngineRun> EngineRun::feed(std::unique_ptr<EngineRun> run, const std::string& config,
                                           std::string* error) {
  // The engine reads its configuration to the end of input before it starts.
  std::string why;
  // A failed write does not return yet: an engine that quit early may have said why, and that text
  // is preferred to the write error.
  bool written = writeAll(run->proc_->in(), config, &why);
  run->proc_->closeIn();

  std::unique_lock lock(run->mu_);
  bool settled = run->cv_.wait_for(lock, run->options_.startBound, [&] { return run->started_ || run->ended_; });
  // Tested before ended_: a run that started and then ended at once is still returned, and its end
  // is told through onEnd.
  if (run->started_) return run;
  // stop and the reader both take mu_, so holding it here would deadlock.
  lock.unlock();
  if (!settled) {
    run->stop();
    if (error) *error = "the engine did not start in time";
    return nullptr;
  }
  run->stop();
  if (error) {
    std::lock_guard g(run->mu_);
    *error = engineError(run->said_, run->proc_->state());
    if (!written && run->said_.empty()) *error = why;
  }
  return nullptr;
}

std::unique_ptr<EngineRun> EngineRun::start(const std::string& config, Options options, std::string* error) {
  std::unique_ptr<EngineRun> run = spawn(std::move(options), error);
  if (!run) return nullptr;
  return feed(std::move(run), config, error);
}

bool EngineRun::ended() {
  std::lock_guard g(mu_);
  return ended_;
}

void EngineRun::read() {
  readLines(proc_->out(), [&](std::string_view l) {
    std::string line(l.substr(0, l.find('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (options_.log) logLine(line);
    std::lock_guard g(mu_);
    // Once started, lines are only logged; said_ stays as it was.
    if (started_) return;
    if (startedLine(line)) {
      started_ = true;
      cv_.notify_all();
      return;
    }
    said_.push_back(std::move(line));
    if (said_.size() > kKeptLines) said_.erase(said_.begin());
  });
  // Output can close before the process is gone, so its state is read only after this wait.
  proc_->wait();
  std::function<void(const std::string&)> onEnd;
  std::string why = proc_->state();
  {
    std::lock_guard g(mu_);
    ended_ = true;
    // A failed start is reported by feed instead, and a requested stop is not reported here.
    if (started_ && !stopping_) onEnd = options_.onEnd;
    cv_.notify_all();
  }
  // Last thing on this thread: the callback may stop and free this run.
  if (onEnd) onEnd(why);
}

void EngineRun::askStop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  proc_->signal(SIGTERM);
}

std::string EngineRun::stop() {
  askStop();
  bool clean = proc_->wait(kStopBound);
  if (!clean) {
    proc_->signal(SIGKILL);
    proc_->wait();
  }
  if (reader_.joinable()) {
    // True when onEnd calls stop: a thread cannot join itself. After the detach, read touches only
    // its own locals.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  return clean ? "" : "the engine did not end in time and was killed";
}

EngineRun::~EngineRun() {
  if (proc_) stop();
}

bool runEngine(const std::vector<std::string>& args, const std::string& input, std::vector<std::string>* lines,
               std::string* state, std::string* error, std::chrono::milliseconds bound) {
  Spawn s;
  s.path = engineToRun(error);
  if (s.path.empty()) return false;
  s.args = args;
  s.err = Spawn::kStdout;
  s.dieWithParent = true;
  std::unique_ptr<Process> p = Process::start(s, error);
  if (!p) return false;
  // Feed and drain on threads of their own, so that an engine stuck on
  // something it opens holds neither, and the bound below ends it.
  std::string buf;
  std::thread reader([&] {
    char chunk[16384];
    while (true) {
      ssize_t n = ::read(p->out(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
  });
  std::string why;
  bool written = false;
  std::thread writer([&] {
    written = writeAll(p->in(), input, &why);
    p->closeIn();
  });
  bool inTime = p->wait(bound);
  if (!inTime) {
    p->signal(SIGKILL);
    p->wait();
  }
  // Joined only after the process has ended, which lets a blocked write or read return; buf,
  // written and why are not read before both joins.
  writer.join();
  reader.join();
  size_t start = 0;
  while (start < buf.size()) {
    size_t nl = buf.find('\n', start);
    // A last line without a newline still counts: "a\nb" gives "a" and "b".
    if (nl == std::string::npos) nl = buf.size();
    std::string line = buf.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(std::move(line));
    start = nl + 1;
  }
  *state = p->state();
  if (!inTime) {
    if (error) *error = "the engine did not end in time";
    return false;
  }
  // An unfinished write matters only if the engine said nothing and did not exit with status 0.
  if (!written && lines->empty() && *state != "exit status 0") {
    if (error) *error = why;
    return false;
  }
  return true;
}

std::string testConfig(const std::string& config, std::chrono::milliseconds bound) {
  std::vector<std::string> lines;
  std::string state, error;
  if (!runEngine({"-test", "-config", "stdin:"}, config, &lines, &state, &error, bound)) {
    // Compares with the exact text runEngine sets, so both must change together.
    return error == "the engine did not end in time" ? "the engine did not finish its test in time" : error;
  }
  if (state == "exit status 0") return "";
  return engineError(lines, state);
}

}  // namespace kolvcore
