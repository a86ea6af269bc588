#include "kolvcore/core.h"

#include <unistd.h>

#include <cstdlib>

#include <mutex>
#include <regex>

#include "kolvcore/adapt.h"
#include "kolvcore/engine.h"
#include "kolvcore/front.h"

namespace kolvcore {

namespace {

// A private port may be taken between our probe and the engine's listen.
constexpr int kStartTries = 3;

struct Running {
  std::vector<std::unique_ptr<Front>> fronts;
  std::unique_ptr<EngineRun> engine;
  tun::Session tunnel;  // held by this process: the device goes when it dies
};

std::mutex startMu;  // Start, Stop and Warm; guards slot and warm
std::unique_ptr<Running> slot;
std::unique_ptr<EngineRun> warm;  // an engine program waiting for its configuration
uid_t person = ::getuid();        // guarded by startMu

std::mutex endMu;
std::function<void(const std::string&)> onEnd;
std::function<void()> onCapture;  // guarded by endMu

EngineRun::Options runOptions(int64_t memoryMiB) {
  EngineRun::Options options;
  if (memoryMiB > 0) options.env.push_back("GOMEMLIMIT=" + std::to_string(memoryMiB) + "MiB");
  options.onEnd = [](const std::string& why) {
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard g(endMu);
      cb = onEnd;
    }
    if (cb) cb(why);
  };
  return options;
}

std::string start(std::string_view config, int64_t tunFd, int64_t memoryMiB) {
  std::unique_ptr<EngineRun> ready = std::move(warm);
  // A descriptor only means something to a TUN inbound, which the engine lacks.
  if (tunFd >= 0) return kNoTunFd;
  EngineRun::Options options = runOptions(memoryMiB);
  if (ready && (memoryMiB > 0 || ready->ended())) ready.reset();

  std::string error;
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    Plan plan;
    // Server names are looked up now, while no capture can catch the lookups.
    if (std::string e = adapt(config, Ports::Free, &plan, resolveName); !e.empty()) return e;
    auto run = std::make_unique<Running>();
    for (const MixedFront& m : plan.fronts) {
      auto f = Front::listen(m.listen, m.port, m.socksPort, m.httpPort, person, &error);
      if (!f) return error;
      run->fronts.push_back(std::move(f));
    }
    if (!ready) ready = EngineRun::spawn(options, &error);
    if (ready) run->engine = EngineRun::feed(std::move(ready), plan.config, &error);
    if (!run->engine) {
      if (error.find("address already in use") != std::string::npos) continue;
      return error;
    }
    if (plan.tun) {
      std::function<void()> capturing;
      {
        std::lock_guard g(endMu);
        capturing = onCapture;
      }
      if (capturing) capturing();
      // Only now: captured traffic needs the engine's inbound listening.
      run->tunnel = tun::up(*plan.tun, plan.capturePort, error);
      if (!run->tunnel.isUp()) {
        for (auto& f : run->fronts) f->stop();
        run->engine->stop();
        return error;
      }
    }
    for (auto& f : run->fronts) f->serve();
    slot = std::move(run);
    return "";
  }
  return error;
}

}  // namespace

std::string Start(std::string_view config, int64_t tunFd, int64_t memoryMiB) {
  std::lock_guard g(startMu);
  if (slot) return "already running";
  return start(config, tunFd, memoryMiB);
}

std::string Stop() {
  std::lock_guard g(startMu);
  warm.reset();
  if (!slot) return "";
  slot->tunnel.down();
  // The engine takes its milliseconds to end while the fronts close; a
  // connection that comes between finds it ending, as it would a moment later.
  slot->engine->askStop();
  for (auto& f : slot->fronts) f->stop();
  std::string error = slot->engine->stop();
  slot.reset();
  return error;
}

void SetPerson(uid_t uid) {
  std::lock_guard g(startMu);
  person = uid;
}

void Warm() {
  std::lock_guard g(startMu);
  if (slot || warm) return;
  std::string error;
  warm = EngineRun::spawn(runOptions(0), &error);
}

std::string Check(std::string_view config) {
  Plan plan;
  if (std::string e = adapt(config, Ports::Placeholder, &plan); !e.empty()) return e;
  return testConfig(plan.config);
}

std::string Version() {
  static std::mutex mu;
  static std::string version;
  std::lock_guard g(mu);
  if (!version.empty()) return version;
  std::vector<std::string> lines;
  std::string state, error;
  if (!runEngine({"-version"}, "", &lines, &state, &error)) return "";
  static const std::regex kVersion(R"(^V2Ray (\d+)\.(\d+)\.(\d+))");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, kVersion)) {
      version = m[1].str() + "." + m[2].str() + "." + m[3].str();
      break;
    }
  }
  return version;
}

void SetOnCapture(std::function<void()> cb) {
  std::lock_guard g(endMu);
  onCapture = std::move(cb);
}

void SetOnEnd(std::function<void(const std::string& why)> cb) {
  std::lock_guard g(endMu);
  onEnd = std::move(cb);
}

}  // namespace kolvcore
