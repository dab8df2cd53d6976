// One table of cases that every relay store must pass: SQLite always,
// PostgreSQL on a server of the test's own (skipped, saying so, only when
// the server binaries are missing). Each case gets an empty store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "relay-server/relay_store.h"
#include "support/temp_home.h"
#include "support/temp_postgres.h"

using namespace vs;
using namespace vs::relay;

namespace {

constexpr int64_t T0 = 1'700'000'000;

// Opens the store under test again: the same data, a new process's view.
using Reopen = std::function<std::unique_ptr<RelayStore>()>;

struct Env {
  std::unique_ptr<RelayStore> store;
  Reopen reopen;
  bool singleProcess = false;  // SQLite: leases of an earlier run are released on opening
};

std::string bodyOf(RelayStore& s, const std::string& id) {
  std::unique_ptr<ItemBodyReader> r;
  EXPECT_FALSE(s.openItemBody(id, r));
  if (!r) return "<none>";
  std::string out;
  char buf[100000];  // not a divisor of the chunk size
  for (;;) {
    long long k = r->read(buf, sizeof buf);
    EXPECT_GE(k, 0) << r->error();
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  EXPECT_EQ(static_cast<int64_t>(out.size()), r->size());
  return out;
}

ItemRecord putItem(RelayStore& s, const std::string& id, const std::string& bond, const std::string& from,
                   const std::string& to, const std::string& data, int64_t at) {
  std::unique_ptr<ItemBodyWriter> w;
  EXPECT_FALSE(s.newItemBody(id, at, w));
  // Written in uneven pieces.
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min<size_t>(data.size() - off, 77777);
    EXPECT_FALSE(w->write(data.data() + off, n));
    off += n;
  }
  ItemRecord it{id, bond, from, to, id + ".bin", static_cast<int64_t>(data.size()), at, false};
  EXPECT_FALSE(w->commit(it));
  return it;
}

std::vector<std::string> pendingIDs(RelayStore& s, const std::string& to, int64_t now) {
  std::vector<ItemRecord> items;
  EXPECT_FALSE(s.pendingItems(to, now - 24 * 3600, now, items));
  std::vector<std::string> ids;
  for (auto& i : items) ids.push_back(i.id);
  return ids;
}

// Host `a` creates `code`, `b` joins: the bond id.
std::string bond(RelayStore& s, const std::string& a, const std::string& b, const std::string& code, int64_t at,
                 std::vector<std::string>* dropped = nullptr) {
  bool created = false;
  EXPECT_FALSE(s.createPairCode(code, a, at, at + 300, created));
  EXPECT_TRUE(created);
  JoinOutcome out;
  std::vector<std::string> d;
  std::string bondID = "bond-" + code;
  EXPECT_FALSE(s.joinPairCode(code, b, at, bondID, "token-" + code, "hash-" + code, out, d));
  EXPECT_EQ(out.status, JoinOutcome::Status::Joined);
  if (dropped) *dropped = d;
  return bondID;
}

std::string bigData(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  return s;
}

struct Case {
  const char* what;
  std::function<void(Env&)> run;
};

const Case kCases[] = {
    {"a code is joined once even when many join at once",
     [](Env& e) {
       RelayStore& s = *e.store;
       bool created = false;
       ASSERT_FALSE(s.createPairCode("123456", "host", T0, T0 + 300, created));
       ASSERT_TRUE(created);
       // The same code is not handed out twice while active.
       ASSERT_FALSE(s.createPairCode("123456", "other", T0, T0 + 300, created));
       EXPECT_FALSE(created);
       std::atomic<int> joined{0}, errors{0};
       std::vector<std::thread> ts;
       for (int i = 0; i < 8; ++i)
         ts.emplace_back([&, i] {
           JoinOutcome out;
           std::vector<std::string> d;
           std::string n = std::to_string(i);
           if (s.joinPairCode("123456", "joiner" + n, T0 + 1, "bond" + n, "tok" + n, "hash" + n, out, d)) ++errors;
           if (out.status == JoinOutcome::Status::Joined) ++joined;
         });
       for (auto& t : ts) t.join();
       EXPECT_EQ(joined.load(), 1);
       EXPECT_EQ(errors.load(), 0);
       std::optional<PairCodeRecord> row;
       ASSERT_FALSE(s.findHostedCode("123456", "host", row));
       ASSERT_TRUE(row && row->used);
       std::optional<BondRecord> b;
       ASSERT_FALSE(s.getBond(row->bondID, b));
       ASSERT_TRUE(b);
       EXPECT_EQ(b->deviceA, "host");
       EXPECT_EQ(b->deviceB, row->joinerID);
       EXPECT_EQ(row->token, "tok" + row->joinerID.substr(6));
       // Own codes and expired codes.
       ASSERT_FALSE(s.createPairCode("222222", "host", T0, T0 + 300, created));
       JoinOutcome out;
       std::vector<std::string> d;
       ASSERT_FALSE(s.joinPairCode("222222", "host", T0, "bx", "tx", "hx", out, d));
       EXPECT_EQ(out.status, JoinOutcome::Status::OwnCode);
       ASSERT_FALSE(s.joinPairCode("222222", "late", T0 + 300, "by", "ty", "hy", out, d));
       EXPECT_EQ(out.status, JoinOutcome::Status::NoSuchCode);
     }},
    {"pairing again replaces the bond and drops its items with their bytes",
     [](Env& e) {
       RelayStore& s = *e.store;
       std::string first = bond(s, "a", "b", "111111", T0);
       putItem(s, "i1", first, "a", "b", bigData(1500000), T0 + 1);
       putItem(s, "i2", first, "b", "a", "back", T0 + 1);
       std::vector<std::string> dropped;
       std::string second = bond(s, "b", "a", "333333", T0 + 2, &dropped);  // the other way round
       EXPECT_EQ(std::set<std::string>(dropped.begin(), dropped.end()), (std::set<std::string>{"i1", "i2"}));
       std::optional<BondRecord> b;
       ASSERT_FALSE(s.getBond(first, b));
       EXPECT_FALSE(b);
       ASSERT_FALSE(s.getBond(second, b));
       EXPECT_TRUE(b);
       EXPECT_TRUE(pendingIDs(s, "b", T0 + 3).empty());
       EXPECT_EQ(bodyOf(s, "i1"), "<none>");
       // Unpairing drops the items of the new bond the same way.
       putItem(s, "i3", second, "a", "b", "x", T0 + 4);
       ASSERT_FALSE(s.deleteBond(second, dropped));
       EXPECT_TRUE(pendingIDs(s, "b", T0 + 5).empty());
       EXPECT_EQ(bodyOf(s, "i3"), "<none>");
     }},
    {"bodies go in and out in pieces, byte for byte; an unfinished one leaves nothing",
     [](Env& e) {
       RelayStore& s = *e.store;
       std::string data = bigData(3 * 1024 * 1024 + 12345);  // crosses chunk edges
       putItem(s, "big", "bond", "a", "b", data, T0);
       putItem(s, "empty", "bond", "a", "b", "", T0);
       EXPECT_EQ(bodyOf(s, "big"), data);
       EXPECT_EQ(bodyOf(s, "empty"), "");
       int64_t bytes = 0;
       ASSERT_FALSE(s.pendingBytes("b", T0 - 1, bytes));
       EXPECT_EQ(bytes, static_cast<int64_t>(data.size()));
       {
         std::unique_ptr<ItemBodyWriter> w;
         ASSERT_FALSE(s.newItemBody("abandoned", T0, w));
         ASSERT_FALSE(w->write(data.data(), 2 * 1024 * 1024));
       }  // dropped without commit
       std::optional<ItemRecord> item;
       ASSERT_FALSE(s.getItem("abandoned", item));
       EXPECT_FALSE(item);
       EXPECT_EQ(bodyOf(s, "abandoned"), "<none>");
       EXPECT_EQ(pendingIDs(s, "b", T0 + 1), (std::vector<std::string>{"big", "empty"}));
     }},
    {"leases hide an item while a download runs and give it back when it breaks off or dies",
     [](Env& e) {
       RelayStore& s = *e.store;
       putItem(s, "it", "bond", "a", "b", "payload", T0);
       const int64_t since = T0 - 1;
       bool ok = false;
       // Only the recipient can take it.
       ASSERT_FALSE(s.leaseItem("it", "a", "L0", since, T0, T0 + 60, ok));
       EXPECT_FALSE(ok);
       ASSERT_FALSE(s.leaseItem("it", "b", "L1", since, T0, T0 + 60, ok));
       EXPECT_TRUE(ok);
       EXPECT_TRUE(pendingIDs(s, "b", T0 + 1).empty());
       // A second download while the lease lives is refused.
       ASSERT_FALSE(s.leaseItem("it", "b", "L2", since, T0 + 1, T0 + 61, ok));
       EXPECT_FALSE(ok);
       // Renewed, it lives on past its first end.
       ASSERT_FALSE(s.renewLease("it", "L1", T0 + 120, ok));
       EXPECT_TRUE(ok);
       EXPECT_TRUE(pendingIDs(s, "b", T0 + 100).empty());
       // Broken off: listed again at once.
       ASSERT_FALSE(s.releaseLease("it", "L1"));
       EXPECT_EQ(pendingIDs(s, "b", T0 + 100), std::vector<std::string>{"it"});
       // Taken again; its process dies: after the lease it is listed again
       // and another download takes it over; the dead one can no longer
       // finish or renew it.
       ASSERT_FALSE(s.leaseItem("it", "b", "L3", since, T0 + 100, T0 + 160, ok));
       ASSERT_TRUE(ok);
       e.store.reset();
       e.store = e.reopen();
       RelayStore& s2 = *e.store;
       EXPECT_EQ(pendingIDs(s2, "b", T0 + 159).empty(), !e.singleProcess);
       EXPECT_EQ(pendingIDs(s2, "b", T0 + 160), std::vector<std::string>{"it"});
       ASSERT_FALSE(s2.leaseItem("it", "b", "L4", since, T0 + 160, T0 + 220, ok));
       ASSERT_TRUE(ok);
       bool held = true;
       ASSERT_FALSE(s2.renewLease("it", "L3", T0 + 300, held));
       EXPECT_FALSE(held);
       bool done = true;
       ASSERT_FALSE(s2.finishFetch("it", "L3", done));
       EXPECT_FALSE(done);
       EXPECT_EQ(bodyOf(s2, "it"), "payload");
       // Finished: fetched, never listed again, its bytes gone.
       ASSERT_FALSE(s2.finishFetch("it", "L4", done));
       EXPECT_TRUE(done);
       EXPECT_TRUE(pendingIDs(s2, "b", T0 + 1000).empty());
       EXPECT_EQ(bodyOf(s2, "it"), "<none>");
       ASSERT_FALSE(s2.leaseItem("it", "b", "L5", since, T0 + 1000, T0 + 1060, ok));
       EXPECT_FALSE(ok);
       std::optional<ItemRecord> item;
       ASSERT_FALSE(s2.getItem("it", item));
       ASSERT_TRUE(item);
       EXPECT_TRUE(item->fetched);
     }},
    {"the recipient settles, gives back or deletes an item, whatever lease it is under",
     [](Env& e) {
       RelayStore& s = *e.store;
       putItem(s, "it", "bond", "a", "b", "payload", T0);
       putItem(s, "unwanted", "bond", "a", "b", bigData(300000), T0);
       const int64_t since = T0 - 1;
       bool ok = false;
       // Fetched and held for the acknowledgement.
       ASSERT_FALSE(s.leaseItem("it", "b", "L1", since, T0, T0 + 60, ok));
       ASSERT_TRUE(ok);
       ASSERT_FALSE(s.renewLease("it", "L1", T0 + 180, ok));
       ASSERT_TRUE(ok);
       EXPECT_EQ(pendingIDs(s, "b", T0 + 100), std::vector<std::string>{"unwanted"});
       // Only the recipient's word counts.
       bool done = true;
       ASSERT_FALSE(s.settleItem("it", "a", done));
       EXPECT_FALSE(done);
       ASSERT_FALSE(s.returnItem("it", "a"));
       EXPECT_EQ(pendingIDs(s, "b", T0 + 100), std::vector<std::string>{"unwanted"});
       // Not stored there: listed again at once, bytes and all.
       ASSERT_FALSE(s.returnItem("it", "b"));
       EXPECT_EQ(pendingIDs(s, "b", T0 + 100), (std::vector<std::string>{"it", "unwanted"}));
       EXPECT_EQ(bodyOf(s, "it"), "payload");
       // Fetched again; stored there: fetched for good, its bytes gone; a
       // repeated acknowledgement changes nothing.
       ASSERT_FALSE(s.leaseItem("it", "b", "L2", since, T0 + 100, T0 + 160, ok));
       ASSERT_TRUE(ok);
       ASSERT_FALSE(s.settleItem("it", "b", done));
       EXPECT_TRUE(done);
       ASSERT_FALSE(s.settleItem("it", "b", done));
       EXPECT_FALSE(done);
       ASSERT_FALSE(s.returnItem("it", "b"));
       EXPECT_EQ(pendingIDs(s, "b", T0 + 1000), std::vector<std::string>{"unwanted"});
       EXPECT_EQ(bodyOf(s, "it"), "<none>");
       std::optional<ItemRecord> item;
       ASSERT_FALSE(s.getItem("it", item));
       ASSERT_TRUE(item);
       EXPECT_TRUE(item->fetched);
       ASSERT_FALSE(s.leaseItem("it", "b", "L3", since, T0 + 1000, T0 + 1060, ok));
       EXPECT_FALSE(ok);
       // Deleted by its recipient only, record and bytes.
       bool found = true;
       ASSERT_FALSE(s.deleteItem("unwanted", "a", found));
       EXPECT_FALSE(found);
       EXPECT_EQ(bodyOf(s, "unwanted").size(), 300000u);
       ASSERT_FALSE(s.deleteItem("unwanted", "b", found));
       EXPECT_TRUE(found);
       ASSERT_FALSE(s.getItem("unwanted", item));
       EXPECT_FALSE(item);
       EXPECT_EQ(bodyOf(s, "unwanted"), "<none>");
       EXPECT_TRUE(pendingIDs(s, "b", T0 + 1000).empty());
       ASSERT_FALSE(s.deleteItem("unwanted", "b", found));
       EXPECT_FALSE(found);
     }},
    {"purging removes what outlived its use, with the bytes",
     [](Env& e) {
       RelayStore& s = *e.store;
       putItem(s, "old", "bond", "a", "b", bigData(1200000), T0);
       putItem(s, "new", "bond", "a", "b", "fresh", T0 + 100);
       bool created = false;
       ASSERT_FALSE(s.createPairCode("444444", "h", T0, T0 + 10, created));
       JoinOutcome out;
       std::vector<std::string> d;
       ASSERT_FALSE(s.joinPairCode("444444", "j", T0 + 1, "b4", "secret-token", "h4", out, d));
       ASSERT_FALSE(s.recordFailure("ip:x", T0));
       ASSERT_FALSE(s.recordFailure("ip:x", T0 + 100));

       // Tokens of expired codes go first, the rows later.
       RelayStore::PurgeLimits lim{T0, T0 - 1, T0 + 11, T0 - 1, T0 + 50};
       std::vector<std::string> dropped;
       ASSERT_FALSE(s.purge(lim, dropped));
       EXPECT_EQ(dropped, std::vector<std::string>{"old"});
       EXPECT_EQ(bodyOf(s, "old"), "<none>");
       EXPECT_EQ(bodyOf(s, "new"), "fresh");
       std::optional<PairCodeRecord> row;
       ASSERT_FALSE(s.findHostedCode("444444", "h", row));
       ASSERT_TRUE(row);
       EXPECT_EQ(row->token, "");
       EXPECT_EQ(row->bondID, "b4");
       int64_t n = 0;
       ASSERT_FALSE(s.countFailures("ip:x", T0 - 10, n));
       EXPECT_EQ(n, 1);

       lim = {T0, T0 + 1, T0 + 11, T0 + 11, T0 + 50};
       ASSERT_FALSE(s.purge(lim, dropped));
       ASSERT_FALSE(s.findHostedCode("444444", "h", row));
       EXPECT_FALSE(row);
     }},
    {"a collected token is wiped",
     [](Env& e) {
       RelayStore& s = *e.store;
       bond(s, "h", "j", "555555", T0);
       std::optional<PairCodeRecord> row;
       ASSERT_FALSE(s.findHostedCode("555555", "h", row));
       ASSERT_TRUE(row);
       EXPECT_EQ(row->token, "token-555555");
       ASSERT_FALSE(s.wipeToken(row->rowID));
       ASSERT_FALSE(s.findHostedCode("555555", "h", row));
       ASSERT_TRUE(row);
       EXPECT_EQ(row->token, "");
       EXPECT_TRUE(row->used);
       EXPECT_EQ(row->bondID, "bond-555555");
     }},
    {"devices register once and are touched",
     [](Env& e) {
       RelayStore& s = *e.store;
       bool inserted = false;
       ASSERT_FALSE(s.insertDevice(DeviceRecord{"d1", "aa", "bb", "One", "phone", T0, T0}, inserted));
       EXPECT_TRUE(inserted);
       ASSERT_FALSE(s.insertDevice(DeviceRecord{"d1", "cc", "dd", "Two", "desktop", T0, T0}, inserted));
       EXPECT_FALSE(inserted);
       ASSERT_FALSE(s.touchDevice("d1", "", "", T0 + 5));
       std::optional<DeviceRecord> d;
       ASSERT_FALSE(s.getDevice("d1", d));
       ASSERT_TRUE(d);
       EXPECT_EQ(std::make_tuple(d->secretSalt, d->name, d->kind, d->lastSeen),
                 std::make_tuple(std::string("aa"), std::string("One"), std::string("phone"), T0 + 5));
       ASSERT_FALSE(s.touchDevice("d1", "Renamed", "desktop", 0));
       ASSERT_FALSE(s.getDevice("d1", d));
       EXPECT_EQ(std::make_tuple(d->name, d->kind, d->lastSeen),
                 std::make_tuple(std::string("Renamed"), std::string("desktop"), T0 + 5));
       EXPECT_FALSE(s.ping());
     }},
    {"a key is bound once, and only over the secret that was checked",
     [](Env& e) {
       RelayStore& s = *e.store;
       bool inserted = false, bound = true;
       ASSERT_FALSE(s.insertDevice(DeviceRecord{"d1", "aa", "bb", "One", "desktop", T0, T0}, inserted));
       ASSERT_TRUE(inserted);
       ASSERT_FALSE(s.bindDeviceKey("d1", "key-1", "aa", "other-hash", bound));
       EXPECT_FALSE(bound);
       ASSERT_FALSE(s.bindDeviceKey("d1", "key-1", "other-salt", "bb", bound));
       EXPECT_FALSE(bound);
       std::optional<DeviceRecord> d;
       ASSERT_FALSE(s.getDevice("d1", d));
       ASSERT_TRUE(d);
       EXPECT_EQ(d->key, "");
       ASSERT_FALSE(s.bindDeviceKey("d1", "key-1", "aa", "bb", bound));
       EXPECT_TRUE(bound);
       ASSERT_FALSE(s.bindDeviceKey("d1", "key-2", "aa", "bb", bound));
       EXPECT_FALSE(bound);
       ASSERT_FALSE(s.getDevice("d1", d));
       EXPECT_EQ(d->key, "key-1");
       // Registered with its key, and kept across a reopening.
       DeviceRecord keyed{"d2", "cc", "dd", "Two", "desktop", T0, T0};
       keyed.key = "key-of-d2";
       ASSERT_FALSE(s.insertDevice(keyed, inserted));
       ASSERT_TRUE(inserted);
       e.store.reset();
       e.store = e.reopen();
       ASSERT_FALSE(e.store->getDevice("d2", d));
       ASSERT_TRUE(d);
       EXPECT_EQ(d->key, "key-of-d2");
       ASSERT_FALSE(e.store->getDevice("d1", d));
       EXPECT_EQ(d->key, "key-1");
     }},
    {"a take-over replaces secret and key and drops every bond of the device with its items and codes",
     [](Env& e) {
       RelayStore& s = *e.store;
       bool inserted = false;
       ASSERT_FALSE(s.insertDevice(DeviceRecord{"d", "s1", "h1", "Squatter", "desktop", T0, T0}, inserted));
       std::string hosted = bond(s, "d", "x", "111111", T0);
       std::string joined = bond(s, "y", "d", "222222", T0);
       std::string others = bond(s, "x", "y", "333333", T0);
       putItem(s, "to-x", hosted, "d", "x", bigData(1100000), T0 + 1);
       putItem(s, "to-d", joined, "y", "d", "for d", T0 + 1);
       putItem(s, "x-to-y", others, "x", "y", "untouched", T0 + 1);
       bool created = false;
       ASSERT_FALSE(s.createPairCode("444444", "d", T0 + 2, T0 + 300, created));
       ASSERT_TRUE(created);

       // Only while the record is as it was weighed.
       bool done = true;
       std::vector<std::string> dropped;
       ASSERT_FALSE(s.takeOverDevice("d", "", "other-hash", "key", "s2", "h2", done, dropped));
       EXPECT_FALSE(done);
       ASSERT_FALSE(s.takeOverDevice("d", "some-key", "h1", "key", "s2", "h2", done, dropped));
       EXPECT_FALSE(done);
       EXPECT_TRUE(dropped.empty());
       EXPECT_EQ(pendingIDs(s, "x", T0 + 3), std::vector<std::string>{"to-x"});

       ASSERT_FALSE(s.takeOverDevice("d", "", "h1", "key", "s2", "h2", done, dropped));
       EXPECT_TRUE(done);
       EXPECT_EQ(std::set<std::string>(dropped.begin(), dropped.end()), (std::set<std::string>{"to-x", "to-d"}));
       std::optional<DeviceRecord> d;
       ASSERT_FALSE(s.getDevice("d", d));
       ASSERT_TRUE(d);
       EXPECT_EQ(std::make_tuple(d->secretSalt, d->secretHash, d->key, d->name),
                 std::make_tuple(std::string("s2"), std::string("h2"), std::string("key"), std::string("Squatter")));
       std::optional<BondRecord> b;
       for (const auto& gone : {hosted, joined}) {
         ASSERT_FALSE(s.getBond(gone, b));
         EXPECT_FALSE(b) << gone;
       }
       ASSERT_FALSE(s.getBond(others, b));
       EXPECT_TRUE(b);
       EXPECT_TRUE(pendingIDs(s, "x", T0 + 3).empty());
       EXPECT_TRUE(pendingIDs(s, "d", T0 + 3).empty());
       EXPECT_EQ(bodyOf(s, "to-x"), "<none>");
       EXPECT_EQ(bodyOf(s, "x-to-y"), "untouched");
       std::optional<PairCodeRecord> row;
       for (const char* code : {"111111", "444444"}) {
         ASSERT_FALSE(s.findHostedCode(code, "d", row));
         EXPECT_FALSE(row) << code;
       }
       JoinOutcome out;
       std::vector<std::string> d2;
       ASSERT_FALSE(s.joinPairCode("444444", "z", T0 + 4, "bz", "tz", "hz", out, d2));
       EXPECT_EQ(out.status, JoinOutcome::Status::NoSuchCode);
       // Done once: the old secret no longer names the record.
       ASSERT_FALSE(s.takeOverDevice("d", "", "h1", "key-3", "s3", "h3", done, dropped));
       EXPECT_FALSE(done);
     }},
    {"a refused item loses its bytes at once and is never listed or handed out again",
     [](Env& e) {
       RelayStore& s = *e.store;
       putItem(s, "it", "bond", "a", "b", bigData(1300000), T0);
       bool done = true, ok = false;
       ASSERT_FALSE(s.refuseItem("it", "a", done));  // only its recipient refuses it
       EXPECT_FALSE(done);
       ASSERT_FALSE(s.leaseItem("it", "b", "L1", T0 - 1, T0, T0 + 60, ok));
       ASSERT_TRUE(ok);
       ASSERT_FALSE(s.refuseItem("it", "b", done));
       EXPECT_TRUE(done);
       std::optional<ItemRecord> item;
       ASSERT_FALSE(s.getItem("it", item));
       ASSERT_TRUE(item);
       EXPECT_TRUE(item->refused);
       EXPECT_TRUE(item->fetched);
       EXPECT_EQ(bodyOf(s, "it"), "<none>");
       EXPECT_TRUE(pendingIDs(s, "b", T0 + 1000).empty());
       int64_t bytes = -1;
       ASSERT_FALSE(s.pendingBytes("b", T0 - 1, bytes));
       EXPECT_EQ(bytes, 0);
       ASSERT_FALSE(s.leaseItem("it", "b", "L2", T0 - 1, T0 + 1000, T0 + 1060, ok));
       EXPECT_FALSE(ok);
       // Neither given back, nor stored, nor refused twice.
       ASSERT_FALSE(s.returnItem("it", "b"));
       EXPECT_TRUE(pendingIDs(s, "b", T0 + 1000).empty());
       ASSERT_FALSE(s.settleItem("it", "b", done));
       EXPECT_FALSE(done);
       ASSERT_FALSE(s.refuseItem("it", "b", done));
       EXPECT_FALSE(done);
       ASSERT_FALSE(s.getItem("it", item));
       EXPECT_TRUE(item->refused);
       // A stored item is not refused afterwards; a plain one is not refused.
       putItem(s, "kept", "bond", "a", "b", "kept", T0);
       ASSERT_FALSE(s.settleItem("kept", "b", done));
       ASSERT_FALSE(s.refuseItem("kept", "b", done));
       EXPECT_FALSE(done);
       ASSERT_FALSE(s.getItem("kept", item));
       EXPECT_FALSE(item->refused);
       // The record goes when items of its age go.
       std::vector<std::string> dropped;
       ASSERT_FALSE(s.purge(RelayStore::PurgeLimits{T0, T0 - 1, T0 - 1, T0 - 1, T0 - 1}, dropped));
       ASSERT_FALSE(s.getItem("it", item));
       EXPECT_FALSE(item);
     }},
    {"reservations from many uploads at once end exactly at the cap, and lapse or go back",
     [](Env& e) {
       RelayStore& s = *e.store;
       using R = RelayStore::Reserve;
       const RelayStore::ReserveCaps caps{10000, 1 << 30, 1 << 30, 100};
       putItem(s, "waiting", "bond", "a", "b", std::string(1000, 'w'), T0);
       for (const char* id : {"up0", "up1"}) {
         R out = R::Reserved;
         ASSERT_FALSE(s.reserveBytes(id, "a", "b", 500, T0 - 10, T0, T0 + 60, caps, out));
         ASSERT_EQ(out, R::Reserved);
       }
       // Eight uploads more grow their reservations 700 bytes at a time while
       // they can: together they end at the cap to the byte.
       std::atomic<int64_t> reserved{0};
       std::atomic<int> errors{0};
       std::vector<std::thread> ts;
       for (int i = 0; i < 8; ++i)
         ts.emplace_back([&, i = i + 2] {
           for (;;) {
             R out = R::Reserved;
             if (s.reserveBytes("up" + std::to_string(i), "a", "b", 700, T0 - 10, T0, T0 + 60, caps, out)) ++errors;
             if (out != R::Reserved) break;
             reserved += 700;
           }
           // The last step that did not fit whole takes what is left.
           for (int64_t n = 699; n > 0; --n) {
             R out = R::Reserved;
             if (s.reserveBytes("up" + std::to_string(i), "a", "b", n, T0 - 10, T0, T0 + 60, caps, out)) ++errors;
             if (out == R::Reserved) {
               reserved += n;
               break;
             }
           }
         });
       for (auto& t : ts) t.join();
       EXPECT_EQ(errors.load(), 0);
       EXPECT_EQ(reserved.load(), 8000);
       R out = R::Reserved;
       ASSERT_FALSE(s.reserveBytes("next", "a", "b", 1, T0 - 10, T0, T0 + 60, caps, out));
       EXPECT_EQ(out, R::RecipientFull);
       // A committed upload's item takes its reservation's place.
       std::unique_ptr<ItemBodyWriter> w;
       ASSERT_FALSE(s.newItemBody("up0", T0, w));
       ASSERT_FALSE(w->write("abc", 3));
       ASSERT_FALSE(w->commit(ItemRecord{"up0", "bond", "a", "b", "up0.bin", 3, T0, false}));
       w.reset();
       ASSERT_FALSE(s.releaseReservation("up1"));
       int64_t back = 0;
       ASSERT_FALSE(s.reserveBytes("next", "a", "b", 1, T0 - 10, T0, T0 + 60, caps, out));
       ASSERT_EQ(out, R::Reserved);
       ASSERT_FALSE(s.pendingBytes("b", T0 - 10, back));
       EXPECT_EQ(back, 1003);
       // A reservation that runs out counts no more, even before the purge.
       ASSERT_FALSE(s.reserveBytes("big", "c", "d", 10000, T0 - 10, T0, T0 + 60, caps, out));
       ASSERT_EQ(out, R::Reserved);
       ASSERT_FALSE(s.reserveBytes("other", "c", "d", 1, T0 - 10, T0 + 59, T0 + 120, caps, out));
       EXPECT_EQ(out, R::RecipientFull);
       ASSERT_FALSE(s.reserveBytes("other", "c", "d", 10000, T0 - 10, T0 + 60, T0 + 120, caps, out));
       EXPECT_EQ(out, R::Reserved);
       // ...and one renewed late is weighed again as a whole.
       ASSERT_FALSE(s.reserveBytes("big", "c", "d", 0, T0 - 10, T0 + 61, T0 + 120, caps, out));
       EXPECT_EQ(out, R::RecipientFull);
       std::vector<std::string> dropped;
       ASSERT_FALSE(s.purge(RelayStore::PurgeLimits{T0 - 100, T0 - 100, T0 - 100, T0 - 100, T0 - 100, T0 + 121, 0},
                            dropped));
       ASSERT_FALSE(s.reserveBytes("late", "c", "d", 10000, T0 - 10, T0 + 61, T0 + 180, caps, out));
       EXPECT_EQ(out, R::Reserved);
     }},
    {"reservations keep to the sender's, everyone's and the item count's caps",
     [](Env& e) {
       RelayStore& s = *e.store;
       using R = RelayStore::Reserve;
       const RelayStore::ReserveCaps caps{1000, 600, 900, 2};
       R out = R::Reserved;
       auto reserve = [&](const std::string& id, const std::string& from, const std::string& to, int64_t n) {
         EXPECT_FALSE(s.reserveBytes(id, from, to, n, T0 - 10, T0, T0 + 60, caps, out));
         return out;
       };
       EXPECT_EQ(reserve("1", "a", "b", 600), R::Reserved);
       EXPECT_EQ(reserve("2", "a", "c", 1), R::SenderFull);
       EXPECT_EQ(reserve("2", "x", "c", 300), R::Reserved);
       EXPECT_EQ(reserve("3", "y", "c", 1), R::RelayFull);
       EXPECT_EQ(reserve("3", "y", "b", 0), R::Reserved);
       EXPECT_EQ(reserve("4", "y", "b", 0), R::TooManyItems);
       EXPECT_EQ(reserve("3", "y", "b", 0), R::Reserved);  // growing an upload is no new item
     }},
    {"failures charged at once never pass a limit, and a charge is taken back",
     [](Env& e) {
       RelayStore& s = *e.store;
       std::atomic<int> charged{0}, errors{0};
       std::vector<std::thread> ts;
       for (int i = 0; i < 8; ++i)
         ts.emplace_back([&, i] {
           for (int k = 0; k < 5; ++k) {
             bool ok = false;
             std::string limited;
             if (s.chargeFailure({{"ip:" + std::to_string(i), 100}, {"all", 13}}, "r" + std::to_string(i * 10 + k),
                                 T0, T0 - 60, ok, limited))
               ++errors;
             if (ok) ++charged;
             else if (limited != "all") ++errors;
           }
         });
       for (auto& t : ts) t.join();
       EXPECT_EQ(errors.load(), 0);
       EXPECT_EQ(charged.load(), 13);
       int64_t n = 0;
       ASSERT_FALSE(s.countFailures("all", T0 - 60, n));
       EXPECT_EQ(n, 13);
       // Forgiving an attempt that was never charged changes nothing; the
       // charged ones go with both their keys.
       for (int i = 0; i < 80; ++i) ASSERT_FALSE(s.forgiveFailures("r" + std::to_string(i)));
       ASSERT_FALSE(s.countFailures("all", T0 - 60, n));
       EXPECT_EQ(n, 0);
       ASSERT_FALSE(s.countFailures("ip:0", T0 - 60, n));
       EXPECT_EQ(n, 0);
     }},
    {"an idle device goes with its bonds, codes and items; others stay",
     [](Env& e) {
       RelayStore& s = *e.store;
       bool inserted = false;
       ASSERT_FALSE(s.insertDevice(DeviceRecord{"old", "s", "h", "Old", "desktop", T0, T0 + 5}, inserted));
       ASSERT_FALSE(s.insertDevice(DeviceRecord{"new", "s", "h", "New", "phone", T0, T0 + 100}, inserted));
       ASSERT_FALSE(s.insertDevice(DeviceRecord{"never", "s", "h", "", "", T0 + 1, 0}, inserted));
       std::string b1 = bond(s, "old", "new", "111111", T0);
       putItem(s, "i1", b1, "old", "new", bigData(1200000), T0);
       putItem(s, "i2", b1, "new", "old", "x", T0);
       bool created = false;
       ASSERT_FALSE(s.createPairCode("222222", "old", T0, T0 + 300, created));
       std::vector<std::string> dropped;
       ASSERT_FALSE(s.purge(RelayStore::PurgeLimits{T0 - 1, T0 - 1, T0 - 1, T0 - 1, T0 - 1, T0 - 1, T0 + 6},
                            dropped));
       std::set<std::string> ids(dropped.begin(), dropped.end());
       EXPECT_EQ(ids, (std::set<std::string>{"i1", "i2"}));
       std::optional<DeviceRecord> d;
       ASSERT_FALSE(s.getDevice("old", d));
       EXPECT_FALSE(d);
       ASSERT_FALSE(s.getDevice("never", d));
       EXPECT_FALSE(d);
       ASSERT_FALSE(s.getDevice("new", d));
       EXPECT_TRUE(d);
       std::optional<BondRecord> b;
       ASSERT_FALSE(s.getBond(b1, b));
       EXPECT_FALSE(b);
       EXPECT_EQ(bodyOf(s, "i1"), "<none>");
       std::optional<PairCodeRecord> code;
       ASSERT_FALSE(s.findHostedCode("222222", "old", code));
       EXPECT_FALSE(code);
     }},
    {"a bond is confirmed once its host collects it",
     [](Env& e) {
       RelayStore& s = *e.store;
       std::string b1 = bond(s, "h", "j", "333333", T0);
       std::optional<BondRecord> b;
       ASSERT_FALSE(s.getBond(b1, b));
       ASSERT_TRUE(b);
       EXPECT_FALSE(b->confirmed);
       ASSERT_FALSE(s.confirmBond(b1));
       auto again = e.reopen();
       ASSERT_FALSE(again->getBond(b1, b));
       ASSERT_TRUE(b);
       EXPECT_TRUE(b->confirmed);
     }},
};

void runTable(const std::function<Env(int)>& make) {
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Env e = make(n++);
    ASSERT_TRUE(e.store);
    c.run(e);
  }
}

TEST(RelayStoreContract, Sqlite) {
  vs::testing::TempHome home;
  runTable([&](int n) {
    std::string dir = home.root() + "/case" + std::to_string(n);
    Env e;
    Error err;
    e.store = openSqliteStore(dir, err);
    EXPECT_FALSE(err) << err.message();
    e.reopen = [dir] {
      Error err;
      auto s = openSqliteStore(dir, err);
      EXPECT_FALSE(err) << err.message();
      return s;
    };
    e.singleProcess = true;
    return e;
  });
  std::filesystem::remove_all(home.root());
}

TEST(RelayStoreContract, Postgres) {
  if (!vs::testing::TempPostgres::available())
    GTEST_SKIP() << "PostgreSQL server binaries missing (" << vs::testing::TempPostgres::kBin
                 << "); scripts/install-deps installs them";
  vs::testing::TempPostgres pg;
  std::string err = pg.start();
  ASSERT_EQ(err, "");
  runTable([&](int n) {
    std::string db = "contract" + std::to_string(n);
    EXPECT_EQ(pg.createDatabase(db), "");
    std::string url = pg.url(db);
    Env e;
    Error err;
    e.store = openPostgresStore(url, 4, err);
    EXPECT_FALSE(err) << err.message();
    e.reopen = [url] {
      Error err;
      auto s = openPostgresStore(url, 4, err);
      EXPECT_FALSE(err) << err.message();
      return s;
    };
    return e;
  });
}

// An upload whose sender pauses between its bytes holds nothing others need:
// no connection (the store below has one) and no transaction, so no lock;
// what it sent so far is stored meanwhile, and others upload, list and
// report presence while it waits.
TEST(RelayStorePostgres, AnUploadWaitingForItsBytesHoldsNoConnectionOrTransaction) {
  if (!vs::testing::TempPostgres::available()) GTEST_SKIP() << "PostgreSQL server binaries missing";
  vs::testing::TempPostgres pg;
  ASSERT_EQ(pg.start(), "");
  ASSERT_EQ(pg.createDatabase("slow"), "");
  const std::string url = pg.url("slow");
  Error err;
  auto s = openPostgresStore(url, 1, err);
  ASSERT_FALSE(err) << err.message();
  bool inserted = false;
  ASSERT_FALSE(s->insertDevice(DeviceRecord{"to", "salt", "hash", "To", "phone", T0}, inserted));

  const std::string data = bigData(5 * 1024 * 1024 + 12345);
  const size_t first = 3 * 1024 * 1024 + 100;  // three whole chunks and a little
  std::unique_ptr<ItemBodyWriter> w;
  ASSERT_FALSE(s->newItemBody("slow", T0, w));
  ASSERT_FALSE(w->write(data.data(), first));

  PGconn* watch = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(watch), CONNECTION_OK) << PQerrorMessage(watch);
  auto count = [&](const char* sql) {
    PGresult* r = PQexec(watch, sql);
    long long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    settled = count("SELECT COALESCE(SUM(octet_length(data)), 0) FROM item_chunks WHERE item_id = 'slow'") ==
                  3 * 1024 * 1024 &&
              count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid() AND xact_start IS NOT NULL") == 0;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(settled) << "the chunks sent so far are not stored, or a transaction stays open";
  PQfinish(watch);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread others([&] {
    putItem(*s, "quick", "b", "from", "to", "quick", T0 + 1);
    EXPECT_FALSE(s->touchDevice("to", "", "", T0 + 2));
    EXPECT_EQ(pendingIDs(*s, "to", T0 + 3), std::vector<std::string>{"quick"});
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return done; })) {
      ADD_FAILURE() << "others wait for the paused upload";
      others.detach();
      (void)s.release();  // still in use over there
      return;
    }
  }
  others.join();

  ASSERT_FALSE(w->write(data.data() + first, data.size() - first));
  ASSERT_FALSE(w->commit(ItemRecord{"slow", "b", "from", "to", "slow.bin", static_cast<int64_t>(data.size()), T0}));
  EXPECT_EQ(bodyOf(*s, "slow"), data);
}

TEST(RelayStoreURL, PasswordsAreRedacted) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://relay:s3cret@db.example:5432/relay", "postgresql://relay:***@db.example:5432/relay"},
      {"postgres://relay@db/relay?sslmode=require", "postgres://relay@db/relay?sslmode=require"},
      {"postgresql://u:p%40ss@h/db?password=other&x=1", "postgresql://u:***@h/db?password=***&x=1"},
      {"postgresql:///relay?host=/run/postgresql&password=pw", "postgresql:///relay?host=/run/postgresql&password=***"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactStoreURL(in), want) << in;
}

}  // namespace
