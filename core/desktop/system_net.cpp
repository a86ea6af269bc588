/*
 * Builds a picture of the network adapters from text files under two roots and judges it. The
 * adapter list joins each interface's own files with the route tables by interface name, and
 * networkOf and foreignOf then work on that list alone, without touching the system. Two lookups
 * turn an IPv4 destination into an interface index of the sort foreignOf takes: one does its own
 * longest-prefix match over the route file, the other asks the kernel. No state is kept between
 * calls, so each call reads afresh.
 */
#include "desktop/system_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kolvd {

namespace {

// ARPHRD_* values of /sys/class/net/<name>/type.
constexpr int kArpEther = 1;
constexpr int kArpPpp = 512;
constexpr int kArpTunnels[] = {768, 769, 776,
                               778, 823, 65534};  // ipip, ip6tnl, sit, gre, ip6gre, none (tun, wg)
constexpr unsigned kIffUp = 0x1;
constexpr unsigned kIffTap = 0x2;  // in tun_flags
constexpr unsigned kRtfUp = 0x1;
constexpr unsigned kRtfGateway = 0x2;

// A file that opens but is empty gives an empty string; nullopt means only that it could not be
// opened.
std::optional<std::string> readLine(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::string s;
  std::getline(f, s);
  return s;
}

// With base 16 a leading "0x" is accepted, so "0x1003" reads as 0x1003. Missing, empty,
// non-numeric and out-of-range content all end as nullopt, so callers need no handler of their
// own.
std::optional<unsigned long> readNumber(const std::string& path, int base) {
  auto s = readLine(path);
  if (!s || s->empty()) return std::nullopt;
  try {
    return std::stoul(*s, nullptr, base);
  } catch (...) {
    return std::nullopt;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string devType(const std::string& dir) {
  std::ifstream f(dir + "/uevent");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  return "";
}

// The driver is the last part of the link's target: ".../drivers/iwlwifi" gives "iwlwifi". An
// interface without a device behind it has no such link and gets an empty name.
std::string driverName(const std::string& dir) {
  char buf[4096];
  ssize_t n = ::readlink((dir + "/device/driver").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length has to come from its return value.
  std::string target(buf, static_cast<size_t>(n));
  auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

struct Route4 {
  std::string iface;
  uint32_t dest = 0, gateway = 0, mask = 0, metric = 0;
  unsigned flags = 0;
};

// nullopt means the table could not be opened, while an empty vector means it holds no usable
// rows. A row that is too short or does not parse is dropped alone and the rest still count.
std::optional<std::vector<Route4>> routes4(const std::string& procRoot) {
  std::ifstream f(procRoot + "/net/route");
  if (!f) return std::nullopt;
  std::vector<Route4> out;
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    Route4 r;
    std::string dest, gw, flags, refcnt, use, metric, mask;
    if (!(in >> r.iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    try {
      r.dest = static_cast<uint32_t>(std::stoul(dest, nullptr, 16));
      r.gateway = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));
      r.flags = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
      // The metric is the one decimal column used here; the others are hex.
      r.metric = static_cast<uint32_t>(std::stoul(metric, nullptr, 10));
      r.mask = static_cast<uint32_t>(std::stoul(mask, nullptr, 16));
    } catch (...) {
      continue;
    }
    out.push_back(r);
  }
  return out;
}

// Interfaces that have an IPv6 route through a gateway.
std::vector<std::string> gateways6(const std::string& procRoot) {
  std::vector<std::string> out;
  std::ifstream f(procRoot + "/net/ipv6_route");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string dest, dlen, src, slen, hop, metric, refcnt, use, flags, iface;
    if (!(in >> dest >> dlen >> src >> slen >> hop >> metric >> refcnt >> use >> flags >> iface))
      continue;
    unsigned fl = 0;
    try {
      fl = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
    } catch (...) {
      continue;
    }
    // The next hop is 32 hex digits; all zeros means that no gateway address is given, so the flag
    // alone is not enough.
    if ((fl & kRtfGateway) && hop.find_first_not_of('0') != std::string::npos) out.push_back(iface);
  }
  return out;
}

// The order of the tests matters. A TAP device and a Wi-Fi card both report the Ethernet type, so
// they must be picked out before the final fallback calls the rest Ethernet. WireGuard is also
// recognised by its device type, whatever its type number.
AdapterKind kindOf(const std::string& dir, int type, const std::string& devtype) {
  if (type == kArpPpp) return AdapterKind::Ppp;
  if (std::find(std::begin(kArpTunnels), std::end(kArpTunnels), type) != std::end(kArpTunnels) ||
      devtype == "wireguard")
    return AdapterKind::Tunnel;
  if (type != kArpEther) return AdapterKind::Other;
  // Only tun/tap devices have this file. A value of 0x1002 has the TAP bit set and gives Virtual;
  // a card without the file falls through.
  if (auto tf = readNumber(dir + "/tun_flags", 16); tf && (*tf & kIffTap))
    return AdapterKind::Virtual;
  if (devtype == "wlan" || exists(dir + "/wireless") || exists(dir + "/phy80211"))
    return AdapterKind::Wifi;
  return AdapterKind::Ethernet;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::vector<Adapter>> adapters(const std::string& sysRoot,
                                             const std::string& procRoot) {
  std::string base = sysRoot + "/class/net";
  DIR* d = ::opendir(base.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // The IPv4 table is required, but an unreadable IPv6 table merely counts as having no gateways,
  // so a machine without IPv6 still gets its list.
  auto routes = routes4(procRoot);
  if (!routes) return std::nullopt;
  auto gw6 = gateways6(procRoot);

  std::vector<Adapter> list;
  for (const auto& name : names) {
    std::string dir = base + "/" + name;
    auto index = readNumber(dir + "/ifindex", 10);
    auto type = readNumber(dir + "/type", 10);
    // An interface can vanish between the directory listing and these reads; it is then left out
    // instead of failing the whole list.
    if (!index || !type) continue;
    Adapter a;
    a.name = name;
    a.index = static_cast<int>(*index);
    std::string devtype = devType(dir);
    a.kind = kindOf(dir, static_cast<int>(*type), devtype);
    std::string driver = driverName(dir);
    // The space goes in only when both parts exist, so a lone driver name or device type has no
    // stray blank. foreignOf searches this text.
    a.description = devtype + (devtype.empty() || driver.empty() ? "" : " ") + driver;
    std::string oper = readLine(dir + "/operstate").value_or("");
    unsigned flags = static_cast<unsigned>(readNumber(dir + "/flags", 16).value_or(0));
    // Tunnels and loopback have no carrier state and say "unknown" while up.
    a.up = oper == "up" || (oper == "unknown" && (flags & kIffUp));
    for (const auto& r : *routes) {
      if (r.iface != name || !(r.flags & kRtfUp)) continue;
      if ((r.flags & kRtfGateway) && r.gateway != 0) a.gateway = true;
      // Only default routes count towards the metric: with two of them at 600 and 100 the adapter
      // gets 100. Without one it keeps UINT32_MAX, which networkOf relies on.
      if (r.dest == 0 && r.mask == 0) a.metric = std::min(a.metric, r.metric);
    }
    if (std::find(gw6.begin(), gw6.end(), name) != gw6.end()) a.gateway = true;
    list.push_back(std::move(a));
  }
  // readdir promises no order, and networkOf settles equal metrics by position in the list, so
  // sorting keeps its answer stable.
  std::sort(list.begin(), list.end(),
            [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
  return list;
}

std::optional<int> routeIndex(const std::string& sysRoot, const std::string& procRoot,
                              const std::string& to) {
  in_addr addr{};
  if (::inet_pton(AF_INET, to.c_str(), &addr) != 1) return std::nullopt;
  auto routes = routes4(procRoot);
  if (!routes) return std::nullopt;
  const Route4* best = nullptr;
  for (const auto& r : *routes) {
    if (!(r.flags & kRtfUp) || (addr.s_addr & r.mask) != (r.dest & r.mask)) continue;
    // The longest prefix wins, then the lowest metric, then the first.
    if (!best || std::popcount(r.mask) > std::popcount(best->mask) ||
        (std::popcount(r.mask) == std::popcount(best->mask) && r.metric < best->metric))
      best = &r;
  }
  if (!best) return std::nullopt;
  auto index = readNumber(sysRoot + "/class/net/" + best->iface + "/ifindex", 10);
  if (!index) return std::nullopt;
  return static_cast<int>(*index);
}

std::optional<int> kernelRouteIndex(const std::string& to) {
  in_addr addr{};
  if (::inet_pton(AF_INET, to.c_str(), &addr) != 1) return std::nullopt;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // Bounds the wait for the reply to one second, so a lost answer ends as nullopt instead of
  // blocking the caller.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[64];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  req.rt.rtm_dst_len = 32;
  auto* rta =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = RTA_LENGTH(sizeof addr);
  std::memcpy(RTA_DATA(rta), &addr, sizeof addr);
  // The destination attribute lies behind the route header, so the total must grow to cover it: 16
  // + 12 bytes of headers, then 4 + 4 for the attribute, gives 36. The attribute's position was
  // computed from the earlier, shorter length, so this update has to come after it.
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_LENGTH(sizeof addr);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<int> out;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >
      0) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      auto len = static_cast<unsigned>(n);
      for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len);
           nh = NLMSG_NEXT(nh, len)) {
        // An error reply, such as for an unreachable destination, has another type and leaves the
        // result empty.
        if (nh->nlmsg_type != RTM_NEWROUTE) break;
        auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
        int alen = static_cast<int>(RTM_PAYLOAD(nh));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
          if (a->rta_type == RTA_OIF) out = *static_cast<int*>(RTA_DATA(a));
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// An empty answer covers an index not in the list, the program's own adapter and an ordinary card
// alike. The own name is tested first because a TUN device would otherwise count as foreign by its
// kind.
std::string foreignOf(const std::vector<Adapter>& list, int index) {
  for (const auto& a : list) {
    if (a.index != index) continue;
    if (a.name == "KOLV") return "";  // our own TUN adapter
    if (a.kind == AdapterKind::Ppp || a.kind == AdapterKind::Virtual ||
        a.kind == AdapterKind::Tunnel)
      return a.name;
    // An adapter of an ordinary kind can still be given away by its device type or driver,
    // compared in lower case.
    std::string d = lower(a.description);
    if (d.find("tap-") != std::string::npos || d.find("vpn") != std::string::npos ||
        d.find("wireguard") != std::string::npos)
      return a.name;
    return "";
  }
  return "";
}

NetworkInfo networkOf(const std::optional<std::vector<Adapter>>& list) {
  // Empty strings mean the list could not be read, as distinct from "none", which means it was
  // read and no adapter qualified.
  if (!list) return {"", ""};
  const Adapter* kept = nullptr;
  uint32_t best = UINT32_MAX;
  for (const auto& a : *list) {
    if (!a.up || !a.gateway || a.kind == AdapterKind::Tunnel || a.kind == AdapterKind::Virtual)
      continue;
    // The strict comparison keeps the earlier adapter on a tie, and never picks one still at
    // UINT32_MAX, that is, without an IPv4 default route.
    if (a.metric < best) {
      best = a.metric;
      kept = &a;
    }
  }
  if (!kept) return {"none", ""};
  switch (kept->kind) {
    case AdapterKind::Ethernet:
      return {"wired", kept->name};
    case AdapterKind::Wifi:
      return {"wifi", kept->name};
    default:
      return {"other", kept->name};
  }
}

}  // namespace kolvd
