// Identity, bonds, the relay calls, presence, relay transfer and the relay
// client's threads.
#include "relay/wan.h"

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/percent.h"
#include "base/text.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/deploy.h"
#include "core/httpclient.h"
#include "core/notice.h"
#include "relay/relay_address.h"
#include "relay/wan_internal.h"

namespace vs {

namespace wanint {

// A member of another type reads as absent, because get<std::string>() on a number or null would
// throw. Callers therefore test the result for "" instead of catching errors on relay replies.
std::string jstr(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: 1 or "true" reads as false, so a reply with an oddly typed "ok" is
// handled as a refusal.
bool jbool(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace wanint

using wanint::jbool;
using wanint::jstr;

namespace {

constexpr long kJSONTimeoutMs = 15000;
// Five minutes for one whole item, against 15 seconds for a JSON call; a download in pollInboxOnce
// holds up the polling loop for as long as it runs.
constexpr long kTransferTimeoutMs = 300000;
constexpr size_t kJSONReplyLimit = 1 << 20;
constexpr size_t kUploadReplyLimit = 4096;

}  // namespace

// ---------------------------------------------------------------- identity and bonds

std::string randHex(size_t n) {
  std::string raw(n, '\0');
  // n counts bytes, so the text is twice as long: randHex(16) gives 32 hex digits. If the random
  // source fails the result is "", never predictable digits.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) return {};
  return text::hexLower(raw);
}

// The snapshot answers the usual case without a config update. Only when a half is missing does
// the update run, and it tests again inside, so callers racing on a first start end up with the
// same pair.
std::pair<std::string, std::string> ensureDeviceIdentity() {
  {
    AppConfig c = configSnapshot();
    if (!c.deviceID.empty() && !c.deviceSecret.empty()) return {c.deviceID, c.deviceSecret};
  }
  std::pair<std::string, std::string> out;
  // The new identity is used in memory even when the save fails.
  (void)updateConfig([&](AppConfig& c) {
    // Id and secret are made together: if either is missing both are replaced, so a new secret is
    // never joined to an old id.
    if (c.deviceID.empty() || c.deviceSecret.empty()) {  // unless a racing caller made one
      c.deviceID = randHex(16);
      c.deviceSecret = randHex(24);
    }
    // Copied inside the update, so the caller gets what the config holds, whether this call made
    // it or another one did.
    out = {c.deviceID, c.deviceSecret};
  });
  return out;
}

namespace {

std::string stringField(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Tolerant of a damaged config: anything but an array gives no bonds, an entry that is not an
// object is skipped, and a missing or mistyped field becomes "".
std::vector<WanBond> decodeBonds(const nlohmann::ordered_json& list) {
  std::vector<WanBond> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    out.push_back(WanBond{stringField(e, "bond_id"), stringField(e, "token"), stringField(e, "peer_id"),
                          stringField(e, "peer_name"), stringField(e, "peer_kind")});
  }
  return out;
}

// The keys must stay the same as those decodeBonds reads. upsertBond and removeBond rewrite the
// list through this pair, so a new WanBond field has to be added in both or it is lost at the next
// write.
nlohmann::ordered_json encodeBonds(const std::vector<WanBond>& bonds) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& b : bonds) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["bond_id"] = b.bondID;
    o["token"] = b.token;
    o["peer_id"] = b.peerID;
    o["peer_name"] = b.peerName;
    o["peer_kind"] = b.peerKind;
    list.push_back(std::move(o));
  }
  return list;
}

std::vector<WanBond> listBonds() {
  AppConfig c = configSnapshot();
  return c.wanBonds ? decodeBonds(*c.wanBonds) : std::vector<WanBond>{};
}

// The same bonds without their tokens, for output that leaves the relay code, such as the pairing
// status.
std::vector<WanBondPublic> listBondsPublic() {
  std::vector<WanBondPublic> out;
  for (const auto& b : listBonds()) out.push_back({b.bondID, b.peerID, b.peerName, b.peerKind});
  return out;
}

nlohmann::ordered_json bondPublicJSON(const WanBondPublic& b) {
  return nlohmann::ordered_json{
      {"bond_id", b.BondID}, {"peer_id", b.PeerID}, {"peer_name", b.PeerName}, {"peer_kind", b.PeerKind}};
}

void upsertBond(const std::string& bondID, const std::string& token, const std::string& peerID,
                const std::string& peerName, const std::string& peerKind) {
  (void)updateConfig([&](AppConfig& c) {
    // Decoded from the config being updated, not from an earlier listBonds() copy, so a change
    // made in between is not overwritten.
    std::vector<WanBond> bonds = c.wanBonds ? decodeBonds(*c.wanBonds) : std::vector<WanBond>{};
    WanBond nb{bondID, token, peerID, peerName, peerKind};
    bool found = false;
    for (auto& b : bonds) {
      // Matching the peer as well keeps a repeated pairing from adding a second row: with {B1,
      // peer P} stored, an upsert of {B2, peer P} leaves one entry, B2 with its new token.
      if (b.bondID == bondID || b.peerID == peerID) {
        b = nb;
        found = true;
        break;
      }
    }
    if (!found) bonds.push_back(nb);
    c.wanBonds = encodeBonds(bonds);
  });
}

void removeBond(const std::string& bondID) {
  (void)updateConfig([&](AppConfig& c) {
    if (!c.wanBonds) return;
    std::vector<WanBond> keep;
    for (auto& b : decodeBonds(*c.wanBonds))
      if (b.bondID != bondID) keep.push_back(b);
    c.wanBonds = encodeBonds(keep);
  });
}

// The first match wins; when the flag is false the bond is blank and must not be used.
std::pair<WanBond, bool> bondByPeerID(const std::string& peerID) {
  for (const auto& b : listBonds())
    if (b.peerID == peerID) return {b, true};
  return {WanBond{}, false};
}

std::string relayBase() { return relayBaseFor(relayURLSetting(), deploySettings()); }

// ---------------------------------------------------------------- relay calls

static ClientRequest jsonClient(const std::string& method, const std::string& url) {
  ClientRequest r;
  r.method = method;
  r.url = url;
  r.timeoutMs = kJSONTimeoutMs;
  r.maxReply = kJSONReplyLimit;
  r.useProxy = true;
  return r;
}

// A null target means the caller does not care about the reply, so the body is not even parsed. On
// invalid JSON the target keeps its old value; parse is told not to throw and marks the result as
// discarded instead.
static Error decodeInto(const std::string& body, json* target) {
  if (!target) return {};
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) return Error("relay: invalid JSON reply");
  *target = std::move(v);
  return {};
}

// An error means a failed transfer, a status of 300 or above, or a body that is not JSON. A
// refusal sent with status 200 and "ok": false counts as success here, so callers have to look at
// the reply themselves.
Error wanPOST(const std::string& path, const json& body, json* target) {
  ClientRequest r = jsonClient("POST", relayBase() + path);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = jsonMarshal(body);
  ClientResponse res = httpDo(r);
  if (!res.ok()) return Error(res.error);
  if (res.status >= 300) return Error("relay " + path + ": " + text::trimAsciiSpace(res.body));
  return decodeInto(res.body, target);
}

Error wanGETWithAuth(const std::string& path, const std::string& id, const std::string& secret, json* target) {
  ClientRequest r = jsonClient("GET", relayBase() + path);
  // The credentials travel as headers here, which keeps the secret out of the URL; the POST calls
  // carry them in the JSON body.
  r.headers = {{"X-Device-Id", id}, {"X-Device-Secret", secret}};
  ClientResponse res = httpDo(r);
  if (!res.ok()) return Error(res.error);
  if (res.status >= 300) return Error("relay get: " + text::trimAsciiSpace(res.body));
  return decodeInto(res.body, target);
}

// ---------------------------------------------------------------- presence

void RelayClient::refreshPresence() {
  std::vector<WanBond> bonds = listBonds();
  const auto& report = options_.presenceReport;
  if (bonds.empty()) {
    // Without bonds there is nothing to ask, and the report says so with false and no address, as
    // opposed to a call that failed.
    if (report) report({false, {}, {}});
    return;
  }
  auto [id, secret] = ensureDeviceIdentity();
  json list = json::array();
  for (const auto& b : bonds) list.push_back(json{{"bond_id", b.bondID}, {"token", b.token}});
  json body{{"bonds", list}, {"device_id", id}, {"device_secret", secret}, {"kind", "desktop"},
            {"name", computerName()}};
  json reply;
  Error err = wanPOST("/v1/presence", body, &reply);
  // Reported before the error check, so a failed call is reported too; its message is empty when
  // the call succeeded.
  if (report) report({true, relayBase(), err.message()});
  if (err) return;
  auto peers = reply.is_object() ? reply.find("peers") : reply.end();
  if (!reply.is_object() || peers == reply.end() || !peers->is_array()) return;
  bool changed = false;
  std::vector<WanBond> renamed;  // stored after the lock is released
  {
    std::lock_guard lk(mu_);
    for (const auto& p : *peers) {
      std::string dev = jstr(p, "device_id");
      bool online = jbool(p, "online");
      auto it = presence_.find(dev);
      // A device seen for the first time counts as a change even when it is offline. Devices the
      // reply leaves out keep their last known state, as do all of them when the call fails.
      if (it == presence_.end() || it->second != online) changed = true;
      presence_[dev] = online;
      std::string name = jstr(p, "name");
      if (name.empty()) continue;
      std::string kind = jstr(p, "kind");
      for (const auto& b : bonds) {
        // Only a different name causes a store, which spares a config write on each poll; a new
        // kind is saved along with a new name but does not trigger one alone.
        if (b.peerID != dev || b.peerName == name) continue;
        renamed.push_back(WanBond{b.bondID, b.token, b.peerID, name, kind.empty() ? b.peerKind : kind});
      }
    }
  }
  for (const auto& b : renamed) {
    upsertBond(b.bondID, b.token, b.peerID, b.peerName, b.peerKind);
    changed = true;
  }
  if (changed) announceChange();
}

std::vector<WanPeerView> RelayClient::listPeers() const {
  std::vector<WanBond> bonds = listBonds();  // a copy, taken outside the lock
  std::vector<WanPeerView> out;
  std::lock_guard lk(mu_);
  for (const auto& b : bonds) {
    WanPeerView v;
    v.Name = b.peerName;
    // The "wan:" prefix stands where a LAN device has its address; sendItem strips it to get the
    // peer id back.
    v.IP = "wan:" + b.peerID;
    v.Kind = b.peerKind.empty() ? "phone" : b.peerKind;
    v.Self = false;
    v.Path = "wan";
    auto it = presence_.find(b.peerID);
    // A peer the relay has not reported on yet shows as offline.
    v.Online = it != presence_.end() && it->second;
    v.DeviceID = b.peerID;
    v.BondID = b.bondID;
    out.push_back(std::move(v));
  }
  return out;
}

nlohmann::ordered_json peerViewJSON(const WanPeerView& v) {
  nlohmann::ordered_json j{{"name", v.Name}, {"ip", v.IP},         {"kind", v.Kind},
                           {"self", v.Self}, {"path", v.Path},     {"online", v.Online}};
  if (!v.DeviceID.empty()) j["device_id"] = v.DeviceID;
  if (!v.BondID.empty()) j["bond_id"] = v.BondID;
  return j;
}

std::vector<LanDevice> RelayClient::deviceRows() const {
  std::vector<LanDevice> rows;
  for (const auto& v : listPeers()) {
    LanDevice d;
    d.name = v.Name;
    d.ip = v.IP;
    d.kind = v.Kind;
    d.online = v.Online;
    d.deviceID = v.DeviceID;
    d.bondID = v.BondID;
    d.path = "wan";
    d.self = false;
    d.pushable = false;
    rows.push_back(std::move(d));
  }
  return rows;
}

// ---------------------------------------------------------------- transfer

Error pushViaRelayStream(const std::string& peerID, const std::string& name, ByteStream& body, int64_t size) {
  auto [bond, found] = bondByPeerID(peerID);
  if (!found) return Error("未配对");
  auto [id, secret] = ensureDeviceIdentity();
  ClientRequest r;
  r.method = "POST";
  r.url = relayBase() + "/v1/xfer/put";
  // The file name is percent-encoded because a header value cannot hold line breaks or reliably
  // carry non-ASCII text.
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"X-Device-Id", id},
               {"X-Device-Secret", secret},
               {"X-Bond-Id", bond.bondID},
               {"X-Bond-Token", bond.token},
               {"X-To-Device", peerID},
               {"X-Filename", text::queryEscape(name)}};
  // Only a pointer is handed over: the caller's stream must stay alive until httpDo returns, and
  // it is consumed, so a retry needs a fresh one.
  r.bodyStream = &body;
  // Any negative size becomes -1, meaning a length not known in advance.
  r.bodyLength = size >= 0 ? size : -1;
  r.timeoutMs = kTransferTimeoutMs;
  r.maxReply = kUploadReplyLimit;
  r.useProxy = true;
  ClientResponse res = httpDo(r);
  if (!res.ok()) return Error(res.error);
  if (res.status >= 300) return Error("中继发送失败: " + text::trimAsciiSpace(res.body));
  return {};
}

Error RelayClient::sendItem(const std::string& targetIP, const std::string& targetName, const std::string& name,
                           ByteStream& body, int64_t size, std::string& shown) {
  // Checked before anything is sent. An unknown size is negative and passes, so the limit is
  // applied only to sizes the caller states.
  if (size > kRelayItemLimit) return Error("公网中继单文件上限 80MB");
  // "wan:abc" gives the peer id "abc"; a target without the prefix is taken as the id itself.
  std::string peer = targetIP.rfind("wan:", 0) == 0 ? targetIP.substr(4) : targetIP;
  if (Error e = pushViaRelayStream(peer, name, body, size)) return e;
  setUIHint("已公网发给 " + targetName);
  notify("公网已发 · " + targetName, name);
  announceChange();
  shown = name;
  return {};
}

void RelayClient::pollInboxOnce() {
  if (listBonds().empty()) return;
  auto [id, secret] = ensureDeviceIdentity();
  json reply;
  if (wanGETWithAuth("/v1/xfer/pending", id, secret, &reply)) return;
  auto items = reply.is_object() ? reply.find("items") : reply.end();
  if (!reply.is_object() || items == reply.end() || !items->is_array()) return;
  if (!itemStore_) return;  // nowhere to put them: they wait at the relay
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    StreamedGet get(relayBase() + "/v1/xfer/get?id=" + text::queryEscape(jstr(item, "id")),
                    {{"X-Device-Id", id}, {"X-Device-Secret", secret}}, kTransferTimeoutMs);
    // One failed download does not stop the rest: the loop moves on to the next item, with no
    // notice shown for this one.
    if (!get.open().empty() || get.status() >= 300) continue;
    std::string name = jstr(item, "name");
    if (name.empty()) name = "file.bin";
    json stored = itemStore_(get, name);
    if (!jbool(stored, "ok")) continue;
    // The store may save under another name than the sender's, so the notice shows the name it
    // reports and falls back to the sent one.
    std::string shown = jstr(stored, "saved");
    if (shown.empty()) shown = name;
    std::string from = jstr(item, "from_name");
    if (from.empty()) from = "已配对设备";
    notify("公网收到 · " + from, shown);
    setUIHint("公网收到「" + clipPreview(shown) + "」来自 " + from);
    announceChange();
  }
}

// ---------------------------------------------------------------- the client's life

RelayClient::RelayClient(WanItemStore itemStore, RelayClientOptions options)
    : itemStore_(std::move(itemStore)), options_(options) {}

RelayClient::~RelayClient() {
  // Both stop signals are closed before any join, otherwise the joins would wait on threads that
  // still sleep between polls. A call already under way is not cut short, so destruction can last
  // until it returns or times out.
  pollStop_.close();
  {
    std::lock_guard lk(mu_);
    // Closing the current one is enough: startPairHost closes the previous signal whenever it
    // replaces it.
    if (pair_.stop) pair_.stop->close();
  }
  std::vector<PairPoller> pollers;
  std::thread loop;
  {
    std::lock_guard lk(threadsMu_);
    // Threads are moved out under the lock and joined after it is released, as in startPairPoller,
    // so threadsMu_ is not held during a long wait.
    pollers.swap(pairPollers_);
    loop = std::move(pollThread_);
  }
  for (auto& p : pollers) p.thread.join();
  if (loop.joinable()) loop.join();
}

void RelayClient::startPolling() {
  ensureDeviceIdentity();
  std::lock_guard lk(threadsMu_);
  // A second call is harmless: the loop already running is kept.
  if (pollThread_.joinable()) return;
  pollThread_ = std::thread([this] { pollLoop(); });
}

void RelayClient::pollLoop() {
  for (;;) {
    refreshPresence();
    pollInboxOnce();
    // The wait starts after the round's work, so a slow round delays the next one and rounds never
    // overlap. Closing pollStop_ ends the wait early, and the check that follows ends the thread.
    pollStop_.take(options_.pollPeriod);
    if (pollStop_.closed()) return;
  }
}

void RelayClient::unpairBond(const std::string& bondID) {
  std::string token;
  for (const auto& b : listBonds())
    if (b.bondID == bondID) {
      // The token is needed for the relay call and is gone from the config once removeBond has
      // run. That removal happens whatever the relay answers, so a user can unpair while offline.
      token = b.token;
      break;
    }
  auto [id, secret] = ensureDeviceIdentity();
  json body{{"bond_id", bondID}, {"device_id", id}, {"device_secret", secret}, {"token", token}};
  (void)wanPOST("/v1/unpair", body, nullptr);
  removeBond(bondID);
}

}  // namespace vs
