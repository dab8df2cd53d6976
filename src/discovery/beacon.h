// The LAN beacon: a small JSON datagram sent every 3 s to the multicast group
// 239.255.42.99:8898 on every multicast interface and to the directed
// broadcast address of every LAN interface; heard on the group and on a
// broadcast socket, every valid beacon feeding the peer registry.
//
// A run is one set of listeners plus one sender. Beacon::start starts a run
// unless one is active; Beacon::stop ends it and closes its sockets. Each run
// has a generation number, so a listener that opens after its run was stopped
// closes itself instead of joining a later run.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "discovery/netif.h"
#include "discovery/peers.h"

namespace vs {

class DiscoveryDiagnostics;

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

// What a datagram turned out to be.
enum class BeaconPacket {
  Dropped,  // not a valid beacon
  Own,      // this computer's own beacon, come back
  Peer,     // another device's: fed into the registry
};
// Validates one datagram and feeds the sender into the registry; `name`
// (optional) gets the name a peer's beacon carries.
BeaconPacket handleBeaconPacket(PeerRegistry& peers, std::string_view data, const std::string& sender,
                                std::string* name = nullptr);

// Socket options (failures ignored).
void reuseAddrControl(int fd);
void setSocketBroadcast(int fd);

// Test-only: with a sink set, send() hands each datagram to it instead of
// opening sockets, so unit tests see the chosen paths without any traffic.
struct BeaconSend {
  enum Path { Group, DefaultRoute, Broadcast } path;
  std::string iface;  // Group: the interface sent on
  IPv4 local{};       // Group: the address the socket is bound to
  IPv4 to{};          // the group or the broadcast address (port 8898)
  std::string payload;
};
using BeaconSink = std::function<void(const BeaconSend&)>;

struct BeaconOptions {
  std::chrono::milliseconds interval{3000};  // between two passes of the sender
  bool listeners = true;  // off (the lab's VELTOSEND_TEST_NO_BEACON): runs open no listeners
  BeaconSink sink;        // test-only, see above
  // Told of listeners, beacons sent, beacons heard and our own group
  // beacons coming back; may be null. Outlives the beacon.
  DiscoveryDiagnostics* diagnostics = nullptr;
};

// The state of the beacon, for the lab suites.
struct BeaconStats {
  bool active = false;
  unsigned long long generation = 0;  // runs started so far
  int senders = 0;                    // sender loops alive
  int listeners = 0;                  // listener loops alive
  int sockets = 0;                    // listening sockets registered in the current run
  unsigned long long sent = 0;        // beacon passes sent
};

// The beacon of this computer: its runs, their sockets and the figures.
// Discovery owns one; tests make their own. Listeners and the sender run on
// threads the object owns; stop() (and the destructor) wakes and joins them.
// The beacon lock guards the run and is never held across a send, a read or
// the registry; the run lock only serialises start() and stop().
class Beacon {
 public:
  Beacon(PeerRegistry& peers, BeaconOptions options = {});
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;
  ~Beacon();

  // Sends one beacon on every path (group per interface or default route, then
  // directed broadcasts). Errors are ignored.
  void send();
  void start();
  void stop();
  BeaconStats stats() const;

 private:
  struct ListenSock;
  bool registerMulticastConn(const std::shared_ptr<ListenSock>& s, unsigned long long gen);
  DiscoveryDiagnostics* diag() const { return options_.diagnostics; }
  void readLoop(const std::shared_ptr<ListenSock>& s);
  void listenBroadcastUDP(unsigned long long gen);
  void listenMulticastOn(const std::optional<NetIface>& iface, unsigned long long gen);
  template <class F>
  void spawnListener(F f);
  void multicastListenLoop(unsigned long long gen);

  PeerRegistry& peers_;
  const BeaconOptions options_;
  std::mutex runMu_;                  // the run lock: start() and stop()
  std::vector<std::thread> threads_;  // the run's sender and listeners (under the run lock)
  mutable std::mutex mu_;  // the beacon lock: guards the run's four fields
  bool running_ = false;
  unsigned long long generation_ = 0;
  std::shared_ptr<StopSignal> stop_;
  std::vector<std::shared_ptr<ListenSock>> socks_;
  std::atomic<int> senders_{0}, listeners_{0};
  std::atomic<unsigned long long> sent_{0};
};

}  // namespace vs
