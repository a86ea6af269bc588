/*
 * Runs one system tool to its end and reports the outcome as a value: run() finds the binary,
 * starts it with a fixed environment and fills a Ran, whose why() condenses the error output for
 * messages.
 */
#include "tun_run.h"

#include <unistd.h>

#include <cstring>

#include "kolvcore/proc.h"

namespace kolvcore::tun::detail {

namespace {

std::string locate(const std::string& tool) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + tool;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

std::string Ran::why() const {
  std::string line;
  bool blank = false;
  for (char c : err) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // Stays false until line has text, and a space is added only before a further character, so
      // no blank leads or trails: " Error:\t no\n" gives "Error: no".
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  if (line.empty()) line = "exit status " + std::to_string(status);
  return line;
}

Ran run(const std::string& tool, const std::vector<std::string>& args, const std::string& input) {
  Ran r;
  Spawn s;
  s.path = locate(tool);
  if (s.path.empty()) {
    r.err = tool + " is not installed";
    return r;
  }
  s.args = args;
  // English messages, whatever the daemon's locale.
  s.cleanEnv = true;
  s.env = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::string error;
  int cause = 0;
  auto f = runToEnd(s, input, &error, &cause);
  if (!f) {
    r.err = cause ? tool + ": " + strerror(cause) : error;
    return r;
  }
  // A tool ended by a signal is reported the way shells do it: signal 9 gives 137, so ok() is
  // false.
  r.status = f->signaled ? 128 + f->code : f->code;
  r.out = std::move(f->out);
  r.err = std::move(f->err);
  return r;
}

}  // namespace kolvcore::tun::detail
