// The tunnel's operations: start, stop, the child watcher and the methods
// that read the tunnel's state.
#include <utility>

#include "desktop/child.h"
#include "desktop/listen.h"
#include "desktop/log.h"
#include "desktop/methods_engine.h"
#include "desktop/prepare.h"
#include "desktop/server.h"
#include "desktop/system_settings.h"
#include "kolvcore/core.h"

namespace kolvd {

using kolv::json::Value;

namespace {

constexpr const char* kOtherPerson = "the tunnel was brought up by another person at this computer";

// The start request's parameters: {"config": text, "verbose": boolean}.
Error startParams(const std::optional<Value>& params, std::string& config, bool& verbose) {
  if (!params || !params->isObject()) return "params: an object with config is expected";
  if (const Value* c = params->find("config"); c && !c->isNull()) {
    if (!c->isString()) return "params: config is not a string";
    config = c->str();
  }
  if (const Value* v = params->find("verbose"); v && !v->isNull()) {
    if (!v->isBool()) return "params: verbose is not a boolean";
    verbose = v->boolean();
  }
  return {};
}

}  // namespace

Error Server::mayChange(const Peer& peer) {
  std::string owner;
  bool runs = false;
  {
    std::lock_guard l(mu_);
    owner = owner_;
    runs = running_ != nullptr;
  }
  if (!runs || owner.empty() || peer.user == owner || peer.admin) return {};
  // Only now, since it asks the system: is the owner still logged on?
  if (!present(owner)) return {};
  return kOtherPerson;
}

void Server::endStart(const Peer* peer, bool urgent) {
  std::shared_ptr<StartAbort> abort;
  {
    std::lock_guard l(mu_);
    if (urgent) ++urgentStops_;
    if (startAbort_ && (!peer || peer->admin || peer->user == startingUser_)) abort = startAbort_;
  }
  if (abort) abort->fire();
}

Error Server::start(const std::string& config, bool verbose, const Peer& peer) {
  std::lock_guard ops(ops_);
  if (Error e = mayChange(peer)) return e;
  // A user's verbose engine would write every destination of every program
  // into root's log.
  Result<Prepared> p = prepare(config, verbose && peer.admin, localPort);
  if (!p.ok()) return p.error;
  bool on = false;
  {
    std::lock_guard l(mu_);
    on = running_ != nullptr;
  }
  // A running tunnel goes only for a configuration that the adapter and the
  // engine take too; otherwise it would go for nothing.
  if (on) {
    if (std::string e = kolvcore::Check(p->config); !e.empty()) return Error(e);
  }
  auto abort = std::make_shared<StartAbort>();
  {
    // In one hold with the check: an urgent stop that came meanwhile either
    // sees this start's abort or is seen here.
    std::lock_guard l(mu_);
    if (urgentStops_ > 0) return kStartStopped;
    startAbort_ = abort;
    startingUser_ = peer.user;
  }
  struct Done {
    Server* s;
    ~Done() {
      std::lock_guard l(s->mu_);
      s->startAbort_.reset();
    }
  } done{this};
  down();  // the old tunnel goes without an "off" between
  set("connecting", p->mode, {});
  // What the proxy step would refuse ends the start as that step would,
  // before any engine runs.
  if (p->mode == "proxy") {
    if (Error e = sys_->proxyMay(peer)) {
      set("off", "", e, peer.user, e);
      return e;
    }
  }

  Error failed;
  bool captured = false;
  // The person's settings are saved (and synced), and their record for the
  // port written beside it, while the child starts.
  bool ahead = false;
  std::function<void()> save;
  if (p->mode == "proxy") save = [&] {
    sys_->proxySave(p->port, peer);
    ahead = true;
  };
  // The front serves the starter's own programs as the person's.
  const std::optional<uid_t> person = uidOfSid(peer.user);
  Result<std::shared_ptr<core>> child =
      startCore(exe_, p->config, kTheLog, startBound_, abort.get(), &captured, save, spare_.get(), person);
  // The free port picked for the proxy may be taken before the child listens.
  for (int retry = 0; retry < 2 && !child.ok() && p->mode == "proxy" && p->port > 0 &&
                      child.error.text.ends_with(":" + std::to_string(p->port) + ": address already in use");
       ++retry) {
    Result<Prepared> again = prepare(config, verbose && peer.admin, localPort);
    if (!again.ok()) break;
    p = std::move(again);
    child = startCore(exe_, p->config, kTheLog, startBound_, abort.get(), &captured, save, spare_.get(), person);
  }
  Error shown;  // what other people see of failed
  if (!child.ok()) {
    failed = child.error;
    shown = troubleKind(failed.text);
  } else if (abort->fired()) {
    (*child)->stop();
    failed = shown = kStartStopped;
  } else {
    failed = shown = p->mode == "tun" ? sys_->tunUp() : sys_->proxyUp(p->port, peer);
    if (failed) {
      (*child)->stop();
      sys_->restore();
    }
  }
  if (ahead && (!child.ok() || failed.text == kStartStopped)) sys_->proxyUnsave(peer);
  // A child that failed half-way may have left the tunnel's rules behind;
  // one that ended before its capture began has left nothing.
  if (failed && p->mode == "tun" && (child.ok() || captured)) sys_->tunDown();
  if (failed.text == kStartStopped) {
    set("off", "", {});
    return failed;
  }
  if (failed) {
    set("off", "", shown, peer.user, failed);
    return failed;
  }

  std::shared_ptr<core> c = *child;
  {
    std::lock_guard l(mu_);
    running_ = c;
    runningMode_ = p->mode;
    owner_ = peer.user;
    ++watchers_;
  }
  set("on", p->mode, {});
  // The watcher runs on the child's reader once the child has ended; a child
  // that ended already gets a thread of its own.
  auto watcher = [this, c] { watch(c); };
  if (!c->whenDone(watcher) && spawn(watcher)) {
    // No thread for the watcher: a tunnel nobody watches must not stay up.
    {
      std::lock_guard l(mu_);
      --watchers_;
    }
    watchersGone_.notify_all();
    stopHeld();
    return "the tunnel cannot be watched";
  }
  return {};
}

void Server::watch(const std::shared_ptr<core>& child) {
  child->waitDone();
  {
    std::lock_guard ops(ops_);
    bool ours = false;
    std::string mode;
    {
      std::lock_guard l(mu_);
      if (running_ == child) {
        running_.reset();
        mode = runningMode_;
        ours = true;
      }
    }
    if (ours) {
      if (mode == "tun") sys_->tunDown();
      sys_->restore();
      set("off", "", Error("the core stopped: " + child->said()));
    }
  }
  {
    std::lock_guard l(mu_);
    --watchers_;
  }
  watchersGone_.notify_all();
}

Error Server::stopFor(const Peer& peer) {
  endStart(&peer, peer.admin);
  std::lock_guard ops(ops_);
  if (peer.admin) {
    std::lock_guard l(mu_);
    --urgentStops_;
  }
  if (Error e = mayChange(peer)) return e;
  stopHeld();
  return {};
}

Reply Server::startMethod(const std::optional<Value>& params, const Peer& peer) {
  std::string config;
  bool verbose = false;
  if (Error e = startParams(params, config, verbose)) return Reply{Value(), e};
  return Reply{Value(true), start(config, verbose, peer)};
}

Reply Server::stopMethod(const std::optional<Value>&, const Peer& peer) {
  return Reply{Value(true), stopFor(peer)};
}

Reply Server::checkMethod(const std::optional<Value>& params, const Peer&) {
  Result<Value> r = kolvd::checkMethod(params ? &*params : nullptr);
  if (!r.ok()) return Reply{Value(), r.error};
  return Reply{std::move(*r), {}};
}

Reply Server::pingMethod(const std::optional<Value>& params, const Peer&) {
  Status s = now();
  std::string adapter;
  if (s.state != "off" && s.mode == "tun") {
    // Probes must leave through the physical network, not the tunnel.
    adapter = sys_->network().name;
    if (adapter.empty()) return Reply{Value(), "no network under the tunnel"};
  }
  Result<Value> r = kolvd::pingMethod(params ? &*params : nullptr, adapter);
  if (!r.ok()) return Reply{Value(), r.error};
  return Reply{std::move(*r), {}};
}

Reply Server::foreignMethod(const std::optional<Value>&, const Peer&) {
  Status s = now();
  // While our own tunnel carries the default route there is nothing foreign to see.
  if (s.state == "off" || s.mode != "tun") return Reply{Value(sys_->foreign()), {}};
  return Reply{Value(""), {}};
}

Reply Server::networkMethod(const std::optional<Value>&, const Peer&) {
  NetworkInfo n = sys_->network();
  Value v = Value::object();
  v.set("iface", n.name);
  v.set("type", n.type);
  return Reply{std::move(v), {}};
}

}  // namespace kolvd
