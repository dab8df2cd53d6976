// This computer's place on the local network.
//
// Offers: the interface filter (up, not loopback, not a virtual interface by
// name), the private IPv4 ranges and their preference ranks, the LAN
// addresses best first (lanAddrs, localIPs), the one address that represents
// this computer (localIP), the self test (isSelfIP), the /24 prefixes the
// subnet scan walks (scanBases), the directed broadcast addresses of the
// beacon (lanBroadcasts) and a signature of the current address set for the
// network-change watch (localNetSignature).
//
// Nothing is cached: every call enumerates the interfaces again. The
// enumeration and the route probe behind localIP() go through replaceable
// providers (setIfaceProvider, setRouteProbe) so tests feed fake interface
// lists. All functions are safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vs {

using IPv4 = std::array<uint8_t, 4>;

// One address of an interface. `ip` is 4 bytes (IPv4) or 16 bytes (IPv6,
// possibly an IPv4-mapped address); `mask` is empty when the address came
// without a network mask, else 4 or 16 bytes.
struct IfaceAddr {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> broadcast;  // the system's broadcast address, if any
};

// One network interface as the operating system reports it.
struct NetIface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  bool broadcast = false;
  bool pointToPoint = false;
  std::vector<IfaceAddr> addrs;
};

// One usable LAN address.
struct LanAddr {
  std::string iface;
  IPv4 ip{};
  bool operator==(const LanAddr&) const = default;
};

// The interface list, in the order the system returns it (an empty list on
// failure). Passing an empty function restores the getifaddrs provider.
using IfaceProvider = std::function<std::vector<NetIface>()>;
void setIfaceProvider(IfaceProvider provider);
std::vector<NetIface> listInterfaces();
// The getifaddrs provider itself.
std::vector<NetIface> systemInterfaces();

// The local address the system picks for a route to 8.8.8.8:80 (a UDP
// connect; nothing is sent), or nullopt when no socket could be connected.
// Passing an empty function restores the system probe.
using RouteProbe = std::function<std::optional<std::string>()>;
void setRouteProbe(RouteProbe probe);
std::optional<std::string> systemRouteProbe();

// True when the lower-cased name contains any virtual-interface substring.
bool isVirtualIface(const std::string& name);
// Up, not loopback, not virtual. Also used to pick multicast interfaces.
bool ifacePassesFilter(const NetIface& iface);

// 10/8, 172.16/12, 192.168/16.
bool isPrivateIPv4(const IPv4& ip);
// 192.168/16 -> 0, 10/8 -> 1, 172.16/12 -> 2; any other address -> 3.
int ipRank(const IPv4& ip);
// The 4-byte form of a 4-byte or IPv4-mapped 16-byte address.
std::optional<IPv4> toIPv4(const std::vector<uint8_t>& ip);
std::string ipString(const IPv4& ip);

// Private addresses of filtered interfaces, best rank first, then by
// interface name, then in enumeration order.
std::vector<LanAddr> lanAddrs();
// Dotted quads of lanAddrs(), each once, same order.
std::vector<std::string> localIPs();
// The first of localIPs(); else the route probe's answer; else "127.0.0.1".
std::string localIP();
// "127.0.0.1", "::1", "localhost" or exactly one of localIPs().
bool isSelfIP(const std::string& addr);
// The first three octets of each of localIPs() (such as "192.168.1"), once each.
std::vector<std::string> scanBases();
// IP | ~mask of each private masked address of filtered interfaces, once each.
std::vector<IPv4> lanBroadcasts();
// localIPs() sorted as text and joined with ",".
std::string localNetSignature();

}  // namespace vs
