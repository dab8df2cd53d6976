// Device keys and sealed items between this program and a keyed device,
// through the real relay service in-process. The other device speaks the
// relay's protocol directly with its own keys.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/config.h"
#include "core/devicekey.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "core/notice.h"
#include "core/sealed_item.h"
#include "relay-server/relay_service.h"
#include "relay/client.h"
#include "store/receive.h"
#include "support/temp_home.h"
#include "support/tls_keys.h"
#include "webui/peer_api.h"
#include "webui/presenter.h"

using namespace vs;
using namespace std::chrono_literals;
using vs::testing::TempHome;
using vs::testing::waitFor;
namespace fs = std::filesystem;

namespace {

const Presenter words{};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A keyed device: signs its calls and seals what it sends.
struct KeyedPeer {
  std::shared_ptr<DeviceKeys> keys = vs::testing::newKeys();
  std::string id = deriveDeviceID(keys->publicKey());
  std::string secret = "the-keyed-peer-secret-0123456789";
  std::string name = "Far Desk";
  std::string base;
  std::string bondID, token, hostKey;

  ClientResponse call(const std::string& method, const std::string& target, const std::string& body,
                      http::HeaderList headers, std::string_view hash = {}) const {
    ClientRequest r;
    r.method = method;
    r.url = base + target;
    r.body = body;
    r.timeoutMs = 30000;
    const int64_t t = unixNow();
    std::string h = hash.empty() ? bodyHash(body) : std::string(hash);
    headers.emplace_back("X-Device-Key", keys->publicKeyString());
    headers.emplace_back("X-Device-Time", std::to_string(t));
    headers.emplace_back("X-Device-Signature", keys->sign(callSigningText(method, target, id, t, h)));
    r.headers = std::move(headers);
    return httpDo(r);
  }
  json post(const std::string& path, json body) const {
    body["device_id"] = id;
    body["device_secret"] = secret;
    body["name"] = name;
    body["kind"] = "desktop";
    auto r = call("POST", path, body.dump(), {{"Content-Type", "application/json"}});
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j : json{{"status", r.status}, {"text", r.body}};
  }
  http::HeaderList auth() const { return {{"X-Device-Id", id}, {"X-Device-Secret", secret}}; }
  json join(const std::string& code) {
    json j = post("/v1/pair/join", json{{"code", code}});
    bondID = j.value("bond_id", "");
    token = j.value("token", "");
    hostKey = j.contains("peer") ? j["peer"].value("device_key", "") : "";
    return j;
  }
  json pending() const {
    auto r = call("GET", "/v1/xfer/pending", {}, auth());
    return json::parse(r.body, nullptr, false).value("items", json::array());
  }
  std::string fetch(const std::string& itemID) const {
    return call("GET", "/v1/xfer/get?id=" + itemID, {}, auth()).body;
  }
  json status(const std::string& itemID) const {
    return json::parse(call("GET", "/v1/xfer/status?id=" + itemID, {}, auth()).body, nullptr, false);
  }
  // Uploads raw bytes under a relay-visible name; the relay's item id.
  std::string put(const std::string& to, const std::string& relayName, const std::string& bytes,
                  const std::string& onBond = {}, const std::string& withToken = {}) const {
    auto h = auth();
    h.insert(h.end(), {{"X-Bond-Id", onBond.empty() ? bondID : onBond},
                       {"X-Bond-Token", withToken.empty() ? token : withToken},
                       {"X-To-Device", to},
                       {"X-Filename", relayName}});
    auto r = call("POST", "/v1/xfer/put", bytes, h, kStreamedBody);
    return json::parse(r.body, nullptr, false).value("id", "");
  }
  // The item sealed for `recipientKey` on `bond` (this peer sending).
  std::string seal(const std::string& recipientKey, const std::string& bond, const std::string& nonce,
                   const std::string& itemName, const std::string& content) const {
    ItemKey key;
    EXPECT_FALSE(deriveItemKey(keys->boxSecret().data(), {bond, keys->publicKeyString(), recipientKey}, true, nonce,
                               key));
    ItemSealer sealer(key, nonce, SealedHeader{itemName, content.size(), "file", unixNow()});
    std::string out;
    EXPECT_FALSE(sealer.begin(out));
    EXPECT_FALSE(sealer.seal(content.data(), content.size(), out));
    EXPECT_FALSE(sealer.finish(out));
    return out;
  }
  // Opens an item this program sealed for this peer.
  bool open(const std::string& senderKey, const std::string& relayName, const std::string& bytes,
            SealedHeader& header, std::string& content) const {
    std::string nonce;
    if (!nonceFromSealedName(relayName, nonce)) return false;
    ItemKey key;
    if (deriveItemKey(keys->boxSecret().data(), {bondID, senderKey, keys->publicKeyString()}, false, nonce, key))
      return false;
    ItemOpener opener(key, nonce);
    content.clear();
    if (opener.feed(bytes.data(), bytes.size(), content) || opener.finish()) return false;
    header = *opener.header();
    return true;
  }
};

// Every byte the relay keeps: its database files and its item files.
std::string everythingUnder(const std::string& dir) {
  std::string all;
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file()) {
      std::ifstream in(f.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
  return all;
}

class RelayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    ASSERT_FALSE(DeviceKeys::generate(*ownKeys_));
    setProgramDeviceKeysForTesting(ownKeys_);
    relay::RelayOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.dataDir = home_.root() + "/relay-data";
    o.log = false;
    relay_ = std::make_unique<relay::RelayServer>(o);
    ASSERT_FALSE(relay_->start());
    peer_.base = "http://127.0.0.1:" + std::to_string(relay_->port());
    (void)updateConfig([&](AppConfig& c) { c.relayURL = peer_.base; });
  }
  void TearDown() override {
    client_.reset();
    relay_.reset();
    setProgramDeviceKeysForTesting(nullptr);
    resetConfigForTesting();
  }
  static RelayClientOptions fast() {
    RelayClientOptions o;
    o.pairPollInterval = 20ms;
    o.deliveryRecheck = 0ms;
    return o;
  }
  // This program hosts, the peer joins; both now hold the bond.
  void pair() {
    PairHostResult r = client_->startPairHost();
    ASSERT_TRUE(r.ok) << r.error;
    code_ = r.code;
    link_ = r.link;
    json j = peer_.join(r.code);
    ASSERT_TRUE(j.value("ok", false)) << j.dump();
    ASSERT_TRUE(waitFor([] { return listBonds().size() == 1; }));
  }
  std::string myID() { return ensureDeviceIdentity().first; }

  TempHome home_;
  std::shared_ptr<DeviceKeys> ownKeys_ = std::make_shared<DeviceKeys>();
  std::unique_ptr<relay::RelayServer> relay_;
  KeyedPeer peer_;
  ReceiveRecords records_;
  std::unique_ptr<RelayClient> client_ = [this] {
    auto c = std::make_unique<RelayClient>(relayItemStore(records_), fast());
    words.connect(*c);
    return c;
  }();
  std::string code_, link_;
};

TEST_F(RelayE2ETest, BothSidesOfAPairingShowOneSafetyCodeAndTheBondKeepsTheFarKey) {
  pair();
  EXPECT_EQ(myID(), deriveDeviceID(ownKeys_->publicKey()));  // a new identity comes from the key
  EXPECT_NE(link_.find("&k=" + shortFingerprint(ownKeys_->publicKey())), std::string::npos);
  // The joiner got the host's key from the relay, the host the joiner's.
  EXPECT_EQ(peer_.hostKey, ownKeys_->publicKeyString());
  auto bonds = listBonds();
  EXPECT_EQ(bonds[0].peerKey, peer_.keys->publicKeyString());
  ASSERT_TRUE(waitFor([this] { return client_->pairStatusSnapshot()["safety"].is_object(); }));
  json st = client_->pairStatusSnapshot();
  EXPECT_EQ(st["safety"]["code"], safetyCode(code_, peer_.hostKey, peer_.keys->publicKeyString()));
  EXPECT_EQ(st["safety"]["device"], "Far Desk");
  EXPECT_EQ(st["fingerprint"], humanFingerprint(ownKeys_->publicKey()));
  EXPECT_EQ(st["bonds"][0]["encrypted"], true);
  EXPECT_EQ(st["bonds"][0]["fingerprint"], humanFingerprint(peer_.keys->publicKey()));
  // Nothing secret in what the page sees.
  std::string shown = st.dump();
  EXPECT_EQ(shown.find(ownKeys_->serialise().substr(30, 20)), std::string::npos);
  EXPECT_EQ(vs::testing::readFile(configPath()).find("sign_secret"), std::string::npos);
}

TEST_F(RelayE2ETest, ItemsTravelSealedAndTheRelayKeepsNoPlaintextByteOfThem) {
  pair();
  const std::string marker = "PLAINTEXT-MARKER-7f3a";
  std::string content;
  while (content.size() < 3 * kSealChunk + 123) content += marker + std::to_string(content.size());
  StringByteStream in(content);
  std::string shown;
  ASSERT_FALSE(client_->sendItem("wan:" + peer_.id, "Far Desk", "secret-plan.txt", in, -1, shown));

  // What the relay keeps and lists: a nonce for a name, a padded length.
  std::string kept = everythingUnder(home_.root() + "/relay-data");
  EXPECT_EQ(kept.find(marker), std::string::npos);
  EXPECT_EQ(kept.find("secret-plan"), std::string::npos);
  json items = peer_.pending();
  ASSERT_EQ(items.size(), 1u);
  const std::string relayName = items[0].value("name", "");
  EXPECT_TRUE(relayName.ends_with(".vsealed")) << relayName;
  EXPECT_EQ(items[0].value("size", 0) % kSealPadStep, 0u);

  SealedHeader header;
  std::string opened;
  ASSERT_TRUE(peer_.open(ownKeys_->publicKeyString(), relayName, peer_.fetch(items[0].value("id", "")), header,
                         opened));
  EXPECT_EQ(header.name, "secret-plan.txt");
  EXPECT_EQ(opened, content);

  // And the other way: sealed by the peer, opened and stored here.
  const std::string nonce = newItemNonce();
  const std::string back = "reply " + marker;
  ASSERT_FALSE(peer_.put(myID(), sealedItemName(nonce),
                         peer_.seal(ownKeys_->publicKeyString(), peer_.bondID, nonce, "answer.txt", back))
                   .empty());
  EXPECT_EQ(everythingUnder(home_.root() + "/relay-data").find(marker), std::string::npos);
  client_->pollInboxOnce();
  EXPECT_EQ(records_.getLastReceived().name.find("answer"), 0u) << records_.getLastReceived().name;
  bool found = false;
  for (const auto& f : fs::recursive_directory_iterator(recvDir()))
    if (f.is_regular_file() && f.path().filename().string().find("answer") != std::string::npos)
      found = vs::testing::readFile(f.path().string()) == back;
  EXPECT_TRUE(found);
}

// What a relay (which knows every bond token) could do to an item on its
// way: each is caught, nothing of it is stored, and the sender learns it.
TEST_F(RelayE2ETest, ItemsTheRelayChangedAreRefusedUnstoredAndTheSenderIsTold) {
  pair();
  const std::string me = ownKeys_->publicKeyString();
  struct Case {
    const char* what;
    std::function<std::pair<std::string, std::string>(KeyedPeer&)> make;  // relay name, bytes
  };
  const std::string content(100000, 'z');
  std::vector<Case> cases = {
      {"a flipped bit",
       [&](KeyedPeer& p) {
         std::string n = newItemNonce();
         std::string b = p.seal(me, p.bondID, n, "a.bin", content);
         b[b.size() / 2] ^= 0x04;
         return std::make_pair(sealedItemName(n), b);
       }},
      {"cut before its end",
       [&](KeyedPeer& p) {
         std::string n = newItemNonce();
         std::string b = p.seal(me, p.bondID, n, "a.bin", content);
         return std::make_pair(sealedItemName(n), b.substr(0, b.size() - kSealPadStep / 2));
       }},
      {"another item's bytes under its name",
       [&](KeyedPeer& p) {
         std::string n1 = newItemNonce(), n2 = newItemNonce();
         return std::make_pair(sealedItemName(n1), p.seal(me, p.bondID, n2, "b.bin", content));
       }},
      {"sealed for another bond",
       [&](KeyedPeer& p) {
         std::string n = newItemNonce();
         return std::make_pair(sealedItemName(n), p.seal(me, "some-other-bond", n, "a.bin", content));
       }},
      {"plain on a bond with a key", [&](KeyedPeer&) { return std::make_pair(std::string("made-up.txt"), content); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [name, bytes] = c.make(peer_);
    std::string itemID = peer_.put(myID(), name, bytes);
    ASSERT_FALSE(itemID.empty());
    const std::string before = records_.getLastReceived().name;
    client_->pollInboxOnce();
    EXPECT_EQ(records_.getLastReceived().name, before);  // nothing stored
    EXPECT_NE(getUIHint().find("未通过加密校验"), std::string::npos) << getUIHint();
    EXPECT_EQ(peer_.status(itemID).value("refused", false), true);
    EXPECT_TRUE(peer_.pending().empty());  // and not handed out again
  }
  for (const auto& f : fs::recursive_directory_iterator(recvDir()))
    EXPECT_FALSE(f.is_regular_file()) << f.path();
}

// A device that scans the pairing link checks the host's key against the
// fingerprint in it: a relay that hands over another key pairs nobody.
TEST_F(RelayE2ETest, AJoinByLinkRefusesAHostKeyTheLinkDoesNotName) {
  auto hostCode = [&] { return peer_.post("/v1/pair/create", json::object()).value("code", ""); };
  KeyedPeer stranger;
  const std::string code = hostCode();
  Error e = client_->joinPairCode("veltosend://pair?c=" + code + "&r=x&k=" + shortFingerprint(stranger.keys->publicKey()));
  EXPECT_EQ(e.message(), "对方的设备密钥与配对链接不符，未配对");
  EXPECT_TRUE(listBonds().empty());
  EXPECT_NE(getUIHint().find("对方的设备密钥与配对链接不符"), std::string::npos) << getUIHint();
  // The bond the relay made was ended there too (the relay took the unpair).
  EXPECT_TRUE(waitFor([] { return pendingUnpairs().empty(); }));

  const std::string again = hostCode();
  ASSERT_FALSE(client_->joinPairCode("veltosend://pair?c=" + again + "&r=x&k=" + shortFingerprint(peer_.keys->publicKey())));
  ASSERT_EQ(listBonds().size(), 1u);
  EXPECT_EQ(listBonds()[0].peerKey, peer_.keys->publicKeyString());
}

TEST_F(RelayE2ETest, TheItemLimitHoldsForTheSealedLength) {
  pair();
  // The largest content whose sealed form still fits, and one byte more.
  uint64_t fits = kRelayItemLimit;
  while (sealedSize(SealedHeader{"big.bin", fits, "file", unixNow()}) > static_cast<uint64_t>(kRelayItemLimit))
    fits -= 1024;
  while (sealedSize(SealedHeader{"big.bin", fits + 1, "file", unixNow()}) <= static_cast<uint64_t>(kRelayItemLimit))
    ++fits;
  std::string shown;
  StringByteStream over("");
  EXPECT_EQ(client_->sendItem("wan:" + peer_.id, "Far Desk", "big.bin", over, static_cast<int64_t>(fits + 1), shown)
                .message(),
            "公网中继单文件上限 80MB");
  EXPECT_TRUE(peer_.pending().empty());
  StringByteStream exact(std::string(fits, 'x'));
  ASSERT_FALSE(client_->sendItem("wan:" + peer_.id, "Far Desk", "big.bin", exact, static_cast<int64_t>(fits), shown));
  json items = peer_.pending();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_LE(items[0].value("size", uint64_t{0}), static_cast<uint64_t>(kRelayItemLimit));
}

TEST_F(RelayE2ETest, ABondWhoseFarKeyChangesIsNotUsedUntilPairedAgain) {
  pair();
  // As if the relay had said another key at pairing than it says now.
  KeyedPeer other;
  auto bond = listBonds()[0];
  ASSERT_FALSE(upsertBond(bond.bondID, bond.token, bond.peerID, bond.peerName, bond.peerKind,
                          other.keys->publicKeyString()));
  (void)peer_.post("/v1/presence", json{{"bonds", json::array({json{{"bond_id", peer_.bondID}, {"token", peer_.token}}})}});
  client_->refreshPresence();
  EXPECT_NE(getUIHint().find("设备密钥已改变"), std::string::npos) << getUIHint();
  EXPECT_EQ(client_->listPeers()[0].keyChanged, true);
  StringByteStream in("hello");
  std::string shown;
  Error e = client_->sendItem("wan:" + peer_.id, "Far Desk", "a.txt", in, 5, shown);
  EXPECT_EQ(e.message(), "对方设备密钥已改变，请重新配对后再发送");
  EXPECT_TRUE(peer_.pending().empty());
  EXPECT_EQ(listBonds()[0].peerKey, other.keys->publicKeyString());  // the key is not swapped behind the user's back
}

TEST_F(RelayE2ETest, PlainBondsKeepWorkingAndAreRefusedWhenTheSettingSaysSo) {
  // A device without keys (the relay's older clients) pairs as before.
  KeyedPeer plain;
  json created = [&] {
    ClientRequest r;
    r.method = "POST";
    r.url = peer_.base + "/v1/pair/create";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = json{{"device_id", "phone0001"}, {"device_secret", "phone-secret-0123456789"}, {"name", "Old Phone"},
                  {"kind", "phone"}}
                 .dump();
    return json::parse(httpDo(r).body, nullptr, false);
  }();
  ASSERT_FALSE(client_->joinPairCode(created.value("code", "")));
  // The old phone collects the pairing as it hosts.
  {
    ClientRequest r;
    r.method = "GET";
    r.url = peer_.base + "/v1/pair/status?code=" + created.value("code", "");
    r.headers = {{"X-Device-Id", "phone0001"}, {"X-Device-Secret", "phone-secret-0123456789"}};
    ASSERT_EQ(json::parse(httpDo(r).body, nullptr, false).value("paired", false), true);
  }
  auto bonds = listBonds();
  ASSERT_EQ(bonds.size(), 1u);
  EXPECT_EQ(bonds[0].peerKey, "");
  auto rows = client_->deviceRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].unencrypted);
  EXPECT_EQ(deviceJSON(rows[0]).value("unencrypted", false), true);
  StringByteStream in("plain words");
  std::string shown;
  EXPECT_FALSE(client_->sendItem("wan:phone0001", "Old Phone", "a.txt", in, 11, shown));
  ASSERT_FALSE(setRefuseUnencrypted(true));
  StringByteStream again("plain words");
  EXPECT_EQ(client_->sendItem("wan:phone0001", "Old Phone", "b.txt", again, 11, shown).message(),
            "对方设备不支持加密，已按设置拒绝经中继发送");
}

TEST_F(RelayE2ETest, AnIDTakenFirstByAnotherDeviceIsTakenBackOrGivenUp) {
  // Someone on the LAN learnt the id this device will take and registered
  // it first with a secret of their own.
  const std::string derived = deriveDeviceID(ownKeys_->publicKey());
  ClientRequest squat;
  squat.method = "POST";
  squat.url = peer_.base + "/v1/presence";
  squat.headers = {{"Content-Type", "application/json"}};
  squat.body = json{{"device_id", derived}, {"device_secret", "squatter-secret-0123456789"}, {"bonds", json::array()}}
                   .dump();
  ASSERT_EQ(httpDo(squat).status, 200);
  PairHostResult r = client_->startPairHost();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(myID(), derived);
  // The squatter's secret no longer opens the id.
  EXPECT_EQ(httpDo(squat).status, 401);
}

TEST_F(RelayE2ETest, AnOldIDSomeoneTookGivesWayToTheDerivedOneWhileNoBondNamesIt) {
  const std::string derived = deriveDeviceID(ownKeys_->publicKey());
  ClientRequest squat;
  squat.method = "POST";
  squat.url = peer_.base + "/v1/presence";
  squat.headers = {{"Content-Type", "application/json"}};
  (void)updateConfig([](AppConfig& c) {
    c.deviceID = "0123456789abcdef0123456789abcdef";
    c.deviceSecret = "old-secret-0123456789abcdef";
  });
  squat.body = json{{"device_id", "0123456789abcdef0123456789abcdef"},
                    {"device_secret", "squatter-secret-0123456789"},
                    {"bonds", json::array()}}
                   .dump();
  ASSERT_EQ(httpDo(squat).status, 200);
  PairHostResult r = client_->startPairHost();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(myID(), derived);
}

TEST_F(RelayE2ETest, AnOldIDSomeoneTookWithAKeyOfTheirOwnGivesWayToo) {
  KeyedPeer squatter;
  squatter.base = peer_.base;
  squatter.id = "fedcba9876543210fedcba9876543210";
  (void)updateConfig([](AppConfig& c) {
    c.deviceID = "fedcba9876543210fedcba9876543210";
    c.deviceSecret = "old-secret-0123456789abcdef";
  });
  ASSERT_TRUE(squatter.post("/v1/pair/create", json::object()).value("ok", false));
  PairHostResult r = client_->startPairHost();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(myID(), deriveDeviceID(ownKeys_->publicKey()));
}

TEST_F(RelayE2ETest, AnOldConfigurationGetsKeysAndKeepsItsBonds) {
  // Paired before this device had keys.
  setProgramDeviceKeysForTesting(nullptr);
  (void)updateConfig([](AppConfig& c) {
    c.deviceID = "0123456789abcdef0123456789abcdef";
    c.deviceSecret = "old-secret-0123456789abcdef";
  });
  pair();
  EXPECT_EQ(listBonds()[0].peerKey, peer_.keys->publicKeyString());  // the far device announced its key
  // Keys now: the same id and secret, the key bound at the relay on first use.
  setProgramDeviceKeysForTesting(ownKeys_);
  client_->refreshPresence();
  EXPECT_EQ(myID(), "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(listBonds().size(), 1u);
  StringByteStream in("after the upgrade");
  std::string shown;
  ASSERT_FALSE(client_->sendItem("wan:" + peer_.id, "Far Desk", "up.txt", in, 17, shown));
  json items = peer_.pending();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].value("name", "").ends_with(".vsealed"));
  // From now on the secret alone does not speak for this id.
  ClientRequest r;
  r.method = "GET";
  r.url = peer_.base + "/v1/xfer/pending";
  r.headers = {{"X-Device-Id", "0123456789abcdef0123456789abcdef"}, {"X-Device-Secret", "old-secret-0123456789abcdef"}};
  EXPECT_EQ(httpDo(r).status, 401);
}

}  // namespace
