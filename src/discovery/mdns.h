// DNS-SD over multicast DNS through the system's Avahi daemon.
//
// Advertising: this computer is published as an instance of "_veltosend._tcp"
// in "local" on port 8899, named by mdnsInstanceName(), with the TXT strings
// "VeltoSend", "name=" + computerName() and "os=Linux", in this order. The
// registration lives in this process (libavahi-client over the system D-Bus),
// so the daemon withdraws it when the process ends, however it ends (or when
// the MDNSAdvertiser is destroyed). When
// avahi-daemon is not running (or restarts), the failure is logged as
// "[VeltoSend] dns-sd 启动失败: <error>" and the service is registered as soon as
// the daemon is back; discovery goes on through the beacon and the scan
// meanwhile. A name taken by another host is replaced by Avahi's alternative
// ("veltosend-x #2").
//
// Browsing: browseLANPeersOnce(peers) runs one query of 2.5 s over IPv4 and
// hands every resolved instance, while the query runs, to the peer registry.
//
// All functions are safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "discovery/peers.h"

namespace vs {

class DiscoveryDiagnostics;

inline constexpr const char* kMDNSServiceType = "_veltosend._tcp";
inline constexpr const char* kMDNSDomain = "local";
inline constexpr uint16_t kMDNSPort = 8899;

// The advertisement of this computer's service. Start-up makes one (lifetime:
// the process) and hands its start and stop to Discovery as MDNSHooks; tests
// make their own. Destroying it withdraws the advertisement and ends its
// connection to Avahi.
class MDNSAdvertiser {
 public:
  // diagnostics (may be null, else outliving the advertiser) is told of
  // registrations, renames, failures and withdrawals.
  explicit MDNSAdvertiser(DiscoveryDiagnostics* diagnostics = nullptr);
  ~MDNSAdvertiser();
  MDNSAdvertiser(const MDNSAdvertiser&) = delete;
  MDNSAdvertiser& operator=(const MDNSAdvertiser&) = delete;

  // Starts (or renews) the advertisement with a freshly derived instance
  // name. Without any LAN address it logs "[VeltoSend] mDNS 跳过：拿不到本机 IP"
  // and leaves a running advertisement as it is. The first call connects to
  // Avahi.
  void start();
  // The same as start(); called on every network change.
  void restart();
  // Withdraws the advertisement (shutdown, quit, before an update). A later
  // start() publishes it again.
  void stop();
  // The instance name under which the service is registered right now
  // (after a collision, Avahi's alternative); empty while nothing is
  // published.
  std::string registeredName() const;
  // The host name the Avahi daemon advertises for this computer, such as
  // "desk.local" (after a collision, its alternative "desk-2.local"), as
  // last seen while connected; empty before that and while the daemon is
  // gone. Cheap: the host check asks for it.
  std::string hostName() const;

  // Avahi's objects and what they publish (mdns.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// "veltosend-" + at most 40 bytes derived from computerName() (localIP() with
// dashes when the name leaves nothing).
std::string mdnsInstanceName();
// The derivation itself, from a computer name and this computer's address.
std::string mdnsInstanceNameFor(const std::string& computerName, const std::string& localIP);
// The TXT strings of the advertisement, in order.
std::vector<std::string> mdnsTXT(const std::string& computerName);

// One resolved instance of a browse.
struct MDNSEntry {
  std::string instance;
  std::string hostName;          // as resolved, such as "desk.local" or "desk.local."
  std::string ipv4;              // dotted quad; empty when it resolved to no IPv4 address
  uint16_t port = 0;
  std::vector<std::string> txt;  // in the order they came on the wire
};

// What a browse entry tells the peer registry.
struct MDNSSighting {
  std::string ip, name, kind, os;
  PeerKey key;  // TXT "key=" and "tls_port=" of a desktop, both valid
  bool operator==(const MDNSSighting&) const = default;
};

// The sighting an entry stands for, or nullopt when the entry is skipped (no
// IPv4 address, this computer, a loopback address). TXT: "name=" and "os="
// set name and os to the rest, exactly "kind=phone" or "kind=desktop" sets
// kind, anything else is ignored, later strings override earlier ones. An
// empty name falls back to the host name without one trailing "."; a missing
// kind is "desktop".
std::optional<MDNSSighting> mdnsSighting(const MDNSEntry& entry);

// One query for the instances of `type` in "local" over IPv4, bounded by
// `timeout`. Each instance, once resolved, is handed to onEntry on the
// calling thread while the query runs. Returns when the time is up; an
// error (no daemon, no bus) ends the query early.
Error browseMDNS(const std::string& type, std::chrono::milliseconds timeout,
                 const std::function<void(const MDNSEntry&)>& onEntry);

// One browse pass of 2.5 s for "_veltosend._tcp": every sighting goes to the
// registry (pushable) and is refined by a status probe in a task of its own.
// Errors end the pass and are returned; `found` (optional) gets the number of
// sightings handed over.
Error browseLANPeersOnce(PeerRegistry& peers, int* found = nullptr);

}  // namespace vs
