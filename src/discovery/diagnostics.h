// What discovery has seen, kept so that the page can answer "why is nothing
// found?": per path (the interfaces, mDNS, the beacon, the scan, incoming
// requests against answered probes, the relay's presence calls) the facts,
// and from them a short list of findings, each a stable code with a sentence
// that says what is wrong and what to try.
//
// The paths report through the narrow calls of DiscoveryDiagnostics; the
// findings come from one pure function (deriveFindings) over a snapshot of
// the facts, so the judgement is tested apart from the sockets.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "discovery/netif.h"

namespace vs {

// Time since something happened; nullopt: it never did.
using DiagAge = std::optional<std::chrono::milliseconds>;

// How long a symptom must last before it becomes a finding. The defaults are
// the program's; the lab build shortens them.
struct DiagnosticsThresholds {
  // No beacon, mDNS answer, scan answer or request from another device for
  // this long (counted from the start of discovery): nobody_heard.
  std::chrono::milliseconds quiet{60000};
  // Probes answered by other computers, and none of them reached us, for
  // this long: inbound_blocked.
  std::chrono::milliseconds inboundWait{60000};
  // Presence calls to the relay failing for this long: relay_unreachable.
  std::chrono::milliseconds relayFailing{60000};
  // Beacons sent to the group since our own last came back: multicast_blocked.
  int multicastMisses = 5;
};

// One interface as discovery judged it.
struct DiagIface {
  std::string name;
  std::string address;   // its first IPv4 address (a usable one first); "" when none
  bool isPrivate = false;
  bool chosen = false;   // the interface of this computer's LAN address
  // Why it is not the chosen one: "loopback", "down", "virtual", "no_ipv4",
  // "link_local", "public", "not_preferred"; "" for the chosen one.
  std::string leftOut;
};

// The interfaces in the order given, judged; `chosen` names the interface of
// this computer's LAN address ("" when there is none).
std::vector<DiagIface> describeInterfaces(const std::vector<NetIface>& ifaces, const std::string& chosen);

struct DiagMDNS {
  enum class Daemon { Unknown, Reachable, Unreachable };
  enum class Registration { None, Registered, Failed };
  Daemon daemon = Daemon::Unknown;
  Registration registration = Registration::None;
  std::string name;      // the registered instance name
  bool renamed = false;  // registered under Avahi's alternative after a collision
  std::string error;     // why registering failed (or why the daemon is unreachable)
  DiagAge lastBrowse;
  int browseFound = 0;   // instances of other devices the last pass resolved
  std::string browseError;
  DiagAge lastAnswer;    // last pass that found another device
};

struct DiagBeacon {
  std::vector<std::string> groupIfaces;  // interfaces with a group listener in the current run
  bool broadcastListener = false;
  unsigned long long sent = 0;           // beacon passes
  DiagAge heard;                         // last valid beacon of another device
  std::string heardFrom, heardName;
  DiagAge ownHeard;                      // our own beacon back on a group socket
  int groupSentSinceOwnHeard = 0;        // group beacons sent since then (or ever)
};

struct DiagScan {
  unsigned long long scans = 0;
  DiagAge last;
  int probed = 0, answered = 0;          // of the last scan
  DiagAge lastAnswer;                    // last scan that found a device
};

struct DiagIncoming {
  DiagAge last;                          // last request from another LAN device
  std::string from;
  DiagAge probeAnswered;                 // last probe another computer answered
  std::string probeAnsweredBy;
  DiagAge firstProbeAnswered;            // first such answer since start
};

struct DiagRelay {
  bool called = false;                   // a presence call was made (there are bonds)
  std::string address;
  DiagAge last;
  bool ok = false;
  std::string error;
  DiagAge failingSince;                  // first failure of the current run of failures
};

// A snapshot of everything above, ages measured at one moment.
struct DiagnosticsFacts {
  DiagAge running;                       // since discovery started
  std::vector<DiagIface> interfaces;
  DiagMDNS mdns;
  DiagBeacon beacon;
  DiagScan scan;
  DiagIncoming incoming;
  DiagRelay relay;
};

struct DiagFinding {
  std::string code;
  std::string text;
  bool operator==(const DiagFinding&) const = default;
};

// The findings the facts support, most telling first: no_private_address,
// nobody_heard, multicast_blocked, inbound_blocked, mdns_unavailable,
// relay_unreachable. Without a LAN address only the relay's finding can join
// the first (the others follow from it). None when all is well.
std::vector<DiagFinding> deriveFindings(const DiagnosticsFacts& facts, const DiagnosticsThresholds& thresholds);

// {"findings":[...],"interfaces":[...],"mdns":{...},"beacon":{...},"scan":{...},
//  "incoming":{...},"relay":{...}}; ages in whole seconds, null for never.
nlohmann::ordered_json diagnosticsJSON(const DiagnosticsFacts& facts, const std::vector<DiagFinding>& findings);

// What one presence pass of the relay client came to.
struct RelayPresenceReport {
  bool called = false;   // false: no bonds, no call
  std::string relay;     // the relay's base address
  std::string error;     // empty: the call succeeded
};

struct DiagnosticsOptions {
  DiagnosticsThresholds thresholds;
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

// The program's record of discovery. Start-up makes one and hands it to
// discovery (beacon, scan, keep-alive), the mDNS advertiser and browse, the
// relay client's presence hook, the request middleware and the UI controller;
// tests make their own.
//
// State: the facts behind one lock, a leaf: it is held only to copy or
// update them, never across a call out of this object.
class DiscoveryDiagnostics {
 public:
  explicit DiscoveryDiagnostics(DiagnosticsOptions options = {});
  DiscoveryDiagnostics(const DiscoveryDiagnostics&) = delete;
  DiscoveryDiagnostics& operator=(const DiscoveryDiagnostics&) = delete;

  const DiagnosticsThresholds& thresholds() const { return options_.thresholds; }

  // Discovery
  void discoveryStarted();

  // mDNS
  void mdnsRegistered(const std::string& name, bool renamed);
  // daemonMissing: the daemon (or the bus to it) cannot be reached.
  void mdnsFailed(const std::string& error, bool daemonMissing);
  void mdnsWithdrawn();
  // One browse pass: the other devices it resolved, or why it failed.
  void mdnsBrowsed(int found, const std::string& error);

  // The beacon
  void beaconListenerOpened(const std::string& groupIface, bool group);
  void beaconListenersClosed();
  void beaconSent(int groupPaths);
  void beaconHeard(const std::string& from, const std::string& name);
  void ownMulticastHeard();

  // The scan and the keep-alive
  void scanFinished(int probed, int answered);
  void probeAnswered(const std::string& ip, const std::string& kind);

  // A request from another address (loopback and this computer's own are
  // left out here).
  void incoming(const std::string& ip);

  // The relay client's presence pass (its hook).
  void relayPresence(const RelayPresenceReport& report);

  // A snapshot (the interfaces are enumerated now, outside the lock).
  DiagnosticsFacts facts() const;
  std::vector<DiagFinding> findings() const;
  nlohmann::ordered_json toJSON() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint now() const;

  const DiagnosticsOptions options_;
  mutable std::mutex mu_;  // guards everything below
  std::optional<TimePoint> started_;
  DiagMDNS::Daemon daemon_ = DiagMDNS::Daemon::Unknown;
  DiagMDNS::Registration registration_ = DiagMDNS::Registration::None;
  std::string mdnsName_, mdnsError_, browseError_;
  bool renamed_ = false;
  std::optional<TimePoint> lastBrowse_, lastMDNSAnswer_;
  int browseFound_ = 0;
  std::vector<std::string> groupIfaces_;
  bool broadcastListener_ = false;
  unsigned long long sent_ = 0;
  std::optional<TimePoint> heard_, ownHeard_;
  std::string heardFrom_, heardName_;
  int groupSentSinceOwn_ = 0;
  unsigned long long scans_ = 0;
  std::optional<TimePoint> lastScan_, lastScanAnswer_;
  int probed_ = 0, answered_ = 0;
  std::optional<TimePoint> incoming_, probeOk_, firstProbeOk_;
  std::string incomingFrom_, probeOkBy_;
  // A caller seen lately and whether it was this computer: the self test
  // enumerates the interfaces, too dear for every request.
  std::string selfCheckedIP_;
  bool selfCheckedWasSelf_ = false;
  std::optional<TimePoint> selfCheckedAt_;
  bool relayCalled_ = false, relayOk_ = false;
  std::string relayAddress_, relayError_;
  std::optional<TimePoint> relayLast_, relayFailingSince_;
};

}  // namespace vs
