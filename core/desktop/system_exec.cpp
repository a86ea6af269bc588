/*
 * Runs a child to its end and keeps two outcomes apart: a program that could not be run is the
 * Result's error, while one that ran and failed is still ok and carries its status. ranError folds
 * both into one Error for callers that need success.
 */
#include "desktop/system_exec.h"

#include <unistd.h>

#include <cstring>

#include "kolvcore/proc.h"

namespace kolvd {

Result<Ran> runProgram(const std::vector<std::string>& argv, bool captureOut) {
  if (argv.empty()) return Error("no program to run");
  kolvcore::Spawn s;
  s.path = argv[0];
  s.args.assign(argv.begin() + 1, argv.end());
  s.in = kolvcore::Spawn::kNull;
  s.out = captureOut ? kolvcore::Spawn::kPipe : STDOUT_FILENO;
  s.err = STDERR_FILENO;
  std::string error;
  int cause = 0;
  auto f = kolvcore::runToEnd(s, {}, &error, &cause);
  // A nonzero cause is an errno, told with the program's name; otherwise error already holds the
  // message.
  if (!f) return Error(cause ? argv[0] + ": " + std::strerror(cause) : error);
  Ran ran;
  ran.status = f->signaled ? -1 : f->code;
  ran.out = std::move(f->out);
  return ran;
}

Error ranError(const std::vector<std::string>& argv, const Result<Ran>& r) {
  if (!r.ok()) return r.error;
  if (r.value->status == 0) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (r.value->status < 0) return cmd + ": killed by a signal";
  return cmd + ": exit status " + std::to_string(r.value->status);
}

}  // namespace kolvd
