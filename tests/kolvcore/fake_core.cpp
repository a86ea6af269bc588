// An engine child that misbehaves on purpose; KOLV_FAKE_MODE picks how.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void say(const std::string& s) {
  std::cout << s << std::flush;
}

const std::string kLead("\0kolvd:", 7);

std::string readOrder() {
  std::string line;
  std::getline(std::cin, line);
  return line;
}

void drain() {
  char buf[4096];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main() {
  const char* m = std::getenv("KOLV_FAKE_MODE");
  std::string mode = m ? m : "";
  if (mode == "silent") return 3;
  const std::string order = readOrder();
  if (mode == "taken-once") {
    // The first start finds the front's port taken, as when another program
    // took it after the daemon picked it; KOLV_FAKE_STATE marks that it has.
    const char* state = std::getenv("KOLV_FAKE_STATE");
    if (state && access(state, F_OK) != 0) {
      if (FILE* f = std::fopen(state, "w")) std::fclose(f);
      // The order carries the configuration as a text: its quotes escaped.
      const std::string key = "\\\"port\\\":";
      const size_t at = order.find(key) == std::string::npos ? order.size() : order.find(key) + key.size();
      const std::string port = order.substr(at, order.find_first_not_of("0123456789", at) - at);
      say(kLead + "error listen tcp 127.0.0.1:" + port + ": address already in use\n");
      return 1;
    }
  }
  if (mode == "error") {
    say(kLead + "error boom\n");
    return 1;
  }
  if (mode == "mute") {
    // Says nothing until asked to stop.
    drain();
    return 0;
  }
  if (mode == "crlf") {
    say("hello\n\n");
    say(kLead + "up\r\n");
    drain();
    say(kLead + "down\r\n");
    say("partial");
    return 0;
  }
  if (mode == "chatty") {
    // More on its own log than a pipe holds, before and after "up", and a
    // last line without its end.
    for (int i = 0; i < 4000; ++i) std::cerr << "line " << i << " " << std::string(40, 'x') << "\n";
    std::cerr << std::flush;
    say(kLead + "up\n");
    for (int i = 4000; i < 8000; ++i) std::cerr << "line " << i << " " << std::string(40, 'x') << "\n";
    std::cerr << std::flush;
    drain();
    say(kLead + "down\n");
    std::cerr << "last words" << std::flush;
    return 0;
  }
  say(kLead + "up\n");
  if (mode == "die") return 7;
  if (mode == "down") {
    say(kLead + "down\n");
    return 0;
  }
  if (mode == "deaf") {
    signal(SIGTERM, SIG_IGN);
    drain();
    while (true) pause();
  }
  drain();
  say(kLead + "down\n");
  return 0;
}
