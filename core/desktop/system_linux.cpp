#include "desktop/system_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "desktop/log.h"
#include "desktop/system.h"
#include "desktop/system_files.h"
#include "desktop/system_net.h"
#include "desktop/system_settings.h"
#include "desktop/workers.h"
#include "json/json.h"
#include "kolvcore/tun_linux.h"

namespace kolvd {

namespace json = kolv::json;

std::string leftoverFile(const std::string& dir) { return dir + "/leftover.json"; }

bool loadLeftover(const std::string& dir, Leftover& out) {
  auto text = readWhole(leftoverFile(dir));
  if (!text.ok()) return false;
  auto v = json::decode(*text);
  if (!v || !v->isObject()) return false;
  Leftover l;
  const json::Value* user = v->find("user");
  if (!user || !user->isString()) return false;
  l.user = user->str();
  if (const json::Value* e = v->find("enable"); e && !e->isNull()) {
    if (!e->isNumber()) return false;
    const std::string& t = e->numberText();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), l.enable);
    if (ec != std::errc() || p != t.data() + t.size()) return false;
  }
  for (auto [key, field] : {std::pair{"server", &l.server}, std::pair{"override", &l.override}}) {
    const json::Value* s = v->find(key);
    if (!s || s->isNull()) continue;
    if (!s->isString()) return false;
    *field = s->str();
  }
  out = std::move(l);
  return true;
}

Error saveLeftover(const std::string& dir, const Leftover& l) {
  auto text = [](const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value();
  };
  json::Value v = json::Value::object();
  v.set("user", l.user);
  v.set("enable", l.enable);
  v.set("server", text(l.server));
  v.set("override", text(l.override));
  if (Error e = makeFolders(dir)) return e;
  // Only this daemon reads it: the copy the last drop moved aside is reused.
  return writeAtomic(leftoverFile(dir), json::encode(v), 0600, Sync::before, true);
}

void dropLeftover(const std::string& dir) { moveAside(leftoverFile(dir)); }

SystemSetup SystemSetup::defaults(const std::string& dir) {
  auto env = [](const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
  };
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  SystemSetup s;
  s.dir = dir;
  s.users = env("KOLV_USERS_DIR", base + "-users");
  s.runUser = env("KOLV_RUN_USER_ROOT", "/run/user");
  s.proc = env("KOLV_PROC_ROOT", "/proc");
  s.sys = env("KOLV_SYS_ROOT", "/sys");
  s.netlink = s.proc == "/proc";
  return s;
}

namespace {

// The person's values as they are now, to be put back later.
Leftover fromKey(const InternetSettings& key, const std::string& user) {
  Leftover l;
  l.user = user;
  l.enable = key.integer(kProxyEnable).value_or(0);
  l.server = key.text(kProxyServer);
  l.override = key.text(kProxyOverride);
  return l;
}

class LinuxSystem final : public System {
 public:
  explicit LinuxSystem(SystemSetup setup) : s_(std::move(setup)) {}
  ~LinuxSystem() override {
    std::unique_lock l(mu_);
    jobsDone_.wait(l, [&] { return jobs_ == 0; });
    letGo();
  }

  Error tunUp() override { return {}; }
  // The engine child takes its device with it; routes, rules and the
  // firewall table it made stay behind when it was killed.
  void tunDown() override { kolvcore::tun::cleanup(); }

  Error proxyUp(int port, const Peer& peer) override {
    std::lock_guard l(mu_);
    Staged staged = std::move(staged_);
    staged_ = {};
    aheadSaved_.clear();
    if (peer.user.empty()) return Error("whose proxy settings to change is not known");
    auto key = InternetSettings::open(place(), peer.user);
    if (!key.ok()) {
      if (!staged.path.empty()) dropStaged(staged.path);
      return key.error;
    }
    Leftover saved;
    bool have = loadLeftover(s_.dir, saved);
    // A leftover whose drop is on its way holds what the settings were put
    // back to; it stays only while they still are.
    bool stale = have && saved.user == peer.user && pending_ && pending_->user == peer.user &&
                 !pending_->adopted && !(fromKey(*key, peer.user) == saved);
    if (!have || saved.user != peer.user || stale) {
      // The file holds one person. Another person's values are put back
      // first when they can be, so they are not lost with their leftover.
      if (have && !stale) putBack(saved);
      pending_.reset();
      if (Error e = saveLeftover(s_.dir, fromKey(*key, peer.user))) {
        if (!staged.path.empty()) dropStaged(staged.path);
        return e;
      }
    }
    // From here on the leftover is the one of this change.
    pending_.reset();
    // The three values go to disk in one write; its error is ProxyEnable's.
    // The old values are on disk for good already (leftover.json): should
    // the computer lose this write, the record keeps them, which is what
    // the next start's recovery would put back anyway. Putting them back
    // (putBack) is synced, before leftover.json goes.
    if (staged.user == peer.user && staged.port == port && staged.path == key->path()) {
      // Written while the engine child started, from these same values:
      // only the rename is left. The record it replaces is held open until
      // the next change of the settings, so that freeing it (a discard on
      // some file systems) comes then, not on the way to "on".
      letGo();
      held_ = ::open(staged.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (!commitStaged(staged.path)) return {};
      letGo();
    }
    pointAt(*key, port);
    return key->close(Sync::none);
  }

  Error proxyMay(const Peer& peer) override {
    std::lock_guard l(mu_);
    if (peer.user.empty()) return Error("whose proxy settings to change is not known");
    auto key = InternetSettings::open(place(), peer.user);
    return key.ok() ? Error() : key.error;
  }

  bool proxySave(int port, const Peer& peer) override {
    std::lock_guard l(mu_);
    dropStagedLocked();
    if (peer.user.empty()) return false;
    // A record kept already stays; another person's is proxyUp's to handle,
    // which puts theirs back first.
    Leftover kept;
    bool have = loadLeftover(s_.dir, kept);
    if (have && kept.user != peer.user) return false;
    auto key = InternetSettings::open(place(), peer.user);
    if (!key.ok()) return false;
    bool saved = false;
    if (have && pending_ && pending_->user == peer.user && !pending_->adopted) {
      // Put back a moment ago, on its way to disk: while the settings still
      // hold those values it is this start's leftover as it stands, synced.
      if (fromKey(*key, peer.user) == kept) {
        pending_->adopted = true;
      } else {
        if (saveLeftover(s_.dir, fromKey(*key, peer.user))) return false;
        pending_.reset();
        saved = true;
        aheadSaved_ = peer.user;
      }
    } else if (!have) {
      if (saveLeftover(s_.dir, fromKey(*key, peer.user))) return false;
      saved = true;
      aheadSaved_ = peer.user;
    }
    // The record as proxyUp would write it, ready beside the person's own.
    pointAt(*key, port);
    if (!key->stage()) staged_ = {peer.user, port, key->path()};
    return saved;
  }

  void proxyUnsave(const Peer& peer) override {
    std::lock_guard l(mu_);
    dropStagedLocked();
    // The settings were never changed: the record only goes, when this
    // start saved it.
    bool ours = aheadSaved_ == peer.user;
    aheadSaved_.clear();
    if (pending_ && pending_->user == peer.user && pending_->adopted) {
      // Its drop goes on as before this start, once the values are on disk.
      pending_->adopted = false;
      if (pending_->synced) {
        dropLeftover(s_.dir);
        pending_.reset();
      }
      return;
    }
    Leftover saved;
    if (ours && loadLeftover(s_.dir, saved) && saved.user == peer.user) dropLeftover(s_.dir);
  }

  void restore() override {
    std::lock_guard l(mu_);
    dropStagedLocked();
    aheadSaved_.clear();
    Leftover saved;
    if (loadLeftover(s_.dir, saved)) putBack(saved);
  }

  void restoreSoon() override {
    std::lock_guard l(mu_);
    aheadSaved_.clear();
    if (!staged_.path.empty()) dropStaged(staged_.path);
    staged_ = {};
    Leftover saved;
    if (loadLeftover(s_.dir, saved))
      putBack(saved, true);
    else
      letGo();
  }

  void recover() override {
    restore();
    kolvcore::tun::cleanup();  // a crash may have left the tunnel's traffic blocked
  }

  std::string foreign() override {
    auto index = bestIndex();
    if (!index) return "";
    auto list = adapters(s_.sys, s_.proc);
    if (!list) return "";
    return foreignOf(*list, *index);
  }

  NetworkInfo network() override { return networkOf(adapters(s_.sys, s_.proc)); }

 private:
  // With mu_ held. later: the values go in place now, their sync and the
  // leftover's drop on a thread of their own.
  void putBack(const Leftover& saved, bool later = false) {
    pending_.reset();
    auto key = InternetSettings::open(place(), saved.user);
    if (!key.ok()) {
      logf("system: the proxy settings are not put back yet: " + key.error.text);
      return;
    }
    key->setDword(kProxyEnable, static_cast<uint32_t>(saved.enable));
    if (saved.server)
      key->setText(kProxyServer, *saved.server);
    else
      key->erase(kProxyServer);
    if (saved.override)
      key->setText(kProxyOverride, *saved.override);
    else
      key->erase(kProxyOverride);
    if (later) {
      putBackLater(*key, saved.user);
      return;
    }
    // leftover.json stays until the values are on disk, so the record may
    // be synced after its rename: a crash before that is put right from it.
    int fd = -1;
    Error e = faulted("write", key->path());
    if (!e) e = key->closeOpen(&fd);
    if (!e && fd >= 0 && !synced(fd, key->path())) e = sysError("sync", key->path(), errno);
    if (fd >= 0) ::close(fd);
    if (e) {
      // Not put back: the file stays for the next try.
      logf("system: the proxy settings are not put back yet: " + e.text);
      return;
    }
    dropLeftover(s_.dir);
    logf("system: the proxy settings put back");
  }

  // With mu_ held: the values are in place when it returns; until the
  // thread it starts has them on disk, the leftover stays (pending_).
  void putBackLater(InternetSettings& key, const std::string& user) {
    // The records this replaces (the port's, and the person's own from
    // before the start) are let go on that thread too: freeing a file is
    // work for the file system that the stop need not wait for.
    int replaced = ::open(key.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int held = held_;
    held_ = -1;
    int fd = -1;
    Error e = faulted("write", key.path());
    if (!e) e = key.closeOpen(&fd);
    if (e) {
      if (replaced >= 0) ::close(replaced);
      held_ = held;
      logf("system: the proxy settings are not put back yet: " + e.text);
      return;
    }
    logf("system: the proxy settings put back");
    const uint64_t gen = ++gen_;
    pending_ = Pending{user, gen};
    auto settle = [this, fd, replaced, held, path = key.path(), gen] {
      bool ok = fd < 0 || synced(fd, path);
      for (int f : {fd, replaced, held})
        if (f >= 0) ::close(f);
      std::lock_guard l(mu_);
      if (pending_ && pending_->gen == gen) {
        if (!ok) {
          pending_.reset();  // not on disk: the leftover stays for the next restore
        } else if (pending_->adopted) {
          pending_->synced = true;  // a start on its way keeps it
        } else {
          dropLeftover(s_.dir);
          pending_.reset();
        }
      }
      --jobs_;
      jobsDone_.notify_all();
    };
    ++jobs_;
    if (spawn(settle, 256 * 1024)) {
      // No thread: the sync happens here, as it always did. settle takes
      // mu_, which is ours now.
      mu_.unlock();
      settle();
      mu_.lock();
    }
  }

  SettingsPlace place() const { return {s_.users, s_.runUser}; }

  // A failure the tests' seam makes of a step, else none.
  Error faulted(std::string_view step, const std::string& path) const {
    int err = s_.fault ? s_.fault(step) : 0;
    return err ? Error(sysError(std::string(step), path, err)) : Error();
  }
  bool synced(int fd, const std::string& path) const {
    if (int err = s_.fault ? s_.fault("sync") : 0) {
      errno = err;
      return false;
    }
    return syncAt(fd, path);
  }

  static void pointAt(InternetSettings& key, int port) {
    key.setText(kProxyServer, "127.0.0.1:" + std::to_string(port));
    key.setText(kProxyOverride, kBypass);
    key.setDword(kProxyEnable, 1);
  }

  // With mu_ held.
  void dropStagedLocked() {
    letGo();
    if (!staged_.path.empty()) dropStaged(staged_.path);
    staged_ = {};
  }

  void letGo() {
    if (held_ >= 0) ::close(held_);
    held_ = -1;
  }

  // A record that proxySave wrote beside a person's own for proxyUp.
  struct Staged {
    std::string user;
    int port = 0;
    std::string path;
  };

  std::optional<int> bestIndex() const {
    if (s_.netlink)
      if (auto i = kernelRouteIndex("1.1.1.1")) return i;
    return routeIndex(s_.sys, s_.proc, "1.1.1.1");
  }

  SystemSetup s_;
  std::mutex mu_;  // proxyUp and restore, and with them every use of leftover.json
  Staged staged_;           // guarded by mu_
  int held_ = -1;           // the record proxyUp replaced, until the next change; guarded by mu_
  std::string aheadSaved_;  // whose leftover proxySave saved for the start on its way
  // A put-back on its way to disk, whose leftover goes once it is there.
  struct Pending {
    std::string user;
    uint64_t gen = 0;
    bool adopted = false;  // a start of the same person keeps the leftover
    bool synced = false;   // on disk, kept only for the adopting start
  };
  std::optional<Pending> pending_;  // guarded by mu_
  uint64_t gen_ = 0;                // guarded by mu_
  int jobs_ = 0;                    // settling threads still running; guarded by mu_
  std::condition_variable jobsDone_;
};

}  // namespace

std::unique_ptr<System> newSystem(const SystemSetup& setup) {
  return std::make_unique<LinuxSystem>(setup);
}
std::unique_ptr<System> newSystem(const std::string& dir) {
  return newSystem(SystemSetup::defaults(dir));
}

}  // namespace kolvd
