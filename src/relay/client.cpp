// Identity, bonds, the relay calls, presence, relay transfer and the relay
// client's threads.
#include "relay/client.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/percent.h"
#include "base/text.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/deploy.h"
#include "core/devicekey.h"
#include "core/sealed_item.h"
#include "core/httpclient.h"
#include "relay/relay_address.h"
#include "relay/client_internal.h"

namespace vs {

namespace relayint {

std::string jstr(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool jbool(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace relayint

using relayint::jbool;
using relayint::jstr;

namespace {

constexpr long kJSONTimeoutMs = 15000;
constexpr size_t kJSONReplyLimit = 1 << 20;
constexpr size_t kUploadReplyLimit = 4096;

}  // namespace

// ---------------------------------------------------------------- identity and bonds

std::string randHex(size_t n) {
  std::string raw(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) return {};
  return text::hexLower(raw);
}

std::pair<std::string, std::string> ensureDeviceIdentity(const RelayEvents& events) {
  {
    AppConfig c = configSnapshot();
    if (!c.deviceID.empty() && !c.deviceSecret.empty()) return {c.deviceID, c.deviceSecret};
  }
  std::pair<std::string, std::string> out;
  // The new identity is used in memory even when the save fails.
  Error err = updateConfig([&](AppConfig& c) {
    if (c.deviceID.empty() || c.deviceSecret.empty()) {  // unless a racing caller made one
      auto keys = programDeviceKeys();
      c.deviceID = keys ? deriveDeviceID(keys->publicKey()) : randHex(16);
      c.deviceSecret = randHex(24);
    }
    out = {c.deviceID, c.deviceSecret};
  });
  if (err && events) events({.kind = RelayEvent::Kind::IdentityNotSaved, .error = err.message()});
  return out;
}

bool adoptKeyIdentity() {
  auto keys = programDeviceKeys();
  if (!keys) return false;
  const std::string derived = deriveDeviceID(keys->publicKey());
  bool changed = false;
  // Whether the change reached the file or not, the new identity is used.
  (void)updateConfig([&](AppConfig& c) {
    if (c.deviceID.empty() || c.deviceID == derived) return;
    if (c.wanBonds && !decodeBonds(*c.wanBonds).empty()) return;  // bonds name this id: it is ours
    c.deviceID = derived;
    c.deviceSecret = randHex(24);
    changed = true;
  });
  return changed;
}

std::string ownDeviceKey() {
  auto keys = programDeviceKeys();
  return keys ? keys->publicKeyString() : std::string();
}

namespace {

std::string stringField(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<RelayBond> decodeBonds(const nlohmann::ordered_json& list) {
  std::vector<RelayBond> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    // The name is shown: stored before names were cleaned, or edited by
    // hand, it is cleaned as it is read.
    RelayBond b{stringField(e, "bond_id"), stringField(e, "token"), stringField(e, "peer_id"),
                text::cleanLabel(stringField(e, "peer_name")), stringField(e, "peer_kind")};
    // A key that does not parse was not learnt from a device: none.
    PublicDeviceKey key;
    if (parseDeviceKey(stringField(e, "peer_key"), key)) b.peerKey = deviceKeyString(key);
    out.push_back(std::move(b));
  }
  return out;
}

nlohmann::ordered_json encodeBonds(const std::vector<RelayBond>& bonds) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& b : bonds) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["bond_id"] = b.bondID;
    o["token"] = b.token;
    o["peer_id"] = b.peerID;
    o["peer_name"] = b.peerName;
    o["peer_kind"] = b.peerKind;
    if (!b.peerKey.empty()) o["peer_key"] = b.peerKey;
    list.push_back(std::move(o));
  }
  return list;
}

std::vector<RelayBond> listBonds() {
  AppConfig c = configSnapshot();
  return c.wanBonds ? decodeBonds(*c.wanBonds) : std::vector<RelayBond>{};
}

std::vector<RelayBondPublic> listBondsPublic() {
  std::vector<RelayBondPublic> out;
  for (const auto& b : listBonds()) {
    RelayBondPublic p{b.bondID, b.peerID, b.peerName, b.peerKind};
    PublicDeviceKey key;
    if (parseDeviceKey(b.peerKey, key)) {
      p.encrypted = true;
      p.fingerprint = humanFingerprint(key);
    }
    out.push_back(std::move(p));
  }
  return out;
}

nlohmann::ordered_json bondPublicJSON(const RelayBondPublic& b) {
  return nlohmann::ordered_json{{"bond_id", b.bondID},     {"peer_id", b.peerID},
                                {"peer_name", b.peerName}, {"peer_kind", b.peerKind},
                                {"encrypted", b.encrypted}, {"fingerprint", b.fingerprint}};
}

Error upsertBond(const std::string& bondID, const std::string& token, const std::string& peerID,
                 const std::string& peerName, const std::string& peerKind, const std::string& peerKey) {
  return updateConfig([&](AppConfig& c) {
    std::vector<RelayBond> bonds = c.wanBonds ? decodeBonds(*c.wanBonds) : std::vector<RelayBond>{};
    RelayBond nb{bondID, token, peerID, peerName, peerKind, peerKey};
    bool found = false;
    for (auto& b : bonds) {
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

Error removeBond(const std::string& bondID) {
  return updateConfig([&](AppConfig& c) {
    if (!c.wanBonds) return;
    std::vector<RelayBond> keep;
    for (auto& b : decodeBonds(*c.wanBonds))
      if (b.bondID != bondID) keep.push_back(b);
    c.wanBonds = encodeBonds(keep);
  });
}

std::pair<RelayBond, bool> bondByPeerID(const std::string& peerID) {
  for (const auto& b : listBonds())
    if (b.peerID == peerID) return {b, true};
  return {RelayBond{}, false};
}

namespace {

// "wan_unpairs": entries that are not objects, or name no bond, are skipped.
std::vector<PendingUnpair> unpairsOf(const AppConfig& c) {
  std::vector<PendingUnpair> out;
  if (!c.wanUnpairs || !c.wanUnpairs->is_array()) return out;
  for (const auto& e : *c.wanUnpairs) {
    if (!e.is_object()) continue;
    PendingUnpair u{stringField(e, "bond_id"), stringField(e, "token")};
    if (!u.bondID.empty()) out.push_back(std::move(u));
  }
  return out;
}

void storeUnpairs(AppConfig& c, const std::vector<PendingUnpair>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& u : list) out.push_back(nlohmann::ordered_json{{"bond_id", u.bondID}, {"token", u.token}});
  c.wanUnpairs = std::move(out);
}

}  // namespace

std::vector<PendingUnpair> pendingUnpairs() { return unpairsOf(configSnapshot()); }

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

static Error decodeInto(const std::string& body, json* target) {
  if (!target) return {};
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded()) return Error("relay: invalid JSON reply");
  *target = std::move(v);
  return {};
}

void signRelayCall(http::HeaderList& headers, std::string_view method, const std::string& target,
                   const std::string& deviceID, std::string_view bodyHashHex) {
  auto keys = programDeviceKeys();
  if (!keys) return;
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  headers.emplace_back("X-Device-Key", keys->publicKeyString());
  headers.emplace_back("X-Device-Time", std::to_string(t));
  headers.emplace_back("X-Device-Signature", keys->sign(callSigningText(method, target, deviceID, t, bodyHashHex)));
}

http::HeaderList relayAuthHeaders(std::string_view method, const std::string& target, const std::string& id,
                                  const std::string& secret, std::string_view bodyHashHex) {
  http::HeaderList h{{"X-Device-Id", id}, {"X-Device-Secret", secret}};
  const std::string noBody = bodyHashHex.empty() ? bodyHash("") : std::string();
  signRelayCall(h, method, target, id, bodyHashHex.empty() ? std::string_view(noBody) : bodyHashHex);
  return h;
}

namespace {

// The relay refused this device's secret or key: the id may have been taken
// by someone who learnt it (adoptKeyIdentity decides).
bool secretRefused(const ClientResponse& res) {
  if (res.status != 401) return false;
  const std::string why = text::trimAsciiSpace(res.body);
  return (why == "wrong device secret" || why == "device key mismatch") && adoptKeyIdentity();
}

}  // namespace

Error relayPOST(const std::string& path, const json& body, json* target) {
  json sent = body;
  ClientResponse res;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ClientRequest r = jsonClient("POST", relayBase() + path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = jsonMarshal(sent);
    std::string id = relayint::jstr(sent, "device_id");
    if (!id.empty()) signRelayCall(r.headers, "POST", path, id, bodyHash(r.body));
    res = httpDo(r);
    if (!res.ok()) return Error(res.error);
    // Once, with the identity the key derives, when the old one was taken.
    if (attempt == 0 && !id.empty() && secretRefused(res)) {
      auto [newID, newSecret] = ensureDeviceIdentity();
      sent["device_id"] = newID;
      sent["device_secret"] = newSecret;
      continue;
    }
    break;
  }
  if (res.status >= 300) return Error("relay " + path + ": " + text::trimAsciiSpace(res.body));
  return decodeInto(res.body, target);
}

Error relayGETWithAuth(const std::string& path, const std::string& id, const std::string& secret, json* target,
                       int waitSeconds, std::function<bool()> cancelled) {
  ClientRequest r = jsonClient("GET", relayBase() + path);
  r.timeoutMs += waitSeconds * 1000L;  // the relay holds the reply up to then
  r.cancelled = std::move(cancelled);
  r.headers = relayAuthHeaders("GET", path, id, secret);
  ClientResponse res = httpDo(r);
  if (!res.ok()) return Error(res.error);
  if (res.status >= 300) {
    (void)secretRefused(res);  // the next call goes with the new identity
    return Error("relay get: " + text::trimAsciiSpace(res.body));
  }
  return decodeInto(res.body, target);
}

// ---------------------------------------------------------------- presence

void RelayClient::refreshPresence() {
  std::vector<RelayBond> bonds = listBonds();
  const auto& report = options_.presenceReport;
  if (bonds.empty()) {
    if (report) report({false, {}, {}});
    return;
  }
  auto [id, secret] = ensureDeviceIdentity(events_);
  json list = json::array();
  for (const auto& b : bonds) list.push_back(json{{"bond_id", b.bondID}, {"token", b.token}});
  json body{{"bonds", list}, {"device_id", id}, {"device_secret", secret}, {"kind", "desktop"},
            {"name", computerName()}};
  json reply;
  Error err = relayPOST("/v1/presence", body, &reply);
  if (report) report({true, relayBase(), err.message()});
  if (err) return;
  auto peers = reply.is_object() ? reply.find("peers") : reply.end();
  if (!reply.is_object() || peers == reply.end() || !peers->is_array()) return;
  bool changed = false;
  std::vector<RelayBond> renamed;  // stored after the lock is released
  std::vector<std::string> keyChangedNames;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : *peers) {
      std::string dev = jstr(p, "device_id");
      bool online = jbool(p, "online");
      auto it = presence_.find(dev);
      if (it == presence_.end() || it->second != online) changed = true;
      presence_[dev] = online;
      std::string name = text::cleanLabel(jstr(p, "name"));
      std::string kind = jstr(p, "kind");
      PublicDeviceKey announced;
      const bool hasKey = parseDeviceKey(jstr(p, "device_key"), announced);
      for (const auto& b : bonds) {
        if (b.peerID != dev) continue;
        RelayBond nb = b;
        if (hasKey && !b.peerKey.empty() && deviceKeyString(announced) != b.peerKey) {
          // Not this bond's device any more, or the relay lies: nothing
          // goes to it or is taken from it until it is paired again.
          if (keyChanged_.insert(b.bondID).second) keyChangedNames.push_back(b.peerName);
          continue;
        }
        // A bond from before devices had keys learns the key on first sight.
        if (hasKey && b.peerKey.empty()) nb.peerKey = deviceKeyString(announced);
        if (!name.empty() && b.peerName != name) {
          nb.peerName = name;
          if (!kind.empty()) nb.peerKind = kind;
        }
        if (nb.peerName != b.peerName || nb.peerKey != b.peerKey) renamed.push_back(std::move(nb));
      }
    }
  }
  for (const auto& b : renamed) {
    // A new name the file missed is in memory and goes out with the next
    // save that succeeds; the bond itself was saved when it was made.
    (void)upsertBond(b.bondID, b.token, b.peerID, b.peerName, b.peerKind, b.peerKey);
    changed = true;
  }
  for (const auto& n : keyChangedNames) this->report({.kind = RelayEvent::Kind::KeyChanged, .device = n});
  if (changed || !keyChangedNames.empty()) announceChange();
}

std::vector<RelayPeerView> RelayClient::listPeers() const {
  std::vector<RelayBond> bonds = listBonds();  // a copy, taken outside the lock
  std::vector<RelayPeerView> out;
  std::lock_guard lk(mu_);
  for (const auto& b : bonds) {
    RelayPeerView v;
    v.name = b.peerName;
    v.ip = "wan:" + b.peerID;
    v.kind = b.peerKind.empty() ? "phone" : b.peerKind;
    v.self = false;
    v.path = "wan";
    auto it = presence_.find(b.peerID);
    v.online = it != presence_.end() && it->second;
    v.deviceID = b.peerID;
    v.bondID = b.bondID;
    v.encrypted = !b.peerKey.empty();
    v.keyChanged = keyChanged_.count(b.bondID) > 0;
    out.push_back(std::move(v));
  }
  return out;
}

nlohmann::ordered_json peerViewJSON(const RelayPeerView& v) {
  nlohmann::ordered_json j{{"name", v.name}, {"ip", v.ip},         {"kind", v.kind},
                           {"self", v.self}, {"path", v.path},     {"online", v.online}};
  if (!v.deviceID.empty()) j["device_id"] = v.deviceID;
  if (!v.bondID.empty()) j["bond_id"] = v.bondID;
  j["encrypted"] = v.encrypted;
  if (v.keyChanged) j["key_changed"] = true;
  return j;
}

std::vector<LanDevice> RelayClient::deviceRows() const {
  std::vector<LanDevice> rows;
  for (const auto& v : listPeers()) {
    LanDevice d;
    d.name = v.name;
    d.ip = v.ip;
    d.kind = v.kind;
    d.online = v.online;
    d.deviceID = v.deviceID;
    d.bondID = v.bondID;
    d.unencrypted = !v.encrypted;
    d.path = "wan";
    d.self = false;
    d.pushable = false;
    rows.push_back(std::move(d));
  }
  return rows;
}

// ---------------------------------------------------------------- transfer

Error pushViaRelayStream(const std::string& peerID, const std::string& name, ByteStream& body, int64_t size,
                         std::chrono::milliseconds stallWindow, std::string* itemID) {
  auto [bond, found] = bondByPeerID(peerID);
  if (!found) return Error("未配对");
  auto [id, secret] = ensureDeviceIdentity();
  ClientRequest r;
  r.method = "POST";
  r.url = relayBase() + "/v1/xfer/put";
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"X-Bond-Id", bond.bondID},
               {"X-Bond-Token", bond.token},
               {"X-To-Device", peerID},
               {"X-Filename", text::queryEscape(name)}};
  // The item's bytes are not in the signature: sealed items carry their own check.
  for (auto& h : relayAuthHeaders("POST", "/v1/xfer/put", id, secret, kStreamedBody)) r.headers.push_back(std::move(h));
  r.bodyStream = &body;
  r.bodyLength = size >= 0 ? size : -1;
  r.stallMs = static_cast<long>(stallWindow.count());
  r.maxReply = kUploadReplyLimit;
  r.useProxy = true;
  ClientResponse res = httpDo(r);
  if (!res.ok()) return Error(res.error);
  if (res.status >= 300) return Error("中继发送失败: " + text::trimAsciiSpace(res.body));
  if (itemID) *itemID = jstr(json::parse(res.body, nullptr, false), "id");
  return {};
}

namespace {

// A body of unknown length, kept in an unnamed private file until its length
// is known (sealing needs it up front). At most `limit` bytes.
class SpooledBody {
 public:
  Error fill(ByteStream& in, int64_t limit) {
    file_ = std::tmpfile();
    if (!file_) return Error::fromErrno(errno, "open", "a temporary file");
    std::vector<char> buf(256 * 1024);
    for (;;) {
      long long n = in.read(buf.data(), buf.size());
      if (n < 0) return Error(in.error());
      if (n == 0) break;
      size_ += n;
      if (size_ > limit) return Error("公网中继单文件上限 80MB");
      if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n))
        return Error::fromErrno(errno, "write", "a temporary file");
    }
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
      return Error::fromErrno(errno, "write", "a temporary file");
    stream_ = std::make_unique<FdByteStream>(fileno(file_));
    return {};
  }
  ~SpooledBody() {
    if (file_) std::fclose(file_);
  }
  ByteStream& stream() { return *stream_; }
  int64_t size() const { return size_; }

 private:
  std::FILE* file_ = nullptr;
  std::unique_ptr<FdByteStream> stream_;
  int64_t size_ = 0;
};

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Error RelayClient::sendItem(const std::string& targetIP, const std::string& targetName, const std::string& name,
                           ByteStream& body, int64_t size, std::string& shown) {
  if (size > kRelayItemLimit) return Error("公网中继单文件上限 80MB");
  std::string peer = targetIP.rfind("wan:", 0) == 0 ? targetIP.substr(4) : targetIP;
  auto [bond, found] = bondByPeerID(peer);
  if (!found) return Error("未配对");
  {
    std::lock_guard lk(mu_);
    if (keyChanged_.count(bond.bondID)) return Error("对方设备密钥已改变，请重新配对后再发送");
  }
  auto keys = programDeviceKeys();
  ByteStream* upload = &body;
  int64_t uploadSize = size;
  std::string relayName = name;
  SpooledBody spooled;
  std::unique_ptr<SealingByteStream> sealed;
  std::unique_ptr<PrefetchByteStream> ahead;  // seals while the upload sends
  if (!bond.peerKey.empty() && keys) {
    // End to end: the relay gets the sealed bytes and a name that says
    // nothing but the item's nonce.
    if (size < 0) {
      if (Error e = spooled.fill(body, kRelayItemLimit)) return e;
      upload = &spooled.stream();
      size = spooled.size();
    }
    const std::string nonce = newItemNonce();
    ItemKey key;
    if (Error e = deriveItemKey(keys->boxSecret().data(), {bond.bondID, keys->publicKeyString(), bond.peerKey}, true,
                                nonce, key))
      return Error("加密失败: " + e.message());
    sealed = std::make_unique<SealingByteStream>(
        *upload, key, nonce, SealedHeader{name, static_cast<uint64_t>(size), "file", unixSeconds()});
    OPENSSL_cleanse(key.data(), key.size());
    ahead = std::make_unique<PrefetchByteStream>(*sealed);
    upload = ahead.get();
    uploadSize = static_cast<int64_t>(sealed->sealedSize());
    // The relay's limit is on what it stores: the sealed length (an item a
    // few chunks' tags under 80 MiB may not fit once sealed).
    if (uploadSize > kRelayItemLimit) return Error("公网中继单文件上限 80MB");
    relayName = sealedItemName(nonce);
  } else if (refuseUnencryptedEnabled()) {
    return Error("对方设备不支持加密，已按设置拒绝经中继发送");
  }
  std::string itemID;
  if (Error e = pushViaRelayStream(peer, relayName, *upload, uploadSize, options_.transferStall, &itemID)) {
    ahead.reset();  // nothing reads the sealer after this
    if (sealed && !sealed->error().empty()) return Error(sealed->error());
    return e;
  }
  if (!itemID.empty()) {
    std::lock_guard lk(mu_);
    if (sent_.size() >= kDeliveryWatchLimit) sent_.erase(sent_.begin());
    sent_.push_back({itemID, targetName, name, std::chrono::steady_clock::now() + kDeliveryWatchTime, {},
                     options_.deliveryRecheck});
  }
  report({.kind = RelayEvent::Kind::Sent, .device = targetName, .item = name});
  announceChange();
  shown = name;
  return {};
}

namespace {

// Tells the relay about a fetched item: "/v1/xfer/ack" (stored or not) or
// "/v1/xfer/delete". A relay that does not know the call counted the item
// fetched as its bytes went out; either way nothing more is to be done here.
Error settleAtRelay(const std::string& path, const std::string& itemID, const json& extra = json::object()) {
  auto [id, secret] = ensureDeviceIdentity();
  json body{{"device_id", id}, {"device_secret", secret}, {"id", itemID}};
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return relayPOST(path, body, nullptr);
}

bool holdsBond(const std::string& bondID) {
  for (const auto& b : listBonds())
    if (b.bondID == bondID) return true;
  return false;
}

}  // namespace

void RelayClient::pollInboxOnce() { (void)pollInbox(0); }

RelayClient::InboxPass RelayClient::pollInbox(int waitSeconds) {
  InboxPass pass;
  // Unpairs the relay has not taken yet: their bonds' items are held back
  // below (the relay drops them once it takes the unpair).
  flushUnpairs();
  if (listBonds().empty()) return pass;
  auto [id, secret] = ensureDeviceIdentity(events_);
  json reply;
  const std::string path =
      waitSeconds > 0 ? "/v1/xfer/pending?wait=" + std::to_string(waitSeconds) : std::string("/v1/xfer/pending");
  if (relayGETWithAuth(path, id, secret, &reply, waitSeconds, [this] { return pollStop_.closed(); })) return pass;
  auto items = reply.is_object() ? reply.find("items") : reply.end();
  if (!reply.is_object() || items == reply.end() || !items->is_array()) return pass;
  pass.answered = true;
  if (!itemStore_) return pass;  // nowhere to put them: they wait at the relay
  size_t gone = 0;
  {
    // Failed arrivals the relay no longer lists are gone there (expired,
    // or their bond ended): nothing is left to show or delete.
    std::lock_guard lk(mu_);
    gone = std::erase_if(arrivals_, [&](const RelayFailedArrival& a) {
      return std::none_of(items->begin(), items->end(), [&](const json& i) { return jstr(i, "id") == a.id; });
    });
    std::erase_if(refused_, [&](const std::string& r) {
      return std::none_of(items->begin(), items->end(), [&](const json& i) { return jstr(i, "id") == r; });
    });
  }
  bool changed = gone > 0;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const std::string itemID = jstr(item, "id");
    const std::string bondID = jstr(item, "bond_id");
    // Read for each item: an unpair made while this pass runs holds back
    // what it covers.
    std::vector<PendingUnpair> waiting = pendingUnpairs();
    if (bondID.empty()) {
      // A relay that does not say which bond an item came on: while it may
      // still hold a bond ended here, nothing it lists can be told to be ours.
      if (!waiting.empty()) break;
    } else {
      if (std::any_of(waiting.begin(), waiting.end(), [&](const PendingUnpair& u) { return u.bondID == bondID; }))
        continue;
      if (!holdsBond(bondID)) {
        // A bond the relay recorded that this computer never kept (a join
        // that landed after the host stopped waiting): not ours to store.
        // While a pairing is under way it may be this one, not saved yet.
        if (!pairingUnderWay()) (void)settleAtRelay("/v1/xfer/delete", itemID);
        continue;
      }
    }
    {
      std::lock_guard lk(mu_);
      auto it = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const auto& a) { return a.id == itemID; });
      if (it != arrivals_.end() && it->failures >= kRelayStoreAttempts) continue;  // the user decides
    }
    {
      std::lock_guard lk(mu_);
      if (refused_.count(itemID)) continue;  // refused once: a relay that lists it again gets no second look
      if (!bondID.empty() && keyChanged_.count(bondID)) continue;  // waits for a new pairing
    }
    RelayBond bond;
    for (const auto& b : listBonds())
      if (b.bondID == bondID) bond = b;
    std::string name = jstr(item, "name");
    if (name.empty()) name = "file.bin";
    std::string from = text::cleanLabel(jstr(item, "from_name"));
    if (from.empty()) from = "已配对设备";
    auto refuse = [&](const std::string& shownName, const std::string& reason) {
      (void)settleAtRelay("/v1/xfer/ack", itemID, json{{"stored", false}, {"refused", true}});
      {
        std::lock_guard lk(mu_);
        refused_.insert(itemID);
      }
      report({.kind = RelayEvent::Kind::ItemRefused, .device = from, .item = shownName, .error = reason});
      changed = true;
    };
    // On a bond with a key only sealed items are taken: anything else the
    // relay (which knows the bond's token) could have made up.
    const bool sealedBond = !bond.peerKey.empty();
    auto keys = programDeviceKeys();
    if (sealedBond && !keys) continue;  // cannot be opened here now: it waits
    std::string nonce;
    if (sealedBond && !nonceFromSealedName(name, nonce)) {
      refuse(name, "未加密");
      continue;
    }
    if (!sealedBond && !bond.bondID.empty() && refuseUnencryptedEnabled()) {
      refuse(name, "未加密，已按设置拒收");
      continue;
    }
    const std::string target = "/v1/xfer/get?id=" + text::queryEscape(itemID) + "&ack=1";
    StreamedGet get(relayBase() + target, relayAuthHeaders("GET", target, id, secret), 0, {},
                    static_cast<long>(options_.transferStall.count()));
    if (!get.open().empty() || get.status() >= 300) continue;
    ByteStream* body = &get;
    std::unique_ptr<OpeningByteStream> opened;
    std::unique_ptr<PrefetchByteStream> ahead;  // opens while the store writes
    if (sealedBond) {
      ItemKey key;
      Error keyErr = deriveItemKey(keys->boxSecret().data(), {bondID, bond.peerKey, keys->publicKeyString()}, false,
                                   nonce, key);
      if (!keyErr) opened = std::make_unique<OpeningByteStream>(get, key, nonce);
      OPENSSL_cleanse(key.data(), key.size());
      Error headerErr = keyErr ? keyErr : opened->openHeader();
      if (headerErr) {
        if (!get.error().empty()) {
          // The download broke off: nothing was judged, it is tried again.
          (void)settleAtRelay("/v1/xfer/ack", itemID, json{{"stored", false}});
          continue;
        }
        refuse(name, headerErr.message());
        continue;
      }
      name = opened->header()->name.empty() ? "file.bin" : opened->header()->name;
      ahead = std::make_unique<PrefetchByteStream>(*opened);
      body = ahead.get();
    }
    RelayStoredItem stored = itemStore_(*body, name);
    ahead.reset();  // nothing reads the download after this
    if (!stored.ok && opened && get.error().empty() && !opened->error().empty()) {
      // The store took nothing of it: the bytes failed their check.
      refuse(name, opened->error());
      continue;
    }
    if (!stored.ok) {
      // Not stored: the relay keeps it and lists it again for the next pass.
      (void)settleAtRelay("/v1/xfer/ack", itemID, json{{"stored", false}});
      // A download that broke off says nothing about storing here.
      if (!get.error().empty()) continue;
      std::string reason = stored.error;
      if (reason.empty()) reason = "未能保存";
      bool givenUp = false;
      {
        std::lock_guard lk(mu_);
        auto it = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const auto& a) { return a.id == itemID; });
        if (it == arrivals_.end()) it = arrivals_.insert(arrivals_.end(), RelayFailedArrival{itemID, name, from, "", 0});
        it->error = reason;
        givenUp = ++it->failures == kRelayStoreAttempts;
      }
      if (givenUp) {
        report({.kind = RelayEvent::Kind::ArrivalFailed, .device = from, .item = name, .error = reason});
        changed = true;
      }
      continue;
    }
    // Stored: from now on the relay may forget it. When it cannot be told,
    // it lists the item again once the lease runs out, and storing it again
    // finds the copy stored now.
    (void)settleAtRelay("/v1/xfer/ack", itemID);
    {
      std::lock_guard lk(mu_);
      std::erase_if(arrivals_, [&](const RelayFailedArrival& a) { return a.id == itemID; });
    }
    std::string shown = stored.saved;
    if (shown.empty()) shown = name;
    report({.kind = RelayEvent::Kind::Arrived, .device = from, .item = shown});
    changed = true;
    pass.stored = true;
  }
  if (changed) announceChange();
  return pass;
}

bool RelayClient::pairingUnderWay() {
  {
    std::lock_guard lk(mu_);
    dropExpiredLocked();
    if (!pair_.code.empty()) return true;  // hosted, its poller starting or asking
  }
  return pairing_.load() > 0;  // a join, or a poller saving what it collected
}

std::vector<RelayFailedArrival> RelayClient::failedArrivals() const {
  std::vector<RelayFailedArrival> out;
  std::lock_guard lk(mu_);
  for (const auto& a : arrivals_)
    if (a.failures >= kRelayStoreAttempts) out.push_back(a);
  return out;
}

Error RelayClient::deleteFailedArrival(const std::string& itemID) {
  bool known = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& a : arrivals_) known = known || (a.id == itemID && a.failures >= kRelayStoreAttempts);
  }
  // Only what is shown as a failed arrival: nothing else at the relay is
  // deleted from the page.
  if (!known) return Error("没有这个接收失败的文件");
  Error err = settleAtRelay("/v1/xfer/delete", itemID);
  // "no such item": gone at the relay already, which is what was asked.
  if (err && err.message().find("no such item") == std::string::npos) return err;
  {
    std::lock_guard lk(mu_);
    std::erase_if(arrivals_, [&](const RelayFailedArrival& a) { return a.id == itemID; });
  }
  report({.kind = RelayEvent::Kind::FailedArrivalDeleted});
  announceChange();
  return {};
}

// ---------------------------------------------------------------- the client's life

RelayClient::RelayClient(RelayItemStore itemStore, RelayClientOptions options)
    : itemStore_(std::move(itemStore)), options_(options) {}

RelayClient::~RelayClient() {
  pollStop_.close();
  {
    std::lock_guard lk(mu_);
    if (pair_.stop) pair_.stop->close();
  }
  std::vector<PairPoller> pollers;
  std::thread loop, inbox;
  {
    std::lock_guard lk(threadsMu_);
    pollers.swap(pairPollers_);
    loop = std::move(pollThread_);
    inbox = std::move(inboxThread_);
  }
  for (auto& p : pollers) p.thread.join();
  if (loop.joinable()) loop.join();
  if (inbox.joinable()) inbox.join();
}

void RelayClient::startPolling() {
  ensureDeviceIdentity(events_);
  std::lock_guard lk(threadsMu_);
  if (pollThread_.joinable()) return;
  pollThread_ = std::thread([this] { pollLoop(); });
  inboxThread_ = std::thread([this] { inboxLoop(); });
}

void RelayClient::checkDeliveriesOnce() {
  std::vector<SentItem> watched;
  {
    std::lock_guard lk(mu_);
    const auto t = std::chrono::steady_clock::now();
    std::erase_if(sent_, [&](const SentItem& s) { return s.until <= t; });
    for (const auto& s : sent_)
      if (s.due <= t) watched.push_back(s);
  }
  if (watched.empty()) return;
  auto [id, secret] = ensureDeviceIdentity(events_);
  std::vector<std::string> settled, notYet;
  for (const auto& s : watched) {
    const std::string target = "/v1/xfer/status?id=" + text::queryEscape(s.id);
    ClientRequest r = jsonClient("GET", relayBase() + target);
    r.headers = relayAuthHeaders("GET", target, id, secret);
    ClientResponse res = httpDo(r);
    if (!res.ok()) break;  // the relay is out of reach: ask again next pass
    if (res.status == 404) {
      // Gone there: expired unfetched, deleted by the recipient, or a relay
      // that does not tell. Nothing will be known of it.
      settled.push_back(s.id);
      continue;
    }
    const json answer = json::parse(res.body, nullptr, false);
    if (res.status < 300 && jbool(answer, "refused")) {
      // It failed the recipient's end-to-end check there: it will not arrive.
      settled.push_back(s.id);
      report({.kind = RelayEvent::Kind::Refused, .device = s.targetName, .item = s.name});
      continue;
    }
    if (res.status >= 300 || !jbool(answer, "delivered")) {
      notYet.push_back(s.id);
      continue;
    }
    settled.push_back(s.id);
    report({.kind = RelayEvent::Kind::Delivered, .device = s.targetName, .item = s.name});
  }
  const auto t = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  std::erase_if(sent_, [&](const SentItem& s) {
    return std::find(settled.begin(), settled.end(), s.id) != settled.end();
  });
  for (auto& s : sent_) {
    if (std::find(notYet.begin(), notYet.end(), s.id) == notYet.end()) continue;
    s.due = t + s.wait;
    s.wait = std::min(s.wait * 2, kDeliveryRecheckMax);
  }
}

void RelayClient::pollLoop() {
  for (;;) {
    refreshPresence();
    checkDeliveriesOnce();
    pollStop_.take(options_.pollPeriod);
    if (pollStop_.closed()) return;
  }
}

void RelayClient::inboxLoop() {
  using Clock = std::chrono::steady_clock;
  while (!pollStop_.closed()) {
    const auto began = Clock::now();
    const InboxPass pass = pollInbox(kInboxWaitSeconds);
    if (pollStop_.closed()) return;
    // A pass that stored something asks again at once: more may be coming.
    // One that came back early with nothing stored (a relay that does not
    // hold the listing, an item that waits here for a reason of its own,
    // a relay out of reach) waits the period, so the loop never spins.
    const bool early = Clock::now() - began < std::chrono::seconds(kInboxWaitSeconds) / 2;
    if (!pass.answered || (early && !pass.stored)) pollStop_.take(options_.pollPeriod);
  }
}

Error RelayClient::unpairBond(const std::string& bondID) {
  if (bondID.empty()) return {};
  // Ended here and queued for the relay in one change, so that neither a
  // failed call nor a restart in between loses the unpair.
  Error saved = updateConfig([&](AppConfig& c) {
    if (!c.wanBonds) return;
    std::vector<RelayBond> keep;
    std::vector<PendingUnpair> queued = unpairsOf(c);
    for (auto& b : decodeBonds(*c.wanBonds)) {
      if (b.bondID != bondID) {
        keep.push_back(b);
        continue;
      }
      bool known = false;
      for (const auto& u : queued) known = known || u.bondID == b.bondID;
      if (!known) queued.push_back({b.bondID, b.token});
    }
    c.wanBonds = encodeBonds(keep);
    storeUnpairs(c, queued);
  });
  flushUnpairs(bondID);
  return saved;
}

void RelayClient::queueUnpair(const std::string& bondID, const std::string& token) {
  if (bondID.empty()) return;
  (void)updateConfig([&](AppConfig& c) {
    std::vector<PendingUnpair> queued = unpairsOf(c);
    for (const auto& u : queued)
      if (u.bondID == bondID) return;
    queued.push_back({bondID, token});
    storeUnpairs(c, queued);
  });
  flushUnpairs(bondID);
}

namespace {

// How the relay took an unpair.
enum class UnpairOutcome { Done, Retry };

UnpairOutcome sendUnpair(const PendingUnpair& u) {
  auto [id, secret] = ensureDeviceIdentity();
  json body{{"bond_id", u.bondID}, {"device_id", id}, {"device_secret", secret}, {"token", u.token}};
  ClientRequest r = jsonClient("POST", relayBase() + "/v1/unpair");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = jsonMarshal(body);
  signRelayCall(r.headers, "POST", "/v1/unpair", id, bodyHash(r.body));
  ClientResponse res = httpDo(r);
  if (!res.ok()) return UnpairOutcome::Retry;
  if (res.status < 300) return UnpairOutcome::Done;
  // A refusal of the request itself (an unknown bond, a wrong token) will
  // not change by asking again, and no item can be sent on a bond the relay
  // does not know. Unreachable, busy, failing or redirected elsewhere: it
  // may still hold the bond.
  if (res.status >= 400 && res.status < 500 && res.status != 408 && res.status != 429) return UnpairOutcome::Done;
  return UnpairOutcome::Retry;
}

}  // namespace

bool RelayClient::flushUnpairs(const std::string& bondID) {
  std::vector<PendingUnpair> waiting = pendingUnpairs();
  std::vector<std::string> done;
  size_t left = 0;
  for (const auto& u : waiting) {
    if (!bondID.empty() && u.bondID != bondID) {
      ++left;
      continue;
    }
    if (sendUnpair(u) == UnpairOutcome::Done) done.push_back(u.bondID);
    else ++left;
  }
  if (!done.empty()) {
    // Should the file miss this, the queue it keeps only tells the relay
    // again after a restart, which the relay answers as done.
    (void)updateConfig([&](AppConfig& c) {
      std::vector<PendingUnpair> keep;
      for (auto& u : unpairsOf(c))
        if (std::find(done.begin(), done.end(), u.bondID) == done.end()) keep.push_back(std::move(u));
      storeUnpairs(c, keep);
    });
  }
  return left == 0;
}

}  // namespace vs
