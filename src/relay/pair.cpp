// Pairing through the relay: hosting a code (with its poller), joining one,
// the pairing status and the QR image of the pairing link.
#include <algorithm>
#include <atomic>
#include <thread>

#include "base/percent.h"
#include "base/text.h"
#include "core/devicekey.h"
#include "core/identity.h"
#include "core/events.h"
#include "relay/client.h"
#include "relay/client_internal.h"

namespace vs {

using relayint::jbool;
using relayint::jstr;
using Clock = std::chrono::steady_clock;

namespace {

// The far device of a pairing reply ("peer"): its key, "" when it sent
// none or one that does not parse.
std::string peerKeyOf(const json& peer) {
  PublicDeviceKey key;
  return parseDeviceKey(jstr(peer, "device_key"), key) ? deviceKeyString(key) : std::string();
}

}  // namespace

Error RelayClient::paired(const json& reply, const std::string& code, const std::string& expectedFingerprint) {
  json peer = reply.is_object() && reply.contains("peer") ? reply["peer"] : json::object();
  std::string name = text::cleanLabel(jstr(peer, "name"));
  const std::string bondID = jstr(reply, "bond_id"), token = jstr(reply, "token");
  const std::string peerKey = peerKeyOf(peer);
  if (!expectedFingerprint.empty()) {
    PublicDeviceKey key;
    if (!parseDeviceKey(peerKey, key) || shortFingerprint(key) != expectedFingerprint) {
      // The link named the host's key and the relay handed over another:
      // the bond the relay made is ended there and never kept here.
      queueUnpair(bondID, token);
      report({.kind = RelayEvent::Kind::PairKeyRefused, .device = name});
      return Error("对方的设备密钥与配对链接不符，未配对");
    }
  }
  Error err = upsertBond(bondID, token, jstr(peer, "device_id"), name, jstr(peer, "kind"), peerKey);
  const std::string own = ownDeviceKey();
  {
    std::lock_guard lk(mu_);
    safety_ = {};
    if (!peerKey.empty() && !own.empty()) safety_ = {name, safetyCode(code, own, peerKey)};
    keyChanged_.erase(bondID);
  }
  report({.kind = RelayEvent::Kind::Paired, .device = name});
  // The bond works until the program ends; only the file missed it, and
  // that is said last.
  if (err) report({.kind = RelayEvent::Kind::PairNotSaved, .device = name, .error = err.message()});
  return {};
}

std::string pairLink(const std::string& code) {
  std::string link = "veltosend://pair?c=" + code + "&r=" + text::queryEscape(relayBase());
  // The host's key fingerprint: a device that scans the link checks the key
  // the relay hands it against this.
  PublicDeviceKey key;
  if (parseDeviceKey(ownDeviceKey(), key)) link += "&k=" + shortFingerprint(key);
  return link;
}

// The caller holds mu_. An empty code means that no pairing is on offer; expiry then has no
// meaning.
void RelayClient::dropExpiredLocked() {
  if (!pair_.code.empty() && Clock::now() > pair_.expiry) pair_.code.clear();
}

PairHostResult RelayClient::startPairHost() {
  PairHostResult out;
  auto [id, secret] = ensureDeviceIdentity(events_);
  json body{{"device_id", id}, {"device_secret", secret}, {"kind", "desktop"}, {"name", computerName()}};
  json reply;
  if (Error e = relayPOST("/v1/pair/create", body, &reply)) {
    out.error = e.message();
    return out;
  }
  const relayint::PairCreateReply created = relayint::readPairCreateReply(reply);
  if (!created.ok) {
    out.error = created.error;
    return out;
  }
  const std::string& code = created.code;
  const int64_t expiresIn = created.expiresIn;
  Clock::time_point expiry = Clock::now() + std::chrono::seconds(expiresIn);
  auto stop = std::make_shared<TokenQueue>(1);
  {
    std::lock_guard lk(mu_);
    safety_ = {};
    pair_.code = code;
    pair_.expiry = expiry;
    if (pair_.stop) pair_.stop->close();
    pair_.stop = stop;
  }
  startPairPoller(code, expiry, stop);
  out.code = code;
  out.expiresIn = expiresIn;
  out.link = pairLink(code);
  out.ok = true;
  return out;
}

void RelayClient::startPairPoller(const std::string& code, Clock::time_point expiry,
                                  std::shared_ptr<TokenQueue> stop) {
  // Shared between the thread and its list entry. It is set as the thread's last act, so joining a
  // thread marked as done hardly waits.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, code, expiry, stop, done] {
    pollPairHost(code, expiry, stop);
    *done = true;
  });
  std::vector<std::thread> ended;  // joined outside the lock
  {
    std::lock_guard lk(threadsMu_);
    // Each new pairing clears out the pollers that have ended, so finished threads do not pile up.
    for (auto it = pairPollers_.begin(); it != pairPollers_.end();) {
      if (*it->done) {
        ended.push_back(std::move(it->thread));
        it = pairPollers_.erase(it);
      } else {
        ++it;
      }
    }
    pairPollers_.push_back(PairPoller{std::move(thread), done});
  }
  for (auto& t : ended) t.join();
}

void RelayClient::pollPairHost(const std::string& code, Clock::time_point expiry,
                               const std::shared_ptr<TokenQueue>& stop) {
  PairingScope pairing(pairing_);
  auto [id, secret] = ensureDeviceIdentity(events_);
  Clock::time_point next = Clock::now() + options_.pairPollInterval;
  for (;;) {
    if (Clock::now() > expiry) {
      {
        std::lock_guard lk(mu_);
        if (pair_.code == code) pair_.code.clear();
      }
      announceChange();
      return;
    }
    // The next tick, or the stop signal.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    if (wait.count() > 0) stop->take(wait);
    if (stop->closed()) return;
    next += options_.pairPollInterval;
    json reply;
    if (relayGETWithAuth("/v1/pair/status?code=" + text::queryEscape(code), id, secret, &reply)) continue;
    if (!jbool(reply, "paired")) continue;
    {
      std::lock_guard lk(mu_);
      if (stop->closed()) return;  // replaced while the call was under way
      if (pair_.code == code) pair_.code.clear();
    }
    (void)paired(reply, code, {});
    announceChange();
    return;
  }
}

// The value of query parameter `key` of a URL ("" when absent).
static std::string linkParam(const std::string& link, const std::string& key) {
  size_t q = link.find('?');
  if (q == std::string::npos) return {};
  std::string query = link.substr(q + 1);
  // The fragment is no part of the query: "c=AB12#x" becomes "c=AB12".
  query = query.substr(0, query.find('#'));
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string kv = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = kv.find('=');
    std::string k, v;
    // The first parameter with this name decides. Without "=", or with a value that cannot be
    // decoded, the result is empty and later ones are not looked at.
    if (text::percentDecode(kv.substr(0, eq), k, true) && k == key) {
      if (eq == std::string::npos) return {};
      if (text::percentDecode(kv.substr(eq + 1), v, true)) return v;
      return {};
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

namespace relayint {

PairCreateReply readPairCreateReply(const json& reply) {
  PairCreateReply r;
  r.code = jstr(reply, "code");
  // A reply marked ok but without a code counts as a failure too. The error text may then be
  // empty.
  if (!jbool(reply, "ok") || r.code.empty()) {
    r.code.clear();
    r.error = jstr(reply, "error");
    return r;
  }
  r.ok = true;
  // The relay's word is held to a sane range before it becomes a time point:
  // a huge or fractional value must not overflow the clock's arithmetic.
  auto it = reply.find("expires_in");
  if (it == reply.end() || !it->is_number()) return r;
  // Tested before is_number_integer, which is true for unsigned values as well: a value above the
  // int64 range would turn negative there and be clamped to 0 instead of the maximum.
  if (it->is_number_unsigned()) {
    r.expiresIn = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kMaxPairCodeLifetime));
  } else if (it->is_number_integer()) {
    r.expiresIn = std::clamp<int64_t>(it->get<int64_t>(), 0, kMaxPairCodeLifetime);
  } else {
    // Fractions are cut off, so 299.9 becomes 299. The range test comes before the cast, which is
    // undefined for a double outside the int64 range.
    double d = it->get<double>();
    r.expiresIn = d >= 0 && d <= kMaxPairCodeLifetime ? static_cast<int64_t>(d)
                  : d > kMaxPairCodeLifetime        ? kMaxPairCodeLifetime
                                                    : 0;  // negative or NaN
  }
  return r;
}

std::string pairCodeFromInput(const std::string& input, std::string* fingerprint) {
  std::string code = text::trimUnicodeSpace(input);
  if (fingerprint) fingerprint->clear();
  if (code.size() > 11 && code.rfind("veltosend://", 0) == 0) {
    // The link's "r" is not used: the join goes to this computer's relay.
    if (fingerprint) *fingerprint = text::trimUnicodeSpace(linkParam(code, "k"));
    std::string c = text::trimUnicodeSpace(linkParam(code, "c"));
    if (!c.empty()) code = c;
  }
  return code;
}

}  // namespace relayint

Error RelayClient::joinPairCode(const std::string& input) {
  std::string fingerprint;
  const std::string code = relayint::pairCodeFromInput(input, &fingerprint);
  if (code.size() < 4 || code.size() > 8) return Error("请输入 4–8 位配对短码");
  {
    std::lock_guard lk(mu_);
    safety_ = {};
  }
  PairingScope pairing(pairing_);
  auto [id, secret] = ensureDeviceIdentity(events_);
  json body{{"code", code}, {"device_id", id}, {"device_secret", secret}, {"kind", "desktop"},
            {"name", computerName()}};
  json reply;
  if (Error e = relayPOST("/v1/pair/join", body, &reply)) return e;
  if (jbool(reply, "ok") && !jstr(reply, "bond_id").empty()) {
    Error err = paired(reply, code, fingerprint);
    announceChange();
    return err;
  }
  std::string text = jstr(reply, "error");
  return Error(text.empty() ? "配对失败" : text);
}

nlohmann::ordered_json RelayClient::pairStatusSnapshot() {
  std::string code;
  Clock::time_point expiry;
  {
    std::lock_guard lk(mu_);
    dropExpiredLocked();
    code = pair_.code;
    expiry = pair_.expiry;
  }
  int64_t left = 0;
  if (!code.empty()) {
    left = std::chrono::duration_cast<std::chrono::seconds>(expiry - Clock::now()).count();
    if (left < 0) left = 0;
  }
  // The status is a map (keys ascending); each bond is a record (fields in order).
  nlohmann::ordered_json bonds = nlohmann::ordered_json::array();
  for (const auto& b : listBondsPublic()) bonds.push_back(bondPublicJSON(b));
  nlohmann::ordered_json out;
  out["bonds"] = std::move(bonds);
  out["code"] = code;
  out["expires_in"] = left;
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& a : failedArrivals())
    failed.push_back(nlohmann::ordered_json{{"id", a.id}, {"name", a.name}, {"from", a.from}, {"error", a.error}});
  out["failed"] = std::move(failed);
  out["qr"] = code.empty() ? std::string() : pairLink(code);
  out["relay"] = relayBase();
  PairSafety safety;
  {
    std::lock_guard lk(mu_);
    safety = safety_;
  }
  // The six digits of the last pairing, for comparing with the other screen.
  out["safety"] = safety.code.empty() ? nlohmann::ordered_json(nullptr)
                                      : nlohmann::ordered_json{{"device", safety.device}, {"code", safety.code}};
  PublicDeviceKey key;
  out["fingerprint"] = parseDeviceKey(ownDeviceKey(), key) ? humanFingerprint(key) : std::string();
  return out;
}

std::string RelayClient::hostedPairLink() {
  std::string code;
  {
    std::lock_guard lk(mu_);
    dropExpiredLocked();
    code = pair_.code;
  }
  return code.empty() ? std::string() : pairLink(code);
}

}  // namespace vs
