/*
 * Tests how the computer's LAN addresses are picked, ordered and turned into broadcast targets,
 * scan bases and a network signature. Small builders make fake interfaces, and the fixture serves
 * them, with a fake route probe, through the process-wide hooks the code under test reads. Most
 * tests set ifaces_ and compare the results as text. Name matching and the address ranges are
 * tested without the fixture, and one last test reads the machine's real interfaces.
 */
#include "discovery/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

using namespace vs;

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
  if (text.find(':') != std::string::npos) {
    uint8_t b[16];
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), b), 1) << text;
    return {b, b + 16};
  }
  uint8_t b[4];
  EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), b), 1) << text;
  return {b, b + 4};
}

// An IPv4 address with a prefix-length mask.
IfaceAddr v4(const std::string& ip, int prefix) {
  IfaceAddr a;
  a.ip = bytesOf(ip);
  a.mask.assign(4, 0);
  // Sets the leading bits one by one, highest first: a prefix of 20 fills two bytes and four bits
  // of the third, giving 255.255.240.0.
  for (int i = 0; i < prefix; ++i) a.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return a;
}

// An address without a mask (IPv4 or IPv6 text).
IfaceAddr bare(const std::string& ip) {
  // The mask stays empty, which is the case lanBroadcasts has to skip.
  IfaceAddr a;
  a.ip = bytesOf(ip);
  return a;
}

// Also used for IPv4-mapped addresses, which are 16 bytes long and must still count as IPv4.
IfaceAddr v6(const std::string& ip) {
  IfaceAddr a = bare(ip);
  a.mask.assign(16, 0xFF);
  return a;
}

// A plain usable interface; down() and loopback() start from it and change just the flags that
// matter to them.
NetIface up(const std::string& name, std::vector<IfaceAddr> addrs) {
  NetIface i;
  i.name = name;
  i.up = true;
  i.multicast = true;
  i.broadcast = true;
  i.addrs = std::move(addrs);
  return i;
}

NetIface down(const std::string& name, std::vector<IfaceAddr> addrs) {
  NetIface i = up(name, std::move(addrs));
  i.up = false;
  return i;
}

NetIface loopback(const std::string& name) {
  // Carries the usual loopback addresses in both families. The filter test adds a LAN address on
  // top, to show that the flag decides.
  NetIface i = up(name, {v4("127.0.0.1", 8), v6("::1")});
  i.loopback = true;
  i.broadcast = false;
  return i;
}

// Feeds a fake interface list and a fake route probe; restores both after.
class NetifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns ifaces_ as it is at the time of the call, so a test can change the list and simply
    // ask again.
    setIfaceProvider([this] { return ifaces_; });
    setRouteProbe([this]() -> std::optional<std::string> {
      ++probeCalls_;
      return probeAnswer_;
    });
  }
  void TearDown() override {
    // The hooks hold a pointer to this fixture and would dangle in the next test if they stayed
    // set.
    setIfaceProvider({});
    setRouteProbe({});
  }
  std::vector<NetIface> ifaces_;
  // Empty stands for a probe that found no route.
  std::optional<std::string> probeAnswer_;
  // Lets a test prove that the probe was not needed.
  std::atomic<int> probeCalls_{0};
};

// Gives "iface/ip", so one comparison covers which addresses were kept, where they came from and
// their order.
std::vector<std::string> lanText(const std::vector<LanAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.iface + "/" + ipString(a.ip));
  return out;
}

std::vector<std::string> ipsText(const std::vector<IPv4>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(ipString(a));
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(Netif, VirtualInterfaceNames) {
  // Matching ignores case and finds a word inside a longer name, as in MyVPN. The false rows mark
  // its limits: wg0 and br0 pass although wireguard1 and br-proxy do not, and lo is left to the
  // loopback flag.
  struct Case { const char* name; bool virt; } cases[] = {
      {"utun3", true}, {"Bluetooth PAN", true}, {"docker0", true}, {"vEthernet (WSL)", true},
      {"tun0", true}, {"TAP-Windows", true}, {"MyVPN", true}, {"ppp0", true}, {"veth1a2b", true},
      {"vmnet8", true}, {"VBoxNet0", true}, {"Virtual Adapter", true}, {"wireguard1", true},
      {"tailscale0", true}, {"ZeroTier One", true}, {"Clash", true}, {"xray-tun", true},
      {"Sing-Box", true}, {"singbox0", true}, {"br-proxy", true}, {"Hyper-V Switch", true},
      {"Loopback Pseudo-Interface 1", true}, {"wintun", true}, {"Npcap Loopback", true},
      {"蓝牙网络连接", true},
      {"en0", false}, {"eth0", false}, {"wlan0", false}, {"lan0", false}, {"wg0", false},
      {"br0", false}, {"lo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVirtualIface(c.name), c.virt) << c.name;
}

TEST(Netif, PrivateRangesAndRanks) {
  // Lower rank is preferred: 0 for 192.168/16, 1 for 10/8, 2 for 172.16/12 and 3 for the rest. The
  // rows at 172.15 and 172.32 sit just outside the /12, and the shared range 100.64 is not
  // private.
  struct Case { const char* ip; bool priv; int rank; } cases[] = {
      {"192.168.0.1", true, 0}, {"192.168.255.255", true, 0},
      {"10.0.0.1", true, 1}, {"10.255.1.2", true, 1},
      {"172.16.0.1", true, 2}, {"172.31.255.254", true, 2},
      {"172.15.0.1", false, 3}, {"172.32.0.1", false, 3}, {"192.169.0.1", false, 3},
      {"100.64.0.1", false, 3}, {"169.254.1.1", false, 3}, {"127.0.0.1", false, 3},
      {"8.8.8.8", false, 3}, {"0.0.0.0", false, 3},
  };
  for (const auto& c : cases) {
    auto ip = toIPv4(bytesOf(c.ip));
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(isPrivateIPv4(*ip), c.priv) << c.ip;
    EXPECT_EQ(ipRank(*ip), c.rank) << c.ip;
    EXPECT_EQ(ipString(*ip), c.ip);
  }
  // Of the 16-byte addresses only the IPv4-mapped form converts, and a length that is neither 4
  // nor 16 gives nothing.
  EXPECT_EQ(toIPv4(bytesOf("::ffff:10.1.2.3")), (IPv4{10, 1, 2, 3}));
  EXPECT_FALSE(toIPv4(bytesOf("fe80::1")));
  EXPECT_FALSE(toIPv4({1, 2, 3}));
}

TEST_F(NetifTest, LanAddrsOrdering) {
  // The order is rank, then interface name, then position in the list. Names compare by byte, so
  // "En0" comes before "en0" because capitals have lower values.
  struct Case {
    const char* what;
    std::vector<NetIface> ifaces;
    Strings want;
  } cases[] = {
      {"rank beats enumeration order",
       {up("en1", {v4("10.0.0.7", 24)}), up("en0", {v4("192.168.1.5", 24)})},
       {"en0/192.168.1.5", "en1/10.0.0.7"}},
      {"equal rank: interface name",
       {up("en1", {v4("192.168.2.9", 24)}), up("en0", {v4("192.168.1.5", 24)})},
       {"en0/192.168.1.5", "en1/192.168.2.9"}},
      {"names compare byte-wise",
       {up("en0", {v4("10.0.0.1", 8)}), up("En0", {v4("10.0.0.2", 8)})},
       {"En0/10.0.0.2", "en0/10.0.0.1"}},
      {"same rank and name keep enumeration order; 172.16/12 last",
       {up("eth0", {v4("172.20.0.4", 16), v4("192.168.1.9", 24), v4("192.168.1.3", 24)})},
       {"eth0/192.168.1.9", "eth0/192.168.1.3", "eth0/172.20.0.4"}},
      {"bare and IPv4-mapped addresses count",
       {up("eth0", {bare("10.9.9.9"), v6("::ffff:192.168.7.7")})},
       {"eth0/192.168.7.7", "eth0/10.9.9.9"}},
  };
  for (const auto& c : cases) {
    ifaces_ = c.ifaces;
    EXPECT_EQ(lanText(lanAddrs()), c.want) << c.what;
  }
}

TEST_F(NetifTest, FilterDropsInterfacesAndAddresses) {
  // Each entry but the last fails for a different reason: loopback, down, a virtual name, or an
  // address outside the private ranges. fd00::1 is private in IPv6 terms but is no IPv4 address.
  ifaces_ = {
      loopback("lo"),
      down("eth1", {v4("192.168.50.2", 24)}),
      up("utun2", {v4("10.8.0.2", 24)}),
      up("docker0", {v4("172.17.0.1", 16)}),
      up("lan0", {v4("100.64.1.1", 10), v4("169.254.3.3", 16), v4("0.0.0.0", 0), v4("8.8.4.4", 24),
                  v4("127.0.0.2", 8), v6("fe80::1"), v6("fd00::1"), v6("2001:db8::1")}),
      up("lan1", {v4("192.168.1.5", 24)}),
  };
  ifaces_[0].addrs.push_back(v4("192.168.99.1", 24));  // loopback flag wins over the address
  // The list, the broadcasts, the scan bases and the signature must all agree on the one address
  // that is left.
  EXPECT_EQ(lanText(lanAddrs()), Strings{"lan1/192.168.1.5"});
  EXPECT_EQ(ipsText(lanBroadcasts()), Strings{"192.168.1.255"});
  EXPECT_EQ(scanBases(), Strings{"192.168.1"});
  EXPECT_EQ(localNetSignature(), "192.168.1.5");
}

TEST_F(NetifTest, OnlyVirtualAndLoopbackMeansNoLanAddresses) {
  ifaces_ = {loopback("lo0"), up("utun2", {v4("10.8.0.2", 24)})};
  probeAnswer_ = "100.96.0.3";
  EXPECT_TRUE(localIPs().empty());
  EXPECT_TRUE(scanBases().empty());
  EXPECT_TRUE(lanBroadcasts().empty());
  EXPECT_EQ(localNetSignature(), "");
  EXPECT_EQ(localIP(), "100.96.0.3");  // the probe's answer is not filtered
  // With neither a LAN address nor a route, localIP still returns something: 127.0.0.1.
  probeAnswer_.reset();
  EXPECT_EQ(localIP(), "127.0.0.1");
}

TEST_F(NetifTest, LocalIPPrefersTheBestLanAddress) {
  ifaces_ = {up("en1", {v4("10.0.0.7", 24)}), up("en0", {v4("192.168.1.5", 24)})};
  // A different address than either interface has, so it would show if the probe were used.
  probeAnswer_ = "203.0.113.9";
  EXPECT_EQ(localIP(), "192.168.1.5");
  // The probe is a last resort and is not even asked while a LAN address exists.
  EXPECT_EQ(probeCalls_, 0);
}

TEST_F(NetifTest, LocalIPsListEachAddressOnce) {
  // Two interfaces share one address. localIPs lists it once, while lanAddrs keeps both because it
  // also tells the interfaces apart.
  ifaces_ = {up("en1", {v4("192.168.1.5", 24)}), up("en0", {v4("192.168.1.5", 24), v4("10.1.2.3", 8)})};
  EXPECT_EQ(localIPs(), (Strings{"192.168.1.5", "10.1.2.3"}));
  EXPECT_EQ(lanAddrs().size(), 3u);
}

TEST_F(NetifTest, IsSelfIP) {
  ifaces_ = {up("en0", {v4("192.168.1.5", 24)})};
  struct Case { const char* addr; bool self; } cases[] = {
      {"127.0.0.1", true}, {"::1", true}, {"localhost", true}, {"192.168.1.5", true},
      {"LOCALHOST", false}, {"192.168.1.6", false}, {"192.168.1.5 ", false},
      {"127.0.0.2", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSelfIP(c.addr), c.self) << c.addr;
}

TEST_F(NetifTest, ScanBasesAreFirstThreeOctetsOnce) {
  struct Case {
    const char* what;
    std::vector<NetIface> ifaces;
    Strings want;
  } cases[] = {
      {"two hosts of one /24", {up("en0", {v4("192.168.1.23", 24)}), up("en1", {v4("192.168.1.40", 24)})},
       {"192.168.1"}},
      {"mask ignored", {up("en0", {v4("10.1.2.3", 8)})}, {"10.1.2"}},
      {"rank order", {up("en0", {v4("172.16.5.1", 12), v4("10.0.0.2", 8), v4("192.168.3.3", 24)})},
       {"192.168.3", "10.0.0", "172.16.5"}},
  };
  for (const auto& c : cases) {
    ifaces_ = c.ifaces;
    EXPECT_EQ(scanBases(), c.want) << c.what;
  }
}

TEST_F(NetifTest, LanBroadcasts) {
  IfaceAddr wideMask = v4("192.168.9.9", 24);
  wideMask.mask.insert(wideMask.mask.begin(), 12, 0xFF);  // 16-byte form: last 4 bytes count
  IfaceAddr oddMask = v4("192.168.8.8", 24);
  // Eight bytes fit neither form, so this address has no broadcast.
  oddMask.mask.resize(8, 0xFF);
  struct Case {
    const char* what;
    std::vector<NetIface> ifaces;
    Strings want;
  } cases[] = {
      {"/24", {up("en0", {v4("192.168.1.23", 24)})}, {"192.168.1.255"}},
      {"/32 gives the address", {up("en0", {v4("192.168.1.23", 32)})}, {"192.168.1.23"}},
      {"/8 and /20", {up("en0", {v4("10.1.2.3", 8), v4("172.16.17.18", 20)})},
       {"10.255.255.255", "172.16.31.255"}},
      {"enumeration order, once each",
       {up("en1", {v4("10.0.0.7", 24), v4("10.0.0.8", 24)}), up("en0", {v4("192.168.1.5", 24)})},
       {"10.0.0.255", "192.168.1.255"}},
      {"16-byte mask", {up("en0", {wideMask})}, {"192.168.9.255"}},
      {"mask of another length skipped", {up("en0", {oddMask})}, {}},
      {"bare address skipped", {up("en0", {bare("192.168.1.5")})}, {}},
      {"IPv6, public and link-local skipped",
       {up("en0", {v6("fd00::1"), v4("8.8.8.8", 24), v4("169.254.1.1", 16), v4("100.64.0.1", 10)})}, {}},
  };
  for (const auto& c : cases) {
    ifaces_ = c.ifaces;
    EXPECT_EQ(ipsText(lanBroadcasts()), c.want) << c.what;
  }
}

TEST_F(NetifTest, SignatureIgnoresOrderAndTracksChanges) {
  NetIface a = up("en0", {v4("192.168.1.23", 24)});
  NetIface b = up("en1", {v4("10.0.0.5", 8)});
  ifaces_ = {a, b};
  const std::string sig = localNetSignature();
  EXPECT_EQ(sig, "10.0.0.5,192.168.1.23");
  ifaces_ = {b, a};
  EXPECT_EQ(localNetSignature(), sig);

  ifaces_ = {a, b, up("en2", {v4("172.16.0.9", 12)})};
  EXPECT_NE(localNetSignature(), sig);  // added
  ifaces_ = {a};
  EXPECT_NE(localNetSignature(), sig);  // removed
  // Same number of addresses and the same interface names; the changed last octet alone must show.
  ifaces_ = {a, up("en1", {v4("10.0.0.6", 8)})};
  EXPECT_NE(localNetSignature(), sig);  // replaced
  ifaces_ = {};
  EXPECT_EQ(localNetSignature(), "");
}

// The real enumeration (read-only; nothing is sent).
TEST(Netif, SystemEnumerationReportsLoopback) {
  auto all = systemInterfaces();
  auto lo = std::find_if(all.begin(), all.end(), [](const NetIface& i) { return i.loopback; });
  // Fatal, because lo is dereferenced below.
  ASSERT_NE(lo, all.end());
  EXPECT_FALSE(ifacePassesFilter(*lo));
  // Loopback can exist without being up, as in a fresh network namespace, and then need not have
  // its address yet.
  if (lo->up) {
    bool has127 = std::any_of(lo->addrs.begin(), lo->addrs.end(),
                              [](const IfaceAddr& a) { return a.ip == std::vector<uint8_t>{127, 0, 0, 1}; });
    EXPECT_TRUE(has127);
  }
  // Holds on a machine without any network as well, thanks to the fallback to 127.0.0.1.
  EXPECT_FALSE(localIP().empty());
}
