// Brings the whole-computer mode up and down in the kernel: the TUN device,
// policy routing and the nftables table that hands traffic to the engine.
#include "tun_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tun_run.h"

namespace kolvcore::tun {

using detail::run;
using kolv::json::Value;

namespace {

// Always eight digits after 0x, so 1 becomes 0x00000001. The text is ten characters, which fits
// the buffer, and both ip and nft read it.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// cleanup() and leftovers() find rules and routes only through these two lists. A priority or
// table added to the batches below must be added here too, or it would outlive the session.
const int ourPriorities[] = {capturePriority, mainPriority, routePriority};
const int ourTables[] = {routeTable, captureTable};

// The policy rules, the same for both families.
std::string rulesBatch() {
  // The kernel tries rules by priority number, not by their order in this text. Marked packets use
  // the capture table; suppress_prefixlength 0 makes the main table's default routes be ignored
  // while its more specific routes still count; what remains without the engine's mark uses the
  // tunnel's table. The engine's own traffic skips that last rule, so it does not loop back into
  // the device.
  return "rule add fwmark " + hex(captureMark) + " priority " + std::to_string(capturePriority) + " table " +
         std::to_string(captureTable) + "\n" +
         "rule add priority " + std::to_string(mainPriority) + " table main suppress_prefixlength 0\n" +
         "rule add not fwmark " + hex(engineMark) + " priority " + std::to_string(routePriority) + " table " +
         std::to_string(routeTable) + "\n";
}

// Gives the text for one ip batch. The link comes up before the routes, because the kernel refuses
// a route through a device that is down.
std::string linkBatch(const Plan& plan) {
  const std::string dev = " dev " + plan.name;
  const std::string table = " table " + std::to_string(routeTable);
  const std::string block = " table " + std::to_string(routeTable) + " metric " + std::to_string(blockMetric);
  std::string b = "link set" + dev + " mtu " + std::to_string(plan.mtu) + " alias " + deviceAlias + " up\n";
  // nodad skips duplicate address detection, so an IPv6 address can be used at once instead of
  // staying tentative.
  for (const Prefix& g : plan.gateways)
    b += "address add " + g.text() + dev + (g.v6 ? " nodad" : "") + "\n";
  std::vector<Prefix> routes = plan.routes;
  for (const std::string& d : plan.dns) {
    Prefix host{d.find(':') != std::string::npos, d, d.find(':') != std::string::npos ? 128 : 32};
    if (std::find(routes.begin(), routes.end(), host) == routes.end()) routes.push_back(host);
  }
  for (const Prefix& r : routes) {
    b += "route add " + r.text() + dev + table + "\n";
    // The same prefix can stand twice in a table when the metrics differ. This entry is not tied
    // to the device, so if the device vanishes, matching traffic gets an error instead of falling
    // through to later rules.
    if (plan.blockMisconfig) b += "route add unreachable " + r.text() + block + "\n";
  }
  // A local default route makes every destination count as this computer. Marked packets therefore
  // come in again through lo, where the divert chain can see them.
  b += "route add local 0.0.0.0/0 dev lo table " + std::to_string(captureTable) + "\n";
  if (plan.ipv6) b += "route add local ::/0 dev lo table " + std::to_string(captureTable) + "\n";
  return b;
}

std::string ruleset(const Plan& plan, int port) {
  const std::string dev = "\"" + plan.name + "\"";
  const std::string mark = hex(engineMark), capture = hex(captureMark), p = std::to_string(port);
  std::string s = std::string("table inet ") + nftTable + " {\n";
  // Locally made traffic that routing sends to the device is marked; the
  // mark re-routes it to loopback, where TPROXY hands it to the engine.
  s += "  chain capture {\n"
       "    type route hook output priority mangle; policy accept;\n"
       "    meta mark " + mark + " return\n"
       "    oifname " + dev + " meta l4proto { tcp, udp } meta mark set " + capture + "\n"
       "  }\n";
  s += "  chain divert {\n"
       "    type filter hook prerouting priority mangle; policy accept;\n";
  // TPROXY needs the transport protocol and a target of the packet's own family, hence one rule
  // for each pair: four with IPv6, two without.
  for (const char* proto : {"tcp", "udp"}) {
    s += std::string("    iifname \"lo\" meta mark ") + capture + " meta l4proto " + proto + " tproxy ip to 127.0.0.1:" + p + " accept\n";
    if (plan.ipv6)
      s += std::string("    iifname \"lo\" meta mark ") + capture + " meta l4proto " + proto + " tproxy ip6 to [::1]:" + p + " accept\n";
  }
  s += "  }\n";
  // The engine's transparent listener serves captured packets only.
  s += "  chain guard {\n"
       "    type filter hook input priority mangle; policy accept;\n"
       "    meta mark != " + capture + " tcp dport " + p + " reject with tcp reset\n"
       "    meta mark != " + capture + " udp dport " + p + " reject\n"
       "  }\n";
  if (plan.blockDnsLeak) {
    // DNS that would go around the tunnel; what enters the device is the
    // engine's to answer.
    s += "  chain leak {\n"
         "    type filter hook output priority filter; policy accept;\n"
         "    meta mark " + mark + " return\n"
         "    oifname { " + dev + ", \"lo\" } return\n"
         "    meta l4proto udp th dport { 53, 853 } reject\n"
         "    meta l4proto tcp th dport { 53, 853 } reject with tcp reset\n"
         "  }\n";
  }
  s += "}\n";
  return s;
}

// nullopt covers a failed command as well as output that is not a JSON array. The callers below
// turn it into an empty answer or a zero count.
std::optional<Value> ipJson(std::vector<std::string> args) {
  auto r = run("ip", args);
  if (!r.ok()) return std::nullopt;
  auto v = kolv::json::decode(r.out);
  if (!v || !v->isArray()) return std::nullopt;
  return v;
}

// Devices are known by the alias that linkBatch sets, not by name, so one made under another plan
// name is found too.
std::vector<std::string> ourDevices() {
  std::vector<std::string> names;
  if (auto links = ipJson({"-j", "link", "show"})) {
    for (const Value& l : links->items()) {
      const Value* alias = l.find("ifalias");
      const Value* name = l.find("ifname");
      if (alias && alias->isString() && alias->str() == deviceAlias && name && name->isString())
        names.push_back(name->str());
    }
  }
  return names;
}

// How many rules of each of our priorities a family has.
std::vector<int> ourRules(const char* family) {
  std::vector<int> found;
  if (auto rules = ipJson({family, "-j", "rule", "show"})) {
    for (const Value& r : rules->items()) {
      const Value* pr = r.find("priority");
      auto n = pr ? pr->asInt64() : std::nullopt;
      // Duplicates are kept on purpose: two rules at one priority give two entries, and cleanup()
      // then writes two deletions, each of which removes one rule.
      for (int p : ourPriorities)
        if (n && *n == p) found.push_back(p);
    }
  }
  return found;
}

size_t routesIn(const char* family, int table) {
  auto routes = ipJson({family, "-j", "route", "show", "table", std::to_string(table)});
  return routes ? routes->items().size() : 0;
}

// The system resolver asks the tunnel's DNS address, as an adapter's DNS
// servers are asked on Windows; otherwise the "dns" guard would leave it with
// no server that answers. Only systemd-resolved keeps servers per link, and
// it serves the host's own network namespace only. The settings go with the
// link. Best effort: without it, programs that ask a public server directly
// are still answered through the tunnel.
bool hostNamespace() {
  struct stat host {}, ours {};
  // A namespace is identified by the device and inode of its file. The thread's own entry is read
  // because threads of one process can be in different namespaces. If either stat fails, the
  // answer is no.
  return stat("/proc/1/ns/net", &host) == 0 && stat("/proc/thread-self/ns/net", &ours) == 0 &&
         host.st_dev == ours.st_dev && host.st_ino == ours.st_ino;
}

void pointResolver(const Plan& plan) {
  if (plan.dns.empty() || access("/run/systemd/resolve", F_OK) != 0 || !hostNamespace()) return;
  std::vector<std::string> args{"dns", plan.name};
  args.insert(args.end(), plan.dns.begin(), plan.dns.end());
  // The domain "~." routes lookups for all names to this link's servers. It is set only once the
  // servers themselves were accepted.
  if (run("resolvectl", args).ok()) run("resolvectl", {"domain", plan.name, "~."});
}

bool nftTablePresent() { return run("nft", {"list", "table", "inet", nftTable}).ok(); }

}  // namespace

// The source gives up its descriptor, so a later down() on it returns at once instead of tearing
// down the session that moved.
Session::Session(Session&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    down();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

// The kernel state is removed while the descriptor is still open, so capture stops before the
// device loses its reader. A second call does nothing, as fd_ is then -1.
void Session::down() {
  if (fd_ < 0) return;
  cleanup();
  close(fd_);
  fd_ = -1;
}

// Finds a number free for both TCP and UDP, or returns 0 with error set. Both probe sockets are
// closed again, so the number is not reserved.
int capturePort(std::string& error) {
  error.clear();
  bool v6 = access("/proc/net/if_inet6", F_OK) == 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    int tcp = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int udp = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (tcp < 0 || udp < 0) {
      error = std::string("tun: no socket for the capture port: ") + strerror(errno);
      if (tcp >= 0) close(tcp);
      if (udp >= 0) close(udp);
      return 0;
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    int port = 0;
    // Binding to port 0 lets the kernel choose, and getsockname writes the choice back into ss for
    // the UDP bind. If TCP gets 40123 and UDP 40123 is taken, port returns to 0 and the next
    // attempt draws another.
    if (bind(tcp, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
        getsockname(tcp, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      // The same number must be free for UDP too.
      if (bind(udp, reinterpret_cast<sockaddr*>(&ss), len) != 0) port = 0;
    }
    close(tcp);
    close(udp);
    if (port) return port;
  }
  error = "tun: no port is free for the capture inbound";
  return 0;
}

// error is empty on success and filled on every failure. The resolver step at the end is not
// reported.
Session up(const Plan& plan, int port, std::string& error) {
  error.clear();
  Session s;
  if (port <= 0 || port > 65535) {
    error = "tun: the capture port " + std::to_string(port) + " is not a port";
    return s;
  }
  // This must come before cleanup(), which would tear down a running session. The TUN device is
  // not persistent and goes when its last descriptor closes, so a device with our alias points to
  // a session still running.
  if (!ourDevices().empty()) {
    error = "tun: already up";
    return s;
  }
  const std::string cannot = "tun: the device " + plan.name + " cannot be made: ";
  // TUNSETIFF can attach to an existing TUN device of the same name, so the name has to be unused
  // beforehand.
  if (if_nametoindex(plan.name.c_str()) != 0) {
    error = cannot + "a network device of that name is there already";
    return s;
  }
  // Whatever a crashed run left would clash with what we put in now.
  cleanup();

  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = cannot + "/dev/net/tun: " + strerror(errno);
    return s;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, plan.name.data(), plan.name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    error = cannot + strerror(errno);
    close(fd);
    return s;
  }
  // From here the session owns the descriptor and down() closes it; the error paths above had to
  // do so themselves.
  s.fd_ = fd;
  s.name_ = plan.name;

  // The reason is stored before down() runs further commands. The move is explicit because s is
  // captured by reference and a Session cannot be copied.
  auto fail = [&](const std::string& what, const detail::Ran& r) {
    error = "tun: " + what + ": " + r.why();
    s.down();
    return std::move(s);
  };
  if (auto r = run("ip", {"-batch", "-"}, linkBatch(plan) + rulesBatch()); !r.ok())
    return fail("the device " + plan.name + " and its routes cannot be set up", r);
  // Rule lines carry no address to tell the family, so ip takes them as IPv4 unless given -6. The
  // same text therefore runs a second time.
  if (plan.ipv6) {
    if (auto r = run("ip", {"-6", "-batch", "-"}, rulesBatch()); !r.ok())
      return fail("the IPv6 routing rules cannot be set up", r);
  }
  // The marking starts last, when the rule and table that bring marked packets to lo are already
  // in place.
  if (auto r = run("nft", {"-f", "-"}, ruleset(plan, port)); !r.ok())
    return fail("the capture into the engine cannot be set up", r);
  pointResolver(plan);
  return s;
}

// Looks up what exists and deletes just that, so it serves a full setup, a half-made one and none
// at all.
void cleanup() {
  // The capture goes first: once it is gone nothing new reaches the engine.
  if (nftTablePresent()) run("nft", {"delete", "table", "inet", nftTable});
  for (const char* family : {"-4", "-6"}) {
    std::string batch;
    for (int p : ourRules(family)) batch += "rule del priority " + std::to_string(p) + "\n";
    for (int t : ourTables)
      if (routesIn(family, t)) batch += "route flush table " + std::to_string(t) + "\n";
    // With -force, ip carries on after a line that fails, so one refused deletion does not keep
    // the rest in place.
    if (!batch.empty()) run("ip", {family, "-force", "-batch", "-"}, batch);
  }
  // Deleting the device takes only its own routes along; the unreachable and lo routes needed the
  // flush above.
  for (const std::string& name : ourDevices()) run("ip", {"link", "del", "dev", name});
}

// Uses the same lookups as cleanup() but changes nothing, so it can show what a cleanup left
// behind. Each rule, filled table and device gives one line.
std::vector<std::string> leftovers() {
  std::vector<std::string> found;
  if (nftTablePresent()) found.push_back(std::string("table inet ") + nftTable);
  for (const char* family : {"-4", "-6"}) {
    const std::string fam = family[1] == '4' ? "inet" : "inet6";
    for (int p : ourRules(family)) found.push_back("rule " + std::to_string(p) + " " + fam);
    for (int t : ourTables)
      if (size_t n = routesIn(family, t)) found.push_back("table " + std::to_string(t) + " " + fam + ": " + std::to_string(n) + " routes");
  }
  for (const std::string& name : ourDevices()) found.push_back("device " + name);
  return found;
}

}  // namespace kolvcore::tun
