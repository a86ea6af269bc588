// One run of the engine program: configuration on its standard input, ready
// when it logs that it started, its own last words when it fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kolvcore/proc.h"

namespace kolvcore {

class EngineRun {
 public:
  struct Options {
    std::vector<std::string> env;  // as Spawn::env
    bool log = true;               // pass the engine's lines on to the log sink
    std::function<void(const std::string& why)> onEnd;  // ended without stop
    std::chrono::milliseconds startBound{20000};
  };

  // Returns once the engine said it started (its listeners are open then).
  static std::unique_ptr<EngineRun> start(const std::string& config, Options options, std::string* error);
  // The two halves of start: the program runs and waits for its
  // configuration, so its own start-up can overlap with other work.
  static std::unique_ptr<EngineRun> spawn(Options options, std::string* error);
  static std::unique_ptr<EngineRun> feed(std::unique_ptr<EngineRun> run, const std::string& config, std::string* error);
  ~EngineRun();

  // Asks the engine to end, kills it after a bound, returns once it ended.
  // Gives "" or why the engine did not end cleanly.
  std::string stop();
  // The first half of stop: asks the engine to end and returns at once.
  void askStop();
  bool ended();

 private:
  EngineRun() = default;
  void read();

  Options options_;
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  std::vector<std::string> said_;  // lines before the start, for the error text
};

// How long a run to the end may take: the engine's test and its version
// take milliseconds. Past it the engine is killed, so nothing it opens (a
// FIFO, say) can hold a caller.
constexpr std::chrono::milliseconds kRunBound{10000};

// Runs the engine program to its end with input on its standard input; false
// with *error when it could not be run or did not end within the bound.
bool runEngine(const std::vector<std::string>& args, const std::string& input, std::vector<std::string>* lines,
               std::string* state, std::string* error, std::chrono::milliseconds bound = kRunBound);

// Loads the configuration and builds an instance without starting it
// (the engine's own test); "" when it would run, else the engine's error.
std::string testConfig(const std::string& config, std::chrono::milliseconds bound = kRunBound);

// The error text among the engine's lines: its panic, else its last line
// that is neither the banner nor a log line, else its exit state.
std::string engineError(const std::vector<std::string>& lines, const std::string& state);

// Hands one line to the log sink of SetLog.
void logLine(std::string_view line);

}  // namespace kolvcore
