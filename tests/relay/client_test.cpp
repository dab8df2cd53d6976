// This program's relay side against the real relay service in-process. The
// program's one identity lives in the configuration; each test makes its own
// RelayClient; the other device is driven by plain HTTP calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/percent.h"
#include "core/config.h"
#include "core/deploy.h"
#include "core/events.h"
#include "core/http/server.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "core/notice.h"
#include "relay-server/relay_service.h"
#include "relay/client.h"
#include "store/receive.h"
#include "support/proc_counts.h"
#include "support/temp_home.h"
#include "support/test_response.h"
#include "webui/peer_api.h"
#include "webui/presenter.h"
#include "webui/qr.h"

using namespace vs;
using namespace std::chrono_literals;
using vs::testing::TempHome;
using vs::testing::waitFor;

namespace {

// What the relay clients report becomes the hint and toasts, as in the
// program.
const Presenter words{};

std::unique_ptr<RelayClient> connected(std::unique_ptr<RelayClient> client) {
  words.connect(*client);
  return client;
}

bool isHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void setRelayURL(const std::string& url) {
  (void)updateConfig([&](AppConfig& c) { c.relayURL = url; });
}

// An item store that keeps "<name>=<content>" of each item it is given (read
// in small pieces, as a slow store would) and stores it.
class KeptItems {
 public:
  RelayItemStore store() {
    return [this](ByteStream& body, const std::string& name) {
      std::string data;
      char buf[64];
      for (long long k; (k = body.read(buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(k));
      std::lock_guard lk(mu_);
      items_.push_back(name + "=" + data);
      return RelayStoredItem{true, name, ""};
    };
  }
  std::vector<std::string> items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

// The other device, speaking to the relay directly.
struct Peer {
  std::string id = "feed0000feed0000feed0000feed0000";
  std::string secret = "the-peer-secret-the-peer-secret-00";
  std::string name = "Peer Phone";
  std::string kind = "phone";
  std::string base;
  std::string bondID, token;

  ClientResponse call(const std::string& method, const std::string& path, const std::string& body,
                      http::HeaderList headers) const {
    ClientRequest r;
    r.method = method;
    r.url = base + path;
    r.body = body;
    r.headers = std::move(headers);
    r.timeoutMs = 30000;
    return httpDo(r);
  }
  json post(const std::string& path, json body) const {
    body["device_id"] = id;
    body["device_secret"] = secret;
    body["name"] = name;
    body["kind"] = kind;
    auto r = call("POST", path, body.dump(), {{"Content-Type", "application/json"}});
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j : json{{"status", r.status}, {"text", r.body}};
  }
  http::HeaderList auth() const { return {{"X-Device-Id", id}, {"X-Device-Secret", secret}}; }
  json join(const std::string& code) {
    json j = post("/v1/pair/join", json{{"code", code}});
    bondID = j.value("bond_id", "");
    token = j.value("token", "");
    return j;
  }
  std::string host() {
    hosted = post("/v1/pair/create", json::object()).value("code", "");
    return hosted;
  }
  // Collects the pairing of the code it hosted once someone joined it, as a
  // phone does while it hosts (the bond carries items from then on).
  void collect() const {
    auto r = call("GET", "/v1/pair/status?code=" + hosted, {}, auth());
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("paired", false), true) << r.body;
  }
  std::string hosted;
  json presence() const {
    return post("/v1/presence", json{{"bonds", json::array({json{{"bond_id", bondID}, {"token", token}}})}});
  }
  json pending() const {
    auto r = call("GET", "/v1/xfer/pending", {}, auth());
    return json::parse(r.body, nullptr, false).value("items", json::array());
  }
  int put(const std::string& to, const std::string& rawName, const std::string& data) const {
    auto h = auth();
    h.insert(h.end(), {{"X-Bond-Id", bondID}, {"X-Bond-Token", token}, {"X-To-Device", to}, {"X-Filename", rawName}});
    return call("POST", "/v1/xfer/put", data, h).status;
  }
};

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    startRelay(300);
  }
  void TearDown() override {
    client_.reset();  // its threads end before the relay and the configuration go
    relay_.reset();
    setConfigFileWriter(nullptr);
    resetConfigForTesting();
  }
  // The client's timings with a fast pairing poller.
  static RelayClientOptions fastTimings() {
    RelayClientOptions o;
    o.pairPollInterval = 20ms;
    o.deliveryRecheck = 0ms;  // every pass asks about every item sent
    return o;
  }
  void startRelay(int64_t codeLifetime) {
    relay::RelayOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.dataDir = home_.root() + "/relay-data";
    o.log = false;
    o.codeLifetime = codeLifetime;
    relay_ = std::make_unique<relay::RelayServer>(o);
    ASSERT_FALSE(relay_->start());
    base_ = "http://127.0.0.1:" + std::to_string(relay_->port());
    setRelayURL(base_ + "/");
    peer_.base = base_;
  }
  // Pairs through the program's join (the peer hosts).
  void pairByJoin() {
    std::string code = peer_.host();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_FALSE(client_->joinPairCode(code));
    peer_.collect();
    auto [id, secret] = ensureDeviceIdentity();
    auto bonds = listBonds();
    ASSERT_EQ(bonds.size(), 1u);
    peer_.bondID = bonds[0].bondID;
    peer_.token = bonds[0].token;
  }

  TempHome home_;
  std::unique_ptr<RelayClient> client_ = connected(std::make_unique<RelayClient>(RelayItemStore{}, fastTimings()));
  std::unique_ptr<relay::RelayServer> relay_;
  std::string base_;
  Peer peer_;
};

// A pairing, or a new identity, that the configuration file missed works
// until the program ends; the hint says it would not survive a restart.
TEST_F(RelayClientTest, WhatTheFileMissedIsSaidInTheHint) {
  (void)ensureDeviceIdentity();
  setConfigFileWriter([](const std::string&, const std::string&) { return Error("No space left on device"); });
  std::string code = peer_.host();
  ASSERT_EQ(code.size(), 6u);
  ASSERT_FALSE(client_->joinPairCode(code));
  EXPECT_EQ(listBonds().size(), 1u);
  EXPECT_EQ(getUIHint(), "已配对：Peer Phone，但配对未能保存: No space left on device");

  (void)updateConfig([](AppConfig& c) { c.deviceSecret.clear(); });
  setUIHint("");
  auto [id, secret] = ensureDeviceIdentity(words.relayEvents());
  EXPECT_FALSE(secret.empty());
  EXPECT_EQ(getUIHint(), "设备标识未能保存: No space left on device");
  setConfigFileWriter(nullptr);
}

TEST_F(RelayClientTest, IdentityIsCreatedOnceAndReplacedWhenHalfMissing) {
  auto [id, secret] = ensureDeviceIdentity();
  EXPECT_TRUE(isHex(id, 32)) << id;
  EXPECT_TRUE(isHex(secret, 48)) << secret;
  EXPECT_EQ(ensureDeviceIdentity(), std::make_pair(id, secret));
  // It survives a restart.
  resetConfigForTesting();
  loadConfig();
  EXPECT_EQ(ensureDeviceIdentity(), std::make_pair(id, secret));
  // An id without a secret is replaced together with a new secret.
  (void)updateConfig([](AppConfig& c) { c.deviceSecret.clear(); });
  auto [id2, secret2] = ensureDeviceIdentity();
  EXPECT_NE(id2, id);
  EXPECT_TRUE(isHex(id2, 32));
  EXPECT_TRUE(isHex(secret2, 48));
  EXPECT_TRUE(isHex(randHex(3), 6));
  EXPECT_NE(randHex(16), randHex(16));
}

TEST_F(RelayClientTest, BondsAreUpsertedByBondOrPeerAndRemoved) {
  upsertBond("b1", "t1", "p1", "One", "phone");
  upsertBond("b2", "t2", "p2", "Two", "");
  upsertBond("b3", "t3", "p1", "One again", "desktop");  // same peer, new bond
  auto bonds = listBonds();
  ASSERT_EQ(bonds.size(), 2u);
  EXPECT_EQ(bonds[0].bondID, "b3");
  EXPECT_EQ(bonds[0].token, "t3");
  EXPECT_EQ(bonds[0].peerName, "One again");
  auto pub = listBondsPublic();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(bondPublicJSON(pub[0]).dump(),
            R"({"bond_id":"b3","peer_id":"p1","peer_name":"One again","peer_kind":"desktop","encrypted":false,"fingerprint":""})");
  auto [b, found] = bondByPeerID("p2");
  EXPECT_TRUE(found);
  EXPECT_EQ(b.token, "t2");
  EXPECT_FALSE(bondByPeerID("nobody").second);
  // Saved: a restart still has them.
  resetConfigForTesting();
  loadConfig();
  EXPECT_EQ(listBonds().size(), 2u);
  removeBond("b3");
  removeBond("missing");
  bonds = listBonds();
  ASSERT_EQ(bonds.size(), 1u);
  EXPECT_EQ(bonds[0].bondID, "b2");
}

TEST_F(RelayClientTest, HostingPairsWhenThePeerJoins) {
  auto events = uiEventBroker().subscribe();
  PairHostResult r = client_->startPairHost();
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.code.size(), 6u);
  EXPECT_EQ(r.expiresIn, 300);
  EXPECT_EQ(r.link, "veltosend://pair?c=" + r.code + "&r=" + text::queryEscape(base_));
  json st = client_->pairStatusSnapshot();
  EXPECT_EQ(st["code"], r.code);
  EXPECT_EQ(st["qr"], r.link);
  EXPECT_EQ(st["relay"], base_);
  EXPECT_GT(st["expires_in"].get<int64_t>(), 290);

  vs::testing::TestResponse res;
  writePairQR(res, *client_);
  std::string png = res.body();
  EXPECT_EQ(res.header("Content-Type"), "image/png");
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));  // 256 x 256

  json joined = peer_.join(r.code);
  ASSERT_TRUE(joined.value("ok", false)) << joined.dump();
  ASSERT_TRUE(waitFor([] { return listBonds().size() == 1; }));
  auto bonds = listBonds();
  EXPECT_EQ(bonds[0].peerID, peer_.id);
  EXPECT_EQ(bonds[0].peerName, "Peer Phone");
  EXPECT_EQ(bonds[0].peerKind, "phone");
  EXPECT_EQ(bonds[0].token, peer_.token);
  ASSERT_TRUE(waitFor([this] { return client_->pairStatusSnapshot()["code"] == ""; }));
  EXPECT_TRUE(waitFor([] { return getUIHint().find("Peer Phone") != std::string::npos; }));
  EXPECT_TRUE(events->take(5s));
  // Neither the secret nor the token reaches the UI's pairing status.
  std::string snapshot = client_->pairStatusSnapshot().dump();
  EXPECT_EQ(snapshot.find(ensureDeviceIdentity().second), std::string::npos);
  EXPECT_EQ(snapshot.find(peer_.token), std::string::npos);
  EXPECT_NE(snapshot.find(peer_.id), std::string::npos);
  uiEventBroker().unsubscribe(events);
}

TEST_F(RelayClientTest, ASecondPairingReplacesTheFirst) {
  PairHostResult first = client_->startPairHost();
  PairHostResult second = client_->startPairHost();
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(client_->pairStatusSnapshot()["code"], second.code);
  if (first.code != second.code) {
    EXPECT_FALSE(peer_.join(first.code).value("ok", true));
  }
  ASSERT_TRUE(peer_.join(second.code).value("ok", false));
  ASSERT_TRUE(waitFor([] { return listBonds().size() == 1; }));
}

TEST_F(RelayClientTest, AnExpiredCodeIsDroppedAndItsQRIsGone) {
  relay_.reset();
  startRelay(1);
  auto events = uiEventBroker().subscribe();
  PairHostResult r = client_->startPairHost();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.expiresIn, 1);
  ASSERT_TRUE(waitFor([this] { return client_->pairStatusSnapshot()["code"] == ""; }, 5s));
  json st = client_->pairStatusSnapshot();
  EXPECT_EQ(st["expires_in"], 0);
  EXPECT_EQ(st["qr"], "");
  vs::testing::TestResponse res;
  writePairQR(res, *client_);
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(res.body(), "no pair\n");
  EXPECT_TRUE(events->take(5s));  // the poller announced the expiry
  uiEventBroker().unsubscribe(events);
  EXPECT_TRUE(listBonds().empty());
}

TEST_F(RelayClientTest, JoiningChecksTheCodeLocallyAndUsesTheOwnRelay) {
  // Wrong lengths never reach the relay (which is down here).
  setRelayURL("http://127.0.0.1:1");
  for (const char* bad : {"123", "123456789", "   ", "veltosend://pair?c=12&r=x"}) {
    Error e = client_->joinPairCode(bad);
    EXPECT_EQ(e.message(), "请输入 4–8 位配对短码") << bad;
  }
  EXPECT_FALSE(client_->joinPairCode("123456").message().empty());  // reaches the (down) relay
  setRelayURL(base_);

  // No code is hosted: the relay's refusal comes back as it is.
  EXPECT_EQ(client_->joinPairCode("000000").message(), "配对码无效或已过期");
  // A pasted link: its c is the code, its r is ignored.
  std::string code = peer_.host();
  std::string link = "  veltosend://pair?c=" + code + "&r=" + text::queryEscape("https://elsewhere.example") + "  ";
  Error e = client_->joinPairCode(link);
  ASSERT_FALSE(e) << e.message();
  auto bonds = listBonds();
  ASSERT_EQ(bonds.size(), 1u);
  EXPECT_EQ(bonds[0].peerID, peer_.id);
  EXPECT_EQ(bonds[0].peerName, "Peer Phone");
  EXPECT_NE(getUIHint().find("Peer Phone"), std::string::npos);
  // Pairing again with the same peer replaces the bond.
  std::string oldBond = bonds[0].bondID;
  ASSERT_FALSE(client_->joinPairCode(peer_.host()));
  bonds = listBonds();
  ASSERT_EQ(bonds.size(), 1u);
  EXPECT_NE(bonds[0].bondID, oldBond);
}

TEST_F(RelayClientTest, PresenceMarksPeersOnlineAndRenamesThem) {
  EXPECT_TRUE(client_->listPeers().empty());
  pairByJoin();
  auto views = client_->listPeers();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_FALSE(views[0].online);  // nothing reported yet
  peer_.name = "Renamed Phone";
  peer_.presence();
  client_->refreshPresence();
  views = client_->listPeers();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].online);
  EXPECT_EQ(views[0].name, "Renamed Phone");
  EXPECT_EQ(views[0].ip, "wan:" + peer_.id);
  EXPECT_EQ(views[0].kind, "phone");
  EXPECT_EQ(views[0].path, "wan");
  EXPECT_EQ(views[0].bondID, peer_.bondID);
  EXPECT_EQ(listBonds()[0].peerName, "Renamed Phone");
  EXPECT_EQ(peerViewJSON(views[0]).dump(),
            R"({"name":"Renamed Phone","ip":"wan:)" + peer_.id +
                R"(","kind":"phone","self":false,"path":"wan","online":true,"device_id":")" + peer_.id +
                R"(","bond_id":")" + peer_.bondID + R"(","encrypted":false})");
  auto rows = client_->deviceRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "wan");
  EXPECT_FALSE(rows[0].pushable);
  EXPECT_TRUE(rows[0].online);
  // The relay sees this computer too, under its name.
  json seen = peer_.presence();
  ASSERT_EQ(seen["peers"].size(), 1u);
  EXPECT_TRUE(seen["peers"][0].value("online", false));
  // A relay that goes away leaves the last state.
  setRelayURL("http://127.0.0.1:1");
  client_->refreshPresence();
  EXPECT_TRUE(client_->listPeers()[0].online);
}

// The relay passes on what a paired device calls itself: the bond, the
// device list and the hints get it cleaned, however it arrived.
TEST_F(RelayClientTest, PeerNamesFromTheRelayAreCleaned) {
  peer_.name = "Peer\u202E<img src=x>\u2066";
  pairByJoin();
  EXPECT_EQ(listBonds()[0].peerName, "Peer<img src=x>");
  EXPECT_EQ(getUIHint(), "配对成功 · Peer<img src=x>");

  peer_.name = "Renamed\u200B\u202E Phone";
  peer_.presence();
  client_->refreshPresence();
  ASSERT_EQ(client_->listPeers().size(), 1u);
  EXPECT_EQ(client_->listPeers()[0].name, "Renamed Phone");
  EXPECT_EQ(listBonds()[0].peerName, "Renamed Phone");

  auto [myID, mySecret] = ensureDeviceIdentity();
  ASSERT_EQ(peer_.put(myID, "a.txt", "hi"), 200);
  RelayClient receiving([](ByteStream&, const std::string&) { return RelayStoredItem{true, "a.txt", ""}; });
  words.connect(receiving);
  receiving.pollInboxOnce();
  EXPECT_EQ(getUIHint(), "公网收到「a.txt」来自 Renamed Phone");

  (void)updateConfig([](AppConfig& c) { (*c.wanBonds)[0]["peer_name"] = "Hand\u202Eedited\n"; });
  ASSERT_EQ(client_->deviceRows().size(), 1u);
  EXPECT_EQ(client_->deviceRows()[0].name, "Handedited") << "a bond edited into the file";
}

TEST_F(RelayClientTest, ItemsTravelBothWaysThroughTheRelay) {
  pairByJoin();
  std::string data(300000, 'q');
  StringByteStream reader(data);
  std::string shown;
  Error e = client_->sendItem("wan:" + peer_.id, "Peer Phone", "我的 file.bin", reader, -1, shown);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(shown, "我的 file.bin");
  json items = peer_.pending();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value("name", ""), "我的 file.bin");
  EXPECT_EQ(items[0].value("size", 0), 300000);

  // Too large: refused before any relay call; unpaired: "未配对".
  StringByteStream none("");
  e = client_->sendItem("wan:" + peer_.id, "Peer Phone", "big.bin", none, kRelayItemLimit + 1, shown);
  EXPECT_EQ(e.message(), "公网中继单文件上限 80MB");
  e = client_->sendItem("wan:someone-else", "X", "a.bin", none, 3, shown);
  EXPECT_EQ(e.message(), "未配对");

  // From the peer to this computer: a nameless item, stored through the hook.
  auto [myID, mySecret] = ensureDeviceIdentity();
  ASSERT_EQ(peer_.put(myID, "", "payload bytes"), 200);
  std::string gotName, gotBody;
  RelayClient receiving([&](ByteStream& body, const std::string& name) {
    gotName = name;
    char buf[4];
    for (long long k; (k = body.read(buf, sizeof buf)) > 0;) gotBody.append(buf, static_cast<size_t>(k));
    return RelayStoredItem{true, "stored.bin", ""};
  });
  words.connect(receiving);
  receiving.pollInboxOnce();
  EXPECT_EQ(gotName, "file.bin");
  EXPECT_EQ(gotBody, "payload bytes");
  EXPECT_EQ(getUIHint(), "公网收到「stored.bin」来自 Peer Phone");
  // Fetched items are no longer listed.
  gotName.clear();
  receiving.pollInboxOnce();
  EXPECT_EQ(gotName, "");
}

TEST_F(RelayClientTest, FetchedItemsLandInTheReceiveFolder) {
  pairByJoin();
  auto [myID, mySecret] = ensureDeviceIdentity();
  std::string data = std::string("\x01\x02\x03 binary\x00", 12) + std::string(200000, 'b');
  ASSERT_EQ(peer_.put(myID, "archive+one.bin", data), 200);
  // Without a store the item waits at the relay; with the upload pipeline it lands.
  client_->pollInboxOnce();
  ReceiveRecords records;
  RelayClient receiving(relayItemStore(records));
  words.connect(receiving);
  receiving.pollInboxOnce();
  EXPECT_EQ(records.getLastReceived().type, "file");
  bool found = false;
  for (auto& f : std::filesystem::recursive_directory_iterator(recvDir()))
    if (f.is_regular_file() && f.path().filename().string().find("archive one") != std::string::npos) {
      found = true;
      EXPECT_EQ(vs::testing::readFile(f.path().string()), data);
    }
  EXPECT_TRUE(found);
  EXPECT_NE(getUIHint().find("公网收到"), std::string::npos);
}

TEST_F(RelayClientTest, UnpairRemovesTheBondHereAndAtTheRelay) {
  pairByJoin();
  std::string bond = peer_.bondID;
  client_->unpairBond(bond);
  EXPECT_TRUE(listBonds().empty());
  EXPECT_TRUE(peer_.presence()["peers"].empty());
  // With the relay down the bond still goes.
  pairByJoin();
  setRelayURL("http://127.0.0.1:1");
  client_->unpairBond(listBonds()[0].bondID);
  EXPECT_TRUE(listBonds().empty());
}

// Unpairing while the relay cannot be reached ends the bond here only; the
// other side goes on sending on it. Those items must not be stored when this
// computer next polls for another bond, and the relay is told as soon as it
// can be, even after a restart.
TEST_F(RelayClientTest, ItemsOnABondEndedWhileTheRelayWasDownAreNeverStored) {
  pairByJoin();
  Peer other;
  other.id = "beef0000beef0000beef0000beef0000";
  other.name = "Other Desktop";
  other.kind = "desktop";
  other.base = base_;
  ASSERT_FALSE(client_->joinPairCode(other.host()));
  other.collect();
  ASSERT_EQ(listBonds().size(), 2u);
  auto bonds = listBonds();
  other.bondID = bonds[1].bondID;
  other.token = bonds[1].token;

  setRelayURL("http://127.0.0.1:1");
  client_->unpairBond(peer_.bondID);
  ASSERT_EQ(listBonds().size(), 1u);
  ASSERT_EQ(pendingUnpairs().size(), 1u);
  EXPECT_EQ(pendingUnpairs()[0].bondID, peer_.bondID);
  EXPECT_EQ(pendingUnpairs()[0].token, peer_.token);

  // The relay still holds the bond: the other side sends on it.
  auto [myID, mySecret] = ensureDeviceIdentity();
  ASSERT_EQ(peer_.put(myID, "late.txt", "sent after the unpair"), 200);
  ASSERT_EQ(other.put(myID, "kept.txt", "from a device still paired"), 200);

  // A restart keeps the unpair; the relay is reachable again.
  client_.reset();
  resetConfigForTesting();
  loadConfig();
  ASSERT_EQ(pendingUnpairs().size(), 1u);
  setRelayURL(base_);
  KeptItems kept;
  RelayClient receiving(kept.store());
  words.connect(receiving);
  receiving.pollInboxOnce();
  EXPECT_EQ(kept.items(), (std::vector<std::string>{"kept.txt=from a device still paired"}));
  EXPECT_TRUE(pendingUnpairs().empty());
  // The relay dropped the bond: it lists no peer for it and takes nothing on it.
  EXPECT_TRUE(peer_.presence()["peers"].empty());
  EXPECT_EQ(peer_.put(myID, "later.txt", "x"), 403);
  EXPECT_TRUE(peer_.pending().empty());
}

// "已送达" comes once the recipient has acknowledged storing the item, not
// when it was fetched; the relay forgetting an item ends its watch quietly;
// at most kDeliveryWatchLimit items are watched, the oldest given up first.
TEST_F(RelayClientTest, DeliveryIsSaidOnlyAfterTheRecipientStoredTheItem) {
  pairByJoin();
  auto idsAtPeer = [&] {
    std::map<std::string, std::string> ids;  // name -> item id
    for (const auto& i : peer_.pending()) ids[i.value("name", "")] = i.value("id", "");
    return ids;
  };
  auto send = [&](const std::string& name) {
    StringByteStream body("bytes of " + name);
    std::string shown;
    Error e = client_->sendItem("wan:" + peer_.id, "Peer Phone", name, body, -1, shown);
    ASSERT_FALSE(e) << e.message();
  };
  auto ack = [&](const std::string& itemID) {
    json j = peer_.post("/v1/xfer/ack", json{{"id", itemID}});
    ASSERT_EQ(j.value("ok", false), true) << j.dump();
  };
  send("a.bin");
  send("gone.bin");
  const auto ids = idsAtPeer();
  ASSERT_EQ(ids.size(), 2u);

  // Fetched with acknowledgement asked for, not yet acknowledged: no word.
  auto got = peer_.call("GET", "/v1/xfer/get?id=" + ids.at("a.bin") + "&ack=1", {}, peer_.auth());
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "bytes of a.bin");
  client_->checkDeliveriesOnce();
  EXPECT_EQ(getUIHint(), "公网已发 · Peer Phone · gone.bin");

  // The recipient deletes the other one: it is forgotten without a word.
  ASSERT_EQ(peer_.post("/v1/xfer/delete", json{{"id", ids.at("gone.bin")}}).value("ok", false), true);
  ack(ids.at("a.bin"));
  client_->checkDeliveriesOnce();
  EXPECT_EQ(getUIHint(), "已送达 · Peer Phone · a.bin");
  setUIHint("");
  client_->checkDeliveriesOnce();  // each is said once
  EXPECT_EQ(getUIHint(), "");

  // One more than the watch holds: the first is given up.
  for (size_t i = 0; i <= kDeliveryWatchLimit; ++i) send("n" + std::to_string(i) + ".bin");
  const auto many = idsAtPeer();
  ack(many.at("n0.bin"));
  client_->checkDeliveriesOnce();
  EXPECT_EQ(getUIHint(), "公网已发 · Peer Phone · n" + std::to_string(kDeliveryWatchLimit) + ".bin");
  ack(many.at("n" + std::to_string(kDeliveryWatchLimit) + ".bin"));
  client_->checkDeliveriesOnce();
  EXPECT_EQ(getUIHint(), "已送达 · Peer Phone · n" + std::to_string(kDeliveryWatchLimit) + ".bin");

  // An item the relay answered "not yet" for is not asked about again
  // before its wait is over.
  RelayClientOptions patient;
  patient.deliveryRecheck = 1h;
  RelayClient sender(RelayItemStore{}, patient);
  words.connect(sender);
  StringByteStream body("later");
  std::string shown;
  ASSERT_FALSE(sender.sendItem("wan:" + peer_.id, "Peer Phone", "later.bin", body, -1, shown));
  sender.checkDeliveriesOnce();
  ack(idsAtPeer().at("later.bin"));
  setUIHint("");
  sender.checkDeliveriesOnce();
  EXPECT_EQ(getUIHint(), "");
}

// An item that cannot be stored here (the receive folder's type folder is a
// file) stays at the relay: given back after each try, tried again on later
// passes, shown as a failed arrival after kRelayStoreAttempts tries and kept
// until the user deletes it. The sender hears of a delivery only once this
// computer has stored the item and said so.
TEST_F(RelayClientTest, AnItemThatCannotBeStoredStaysAtTheRelayUntilDeleted) {
  pairByJoin();
  auto [myID, mySecret] = ensureDeviceIdentity();
  auto listedHere = [&, id = myID, secret = mySecret] {
    Peer me;
    me.id = id;
    me.secret = secret;
    me.base = base_;
    return me.pending();
  };
  auto seenBySender = [&](const std::string& itemID) {
    auto r = peer_.call("GET", "/v1/xfer/status?id=" + itemID, {}, peer_.auth());
    if (r.status != 200) return std::to_string(r.status);
    return std::string(json::parse(r.body).value("delivered", false) ? "delivered" : "waiting");
  };
  ASSERT_EQ(peer_.put(myID, "note.bin", "must not be lost"), 200);
  ASSERT_EQ(listedHere().size(), 1u);
  const std::string itemID = listedHere()[0].value("id", "");

  std::filesystem::create_directories(recvDir());
  vs::testing::writeFile(recvDir() + "/file", "in the way of the type folder");
  ReceiveRecords records;
  int tries = 0;
  std::string storingID, sentWhileStoring;
  RelayClient receiving([&](ByteStream& body, const std::string& name) {
    ++tries;
    RelayStoredItem r = relayItemStore(records)(body, name);
    if (r.ok) sentWhileStoring = seenBySender(storingID);
    return r;
  });
  words.connect(receiving);
  for (int i = 1; i <= kRelayStoreAttempts; ++i) {
    SCOPED_TRACE(i);
    receiving.pollInboxOnce();
    EXPECT_EQ(tries, i);
    EXPECT_EQ(listedHere().size(), 1u);  // still there, listed again for the next pass
    EXPECT_EQ(seenBySender(itemID), "waiting");
    EXPECT_EQ(receiving.failedArrivals().size(), i == kRelayStoreAttempts ? 1u : 0u);
  }
  auto failed = receiving.failedArrivals();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].id, itemID);
  EXPECT_EQ(failed[0].name, "note.bin");
  EXPECT_EQ(failed[0].from, "Peer Phone");
  ASSERT_FALSE(failed[0].error.empty());
  EXPECT_NE(getUIHint().find("接收失败：" + failed[0].error), std::string::npos) << getUIHint();
  json snap = receiving.pairStatusSnapshot();
  ASSERT_EQ(snap["failed"].size(), 1u);
  EXPECT_EQ(snap["failed"][0].value("id", ""), itemID);
  EXPECT_EQ(snap["failed"][0].value("error", ""), failed[0].error);

  // Left for the user: later passes do not fetch it, even once storing
  // would work.
  std::filesystem::remove(recvDir() + "/file");
  receiving.pollInboxOnce();
  EXPECT_EQ(tries, kRelayStoreAttempts);
  EXPECT_EQ(listedHere().size(), 1u);
  // Deleting it removes it at the relay; only failed arrivals are deleted.
  EXPECT_TRUE(receiving.deleteFailedArrival("some-other-item"));
  EXPECT_FALSE(receiving.deleteFailedArrival(itemID));
  EXPECT_TRUE(listedHere().empty());
  EXPECT_EQ(seenBySender(itemID), "404");
  EXPECT_TRUE(receiving.failedArrivals().empty());
  EXPECT_TRUE(receiving.pairStatusSnapshot()["failed"].empty());

  // An item that is stored is delivered once it has been stored and only then.
  ASSERT_EQ(peer_.put(myID, "next.bin", "stored this time"), 200);
  storingID = listedHere()[0].value("id", "");
  receiving.pollInboxOnce();
  EXPECT_EQ(tries, kRelayStoreAttempts + 1);
  EXPECT_EQ(sentWhileStoring, "waiting");
  EXPECT_TRUE(listedHere().empty());
  EXPECT_EQ(seenBySender(storingID), "delivered");
  EXPECT_EQ(vs::testing::readFile(records.getLastReceived().path), "stored this time");
}

// The relay names each item's bond: an item on a bond the relay recorded but
// this computer never kept is deleted there and not stored. While this
// computer hosts a pairing, such a bond may be the one about to be saved:
// the item waits until the pairing is over.
TEST_F(RelayClientTest, ItemsOnABondThisComputerDoesNotHoldAreDroppedUnstored) {
  relay_.reset();
  startRelay(2);  // codes live two seconds
  pairByJoin();
  auto [myID, mySecret] = ensureDeviceIdentity();
  // This device joins a code through the relay, but the bond never reaches
  // the configuration (the join's reply was lost on the way).
  Peer me;
  me.id = myID;
  me.secret = mySecret;
  me.base = base_;
  Peer stranger;
  stranger.id = "cafe0000cafe0000cafe0000cafe0000";
  stranger.name = "Stranger";
  stranger.base = base_;
  ASSERT_EQ(me.join(stranger.host()).value("ok", false), true);
  stranger.collect();
  stranger.bondID = me.bondID;
  stranger.token = me.token;
  ASSERT_EQ(listBonds().size(), 1u);

  ASSERT_EQ(stranger.put(myID, "stray.txt", "not for this computer"), 200);
  ASSERT_EQ(peer_.put(myID, "ours.txt", "for this computer"), 200);
  ASSERT_EQ(me.pending().size(), 2u);
  KeptItems kept;
  RelayClient receiving(kept.store(), fastTimings());
  words.connect(receiving);
  ASSERT_TRUE(receiving.startPairHost().ok);
  receiving.pollInboxOnce();
  EXPECT_EQ(kept.items(), std::vector<std::string>{"ours.txt=for this computer"});
  ASSERT_EQ(me.pending().size(), 1u);
  EXPECT_EQ(me.pending()[0].value("name", ""), "stray.txt");
  // The code expired unjoined: the bond is not this computer's.
  EXPECT_TRUE(waitFor([&] {
    receiving.pollInboxOnce();
    return me.pending().empty();
  }));
  EXPECT_EQ(kept.items(), std::vector<std::string>{"ours.txt=for this computer"});
}

TEST_F(RelayClientTest, TheLoopReportsPresenceAndFetchesItemsEveryPeriod) {
  pairByJoin();
  auto [myID, mySecret] = ensureDeviceIdentity();
  ASSERT_EQ(peer_.put(myID, "loop.txt", "from the loop"), 200);
  peer_.presence();
  KeptItems kept;
  RelayClientOptions o;
  o.pollPeriod = 50ms;
  RelayClient polling(kept.store(), o);
  words.connect(polling);
  polling.startPolling();
  polling.startPolling();  // once per object
  EXPECT_TRUE(waitFor([&] { return !kept.items().empty(); }));
  EXPECT_TRUE(waitFor([&] { return !polling.listPeers().empty() && polling.listPeers()[0].online; }));
  // The next item comes with a later pass.
  ASSERT_EQ(peer_.put(myID, "second.txt", "again"), 200);
  EXPECT_TRUE(waitFor([&] { return kept.items().size() == 2; }));
  EXPECT_EQ(kept.items(), (std::vector<std::string>{"loop.txt=from the loop", "second.txt=again"}));
}

TEST_F(RelayClientTest, EachClientHasItsOwnStateAndEndsItsThreads) {
  pairByJoin();
  peer_.presence();
  client_->refreshPresence();
  ASSERT_TRUE(client_->listPeers()[0].online);
  PairHostResult r = client_->startPairHost();
  ASSERT_TRUE(r.ok) << r.error;
  // A second client shares the bonds (they are in the configuration) but
  // neither the hosted code nor what presence reported.
  RelayClient other;
  words.connect(other);
  EXPECT_EQ(other.pairStatusSnapshot()["code"], "");
  ASSERT_EQ(other.listPeers().size(), 1u);
  EXPECT_FALSE(other.listPeers()[0].online);
  EXPECT_EQ(client_->pairStatusSnapshot()["code"], r.code);

  // Destroying a client ends its pairing poller and its loop without waiting
  // out their periods.
  RelayClientOptions slow;
  slow.pairPollInterval = 60s;
  slow.pollPeriod = 600s;
  auto started = std::chrono::steady_clock::now();
  {
    RelayClient client(RelayItemStore{}, slow);
    words.connect(client);
    ASSERT_TRUE(client.startPairHost().ok);
    client.startPolling();
    std::this_thread::sleep_for(100ms);  // the loop's first pass is under way or done
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The loop waits at the relay for the inbox: an item put while it waits
// arrives long before the loop's period would have fetched it.
TEST_F(RelayClientTest, TheLoopWaitsAtTheRelayAndAnItemArrivesAtOnce) {
  pairByJoin();
  auto [myID, mySecret] = ensureDeviceIdentity();
  KeptItems kept;
  RelayClientOptions o;
  o.pollPeriod = 600s;
  RelayClient polling(kept.store(), o);
  words.connect(polling);
  polling.startPolling();
  for (const char* name : {"first.txt", "second.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(peer_.put(myID, name, "now"), 200);
    EXPECT_TRUE(waitFor([&] {
      std::vector<std::string> got = kept.items();
      return !got.empty() && got.back() == std::string(name) + "=now";
    }));
  }
}

// A relay of the test's own on 127.0.0.1: each route answers as the test says.
class FakeRelay {
 public:
  using Route = std::function<void(http::Request&, http::Response&)>;
  FakeRelay() {
    http::ServerOptions so;
    so.address = "127.0.0.1";
    so.port = 0;
    so.bodyLimit = [](const std::string&) -> uint64_t { return 1ull << 30; };
    server_ = std::make_unique<http::Server>(so, [this](http::Request& req, http::Response& res) {
      Route route;
      {
        std::lock_guard lk(mu_);
        ++calls_[req.path()];
        auto it = routes_.find(req.path());
        if (it != routes_.end()) route = it->second;
      }
      if (route) route(req, res);
      else writeJSONError(res, 404, "not found");
    });
    EXPECT_FALSE(server_->listen());
    server_->start();
  }
  ~FakeRelay() { server_->close(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->boundPort()); }
  void on(const std::string& path, Route route) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(route);
  }
  int calls(const std::string& path) {
    std::lock_guard lk(mu_);
    return calls_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> calls_;
  std::unique_ptr<http::Server> server_;
};

// Reads a stream to its end: the bytes, and whether it ended in an error.
std::pair<std::string, bool> drain(ByteStream& body) {
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    long long k = body.read(buf, sizeof buf);
    if (k == 0) return {data, true};
    if (k < 0) return {data, false};
    data.append(buf, static_cast<size_t>(k));
  }
}

// A relay that answers the inbox at once (one that does not hold a listing)
// is asked again only after the loop's period: the loop does not spin.
TEST(RelayInboxLoop, ARelayThatAnswersAtOnceIsAskedOncePerPeriod) {
  TempHome home;
  resetConfigForTesting();
  FakeRelay relay;
  setRelayURL(relay.base());
  std::atomic<bool> asked{false};
  relay.on("/v1/xfer/pending", [&](http::Request& req, http::Response& res) {
    EXPECT_EQ(req.query("wait"), std::to_string(RelayClient::kInboxWaitSeconds));
    asked = true;
    writeJSON(res, json{{"ok", true}, {"items", json::array()}});
  });
  relay.on("/v1/presence", [](http::Request& req, http::Response& res) {
    std::string body;
    req.readAll(body, 1 << 16);
    writeJSON(res, json{{"ok", true}, {"peers", json::array()}});
  });
  upsertBond("b-1", "t-1", "p-1", "Phone", "phone");
  RelayClientOptions o;
  o.pollPeriod = 600s;
  {
    RelayClient client([](ByteStream&, const std::string& name) { return RelayStoredItem{true, name, ""}; }, o);
    client.startPolling();
    ASSERT_TRUE(waitFor([&] { return asked.load(); }));
    ASSERT_TRUE(waitFor([&] { return relay.calls("/v1/presence") > 0; }));
  }
  EXPECT_EQ(relay.calls("/v1/xfer/pending"), 1);
}

// Against a relay that answers the inbox at once whatever the wait (an older
// relay), the loop falls back to polling: it asks again each period, and an
// item listed on a later answer is fetched and stored.
TEST(RelayInboxLoop, ARelayThatAnswersAtOnceIsPolledEachPeriod) {
  TempHome home;
  resetConfigForTesting();
  FakeRelay relay;
  setRelayURL(relay.base());
  std::atomic<int> asked{0};
  relay.on("/v1/xfer/pending", [&](http::Request&, http::Response& res) {
    json items = json::array();
    if (++asked == 3) items.push_back(json{{"id", "i1"}, {"name", "late.txt"}});
    writeJSON(res, json{{"ok", true}, {"items", items}});
  });
  relay.on("/v1/xfer/get", [](http::Request&, http::Response& res) { res.write("item bytes"); });
  relay.on("/v1/presence", [](http::Request& req, http::Response& res) {
    std::string body;
    req.readAll(body, 1 << 16);
    writeJSON(res, json{{"ok", true}, {"peers", json::array()}});
  });
  upsertBond("b-1", "t-1", "p-1", "Phone", "phone");
  KeptItems kept;
  RelayClientOptions o;
  o.pollPeriod = 50ms;
  {
    RelayClient client(kept.store(), o);
    client.startPolling();
    EXPECT_TRUE(waitFor([&] { return !kept.items().empty(); }));
    EXPECT_TRUE(waitFor([&] { return asked.load() > 3; }));  // and on after it
  }
  EXPECT_EQ(kept.items(), std::vector<std::string>{"late.txt=item bytes"});
}

// An unpair the relay did not take waits, and while it waits nothing a relay
// that does not name each item's bond lists is fetched. The relay's answer decides whether to ask again: unreachable, busy or
// failing, yes; a refusal that asking again cannot change, no.
TEST(RelayUnpairs, WaitForTheRelayAndHoldBackTheInbox) {
  TempHome home;
  resetConfigForTesting();
  FakeRelay relay;
  setRelayURL(relay.base());
  std::atomic<int> unpairStatus{503};
  relay.on("/v1/unpair", [&](http::Request& req, http::Response& res) {
    std::string body;
    req.readAll(body, 1 << 16);
    res.setStatus(unpairStatus);
    writeJSON(res, json{{"ok", unpairStatus < 300}});
  });
  relay.on("/v1/xfer/pending", [](http::Request&, http::Response& res) {
    writeJSON(res, json{{"ok", true}, {"items", json::array({json{{"id", "i1"}, {"name", "a.txt"}}})}});
  });
  relay.on("/v1/xfer/get", [](http::Request&, http::Response& res) { res.write("item bytes"); });
  KeptItems kept;
  RelayClient client(kept.store());
  words.connect(client);
  upsertBond("b-kept", "t-kept", "p-kept", "Kept", "phone");

  struct Case {
    int status;
    bool waits;
  };
  for (const Case c : {Case{503, true}, Case{429, true}, Case{500, true}, Case{403, false}, Case{400, false},
                       Case{200, false}}) {
    SCOPED_TRACE(c.status);
    kept.clear();
    upsertBond("b-gone", "t-gone", "p-gone", "Gone", "phone");
    unpairStatus = c.status;
    client.unpairBond("b-gone");
    EXPECT_EQ(listBonds().size(), 1u);
    EXPECT_EQ(pendingUnpairs().size(), c.waits ? 1u : 0u);
    client.pollInboxOnce();
    EXPECT_EQ(kept.items(), c.waits ? std::vector<std::string>{} : std::vector<std::string>{"a.txt=item bytes"});
    if (c.waits) {
      // The next pass tells the relay, then fetches.
      unpairStatus = 200;
      client.pollInboxOnce();
      EXPECT_TRUE(pendingUnpairs().empty());
      EXPECT_EQ(kept.items(), std::vector<std::string>{"a.txt=item bytes"});
    }
  }
  // A relay that cannot be reached at all: the unpair waits too.
  setRelayURL("http://127.0.0.1:1");
  upsertBond("b-gone", "t-gone", "p-gone", "Gone", "phone");
  client.unpairBond("b-gone");
  EXPECT_EQ(pendingUnpairs().size(), 1u);
  resetConfigForTesting();
}

// A relay that names each item's bond: an unpair it has not taken holds back
// that bond's items only; the rest are fetched asking for acknowledgement and
// acknowledged once stored; an item on a bond this computer does not hold is
// deleted there unfetched.
TEST(RelayUnpairs, APendingUnpairHoldsBackOnlyItsBondsItems) {
  TempHome home;
  resetConfigForTesting();
  FakeRelay relay;
  setRelayURL(relay.base());
  std::mutex mu;
  std::vector<std::string> calls;
  auto note = [&](const std::string& what) {
    std::lock_guard lk(mu);
    calls.push_back(what);
  };
  relay.on("/v1/unpair", [](http::Request& req, http::Response& res) {
    std::string body;
    req.readAll(body, 1 << 16);
    res.setStatus(503);
    writeJSON(res, json{{"ok", false}});
  });
  relay.on("/v1/xfer/pending", [](http::Request&, http::Response& res) {
    json items = json::array();
    for (const char* b : {"gone", "kept", "stray", "kept2"})
      items.push_back(json{{"id", std::string("i-") + b}, {"name", std::string(b) + ".txt"},
                           {"bond_id", std::string("b-") + (std::string(b) == "kept2" ? "kept" : b)}});
    writeJSON(res, json{{"ok", true}, {"items", items}});
  });
  relay.on("/v1/xfer/get", [&](http::Request& req, http::Response& res) {
    note("get " + req.query("id") + " ack=" + req.query("ack"));
    res.write("bytes of " + req.query("id"));
  });
  for (const char* path : {"/v1/xfer/ack", "/v1/xfer/delete"})
    relay.on(path, [&, path = std::string(path)](http::Request& req, http::Response& res) {
      std::string body;
      req.readAll(body, 1 << 16);
      json j = json::parse(body, nullptr, false);
      std::string stored = j.contains("stored") ? " stored=" + j["stored"].dump() : "";
      note(path.substr(9) + " " + j.value("id", "") + stored);
      writeJSON(res, json{{"ok", true}});
    });
  std::vector<std::string> stored;
  RelayClient client([&](ByteStream& body, const std::string& name) {
    stored.push_back(name + "=" + drain(body).first);
    // The second item of the kept bond cannot be stored.
    if (name == "kept2.txt") return RelayStoredItem{false, "", "disk full"};
    return RelayStoredItem{true, name, ""};
  });
  words.connect(client);
  upsertBond("b-kept", "t-kept", "p-kept", "Kept", "phone");
  upsertBond("b-gone", "t-gone", "p-gone", "Gone", "phone");
  client.unpairBond("b-gone");
  ASSERT_EQ(pendingUnpairs().size(), 1u);
  client.pollInboxOnce();
  EXPECT_EQ(stored, (std::vector<std::string>{"kept.txt=bytes of i-kept", "kept2.txt=bytes of i-kept2"}));
  std::lock_guard lk(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"get i-kept ack=1", "ack i-kept", "delete i-stray", "get i-kept2 ack=1",
                                             "ack i-kept2 stored=false"}));
  EXPECT_EQ(pendingUnpairs().size(), 1u);
  resetConfigForTesting();
}

// Relay transfers have no overall limit: an upload or a download that keeps
// moving completes however long it takes, and one that stops moving is ended
// once the stall window has passed.
TEST(RelayTransfers, EndOnAStallNotOnTheirLength) {
  TempHome home;
  resetConfigForTesting();
  FakeRelay relay;
  setRelayURL(relay.base());
  upsertBond("b1", "t1", "peer-1", "Slow Phone", "phone");
  constexpr auto kStall = 1000ms;
  constexpr int kPieces = 8;           // one piece every 400 ms: 2.8 s in all, well past the window
  constexpr auto kGap = 400ms;
  const std::string piece(4096, 'p');
  std::atomic<bool> stallDownload{false}, stallUpload{false};
  std::atomic<size_t> uploaded{0};

  relay.on("/v1/xfer/put", [&](http::Request& req, http::Response& res) {
    std::string body;
    req.readAll(body, 1 << 30);
    uploaded = body.size();
    // Taken whole, then no answer: the client sees nothing move.
    if (stallUpload) res.waitClientGone(30s);
    else writeJSON(res, json{{"ok", true}});
  });
  relay.on("/v1/xfer/pending", [](http::Request&, http::Response& res) {
    writeJSON(res, json{{"ok", true}, {"items", json::array({json{{"id", "slow"}, {"name", "slow.bin"}}})}});
  });
  relay.on("/v1/xfer/get", [&](http::Request&, http::Response& res) {
    res.setHeader("Content-Length", std::to_string(piece.size() * kPieces));
    for (int i = 0; i < kPieces; ++i) {
      if (!res.write(piece) || !res.flush()) return;
      if (stallDownload && i == 0) {
        res.waitClientGone(30s);
        return;
      }
      std::this_thread::sleep_for(kGap);
    }
  });

  RelayClientOptions o;
  o.transferStall = kStall;
  std::vector<std::pair<std::string, bool>> got;  // (bytes, ended cleanly)
  RelayClient client(
      [&](ByteStream& body, const std::string&) {
        got.push_back(drain(body));
        return RelayStoredItem{got.back().second, "slow.bin", ""};
      },
      o);
  words.connect(client);

  // A slow upload: the caller's stream hands out a piece every kGap.
  class Trickle final : public ByteStream {
   public:
    Trickle(const std::string& piece, int pieces, std::chrono::milliseconds gap)
        : piece_(piece), left_(pieces), gap_(gap) {}
    long long read(char* buf, size_t n) override {
      if (left_ == 0) return 0;
      std::this_thread::sleep_for(gap_);
      --left_;
      size_t k = std::min(n, piece_.size());
      std::memcpy(buf, piece_.data(), k);
      return static_cast<long long>(k);
    }
    std::string error() const override { return {}; }

   private:
    std::string piece_;
    int left_;
    std::chrono::milliseconds gap_;
  };
  std::string shown;
  {
    Trickle slow(piece, kPieces, kGap);
    auto t0 = std::chrono::steady_clock::now();
    Error e = client.sendItem("wan:peer-1", "Slow Phone", "up.bin", slow, -1, shown);
    ASSERT_FALSE(e) << e.message();
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 2 * kStall);
    EXPECT_EQ(uploaded, piece.size() * kPieces);
  }
  client.pollInboxOnce();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second);
  EXPECT_EQ(got[0].first.size(), piece.size() * kPieces);

  // Stalled: ended within a few windows, reported as failures.
  stallUpload = true;
  stallDownload = true;
  auto t0 = std::chrono::steady_clock::now();
  StringByteStream whole(piece);
  Error e = client.sendItem("wan:peer-1", "Slow Phone", "stuck.bin", whole, static_cast<int64_t>(piece.size()), shown);
  EXPECT_TRUE(e);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  t0 = std::chrono::steady_clock::now();
  client.pollInboxOnce();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].second);
  EXPECT_EQ(got[1].first, piece);
  resetConfigForTesting();
}

}  // namespace

// A relay that refuses pairing, with or without saying why: the host's side
// passes the relay's own text through (the page words an empty one itself),
// while a refused join without a reason reads "配对失败".
TEST(PairRefusal, RelayTextPassesThroughEvenWhenEmpty) {
  TempHome home;
  resetConfigForTesting();
  std::mutex mu;
  std::string said;
  http::ServerOptions so;
  so.address = "127.0.0.1";
  so.port = 0;
  http::Server relay(so, [&](http::Request& req, http::Response& res) {
    std::string body;
    req.readAll(body, 1 << 16);
    std::lock_guard lk(mu);
    json reply{{"ok", false}};
    if (!said.empty()) reply["error"] = said;
    writeJSON(res, reply);
  });
  ASSERT_FALSE(relay.listen());
  relay.start();
  setRelayURL("http://127.0.0.1:" + std::to_string(relay.boundPort()));
  for (const std::string text : {"", "relay busy"}) {
    {
      std::lock_guard lk(mu);
      said = text;
    }
    RelayClient client;
    words.connect(client);
    PairHostResult r = client.startPairHost();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, text);
    Error joined = client.joinPairCode("123456");
    EXPECT_EQ(joined.message(), text.empty() ? "配对失败" : text);
  }
  relay.close();
  resetConfigForTesting();
}

// The relay owns the stored form of its bonds: entries that are not objects
// are skipped, fields of the wrong type read as empty, and writing gives the
// five keys in their order.
TEST(RelayBonds, StoredListIsReadLenientlyAndWrittenInKeyOrder) {
  auto stored = nlohmann::ordered_json::parse(R"([
      {"bond_id":"b1","token":"t1","peer_id":"p1","peer_name":"手机","peer_kind":"phone","extra":1},
      "junk", 5, null,
      {"bond_id":"b2","token":7,"peer_name":["x"]}])");
  std::vector<RelayBond> bonds = decodeBonds(stored);
  ASSERT_EQ(bonds.size(), 2u);
  EXPECT_EQ(bonds[0].bondID, "b1");
  EXPECT_EQ(bonds[0].token, "t1");
  EXPECT_EQ(bonds[0].peerID, "p1");
  EXPECT_EQ(bonds[0].peerName, "手机");
  EXPECT_EQ(bonds[0].peerKind, "phone");
  EXPECT_EQ(bonds[1].bondID, "b2");
  EXPECT_EQ(bonds[1].token, "");
  EXPECT_EQ(bonds[1].peerName, "");
  EXPECT_TRUE(decodeBonds(nlohmann::ordered_json("none")).empty());
  EXPECT_EQ(encodeBonds(bonds).dump(),
            R"([{"bond_id":"b1","token":"t1","peer_id":"p1","peer_name":"手机","peer_kind":"phone"},)"
            R"({"bond_id":"b2","token":"","peer_id":"","peer_name":"","peer_kind":""}])");
  EXPECT_EQ(encodeBonds({}).dump(), "[]");
}

// The polling loop and a hosted code's poller belong to the client: its
// destructor wakes and joins them mid-period. Round after round against the
// relay on 127.0.0.1, no thread or descriptor is left (the relay's own
// connection threads end as the client's connections close).
TEST_F(RelayClientTest, StartAndStopLeaveNoThreadOrDescriptor) {
  using vs::testing::backTo;
  using vs::testing::fdCount;
  using vs::testing::threadCount;
  pairByJoin();
  const int threads = threadCount(), fds = fdCount();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    {
      auto passes = std::make_shared<std::atomic<int>>(0);
      RelayClientOptions o = fastTimings();
      o.pollPeriod = 60s;  // only the destructor can end the wait in time
      o.presenceReport = [passes](const RelayPresenceReport&) { ++*passes; };
      RelayClient client({}, o);
      words.connect(client);
      client.startPolling();
      ASSERT_TRUE(client.startPairHost().ok);
      ASSERT_TRUE(waitFor([&] { return *passes > 0; }));
    }
    ASSERT_TRUE(backTo(threads, fds)) << threadCount() << " threads, " << fdCount() << " descriptors";
  }
}
