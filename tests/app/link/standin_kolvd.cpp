// A scripted stand-in for the daemon program, as the app starts it: the words
// relay, version and proxy-changed. It plays the files of the folder named by
// KOLV_STANDIN_DIR and appends what happens to its file "log":
//   relay N PID     a relay started (N counts relays from 1)
//   < LINE          a line the app wrote to a relay
//   version / proxy-changed
// The relay plays "relay.N", else "relay"; "version" is printed by version.
// Script lines:
//   say TEXT        writes TEXT and "\n"; put TEXT writes TEXT alone
//                   (escapes \n \r \\ \xHH; "$ID" is the last request's id)
//   pause MS        sleeps
//   read            reads one request line (the end of input ends the relay)
//   on METHOD TEXT  the answer to METHOD while serving (escapes, "$ID")
//   later METHOD    while serving, METHOD is answered just before the next request
//   last METHOD     while serving, the relay ends after answering METHOD
//   serve           answers requests until the end of input
//   hang            waits for the end of input
//   shut            closes its standard input (its output stays open)
//   exit CODE
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace {

std::string g_dir;
std::string g_id = "0";

void logLine(const std::string& s) {
  const std::string line = s + "\n";
  const int fd = ::open((g_dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

std::string unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && s.compare(i, 3, "$ID") == 0) {
      r += g_id;
      i += 2;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      if (c == 'n') r += '\n';
      else if (c == 'r') r += '\r';
      else if (c == 'x' && i + 2 < s.size()) {
        r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else r += c;
    } else {
      r += s[i];
    }
  }
  return r;
}

void writeOut(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(0);
    done += static_cast<size_t>(n);
  }
}

// One line from standard input without its "\n"; false at the end.
bool readLine(std::string* line) {
  line->clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    *line += c;
  }
}

std::string field(const std::string& line, const std::string& key, bool text) {
  const std::string k = "\"" + key + "\":";
  const size_t at = line.find(k);
  if (at == std::string::npos) return {};
  size_t i = at + k.size();
  if (text) {
    if (i >= line.size() || line[i] != '"') return {};
    const size_t end = line.find('"', i + 1);
    return line.substr(i + 1, end - i - 1);
  }
  size_t j = i;
  while (j < line.size() && (isdigit(static_cast<unsigned char>(line[j])) || line[j] == '-')) ++j;
  return line.substr(i, j - i);
}

int relay(int n) {
  std::string script;
  if (!readFile(g_dir + "/relay." + std::to_string(n), &script) &&
      !readFile(g_dir + "/relay", &script)) {
    return 3;
  }
  std::map<std::string, std::string> answers;
  std::set<std::string> later;
  std::set<std::string> last;
  std::istringstream lines(script);
  std::string cmd;
  while (std::getline(lines, cmd)) {
    const size_t sp = cmd.find(' ');
    const std::string word = cmd.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : cmd.substr(sp + 1);
    std::string in;
    if (word == "say") {
      writeOut(unescape(rest) + "\n");
    } else if (word == "put") {
      writeOut(unescape(rest));
    } else if (word == "pause") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (word == "read") {
      if (!readLine(&in)) return 0;
      logLine("< " + in);
      g_id = field(in, "id", false);
    } else if (word == "on") {
      const size_t s2 = rest.find(' ');
      answers[rest.substr(0, s2)] = rest.substr(s2 + 1);
    } else if (word == "later") {
      later.insert(rest);
    } else if (word == "last") {
      last.insert(rest);
    } else if (word == "serve") {
      std::string held;
      while (readLine(&in)) {
        logLine("< " + in);
        if (!held.empty()) writeOut(std::exchange(held, {}));
        g_id = field(in, "id", false);
        const std::string method = field(in, "method", true);
        const auto a = answers.find(method);
        const std::string reply =
            a != answers.end() ? unescape(a->second)
                               : "{\"id\":" + g_id + ",\"result\":null,\"error\":\"no method\"}";
        if (later.count(method)) held = reply + "\n";
        else writeOut(reply + "\n");
        if (last.count(method)) return 0;
      }
      return 0;
    } else if (word == "shut") {
      ::close(0);
    } else if (word == "hang") {
      while (readLine(&in)) logLine("< " + in);
      return 0;
    } else if (word == "exit") {
      return std::stoi(rest);
    }
  }
  return 0;
}

// The relay's number: a counter file, locked so parallel starts count apart.
int nextRelay() {
  const int fd = ::open((g_dir + "/relays").c_str(), O_RDWR | O_CREAT, 0644);
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  (void)!::read(fd, buf, sizeof buf - 1);
  const int n = std::atoi(buf) + 1;
  const std::string s = std::to_string(n);
  (void)!::ftruncate(fd, 0);
  (void)!::pwrite(fd, s.data(), s.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("KOLV_STANDIN_DIR");
  if (!dir || argc < 2) return 2;
  g_dir = dir;
  const std::string word = argv[argc - 1];
  if (word == "relay") {
    const int n = nextRelay();
    logLine("relay " + std::to_string(n) + " " + std::to_string(::getpid()));
    return relay(n);
  }
  logLine(word);
  if (word == "version") {
    std::string v;
    if (!readFile(g_dir + "/version", &v)) return 1;
    writeOut(v);
    return 0;
  }
  if (word == "proxy-changed") return 0;
  return 2;
}
