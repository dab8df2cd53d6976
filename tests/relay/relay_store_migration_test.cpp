// Databases made before devices had keys and recipients could refuse an
// item: both stores open them, keep what they hold and take the new
// columns from then on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "relay-server/relay_store.h"
#include "support/temp_home.h"
#include "support/temp_postgres.h"

using namespace vs;
using namespace vs::relay;

namespace {

constexpr int64_t T0 = 1'700'000'000;

// The two tables as they were, with one device and one waiting item.
const char* const kOldDevices =
    "CREATE TABLE devices (id TEXT PRIMARY KEY, secret_salt TEXT NOT NULL, secret_hash TEXT NOT NULL, "
    "name TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT '', created BIGINT NOT NULL, "
    "last_seen BIGINT NOT NULL DEFAULT 0)";
const char* const kOldItems =
    "CREATE TABLE items (id TEXT PRIMARY KEY, bond_id TEXT NOT NULL, from_id TEXT NOT NULL, to_id TEXT NOT NULL, "
    "name TEXT NOT NULL, size BIGINT NOT NULL, created BIGINT NOT NULL, fetched INTEGER NOT NULL DEFAULT 0, "
    "lease_until BIGINT NOT NULL DEFAULT 0, lease_id TEXT NOT NULL DEFAULT '')";
const char* const kOldRows[] = {
    "INSERT INTO devices (id, secret_salt, secret_hash, name, kind, created, last_seen) "
    "VALUES ('old', 'salt', 'hash', 'Old Phone', 'phone', 1700000000, 1700000000)",
    "INSERT INTO items (id, bond_id, from_id, to_id, name, size, created) "
    "VALUES ('item', 'bond', 'far', 'old', 'a.txt', 0, 1700000000)",
};

// PostgreSQL kept an item's bytes in rows of a MiB each, stored as the
// column's default had it (compressed where they would shrink): the item
// "body" for the device "other", its rows as `oldRow` makes them.
const char* const kOldChunks =
    "CREATE TABLE item_chunks (item_id TEXT NOT NULL, seq INTEGER NOT NULL, data BYTEA NOT NULL, "
    "PRIMARY KEY (item_id, seq))";
constexpr int kOldRowRepeats[] = {349525, 349525, 1000};
const char* const kOldBodyRows =
    "INSERT INTO item_chunks (item_id, seq, data) SELECT 'body', s, "
    "decode(repeat(lpad(to_hex(s * 16 + 1), 2, '0') || 'a5c3', (ARRAY[349525, 349525, 1000])[s + 1]), 'hex') "
    "FROM generate_series(0, 2) AS s";
std::string oldRow(int seq) {
  std::string r;
  for (int i = 0; i < kOldRowRepeats[seq]; ++i) r += {static_cast<char>(seq * 16 + 1), '\xa5', '\xc3'};
  return r;
}

// What an opened old database must hold and allow.
void checkMigrated(RelayStore& s) {
  std::optional<DeviceRecord> d;
  ASSERT_FALSE(s.getDevice("old", d));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::make_tuple(d->secretSalt, d->secretHash, d->name, d->kind, d->key),
            std::make_tuple(std::string("salt"), std::string("hash"), std::string("Old Phone"), std::string("phone"),
                            std::string()));
  std::vector<ItemRecord> items;
  ASSERT_FALSE(s.pendingItems("old", T0 - 1, T0 + 1, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].refused);

  bool bound = false;
  ASSERT_FALSE(s.bindDeviceKey("old", "the-key", "salt", "hash", bound));
  EXPECT_TRUE(bound);
  ASSERT_FALSE(s.getDevice("old", d));
  EXPECT_EQ(d->key, "the-key");
  bool done = false;
  ASSERT_FALSE(s.refuseItem("item", "old", done));
  EXPECT_TRUE(done);
  std::optional<ItemRecord> item;
  ASSERT_FALSE(s.getItem("item", item));
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->refused);
  // New rows take the new columns too.
  DeviceRecord fresh{"new", "s", "h", "New", "desktop", T0, T0};
  fresh.key = "new-key";
  bool inserted = false;
  ASSERT_FALSE(s.insertDevice(fresh, inserted));
  EXPECT_TRUE(inserted);
  ASSERT_FALSE(s.getDevice("new", d));
  EXPECT_EQ(d->key, "new-key");
}

TEST(RelayStoreMigration, SqliteOpensADatabaseOfTheEarlierShape) {
  vs::testing::TempHome home;
  std::string dir = home.root() + "/data";
  std::filesystem::create_directories(dir + "/items");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/relay.db").c_str(), &db), SQLITE_OK);
    for (const char* sql : {kOldDevices, kOldItems, kOldRows[0], kOldRows[1]})
      ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  {
    std::ofstream(dir + "/items/item");  // the waiting item's (empty) body
  }
  Error err;
  auto store = openSqliteStore(dir, err);
  ASSERT_TRUE(store) << err.message();
  checkMigrated(*store);
  // Opened again: nothing to add any more, nothing lost.
  store.reset();
  store = openSqliteStore(dir, err);
  ASSERT_TRUE(store) << err.message();
  std::optional<DeviceRecord> d;
  ASSERT_FALSE(store->getDevice("old", d));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key, "the-key");
  store.reset();
  std::filesystem::remove_all(home.root());
}

TEST(RelayStoreMigration, PostgresOpensADatabaseOfTheEarlierShape) {
  if (!vs::testing::TempPostgres::available())
    GTEST_SKIP() << "PostgreSQL server binaries missing (" << vs::testing::TempPostgres::kBin
                 << "); scripts/install-deps installs them";
  vs::testing::TempPostgres pg;
  ASSERT_EQ(pg.start(), "");
  ASSERT_EQ(pg.createDatabase("earlier"), "");
  const std::string body = oldRow(0) + oldRow(1) + oldRow(2);
  const std::string bodyItem = "INSERT INTO items (id, bond_id, from_id, to_id, name, size, created) "
                               "VALUES ('body', 'bond', 'far', 'other', 'b.bin', " +
                               std::to_string(body.size()) + ", 1700000000)";
  for (const char* sql : {kOldDevices, kOldItems, kOldRows[0], kOldRows[1], kOldChunks, kOldBodyRows, bodyItem.c_str()})
    ASSERT_EQ(pg.exec("earlier", sql), "");
  Error err;
  auto store = openPostgresStore(pg.url("earlier"), 2, err);
  ASSERT_TRUE(store) << err.message();
  checkMigrated(*store);
  // The bytes stored before read back whole, in order.
  std::unique_ptr<ItemBodyReader> r;
  ASSERT_FALSE(store->openItemBody("body", r));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), static_cast<int64_t>(body.size()));
  std::string got;
  char buf[100000];
  for (long long n; (n = r->read(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(r->error(), "");
  EXPECT_TRUE(got == body) << "read back " << got.size() << " of " << body.size() << " bytes, or others";
  r.reset();
  store.reset();
  store = openPostgresStore(pg.url("earlier"), 2, err);
  ASSERT_TRUE(store) << err.message();
  std::optional<DeviceRecord> d;
  ASSERT_FALSE(store->getDevice("old", d));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key, "the-key");
}

}  // namespace
