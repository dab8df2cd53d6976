// The peer registry: the program's one memory of the other devices on the
// LAN. Every discovery path reports sightings to rememberPeer; listDevices
// builds the device list the main window shows.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/http/http.h"
#include "core/json.h"

namespace vs {

struct LanPeer {
  std::string IP;
  std::chrono::steady_clock::time_point Last{};  // unset: never seen (or expired)
  std::string Name;
  std::string Kind;  // "phone" or "desktop"
  std::string OS;
  bool Pushable = false;
};

struct LanDevice {
  std::string name, ip, kind, os;
  bool pushable = false;
  bool self = false;
  std::string path;  // "lan" or "wan"
  bool online = true;
  std::string deviceID, bondID;
};
// The JSON object of a device row, keys in their fixed order, empties left out.
nlohmann::ordered_json deviceJSON(const LanDevice& d);

struct ProbeResult {
  std::string name, kind, os;
  bool ok = false;
};

// GET http://IP:8899/api/status with a 650 ms overall time-out.
ProbeResult probeVeltoSend(const std::string& ip);
// The decision on a status reply body: ok true, service "VeltoSend", kind
// normalised (or inferred from os), name defaulted.
ProbeResult parseStatusReply(const std::string& body);
void rememberPeer(const std::string& ip, const std::string& name, const std::string& kind, const std::string& os,
                  bool pushable);
// Probes the address and, when it answers, remembers it as pushable.
void refinePeer(const std::string& ip);
// Records the sender of a request (probe in the background, at most once per 30 s).
void notePeer(const http::Request& req);
// The paths whose senders are noted: "/api/status", "/api/files", "/upload", "/topc/...".
bool isNotedPath(const std::string& path);
// Wraps the route table: notes senders of the peer routes, never delays them.
http::Handler peerMiddleware(http::Handler next);
std::string deviceDisplayName(const std::string& ip, bool self, const std::string& name);
std::vector<LanDevice> listDevices();
// A copy of one registry entry (false when there is none).
bool lookupPeer(const std::string& ip, LanPeer& out);
// The addresses the keep-alive probes: pushable entries and desktops.
std::vector<std::string> keepAliveCandidates();

// Relay rows for listDevices (installed by the relay subsystem).
void setRelayRowsProvider(std::function<std::vector<LanDevice>()> provider);

// An entry not sighted for this long leaves the device list (and the registry).
constexpr std::chrono::milliseconds kPeerExpiryDefault{150000};

// Seams for tests.
void setPeerClock(std::function<std::chrono::steady_clock::time_point()> clock);
// Test-only: a shorter expiry (the lab suites use it; the program keeps 150 s).
void setPeerExpiry(std::chrono::milliseconds expiry);
void setProbePort(int port);  // 8899
// Replaces the status probe (an empty function restores the HTTP probe), so
// tests of the registry and the scan never touch the network.
using ProbeFunc = std::function<ProbeResult(const std::string& ip)>;
void setProbeFunc(ProbeFunc probe);
void resetPeersForTesting();

}  // namespace vs
