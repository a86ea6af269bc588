// The control server: accepts connections, identifies each client, runs its
// requests one line at a time and turns a subscribed connection into a
// stream of state events. It also holds the tunnel's state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "desktop/child.h"
#include "desktop/listen.h"
#include "desktop/peer.h"
#include "desktop/proto.h"
#include "desktop/quota.h"
#include "desktop/result.h"
#include "desktop/system.h"
#include "desktop/workers.h"

namespace kolvd {

class core;        // the engine child of a running tunnel (its handle)
class Spare;       // the engine child started ahead for the next start
class StartAbort;  // ends a start on its way

// One subscriber's queue. server.set never waits on it: a full queue misses
// the status.
struct Subscriber {
  static constexpr size_t kDepth = 16;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Status> queue;
  size_t writing = 0;  // statuses taken from the queue whose line is not written yet
  bool done = false;   // the client's side ended
  std::string user;    // the SID of the subscriber's client
};

// Always owned by a shared_ptr: every connection and ping thread holds the
// server, so it outlives the clients still connected when the daemon stops.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // startBound: how long a start waits for its engine child's "up".
  Server(std::string exe, std::unique_ptr<System> sys, Bounds bounds = kBounds,
         std::chrono::milliseconds startBound = kStartBound);
  ~Server();

  // Accepts until the listener fails or closes, and gives that error. The
  // first engine child for a start is made ahead here.
  Error serve(Listener& listener);
  // Serves one accepted connection to its end and closes it.
  void handle(int fd);
  // The one dispatch of every method but subscribe.
  Reply call(int64_t id, const std::string& method, const std::optional<kolv::json::Value>& params,
             const Peer& peer);

  // Publishes a new status to every subscriber without waiting. own, when
  // given, is the error that the user of SID owner sees in place of error.
  void set(const std::string& state, const std::string& mode, const Error& error, const std::string& owner = "",
           const Error& own = {});
  Status now();
  // The current status as the user of that SID sees it.
  Status nowFor(const std::string& user);
  // Checks the configuration, replaces a running tunnel and brings the new
  // one up for the peer; the error is the reply's.
  Error start(const std::string& config, bool verbose, const Peer& peer);
  // The other-user rule: another person's tunnel may be changed only by an
  // administrator, or once that person is no longer logged on.
  Error mayChange(const Peer& peer);
  // Stops the tunnel for a client, with the other-user rule in the same hold.
  Error stopFor(const Peer& peer);
  // Stops the tunnel and sets "off" unless it is already "off".
  void stop();
  // Ends the tunnel for the daemon's stop; statuses from now on carry
  // ending. The engine child waiting for a start ends too.
  void end();
  // Waits, at most bound, until every subscriber has been sent what is queued
  // for it, so that the last status reaches them before the process ends.
  void flush(std::chrono::milliseconds bound);

  // How many subscribers are registered (for tests and the benchmark).
  size_t subscribers();
  // Registers a queue as feed does; the caller removes it again.
  std::shared_ptr<Subscriber> subscribe(Status* first = nullptr, const std::string& user = "");
  void unsubscribe(const std::shared_ptr<Subscriber>& s);

 private:
  struct Conn;
  struct Ping {
    int64_t id;
    std::shared_ptr<Conn> conn;
    std::optional<kolv::json::Value> params;
    size_t bytes;  // what it holds of its user's quota
  };
  using Method = Reply (Server::*)(const std::optional<kolv::json::Value>& params,
                                   const Peer& peer);

  void feed(const std::shared_ptr<Conn>& c);
  // Queues a ping for the runner, or refuses it at once when its user has too
  // many waiting.
  void queuePing(const std::shared_ptr<Conn>& c, Request r);
  // Runs the waiting pings one at a time, taking users in turn, so that one
  // user's pings hold another's back by one ping at most.
  void runPings();
  // Waits for a child that reached "on" to end by itself and sets "off".
  void watch(const std::shared_ptr<core>& child);
  // stop() with ops_ held.
  void stopHeld();
  // Ends the start on its way, if any, when the peer may end it (always
  // for the daemon's own stop, peer null); an urgent stop is counted in
  // urgentStops_ in the same hold, and takes itself off once it has ops_.
  void endStart(const Peer* peer, bool urgent);
  // Stops the running child, if any, and puts the proxy settings back.
  // Called with ops_ held.
  void down();

  Reply hello(const std::optional<kolv::json::Value>& params, const Peer& peer);
  Reply state(const std::optional<kolv::json::Value>& params, const Peer& peer);
  Reply quit(const std::optional<kolv::json::Value>& params, const Peer& peer);
  Reply startMethod(const std::optional<kolv::json::Value>& params, const Peer& peer);
  Reply stopMethod(const std::optional<kolv::json::Value>& params, const Peer& peer);
  Reply checkMethod(const std::optional<kolv::json::Value>& params, const Peer& peer);
  Reply pingMethod(const std::optional<kolv::json::Value>& params, const Peer& peer);
  Reply foreignMethod(const std::optional<kolv::json::Value>& params, const Peer& peer);
  Reply networkMethod(const std::optional<kolv::json::Value>& params, const Peer& peer);
  static Method methodOf(const std::string& name);

  std::string exe_;                // the daemon's own program file; the engine child starts from it
  std::chrono::milliseconds startBound_;  // how long a start waits for its child's "up"
  std::unique_ptr<Spare> spare_;   // the next start's engine child, started ahead
  std::unique_ptr<System> sys_;    // proxy settings and network reports
  std::mutex ops_;                 // serialises start, stop and the child watcher's end handling
  std::mutex mu_;                  // guards the fields below; taken after ops_, held briefly
  Status status_;                  // the current status
  std::shared_ptr<core> running_;  // the child of the tunnel that is up, if any
  std::string runningMode_;        // the mode of running_: "tun" or "proxy"
  std::string owner_;              // SID of the client whose start brought the tunnel up
  std::set<std::shared_ptr<Subscriber>> subs_;
  std::string statusOwner_;  // SID of the user who sees ownerError_
  std::string ownerError_;   // the error of status_ as that user sees it, if other
  std::shared_ptr<StartAbort> startAbort_;  // of the start on its way, if any
  std::string startingUser_;                // SID of that start's client
  // Stops of an administrator or of the daemon itself that wait for ops_: a
  // start that gets ops_ meanwhile gives way, so that no user's starts hold
  // them back.
  int urgentStops_ = 0;  // guarded by mu_
  bool ending_ = false;  // set once when the daemon ends
  int watchers_ = 0;     // watcher threads still running; the destructor waits
  std::condition_variable watchersGone_;

  Quota quota_;
  std::mutex pingsMu_;  // guards the fields below; nothing else is taken under it
  std::map<std::string, std::deque<Ping>> pings_;  // waiting, by user SID
  std::deque<std::string> pingTurns_;  // users with waiting pings, next first, but for pinging_
  std::string pinging_;                // the user whose ping runs now
  bool pingRunner_ = false;
};

}  // namespace kolvd
