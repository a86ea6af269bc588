/*
 * Counts what each user holds and what all users hold together, under one mutex. Each successful
 * take must be matched by one give with the same peer and size, since the counters are unsigned
 * and would wrap. A refused take changes no count.
 */
#include "desktop/quota.h"

namespace kolvd {

// Runs with m_ held. The erase ends the iterator and references to the entry, so callers do this
// last.
void Quota::forgetIdle(std::map<std::string, Use>::iterator it) {
  const Use& u = it->second;
  if (u.connections == 0 && u.bytes == 0 && u.pings == 0) users_.erase(it);
}

Quota::Admit Quota::connect(const Peer& p) {
  if (p.admin) return Admit::Yes;
  std::lock_guard l(m_);
  Use& u = users_[p.user];
  if (u.connections >= b_.connectionsPerUser) {
    // One log line per flood, not one per connection.
    Admit a = u.refused ? Admit::NoAgain : Admit::No;
    u.refused = true;
    return a;
  }
  ++u.connections;
  u.refused = false;
  return Admit::Yes;
}

void Quota::disconnect(const Peer& p) {
  if (p.admin) return;
  std::lock_guard l(m_);
  auto it = users_.find(p.user);
  if (it == users_.end()) return;
  --it->second.connections;
  forgetIdle(it);
}

bool Quota::takeBytes(const Peer& p, size_t n) {
  if (p.admin) return true;
  std::lock_guard l(m_);
  Use& u = users_[p.user];
  if (u.bytes + n > b_.bytesPerUser || bytes_ + n > b_.bytesOfUsers) {
    // The lookup above may have just made an empty entry; without this, refused users would pile
    // up in the map.
    forgetIdle(users_.find(p.user));
    return false;
  }
  u.bytes += n;
  bytes_ += n;
  return true;
}

void Quota::giveBytes(const Peer& p, size_t n) {
  // A reader that never got its buffer gives back zero.
  if (p.admin || n == 0) return;
  std::lock_guard l(m_);
  auto it = users_.find(p.user);
  if (it == users_.end()) return;
  it->second.bytes -= n;
  bytes_ -= n;
  forgetIdle(it);
}

bool Quota::takePing(const Peer& p, size_t bytes) {
  if (p.admin) return true;
  std::lock_guard l(m_);
  Use& u = users_[p.user];
  // All four bounds are tested before anything is counted, so the ping and its bytes are taken
  // together or not at all.
  if (u.pings >= b_.pingsPerUser || pings_ >= b_.pingsOfUsers ||
      u.bytes + bytes > b_.bytesPerUser || bytes_ + bytes > b_.bytesOfUsers) {
    forgetIdle(users_.find(p.user));
    return false;
  }
  ++u.pings;
  ++pings_;
  u.bytes += bytes;
  bytes_ += bytes;
  return true;
}

void Quota::givePing(const Peer& p, size_t bytes) {
  if (p.admin) return;
  std::lock_guard l(m_);
  auto it = users_.find(p.user);
  if (it == users_.end()) return;
  --it->second.pings;
  --pings_;
  it->second.bytes -= bytes;
  bytes_ -= bytes;
  forgetIdle(it);
}

}  // namespace kolvd
