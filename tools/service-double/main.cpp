// kolv-service-double: a stand-in for the outside service, for tests and the
// local demo. Serves the account API over HTTPS on loopback from several
// mirror ports with a test CA made at start, and a plain-HTTP control port on
// loopback through which a test sets each mirror's fault.
//
//   kolv-service-double [--mirrors N] [--ca FILE] [--mode I=MODE]...
//
// Prints one line {"control":PORT,"mirrors":[PORT,...]} once everything
// listens (and FILE holds the CA). Ends on SIGTERM or SIGINT, when its parent
// ends, and at end of input when its standard input is a pipe.
//
// Control (JSON bodies):
//   POST /mirror/I       {"mode":"service"|"refuse"|"stall"|"trickle"|"badtls"|"fixed",
//                         "status":200, "body":"...", "body_base64":"...", "headers":{...}}
//   GET  /mirror/I/seen  {"count":N,"requests":[{"method","path","peer","headers","body"}...]}
//   POST /reset          every mirror back to "service", seen requests cleared
#include <httplib.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "certs.h"
#include "mirror.h"
#include "service.h"

namespace kolv::fake {
namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "kolv-service-double: " << why
            << "\nusage: kolv-service-double [--mirrors N] [--ca FILE] [--mode I=MODE]...\n";
  std::exit(2);
}

// A mode from its control body; empty error on success.
std::string parseMode(const std::string& body, Mode* mode) {
  const std::optional<json::Value> v = json::decode(body);
  if (!v || !v->isObject()) return "body is not a JSON object";
  const json::Value* kind = v->find("mode");
  if (!kind || !kind->isString() || !modeKind(kind->str(), &mode->kind)) return "unknown mode";
  if (const json::Value* s = v->find("status")) {
    const std::optional<int64_t> n = s->asInt64();
    if (!n || *n < 100 || *n > 999) return "bad status";
    mode->status = int(*n);
  }
  if (const json::Value* b = v->find("body"); b && b->isString()) mode->body = b->str();
  if (const json::Value* b = v->find("body_base64"); b && b->isString())
    mode->body = unbase64(b->str());
  if (const json::Value* h = v->find("headers"); h && h->isObject())
    for (const auto& [k, hv] : h->members())
      if (hv.isString()) mode->headers.emplace_back(k, hv.str());
  return {};
}

void writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) usage("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) usage("cannot write " + path);
}

}  // namespace
}  // namespace kolv::fake

int main(int argc, char** argv) {
  using namespace kolv::fake;
  using kolv::json::Value;

  // Ends with the process that started it, so a failed test leaves nothing behind.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  // Signals are taken by the main thread alone, below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int mirrors = 4;
  std::string caPath;
  std::vector<std::pair<int, Mode::Kind>> modes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--mirrors") {
      mirrors = std::atoi(value().c_str());
      if (mirrors < 1 || mirrors > 16) usage("--mirrors takes 1 to 16");
    } else if (arg == "--ca") {
      caPath = value();
    } else if (arg == "--mode") {
      const std::string m = value();
      const size_t eq = m.find('=');
      Mode::Kind kind;
      if (eq == std::string::npos || !modeKind(m.substr(eq + 1), &kind)) usage("bad --mode " + m);
      modes.emplace_back(std::atoi(m.substr(0, eq).c_str()), kind);
    } else {
      usage("unknown argument " + arg);
    }
  }

  const Tls& tls = makeTls();
  if (!caPath.empty()) writeFileAtomically(caPath, tls.caPem);

  Service service;
  std::vector<std::unique_ptr<Mirror>> list;
  for (int i = 0; i < mirrors; ++i) {
    list.push_back(std::make_unique<Mirror>(i, service, tls));
    list.back()->start();
  }
  for (const auto& [i, kind] : modes) {
    if (i < 0 || i >= mirrors) usage("--mode names no mirror");
    Mode m;
    m.kind = kind;
    list[size_t(i)]->setMode(m);
  }

  httplib::Server control;
  auto mirrorAt = [&](const httplib::Request& req) -> Mirror* {
    const int i = std::atoi(req.matches[1].str().c_str());
    return i >= 0 && i < mirrors ? list[size_t(i)].get() : nullptr;
  };
  control.Post(R"(/mirror/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    Mirror* m = mirrorAt(req);
    Mode mode;
    const std::string error = m ? parseMode(req.body, &mode) : "no such mirror";
    if (!error.empty())
      return answer(res, 400, Value(kolv::json::Object{{"ok", false}, {"error", error}}));
    m->setMode(std::move(mode));
    answer(res, 200, Value(kolv::json::Object{{"ok", true}}));
  });
  control.Get(R"(/mirror/(\d+)/seen)", [&](const httplib::Request& req, httplib::Response& res) {
    Mirror* m = mirrorAt(req);
    if (!m)
      return answer(res, 404,
                    Value(kolv::json::Object{{"ok", false}, {"error", "no such mirror"}}));
    answer(res, 200, m->seen());
  });
  control.Post("/reset", [&](const httplib::Request&, httplib::Response& res) {
    for (auto& m : list) {
      m->setMode(Mode{});
      m->clearSeen();
    }
    answer(res, 200, Value(kolv::json::Object{{"ok", true}}));
  });
  addTopicControls(control, service);
  const int controlPort = control.bind_to_any_port("127.0.0.1");
  if (controlPort <= 0) usage("no control port");
  std::thread([&control] { control.listen_after_bind(); }).detach();

  Value ports = Value::array();
  for (auto& m : list) ports.push(m->port());
  std::cout << kolv::json::encode(
                   Value(kolv::json::Object{{"control", controlPort}, {"mirrors", ports}}))
            << std::endl;

  struct stat in {};
  if (fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode)) {
    std::thread([] {
      char buf[256];
      while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // State lives in memory only; nothing to save.
  std::fflush(stdout);
  _exit(0);
}
