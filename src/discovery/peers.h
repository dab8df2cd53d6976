// The peer registry: the program's one memory of the other devices on the
// LAN. Every discovery path reports sightings to PeerRegistry::remember;
// listDevices builds the device list the main window shows.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "core/json.h"

namespace vs {

// What a desktop announced of its device key: the key string and the port
// of its TLS listener (0: none). A sighting without one leaves what the entry
// knew.
struct PeerKey {
  std::string deviceKey;  // "<hex>.<hex>", checked where it comes in; "": none
  int tlsPort = 0;
  bool operator==(const PeerKey&) const = default;
};
// The key as announced, or an empty one when the key string does not parse
// or the port is not one.
PeerKey checkedPeerKey(const std::string& deviceKey, long long tlsPort);
// A JSON integer as a port candidate (out of range stays out of range; 0
// for anything else).
long long jsonPort(const nlohmann::json& v);

struct LanPeer {
  std::string ip;
  std::chrono::steady_clock::time_point last{};  // unset: never seen (or expired)
  std::string name;
  std::string kind;  // "phone" or "desktop"
  std::string os;
  bool pushable = false;
  PeerKey key;  // what it announced last
};

struct LanDevice {
  std::string name, ip, kind, os;
  bool pushable = false;
  bool self = false;
  std::string path;  // "lan" or "wan"
  bool online = true;
  std::string deviceID, bondID;
  // A relay row whose items go in plain (the far device has no key):
  // "unencrypted": true, shown as "未加密".
  bool unencrypted = false;
  // A LAN desktop that announced its key: "verified": true when the user
  // pushed to that key before, "key_changed": true when a desktop of that
  // name was known by another key (not pushed to until the user confirms).
  bool verified = false;
  bool keyChanged = false;
  // "fingerprint": that key's, for the user to compare ("" without a key).
  std::string fingerprint;
};
// The JSON object of a device row, keys in their fixed order, empties left out.
nlohmann::ordered_json deviceJSON(const LanDevice& d);

struct ProbeResult {
  std::string name, kind, os;
  bool ok = false;
  PeerKey key;  // "device_key" and "tls_port" of the reply
};

// GET http://IP:port/api/status with a 650 ms overall time-out.
ProbeResult probeVeltoSend(const std::string& ip, int port = 8899);
// The decision on a status reply body: ok true, service "VeltoSend", kind
// normalised (or inferred from os), name defaulted.
ProbeResult parseStatusReply(const std::string& body);
std::string deviceDisplayName(const std::string& ip, bool self, const std::string& name);

// An entry not sighted for this long leaves the device list (and the registry).
constexpr std::chrono::milliseconds kPeerExpiryDefault{150000};

// A status probe; tests replace the HTTP one so that they never touch the network.
using ProbeFunc = std::function<ProbeResult(const std::string& ip)>;
using PeerClock = std::function<std::chrono::steady_clock::time_point()>;
// The relay rows of the device list (supplied by the relay subsystem).
using RelayRowsProvider = std::function<std::vector<LanDevice>()>;

// A registry's settings. The defaults are the program's; tests (and the lab
// build, for the expiry) change them.
struct PeerRegistryOptions {
  PeerClock clock;                                // empty: the steady clock
  std::chrono::milliseconds expiry = kPeerExpiryDefault;
  int probePort = 8899;                           // of the HTTP status probe
  ProbeFunc probe;                                // empty: the HTTP status probe
};

// The registry: one entry per address, and the recent notes that keep a
// sender from being probed more than once per 30 s. Start-up makes one and
// hands it to discovery, the send layer and the web controllers; tests make
// their own.
//
// State: the entries, the recent notes and the installed relay rows provider,
// behind the registry lock. The lock is never held across a probe, a call of
// the provider, a display name (which reads the configuration) or an
// announcement. Probes started in the background (notes, refinements) run on
// threads of their own; the destructor waits for them.
class PeerRegistry {
 public:
  explicit PeerRegistry(PeerRegistryOptions options = {});
  ~PeerRegistry();
  PeerRegistry(const PeerRegistry&) = delete;
  PeerRegistry& operator=(const PeerRegistry&) = delete;

  // The status probe of this registry (the options' probe, or the HTTP one).
  ProbeResult probe(const std::string& ip) const;
  // Merges one sighting; announces a change when the entry is new or changed.
  void remember(const std::string& ip, const std::string& name, const std::string& kind, const std::string& os,
                bool pushable, const PeerKey& key = {});
  // Probes the address and, when it answers, remembers it as pushable.
  void refine(const std::string& ip);
  // refine on a thread of its own.
  void refineInBackground(const std::string& ip);
  // Records the sender of a request, by its address (probe in the
  // background, at most once per 30 s).
  void note(const std::string& ip);
  // This computer, the live entries (expired ones leave), then the relay rows
  // whose name no LAN row has.
  std::vector<LanDevice> listDevices();
  // A copy of one registry entry (false when there is none).
  bool lookup(const std::string& ip, LanPeer& out) const;
  // The addresses the keep-alive probes: pushable entries and desktops.
  std::vector<std::string> keepAliveCandidates() const;

  // Relay rows for listDevices (start-up installs the relay subsystem's).
  void setRelayRowsProvider(RelayRowsProvider provider);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint now() const;
  // Runs the task on a thread the registry owns (joined by its destructor).
  void inBackground(std::function<void()> task);

  const PeerRegistryOptions options_;
  mutable std::mutex mu_;  // the registry lock: guards the three below
  std::map<std::string, LanPeer> peers_;
  std::map<std::string, TimePoint> recent_;
  RelayRowsProvider relayRows_;

  // Background probes; last, so that the destructor waits for them before
  // anything they use goes.
  TaskGroup tasks_;
};

}  // namespace vs
