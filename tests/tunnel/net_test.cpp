// Network reports on fixture trees of /proc and /sys.
#include <gtest/gtest.h>

#include "desktop/system.h"
#include "desktop/system_net.h"

namespace kolvd {
namespace {

SystemSetup onTree(const std::string& tree) {
  SystemSetup s;
  s.dir = "/nonexistent/data";
  s.proc = std::string(KOLV_FIXTURES) + "/net/" + tree + "/proc";
  s.sys = std::string(KOLV_FIXTURES) + "/net/" + tree + "/sys";
  s.netlink = false;
  return s;
}

struct TreeCase {
  const char* tree;
  const char* foreign;
  const char* type;
  const char* name;
};

TEST(Network, ReportsOnFixtureTrees) {
  const TreeCase cases[] = {
      {"ethwifi", "", "wired", "eth0"},       // Ethernet at metric 25 beats Wi-Fi at 35
      {"wifionly", "", "wifi", "wlan0"},      // the cable is out
      {"tunonly", "tun0", "none", ""},        // a tunnel is never the network
      {"wireguard", "wg0", "wired", "eth0"},  // the tunnel's /1 routes take 1.1.1.1
      {"kolv", "", "wired", "eth0"},          // our own adapter is not foreign
      {"missing", "", "", ""},                // no adapter list at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    auto sys = newSystem(onTree(c.tree));
    EXPECT_EQ(sys->foreign(), c.foreign);
    NetworkInfo n = sys->network();
    EXPECT_EQ(n.type, c.type);
    EXPECT_EQ(n.name, c.name);
  }
}

TEST(Network, ReadsAdaptersFromTheTree) {
  auto s = onTree("wireguard");
  auto list = adapters(s.sys, s.proc);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "lo");
  const Adapter& eth = (*list)[1];
  EXPECT_EQ(eth.name, "eth0");
  EXPECT_EQ(eth.kind, AdapterKind::Ethernet);
  EXPECT_TRUE(eth.up);
  EXPECT_TRUE(eth.gateway);
  EXPECT_EQ(eth.metric, 100u);
  const Adapter& wg = (*list)[2];
  EXPECT_EQ(wg.index, 5);
  EXPECT_EQ(wg.kind, AdapterKind::Tunnel);
  EXPECT_EQ(wg.description, "wireguard");
  EXPECT_TRUE(wg.up);  // "unknown" with IFF_UP, as tunnels report
  EXPECT_FALSE(wg.gateway);
  EXPECT_EQ(wg.metric, UINT32_MAX);  // no default route of its own
  EXPECT_EQ(routeIndex(s.sys, s.proc, "1.1.1.1"), 5);
  EXPECT_EQ(routeIndex(s.sys, s.proc, "192.168.2.7"), 2);
}

Adapter ad(std::string name, int index, AdapterKind kind, uint32_t metric = 10,
           std::string description = "") {
  Adapter a;
  a.name = std::move(name);
  a.index = index;
  a.kind = kind;
  a.metric = metric;
  a.description = std::move(description);
  a.up = true;
  a.gateway = true;
  return a;
}

TEST(Network, ForeignJudgesOnlyTheRoutedAdapter) {
  std::vector<Adapter> list = {
      ad("eth0", 2, AdapterKind::Ethernet),
      ad("ppp0", 3, AdapterKind::Ppp),
      ad("tap0", 4, AdapterKind::Virtual),
      ad("vpn1", 5, AdapterKind::Ethernet, 10, "Corporate VPN client"),
      ad("tapx", 6, AdapterKind::Ethernet, 10, "TAP-Windows adapter"),
      ad("KOLV", 7, AdapterKind::Tunnel),
      ad("wgx", 8, AdapterKind::Other, 10, "WireGuard"),
  };
  const std::pair<int, const char*> cases[] = {
      {2, ""}, {3, "ppp0"}, {4, "tap0"}, {5, "vpn1"}, {6, "tapx"}, {7, ""}, {8, "wgx"}, {9, ""},
  };
  for (auto [index, want] : cases) EXPECT_EQ(foreignOf(list, index), want) << index;
}

TEST(Network, KeepsTheStrictlyLowestMetric) {
  auto down = ad("eth1", 3, AdapterKind::Ethernet, 1);
  down.up = false;
  auto nogw = ad("eth2", 4, AdapterKind::Ethernet, 1);
  nogw.gateway = false;
  std::vector<Adapter> list =
      {
          ad("tun0", 1, AdapterKind::Tunnel, 0),
          ad("tap0", 2, AdapterKind::Virtual, 0),
          down,
          nogw,
          ad("wlan0", 5, AdapterKind::Wifi, 20),
          ad("eth0", 6, AdapterKind::Ethernet, 20),  // a tie: the first wins
      };
  NetworkInfo n = networkOf(list);
  EXPECT_EQ(n.type, "wifi");
  EXPECT_EQ(n.name, "wlan0");

  NetworkInfo ppp = networkOf(std::vector<Adapter>{ad("ppp0", 2, AdapterKind::Ppp)});
  EXPECT_EQ(ppp.type, "other");
  EXPECT_EQ(ppp.name, "ppp0");

  // The highest metric stands for "none" and is never taken.
  NetworkInfo none =
      networkOf(std::vector<Adapter>{ad("eth0", 2, AdapterKind::Ethernet, UINT32_MAX)});
  EXPECT_EQ(none.type, "none");
  EXPECT_EQ(none.name, "");
}

TEST(Network, KernelRouteAgreesWithTheMainTable) {
  // On a machine without policy rules both ways give the same adapter.
  auto table = routeIndex("/sys", "/proc", "1.1.1.1");
  if (!table) GTEST_SKIP() << "no route to the internet here";
  EXPECT_EQ(kernelRouteIndex("1.1.1.1"), table);
}

}  // namespace
}  // namespace kolvd
