#include "discovery/peers.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/http/router.h"
#include "core/httpclient.h"
#include "discovery/netif.h"
#include "platform/platform.h"

namespace vs {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr auto kRecentWindow = std::chrono::seconds(30);
constexpr size_t kRecentPruneAbove = 256;
constexpr auto kRecentPruneAge = std::chrono::seconds(120);
constexpr long kProbeTimeoutMs = 650;
// A status record is a few hundred bytes; anything beyond this is cut and then
// fails to decode.
constexpr size_t kProbeMaxReply = 64 * 1024;

// The registry and the recent-notes map, behind the registry lock.
struct Registry {
  std::mutex mu;
  std::map<std::string, LanPeer> peers;
  std::map<std::string, TimePoint> recent;
  std::function<TimePoint()> clock;
  std::chrono::milliseconds expiry = kPeerExpiryDefault;
  int probePort = 8899;
  ProbeFunc probe;
  std::function<std::vector<LanDevice>()> relayRows;
};

Registry& reg() {
  static Registry r;
  return r;
}

// Under the registry lock.
TimePoint nowLocked(const Registry& r) { return r.clock ? r.clock() : Clock::now(); }

bool ignoredAddress(const std::string& ip) { return ip.empty() || http::isLoopbackIP(ip) || isSelfIP(ip); }

// The address in URL host form: IPv6 inside brackets, a zone's "%" escaped.
std::string urlHost(const std::string& ip) {
  if (ip.find(':') == std::string::npos) return ip;
  std::string h = "[";
  for (char c : ip) {
    if (c == '%') h += "%25";
    else h += c;
  }
  return h + "]";
}

// A text field of the status record: absent or null is empty; any other
// non-text value makes the record undecodable.
bool textField(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

nlohmann::ordered_json deviceJSON(const LanDevice& d) {
  nlohmann::ordered_json j;
  j["name"] = d.name;
  j["ip"] = d.ip;
  j["kind"] = d.kind;
  if (!d.os.empty()) j["os"] = d.os;
  if (d.pushable) j["pushable"] = true;
  j["self"] = d.self;
  j["path"] = d.path;
  j["online"] = d.online;
  if (!d.deviceID.empty()) j["device_id"] = d.deviceID;
  if (!d.bondID.empty()) j["bond_id"] = d.bondID;
  return j;
}

ProbeResult parseStatusReply(const std::string& body) {
  ProbeResult r;
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return r;
  bool ok = false;
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return r;
    ok = it->get<bool>();
  }
  std::string service, name, os, kind;
  if (!textField(j, "service", service) || !textField(j, "name", name) || !textField(j, "os", os) ||
      !textField(j, "kind", kind))
    return r;
  if (!ok || service != "VeltoSend") return r;
  r.os = text::trimAsciiSpace(os);
  r.kind = text::asciiLower(text::trimAsciiSpace(kind));
  if (r.kind != "phone" && r.kind != "desktop") {
    std::string o = text::asciiLower(r.os);
    r.kind = (o == "android" || o == "harmonyos" || o == "ios") ? "phone" : "desktop";
  }
  r.name = text::trimAsciiSpace(name);
  if (r.name.empty()) r.name = r.kind == "phone" ? "手机" : "电脑";
  r.ok = true;
  return r;
}

ProbeResult probeVeltoSend(const std::string& ip) {
  ProbeFunc hook;
  int port;
  {
    std::lock_guard lk(reg().mu);
    hook = reg().probe;
    port = reg().probePort;
  }
  if (hook) return hook(ip);
  ClientRequest req;
  req.url = "http://" + urlHost(ip) + ":" + std::to_string(port) + "/api/status";
  req.timeoutMs = kProbeTimeoutMs;
  req.maxReply = kProbeMaxReply;
  ClientResponse res = httpDo(req);
  if (!res.ok()) return {};
  return parseStatusReply(res.body);
}

void rememberPeer(const std::string& ip, const std::string& name, const std::string& kind, const std::string& os,
                  bool pushable) {
  if (ignoredAddress(ip)) return;
  bool fresh = false, changed = false;
  {
    Registry& r = reg();
    std::lock_guard lk(r.mu);
    LanPeer p;
    if (auto it = r.peers.find(ip); it != r.peers.end()) p = it->second;
    fresh = p.Last == TimePoint{};
    p.IP = ip;
    p.Last = nowLocked(r);
    if (pushable) p.Pushable = true;
    if (!os.empty()) {
      if (os != p.OS) changed = true;
      p.OS = os;
    }
    if (kind == "phone") {
      if (!(p.Kind == "desktop" && !pushable)) {
        if (p.Kind != "phone") changed = true;
        p.Kind = "phone";
      }
    } else if (kind == "desktop") {
      if (p.Kind != "desktop") changed = true;
      p.Kind = "desktop";
      if (!name.empty()) {
        if (name != p.Name) changed = true;
        p.Name = name;
      }
    } else if (p.Kind.empty()) {
      p.Kind = "phone";
      changed = true;
    }
    if (!name.empty() && (p.Name.empty() || pushable)) {
      if (name != p.Name) changed = true;
      p.Name = name;
    }
    r.peers[ip] = std::move(p);
  }
  if (fresh || changed) announceChange();
}

void refinePeer(const std::string& ip) {
  ProbeResult p = probeVeltoSend(ip);
  if (p.ok) rememberPeer(ip, p.name, p.kind, p.os, true);
}

void notePeer(const http::Request& req) {
  std::string ip = http::clientIP(req);
  if (ignoredAddress(ip)) return;
  {
    Registry& r = reg();
    std::lock_guard lk(r.mu);
    TimePoint now = nowLocked(r);
    if (auto it = r.recent.find(ip); it != r.recent.end() && now - it->second < kRecentWindow) {
      if (auto p = r.peers.find(ip); p != r.peers.end()) p->second.Last = now;
      return;
    }
    r.recent[ip] = now;
    if (r.recent.size() > kRecentPruneAbove) {
      std::erase_if(r.recent, [&](const auto& kv) { return now - kv.second > kRecentPruneAge; });
    }
  }
  std::thread([ip] {
    ProbeResult p = probeVeltoSend(ip);
    if (p.ok) {
      rememberPeer(ip, p.name, p.kind, p.os, true);
      return;
    }
    LanPeer stored;
    bool known = lookupPeer(ip, stored);
    if (known && stored.Kind == "desktop") rememberPeer(ip, "", "desktop", stored.OS, stored.Pushable);
    else rememberPeer(ip, "", "phone", "", false);
  }).detach();
}

bool isNotedPath(const std::string& path) {
  return path == "/api/status" || path == "/api/files" || path == "/upload" || path.rfind("/topc/", 0) == 0;
}

http::Handler peerMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    if (isNotedPath(req.path())) notePeer(req);
    next(req, res);
  };
}

std::string deviceDisplayName(const std::string& ip, bool self, const std::string& name) {
  if (self) {
    std::string a = deviceAlias("self");
    if (a.empty()) a = deviceAlias(ip);
    return a.empty() ? computerName() : a;
  }
  std::string a = deviceAlias(ip);
  if (!a.empty()) return a;
  return name.empty() ? "手机" : name;
}

std::vector<LanDevice> listDevices() {
  std::vector<LanDevice> out;
  std::string self = localIP();
  LanDevice me;
  me.name = deviceDisplayName(self, true, "");
  me.ip = self;
  me.kind = "desktop";
  me.os = platform::kOSName;
  me.pushable = true;
  me.self = true;
  me.path = "lan";
  me.online = true;
  out.push_back(std::move(me));

  std::vector<LanPeer> live;
  std::function<std::vector<LanDevice>()> relayRows;
  {
    Registry& r = reg();
    std::lock_guard lk(r.mu);
    TimePoint now = nowLocked(r);
    for (auto it = r.peers.begin(); it != r.peers.end();) {
      if (now - it->second.Last > r.expiry) {
        it = r.peers.erase(it);
        continue;
      }
      live.push_back(it->second);
      ++it;
    }
    relayRows = r.relayRows;
  }
  // Display names read the configuration; that lock is not taken under ours.
  std::set<std::string> lanNames;
  for (const LanPeer& p : live) {
    LanDevice d;
    d.kind = p.Kind.empty() ? "phone" : p.Kind;
    std::string name = p.Name;
    if (name.empty() && d.kind == "phone") name = "手机";
    d.name = deviceDisplayName(p.IP, false, name);
    d.ip = p.IP;
    d.os = p.OS;
    d.pushable = p.Pushable;
    d.self = false;
    d.path = "lan";
    d.online = true;
    lanNames.insert(text::asciiLower(d.name));
    out.push_back(std::move(d));
  }
  if (relayRows) {
    for (LanDevice& d : relayRows()) {
      if (lanNames.count(text::asciiLower(d.name))) continue;
      out.push_back(std::move(d));
    }
  }
  return out;
}

bool lookupPeer(const std::string& ip, LanPeer& out) {
  std::lock_guard lk(reg().mu);
  auto it = reg().peers.find(ip);
  if (it == reg().peers.end()) return false;
  out = it->second;
  return true;
}

std::vector<std::string> keepAliveCandidates() {
  std::vector<std::string> ips;
  std::lock_guard lk(reg().mu);
  for (const auto& [ip, p] : reg().peers)
    if (p.Pushable || p.Kind == "desktop") ips.push_back(ip);
  return ips;
}

void setRelayRowsProvider(std::function<std::vector<LanDevice>()> provider) {
  std::lock_guard lk(reg().mu);
  reg().relayRows = std::move(provider);
}

void setPeerClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lk(reg().mu);
  reg().clock = std::move(clock);
}

void setPeerExpiry(std::chrono::milliseconds expiry) {
  std::lock_guard lk(reg().mu);
  reg().expiry = expiry;
}

void setProbePort(int port) {
  std::lock_guard lk(reg().mu);
  reg().probePort = port;
}

void setProbeFunc(ProbeFunc probe) {
  std::lock_guard lk(reg().mu);
  reg().probe = std::move(probe);
}

void resetPeersForTesting() {
  std::lock_guard lk(reg().mu);
  Registry& r = reg();
  r.peers.clear();
  r.recent.clear();
  r.clock = nullptr;
  r.expiry = kPeerExpiryDefault;
  r.probePort = 8899;
  r.probe = nullptr;
  r.relayRows = nullptr;
}

}  // namespace vs
