// Pings wait in one queue per user and run one at a time, users taking
// turns. No thread is held by a waiting ping, and what a user may have
// waiting is bounded by its quota.
#include <utility>

#include "desktop/memory.h"
#include "desktop/server.h"
#include "desktop/server_conn.h"

namespace kolvd {

using kolv::json::Value;

namespace {

// How long the runner waits to hand a reply to a client that does not read;
// every other user's ping waits behind it meanwhile.
constexpr auto kReplyWait = std::chrono::seconds(5);

// What a waiting ping holds beyond its decoded texts.
constexpr size_t kPingOverhead = 1024;

size_t bytesOf(const std::optional<Value>& params) {
  size_t n = kPingOverhead;
  if (params && params->isObject())
    for (const char* key : {"outbounds", "url"})
      if (const Value* v = params->find(key); v && v->isString()) n += v->str().size();
  return n;
}

}  // namespace

void Server::queuePing(const std::shared_ptr<Conn>& c, Request r) {
  size_t bytes = bytesOf(r.params);
  if (!quota_.takePing(c->peer, bytes)) {
    c->writeLine(responseLine(r.id, Reply{Value(), "too many pings are waiting"}));
    return;
  }
  bool start = false;
  {
    std::lock_guard l(pingsMu_);
    auto& mine = pings_[c->peer.user];
    // The user whose ping runs gets its turn back when that ping ends.
    if (mine.empty() && c->peer.user != pinging_) pingTurns_.push_back(c->peer.user);
    mine.push_back(Ping{r.id, c, std::move(r.params), bytes});
    start = !std::exchange(pingRunner_, true);
  }
  if (!start) return;
  if (Error e = spawn([self = shared_from_this()] { self->runPings(); })) {
    // No runner now: this ping is answered with the reason, and the next
    // ping tries again.
    std::deque<Ping> dropped;
    {
      std::lock_guard l(pingsMu_);
      pingRunner_ = false;
      for (auto& [user, q] : pings_)
        for (auto& p : q) dropped.push_back(std::move(p));
      pings_.clear();
      pingTurns_.clear();
    }
    for (Ping& p : dropped) {
      p.conn->writeLine(responseLine(p.id, Reply{Value(), e}), Conn::Clock::now() + kReplyWait);
      quota_.givePing(p.conn->peer, p.bytes);
    }
  }
}

void Server::runPings() {
  std::string last;  // the user whose ping ran last: its next comes after everyone waiting now
  for (;;) {
    Ping p;
    {
      std::lock_guard l(pingsMu_);
      if (!last.empty() && pings_.count(last)) pingTurns_.push_back(last);
      if (pingTurns_.empty()) {
        pingRunner_ = false;
        pinging_.clear();
        return;
      }
      last = std::move(pingTurns_.front());
      pingTurns_.pop_front();
      pinging_ = last;
      auto mine = pings_.find(last);
      p = std::move(mine->second.front());
      mine->second.pop_front();
      if (mine->second.empty()) pings_.erase(mine);
    }
    Reply reply = call(p.id, "ping", p.params, p.conn->peer);
    p.params.reset();
    p.conn->writeLine(responseLine(p.id, reply), Conn::Clock::now() + kReplyWait);
    quota_.givePing(p.conn->peer, p.bytes);
    p.conn.reset();
    released();
  }
}

}  // namespace kolvd
