/*
 * Reduces the system's network interfaces to the private IPv4 addresses that stand for this
 * computer on the LAN. lanAddrs() filters and ranks the addresses, localIPs() turns them into
 * unique strings, and the self test, the scan prefixes, the signature and localIP() build on that
 * list. lanBroadcasts() walks the interfaces itself because it needs the masks, which lanAddrs()
 * drops. The two replaceable providers behind one mutex are the only mutable shared state, so a
 * provider set later takes effect from the next query.
 */
#include "discovery/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace vs {

namespace {

// The replaceable providers. Copied out under the lock and called outside it.
struct NetifSeams {
  std::mutex mu;
  IfaceProvider provider;
  RouteProbe probe;
};

// Built on first use, with initialization that C++ makes thread-safe, so a setter works even when
// called during static initialization elsewhere.
NetifSeams& seams() {
  static NetifSeams s;
  return s;
}

// Matched as substrings of a lower-cased name, so entries must be written in lower case. "tun"
// matches "tun0" and also "utun3".
const char* const kVirtualNames[] = {
    "tun",      "tap",       "vpn",      "ppp",     "docker",  "veth",      "vmnet",
    "vbox",     "virtual",   "utun",     "wireguard", "tailscale", "zerotier", "clash",
    "xray",     "sing-box",  "singbox",  "proxy",   "hyper-v", "vethernet", "loopback",
    "wintun",   "npcap",     "bluetooth", "蓝牙",
};

bool isLoopback(const IPv4& ip) { return ip[0] == 127; }
bool isLinkLocal(const IPv4& ip) { return ip[0] == 169 && ip[1] == 254; }
bool isUnspecified(const IPv4& ip) { return ip == IPv4{0, 0, 0, 0}; }

// Loopback, link-local and unspecified addresses are out; so is everything
// outside the private ranges.
bool usableLanIP(const IPv4& ip) {
  return !isLoopback(ip) && !isLinkLocal(ip) && !isUnspecified(ip) && isPrivateIPv4(ip);
}

// Gives the bytes in network order, so index 0 is the first octet. A null pointer or another
// address family yields an empty vector, which is how a missing mask shows up in IfaceAddr.
std::vector<uint8_t> sockaddrBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

// ---- seams ----------------------------------------------------------------

void setIfaceProvider(IfaceProvider provider) {
  std::lock_guard<std::mutex> lk(seams().mu);
  seams().provider = std::move(provider);
}

void setRouteProbe(RouteProbe probe) {
  std::lock_guard<std::mutex> lk(seams().mu);
  seams().probe = std::move(probe);
}

std::vector<NetIface> listInterfaces() {
  IfaceProvider p;
  {
    // The lock ends before the provider runs, so a provider that itself calls a setter doesn't
    // deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lk(seams().mu);
    p = seams().provider;
  }
  return p ? p() : systemInterfaces();
}

std::vector<NetIface> systemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  std::vector<NetIface> out;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // getifaddrs returns one entry per address, so entries with the same name are merged here. The
    // flags come from the first entry seen.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const NetIface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      NetIface i;
      i.name = a->ifa_name;
      i.up = a->ifa_flags & IFF_UP;
      i.loopback = a->ifa_flags & IFF_LOOPBACK;
      i.multicast = a->ifa_flags & IFF_MULTICAST;
      i.broadcast = a->ifa_flags & IFF_BROADCAST;
      i.pointToPoint = a->ifa_flags & IFF_POINTOPOINT;
      out.push_back(std::move(i));
      // push_back may reallocate the vector and invalidate the old iterator, so it is taken anew.
      it = out.end() - 1;
    }
    // An interface without an address stays in the list with its flags and an empty addrs.
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    IfaceAddr addr;
    addr.ip = sockaddrBytes(a->ifa_addr);
    addr.mask = sockaddrBytes(a->ifa_netmask);
    // On Linux this field shares storage with the peer address of point-to-point links, so the
    // flag must be tested before it is read as a broadcast address.
    if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr) addr.broadcast = sockaddrBytes(a->ifa_broadaddr);
    it->addrs.push_back(std::move(addr));
  }
  ::freeifaddrs(head);
  return out;
}

std::optional<std::string> systemRouteProbe() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  // A UDP connect only selects a route and a local address; nothing is sent.
  std::optional<std::string> result;
  // Without a route the connect fails and the result stays nullopt.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
      result = buf;
    }
  }
  ::close(fd);
  return result;
}

// ---- classification ---------------------------------------------------------

bool isVirtualIface(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    // Only ASCII letters are changed; the bytes of UTF-8 characters pass through intact, so the
    // non-ASCII entry can still match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* v : kVirtualNames) {
    if (lower.find(v) != std::string::npos) return true;
  }
  return false;
}

bool ifacePassesFilter(const NetIface& iface) {
  return iface.up && !iface.loopback && !isVirtualIface(iface.name);
}

bool isPrivateIPv4(const IPv4& ip) {
  // The mask keeps the upper four bits of the second octet: 172.31 passes (31 & 0xF0 = 16), 172.32
  // does not (32).
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

int ipRank(const IPv4& ip) {
  if (ip[0] == 192 && ip[1] == 168) return 0;
  if (ip[0] == 10) return 1;
  if (ip[0] == 172 && (ip[1] & 0xF0) == 16) return 2;
  return 3;
}

std::optional<IPv4> toIPv4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return IPv4{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16) {
    // The prefix of ::ffff:a.b.c.d. Other IPv6 addresses yield nullopt, which drops them from the
    // LAN queries.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip.data(), kMapped, 12) == 0) return IPv4{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

std::string ipString(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// ---- queries ----------------------------------------------------------------

std::vector<LanAddr> lanAddrs() {
  std::vector<LanAddr> out;
  for (const auto& iface : listInterfaces()) {
    if (!ifacePassesFilter(iface)) continue;
    for (const auto& a : iface.addrs) {
      auto ip = toIPv4(a.ip);
      if (!ip || !usableLanIP(*ip)) continue;
      out.push_back({iface.name, *ip});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const LanAddr& x, const LanAddr& y) {
    int rx = ipRank(x.ip), ry = ipRank(y.ip);
    if (rx != ry) return rx < ry;
    return x.iface < y.iface;  // std::string compares bytes
  });
  return out;
}

std::vector<std::string> localIPs() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& a : lanAddrs()) {
    std::string s = ipString(a.ip);
    // An address present on two interfaces keeps its first, best-sorted position.
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

std::string localIP() {
  auto ips = localIPs();
  if (!ips.empty()) return ips.front();
  RouteProbe p;
  {
    std::lock_guard<std::mutex> lk(seams().mu);
    p = seams().probe;
  }
  auto chosen = p ? p() : systemRouteProbe();
  // An empty answer from a probe counts as none. The answer is not checked against the private
  // ranges or the interface filter.
  if (chosen && !chosen->empty()) return *chosen;
  return "127.0.0.1";
}

bool isSelfIP(const std::string& addr) {
  if (addr == "127.0.0.1" || addr == "::1" || addr == "localhost") return true;
  for (const auto& ip : localIPs()) {
    if (ip == addr) return true;
  }
  return false;
}

std::vector<std::string> scanBases() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& ip : localIPs()) {
    auto dot = ip.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string prefix = ip.substr(0, dot);
    if (seen.insert(prefix).second) out.push_back(std::move(prefix));
  }
  return out;
}

std::vector<IPv4> lanBroadcasts() {
  std::vector<IPv4> out;
  std::set<std::string> seen;
  for (const auto& iface : listInterfaces()) {
    if (!ifacePassesFilter(iface)) continue;
    for (const auto& a : iface.addrs) {
      if (a.mask.empty()) continue;
      auto ip = toIPv4(a.ip);
      if (!ip) continue;
      std::vector<uint8_t> mask = a.mask;
      // A 16-byte mask is cut to its last four bytes, the part that lines up with the IPv4 octets
      // toIPv4() extracts.
      if (mask.size() == 16) mask.erase(mask.begin(), mask.begin() + 12);
      if (mask.size() != 4) continue;
      if (isLoopback(*ip) || isLinkLocal(*ip) || !isPrivateIPv4(*ip)) continue;
      IPv4 b;
      for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>((*ip)[k] | ~mask[k]);
      if (seen.insert(ipString(b)).second) out.push_back(b);
    }
  }
  return out;
}

std::string localNetSignature() {
  auto ips = localIPs();
  // Sorting as text makes the signature independent of interface names and enumeration order, so
  // it differs only when the set of addresses does. With no addresses it is empty.
  std::sort(ips.begin(), ips.end());
  std::string out;
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) out += ',';
    out += ips[i];
  }
  return out;
}

}  // namespace vs
