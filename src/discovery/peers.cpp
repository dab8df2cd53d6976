/*
 * Keeps one entry per LAN address and turns the entries into the device list. A request's sender
 * enters through note, which probes it on a background thread; the reply is judged by
 * parseStatusReply and merged by remember. remember works under the registry lock and announces a
 * change only after releasing it. listDevices drops expired entries while it copies the live ones
 * out, then does the naming, key trust and relay work on the copies, unlocked.
 */
#include "discovery/peers.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "core/config.h"
#include "core/devicekey.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/http/router.h"
#include "core/httpclient.h"
#include "discovery/netif.h"
#include "platform/platform.h"

namespace vs {

namespace {

constexpr auto kRecentWindow = std::chrono::seconds(30);
// Old notes are swept only once the map has grown past this. The prune age is four times the
// window, so a swept note had already stopped holding back a probe.
constexpr size_t kRecentPruneAbove = 256;
constexpr auto kRecentPruneAge = std::chrono::seconds(120);
constexpr long kProbeTimeoutMs = 650;
// A status record is a few hundred bytes; anything beyond this is cut and then
// fails to decode.
constexpr size_t kProbeMaxReply = 64 * 1024;

// note and remember both drop these, so this computer never becomes an entry of its own registry;
// listDevices adds its row separately.
bool ignoredAddress(const std::string& ip) { return ip.empty() || http::isLoopbackIP(ip) || isSelfIP(ip); }

// The address in URL host form: IPv6 inside brackets, a zone's "%" escaped.
std::string urlHost(const std::string& ip) {
  if (ip.find(':') == std::string::npos) return ip;
  std::string h = "[";
  for (char c : ip) {
    // For example, fe80::1%eth0 becomes [fe80::1%25eth0]. IPv4 addresses have no colon and were
    // returned unchanged above.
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

// Readers must take a missing optional flag as false and a missing text as empty; self and online
// are written even when false.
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
  if (d.unencrypted) j["unencrypted"] = true;
  if (d.verified) j["verified"] = true;
  if (d.keyChanged) j["key_changed"] = true;
  if (!d.fingerprint.empty()) j["fingerprint"] = d.fingerprint;
  return j;
}

long long jsonPort(const json& v) {
  // Clamped to 1048576 before the cast, so a huge unsigned value cannot turn negative. It stays
  // above 65535, and checkedPeerKey refuses it; negative integers pass through and are refused
  // there too.
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), 1u << 20));
  return v.is_number_integer() ? v.get<long long>() : 0;
}

PeerKey checkedPeerKey(const std::string& deviceKey, long long tlsPort) {
  PublicDeviceKey k;
  // Key and port stand or fall together: a good key with port 0 still gives an empty PeerKey.
  if (tlsPort <= 0 || tlsPort > 65535 || !parseDeviceKey(deviceKey, k)) return {};
  return PeerKey{deviceKey, static_cast<int>(tlsPort)};
}

ProbeResult parseStatusReply(const std::string& body) {
  ProbeResult r;
  // With exceptions turned off, malformed text comes back as a discarded value, so a cut reply
  // ends here as a failed probe.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return r;
  bool ok = false;
  // An absent or null ok counts as false and is refused with the service check below. Each early
  // return hands back r with its ok still false.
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
  // Any kind other than these two is replaced, not only an empty one. With os "HarmonyOS" it
  // becomes phone; with "Windows" or no os at all it becomes desktop.
  if (r.kind != "phone" && r.kind != "desktop") {
    std::string o = text::asciiLower(r.os);
    r.kind = (o == "android" || o == "harmonyos" || o == "ios") ? "phone" : "desktop";
  }
  r.os = text::cleanLabel(r.os);
  r.name = text::cleanLabel(name);
  if (r.name.empty()) r.name = r.kind == "phone" ? "手机" : "电脑";
  // The key is optional: when it is missing or malformed, the record is still accepted, with an
  // empty key.
  if (r.kind == "desktop") {
    auto key = j.find("device_key");
    auto port = j.find("tls_port");
    if (key != j.end() && key->is_string() && port != j.end() && port->is_number_integer())
      r.key = checkedPeerKey(key->get<std::string>(), jsonPort(*port));
  }
  r.ok = true;
  return r;
}

ProbeResult probeVeltoSend(const std::string& ip, int port) {
  ClientRequest req;
  req.url = "http://" + urlHost(ip) + ":" + std::to_string(port) + "/api/status";
  req.timeoutMs = kProbeTimeoutMs;
  req.maxReply = kProbeMaxReply;
  ClientResponse res = httpDo(req);
  if (!res.ok()) return {};
  return parseStatusReply(res.body);
}

std::string deviceDisplayName(const std::string& ip, bool self, const std::string& nameIn) {
  if (self) {
    // An alias stored under "self" wins over one stored for the current address, so it holds when
    // the address changes.
    std::string a = deviceAlias("self");
    if (a.empty()) a = deviceAlias(ip);
    return a.empty() ? text::cleanLabel(computerName()) : a;
  }
  std::string a = deviceAlias(ip);
  if (!a.empty()) return a;
  std::string name = text::cleanLabel(nameIn);
  return name.empty() ? "手机" : name;
}

// ---- the registry -----------------------------------------------------------

PeerRegistry::PeerRegistry(PeerRegistryOptions options) : options_(std::move(options)) {}

PeerRegistry::~PeerRegistry() { tasks_.close(); }

void PeerRegistry::inBackground(std::function<void()> task) { tasks_.run(std::move(task)); }

// Under the registry lock.
PeerRegistry::TimePoint PeerRegistry::now() const {
  // A supplied clock must not call back into the registry, since mu_ is not recursive.
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

ProbeResult PeerRegistry::probe(const std::string& ip) const {
  if (options_.probe) return options_.probe(ip);
  return probeVeltoSend(ip, options_.probePort);
}

// Merges into a copy of the entry and writes it back under one lock. Empty name, os or key values
// never erase what is known, and pushable is only ever raised here; it falls back to false only
// when the entry expires and is made anew.
void PeerRegistry::remember(const std::string& ip, const std::string& nameIn, const std::string& kind,
                            const std::string& osIn, bool pushable, const PeerKey& key) {
  if (ignoredAddress(ip)) return;
  // Whatever path a sighting came by, what a device says about itself is
  // shown only cleaned.
  const std::string name = text::cleanLabel(nameIn), os = text::cleanLabel(osIn);
  bool fresh = false, changed = false;
  {
    std::lock_guard lk(mu_);
    LanPeer p;
    if (auto it = peers_.find(ip); it != peers_.end()) p = it->second;
    // A stored entry has had its time set, so the zero time means that the address was not in the
    // map.
    fresh = p.last == TimePoint{};
    p.ip = ip;
    p.last = now();
    if (pushable) p.pushable = true;
    if (!os.empty()) {
      if (os != p.os) changed = true;
      p.os = os;
    }
    if (kind == "phone") {
      // A sighting that is not pushable cannot turn a desktop into a phone. This also covers
      // note's fallback when another thread records the address as a desktop between its lookup
      // and its remember.
      if (!(p.kind == "desktop" && !pushable)) {
        if (p.kind != "phone") changed = true;
        p.kind = "phone";
      }
    } else if (kind == "desktop") {
      if (p.kind != "desktop") changed = true;
      p.kind = "desktop";
      if (!name.empty()) {
        if (name != p.name) changed = true;
        p.name = name;
      }
    } else if (p.kind.empty()) {
      p.kind = "phone";
      changed = true;
    }
    // A desktop's name was already taken above. For a phone, a sighting that is not pushable may
    // fill in a missing name but not replace one.
    if (!name.empty() && (p.name.empty() || pushable)) {
      if (name != p.name) changed = true;
      p.name = name;
    }
    // The comparison includes the port, so the same key on a new TLS port also counts as a change.
    if (!key.deviceKey.empty() && key != p.key) {
      changed = true;
      p.key = key;
    }
    peers_[ip] = std::move(p);
  }
  // A repeated sighting with nothing new only moves the entry's time forward and is not announced.
  if (fresh || changed) announceChange();
}

// No answer leaves the entry untouched, unlike note, which has the request itself as proof that
// the device is there.
void PeerRegistry::refine(const std::string& ip) {
  ProbeResult p = probe(ip);
  if (p.ok) remember(ip, p.name, p.kind, p.os, true, p.key);
}

void PeerRegistry::refineInBackground(const std::string& ip) {
  inBackground([this, ip] { refine(ip); });
}

void PeerRegistry::note(const std::string& ip) {
  if (ignoredAddress(ip)) return;
  {
    std::lock_guard lk(mu_);
    TimePoint t = now();
    // The window runs from the last probe, not from the last request. For requests at 0, 10 and 31
    // s, the first and third start probes, while the second only refreshes the entry so that it
    // does not expire.
    if (auto it = recent_.find(ip); it != recent_.end() && t - it->second < kRecentWindow) {
      if (auto p = peers_.find(ip); p != peers_.end()) p->second.last = t;
      return;
    }
    // Recorded before the probe starts, so that requests arriving while it runs do not each start
    // another.
    recent_[ip] = t;
    if (recent_.size() > kRecentPruneAbove) {
      std::erase_if(recent_, [&](const auto& kv) { return t - kv.second > kRecentPruneAge; });
    }
  }
  // The address is captured by value because the task can outlive the caller's string.
  inBackground([this, ip] {
    ProbeResult p = probe(ip);
    if (p.ok) {
      remember(ip, p.name, p.kind, p.os, true, p.key);
      return;
    }
    LanPeer stored;
    bool known = lookup(ip, stored);
    // The sender did reach us, so it is recorded even without an answer. A known desktop keeps its
    // kind, and the empty name leaves its stored name alone; anything else is taken for a phone
    // that cannot be pushed to.
    if (known && stored.kind == "desktop") remember(ip, "", "desktop", stored.os, stored.pushable);
    else remember(ip, "", "phone", "", false);
  });
}

std::vector<LanDevice> PeerRegistry::listDevices() {
  std::vector<LanDevice> out;
  // The cached address: this runs for every state snapshot.
  std::string self = selfIP();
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
  RelayRowsProvider relayRows;
  {
    std::lock_guard lk(mu_);
    TimePoint t = now();
    for (auto it = peers_.begin(); it != peers_.end();) {
      // Entries expire only in this loop, so lookup and keepAliveCandidates can still return an
      // overdue one until the next list is built. At the default setting, an entry exactly 150 s
      // old stays.
      if (t - it->second.last > options_.expiry) {
        it = peers_.erase(it);
        continue;
      }
      live.push_back(it->second);
      ++it;
    }
    // Copied so that the call below can run unlocked, even if the provider is replaced meanwhile.
    relayRows = relayRows_;
  }
  // Display names read the configuration; that lock is not taken under ours.
  std::set<std::string> lanNames;
  for (const LanPeer& p : live) {
    LanDevice d;
    d.kind = p.kind.empty() ? "phone" : p.kind;
    std::string name = p.name;
    if (name.empty() && d.kind == "phone") name = "手机";
    d.name = deviceDisplayName(p.ip, false, name);
    d.ip = p.ip;
    d.os = p.os;
    d.pushable = p.pushable;
    d.self = false;
    d.path = "lan";
    d.online = true;
    if (d.kind == "desktop" && !p.key.deviceKey.empty()) {
      // Trust is looked up by the announced name, not the displayed one, which a local alias may
      // have replaced.
      LanKeyTrust trust = lanKeyTrust(p.key.deviceKey, p.name);
      d.verified = trust.verified;
      d.keyChanged = trust.changed;
      PublicDeviceKey key;
      if (parseDeviceKey(p.key.deviceKey, key)) d.fingerprint = humanFingerprint(key);
    }
    // Holds names as displayed, aliases included, with ASCII case ignored. This computer's own
    // name is not in the set, so it hides no relay row.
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

bool PeerRegistry::lookup(const std::string& ip, LanPeer& out) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(ip);
  if (it == peers_.end()) return false;
  out = it->second;
  return true;
}

std::vector<std::string> PeerRegistry::keepAliveCandidates() const {
  std::vector<std::string> ips;
  std::lock_guard lk(mu_);
  for (const auto& [ip, p] : peers_)
    if (p.pushable || p.kind == "desktop") ips.push_back(ip);
  return ips;
}

void PeerRegistry::setRelayRowsProvider(RelayRowsProvider provider) {
  std::lock_guard lk(mu_);
  // An empty provider leaves the relay rows out of the list.
  relayRows_ = std::move(provider);
}

}  // namespace vs
