// The LAN beacon: a small JSON datagram sent every 3 s to the multicast group
// 239.255.42.99:8898 on every multicast interface and to the directed
// broadcast address of every LAN interface; heard on the group and on a
// broadcast socket, every valid beacon feeding the peer registry.
//
// A run is one set of listeners plus one sender. startMulticastBeacon starts a
// run unless one is active; stopMulticastBeacon ends it and closes its
// sockets. Each run has a generation number, so a listener that opens after
// its run was stopped closes itself instead of joining a later run.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/netif.h"

namespace vs {

constexpr int kBeaconPort = 8898;
constexpr const char* kBeaconGroup = "239.255.42.99";
constexpr size_t kBeaconReadBuffer = 4096;
constexpr int kBeaconRecvBuffer = 65536;

// This computer's beacon: {"service","proto","id","name","os","kind","port"}.
std::optional<std::string> selfBeacon();
// 239.255.42.99:8898
sockaddr_in multicastAddr();
// Up, not loopback, not virtual, with a private IPv4 address.
std::vector<NetIface> multicastIfaces();
// The first masked, private, not link-local IPv4 address of the interface.
std::optional<IPv4> ifacePrivateV4(const NetIface& iface);

// Sends one beacon on every path (group per interface or default route, then
// directed broadcasts). Errors are ignored.
void sendBeacon();
// Validates one datagram and feeds the sender into the registry.
void handleBeaconPacket(std::string_view data, const std::string& sender);

void startMulticastBeacon();
void stopMulticastBeacon();
// Compares localNetSignature() every poll period and restarts discovery on a
// change. Runs forever; started once by the first startMulticastBeacon.
void watchNetworkChanges();

// Socket options (failures ignored).
void reuseAddrControl(int fd);
void setSocketBroadcast(int fd);

// Test-only: with a sink set, sendBeacon hands each datagram to it instead of
// opening sockets, so unit tests see the chosen paths without any traffic.
struct BeaconSend {
  enum Path { Group, DefaultRoute, Broadcast } path;
  std::string iface;  // Group: the interface sent on
  IPv4 local{};       // Group: the address the socket is bound to
  IPv4 to{};          // the group or the broadcast address (port 8898)
  std::string payload;
};
using BeaconSink = std::function<void(const BeaconSend&)>;
void setBeaconSink(BeaconSink sink);
// Test-only (VELTOSEND_TEST_NO_BEACON): runs open no listeners while off.
void setBeaconListenersEnabled(bool on);

// The state of the beacon, for the lab suites.
struct BeaconStats {
  bool active = false;
  unsigned long long generation = 0;  // runs started so far
  int senders = 0;                    // sender loops alive
  int listeners = 0;                  // listener loops alive
  int sockets = 0;                    // listening sockets registered in the current run
  unsigned long long sent = 0;        // beacon passes sent
};
BeaconStats beaconStats();

}  // namespace vs
