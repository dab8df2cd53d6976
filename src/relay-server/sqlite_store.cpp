// The relay store on SQLite: one database file, one connection behind one
// mutex, parameterised statements only. Item bodies are files in items/
// beside the database; a body is written under a temporary name and renamed
// into place before its record goes in.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "relay-server/relay_store.h"

namespace vs::relay {
namespace {

// Runs on each start, from init(). IF NOT EXISTS leaves an existing table as it is, so a column
// added here reaches an older database only through an ALTER in init(). The whole text runs before
// those ALTERs, so no index here may name a column that is added there, or opening an older
// database would fail.
const char* const kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA secure_delete=ON;
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  secret_salt TEXT NOT NULL,
  secret_hash TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  last_seen INTEGER NOT NULL DEFAULT 0,
  device_key TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS pair_codes (
  row_id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL,
  host_id TEXT NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  joiner_id TEXT NOT NULL DEFAULT '',
  bond_id TEXT NOT NULL DEFAULT '',
  token TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS pair_codes_code ON pair_codes(code);
CREATE TABLE IF NOT EXISTS bonds (
  bond_id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  device_a TEXT NOT NULL,
  device_b TEXT NOT NULL,
  created INTEGER NOT NULL,
  confirmed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS bonds_a ON bonds(device_a);
CREATE INDEX IF NOT EXISTS bonds_b ON bonds(device_b);
CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  bond_id TEXT NOT NULL,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  created INTEGER NOT NULL,
  fetched INTEGER NOT NULL DEFAULT 0,
  lease_until INTEGER NOT NULL DEFAULT 0,
  lease_id TEXT NOT NULL DEFAULT '',
  refused INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS items_to ON items(to_id, fetched, created);
CREATE TABLE IF NOT EXISTS join_failures (
  key TEXT NOT NULL,
  at INTEGER NOT NULL,
  ref TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS join_failures_key ON join_failures(key, at);
CREATE TABLE IF NOT EXISTS reservations (
  upload_id TEXT PRIMARY KEY,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  expires INTEGER NOT NULL
);
)sql";

// What an upload's reservation is weighed against, in one statement: the
// recipient's waiting bytes, the sender's, everyone's, and the recipient's
// waiting items besides this upload. Parameters: recipient, items created
// after, reservations expiring after, sender, this upload.
const char* const kReserveCounts = R"sql(SELECT
  (SELECT COALESCE(SUM(size), 0) FROM items WHERE to_id = ?1 AND fetched = 0 AND created > ?2) +
  (SELECT COALESCE(SUM(bytes), 0) FROM reservations WHERE to_id = ?1 AND expires > ?3),
  (SELECT COALESCE(SUM(size), 0) FROM items WHERE from_id = ?4 AND fetched = 0 AND created > ?2) +
  (SELECT COALESCE(SUM(bytes), 0) FROM reservations WHERE from_id = ?4 AND expires > ?3),
  (SELECT COALESCE(SUM(size), 0) FROM items WHERE fetched = 0 AND created > ?2) +
  (SELECT COALESCE(SUM(bytes), 0) FROM reservations WHERE expires > ?3),
  (SELECT COUNT(*) FROM items WHERE to_id = ?1 AND fetched = 0 AND created > ?2) +
  (SELECT COUNT(*) FROM reservations WHERE to_id = ?1 AND expires > ?3 AND upload_id <> ?5))sql";

// One prepared statement, finalized with its scope. Errors stick: if preparing fails, bind() and
// step() do nothing and error() still tells why, so callers chain their calls and check once at
// the end. step() returns false both for the end of the rows and for a failure, so error() must be
// read after every loop or missing row before the result is believed.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) err_ = sqlite3_errmsg(db);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Fills the parameters from left to right; SQLite counts them from 1, hence ++n_ on a counter
  // starting at 0. A numbered parameter such as ?1 is bound once however often the SQL repeats it.
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be passed.
  Stmt& bind(const std::string& v) {
    if (st_) sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int64_t v) {
    if (st_) sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  // SQLITE_ROW: true; SQLITE_DONE: false; anything else sets the error.
  bool step() {
    if (!st_) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err_ = sqlite3_errmsg(db_);
    return false;
  }
  // Valid only after step() returned true. The length comes from SQLite, not from a terminating
  // zero, so text with zero bytes inside comes back whole; SQL NULL becomes an empty string. The
  // byte count is asked for after the text, since fetching the text may convert the value.
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  Error error() const { return err_.empty() ? Error() : Error("sqlite: " + err_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int n_ = 0;
  std::string err_;
};

class SqliteStore;

// A body on its way in: a temporary file renamed into place on commit.
class FileBodyWriter final : public ItemBodyWriter {
 public:
  FileBodyWriter(SqliteStore* store, std::string tmp, std::string final, int fd)
      : store_(store), tmp_(std::move(tmp)), final_(std::move(final)), fd_(fd) {}
  // An upload dropped before commit() succeeds leaves nothing behind: the descriptor is closed and
  // the temporary file removed. After a failed commit() fd_ is already -1, so it isn't closed
  // twice.
  ~FileBodyWriter() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
  }
  // write(2) may take less than it is given: of 8192 bytes it may take 4096, then p moves on by
  // 4096 and the loop goes round for the rest. A call interrupted by a signal is simply repeated.
  Error write(const char* p, size_t left) override {
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Error::fromErrno(errno, "write", tmp_);
      p += w;
      left -= static_cast<size_t>(w);
    }
    return {};
  }
  Error commit(const ItemRecord& item) override;

 private:
  // Not owned; the store must outlive the writer, since commit() calls insertItem() on it.
  SqliteStore* store_;
  std::string tmp_, final_;
  int fd_;
  // Set only once the file is in place and its record is in the database.
  bool committed_ = false;
};

// Owns the open descriptor. Once it is open, the body stays readable to the end even if the item
// is settled or deleted meanwhile, because unlinking removes the name and not the open file.
class FileBodyReader final : public ItemBodyReader {
 public:
  FileBodyReader(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileBodyReader() override { ::close(fd_); }
  int64_t size() const override { return size_; }
  int fd() const override { return fd_; }
  // Returns the bytes read, 0 at the end of the file, or -1 with the reason kept for error(). Only
  // an interrupted call is retried; a short read goes to the caller as it is.
  long long read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) err_ = std::strerror(errno);
      return k;
    }
  }
  std::string error() const override { return err_; }

 private:
  int fd_;
  int64_t size_;
  std::string err_;
};

// Public methods take mu_ themselves, and the mutex isn't recursive, so none of them may call
// another while holding it; shared steps are in the private methods ending in Locked. Changes of
// several statements run in a Tx. Body files are removed after the commit, so that a rollback
// can't leave a record whose body is gone.
class SqliteStore final : public RelayStore {
 public:
  SqliteStore(sqlite3* db, std::string dataDir) : db_(db), dir_(std::move(dataDir)) {}
  // The store owns the connection from construction on, so a failed init() also closes it when the
  // store is destroyed.
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  // Creates or upgrades the tables, then clears what an earlier run left half done. It takes no
  // lock, so it must finish before the store is handed to other threads.
  Error init() {
    char* msg = nullptr;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
      Error e("sqlite: " + std::string(msg ? msg : "schema failed"));
      sqlite3_free(msg);
      return e;
    }
    // Databases of earlier versions have no leases. Their items marked
    // fetched while the body is still there were handed out but never
    // finished (the relay stopped in the middle): they wait again.
    bool hasLease = false;
    // The presence of lease_id tells an old database from a current one. A new database gets the
    // column from kSchema, so this step is skipped there.
    if (Error e = hasColumn("items", "lease_id", hasLease)) return e;
    if (!hasLease) {
      for (const char* sql : {"ALTER TABLE items ADD COLUMN lease_until INTEGER NOT NULL DEFAULT 0",
                              "ALTER TABLE items ADD COLUMN lease_id TEXT NOT NULL DEFAULT ''"})
        if (Error e = exec(sql)) return e;
      std::vector<std::string> fetched;
      {
        // The ids are collected first and the statement finished, so the updates below don't
        // change the table, and the very column being filtered on, under a running SELECT.
        Stmt s(db_, "SELECT id FROM items WHERE fetched = 1");
        while (s.step()) fetched.push_back(s.text(0));
        if (Error e = s.error()) return e;
      }
      for (const auto& id : fetched) {
        // No body means the download was completed and the item stays fetched. Only items whose
        // file still exists go back to waiting.
        if (::access(bodyPath(id).c_str(), F_OK) != 0) continue;
        Stmt s(db_, "UPDATE items SET fetched = 0 WHERE id = ?");
        s.bind(id);
        s.step();
        if (Error e = s.error()) return e;
      }
    }
    // Devices bound to a key, refused items and the attempts failures are
    // charged to came later; what was there before has none of them.
    const char* const added[][3] = {
        {"devices", "device_key", "ALTER TABLE devices ADD COLUMN device_key TEXT NOT NULL DEFAULT ''"},
        {"items", "refused", "ALTER TABLE items ADD COLUMN refused INTEGER NOT NULL DEFAULT 0"},
        {"join_failures", "ref", "ALTER TABLE join_failures ADD COLUMN ref TEXT NOT NULL DEFAULT ''"},
    };
    // Each entry is checked on its own, so a database that has some of these columns gets just the
    // others.
    for (const auto& [table, column, sql] : added) {
      bool has = false;
      if (Error e = hasColumn(table, column, has)) return e;
      if (!has)
        if (Error e = exec(sql)) return e;
    }
    // Confirmed bonds came later too: a bond of before counts as confirmed
    // once its host has collected it (its code row keeps no token).
    bool hasConfirmed = false;
    // The UPDATE has to stay inside this branch: run on each start, it would confirm new bonds
    // that confirmBond() has not confirmed yet.
    if (Error e = hasColumn("bonds", "confirmed", hasConfirmed)) return e;
    if (!hasConfirmed) {
      if (Error e = exec("ALTER TABLE bonds ADD COLUMN confirmed INTEGER NOT NULL DEFAULT 0")) return e;
      if (Error e = exec("UPDATE bonds SET confirmed = 1 WHERE bond_id NOT IN "
                         "(SELECT bond_id FROM pair_codes WHERE token <> '')"))
        return e;
    }
    // This process is the database's only user: no download or upload of an
    // earlier run is still going.
    if (Error e = exec("UPDATE items SET lease_until = 0, lease_id = '' WHERE lease_id <> ''")) return e;
    if (Error e = exec("DELETE FROM reservations")) return e;
    std::error_code ec;
    // rfind with position 0 matches only at the start of the name, so finished bodies, which are
    // stored under their bare id, are left alone.
    for (auto it = std::filesystem::directory_iterator(dir_ + "/items", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().rfind(".up-", 0) == 0) std::filesystem::remove(it->path(), ec);
    return {};
  }

  // The id is the file name, unchanged. Temporary files carry the prefix .up- in the same folder,
  // which keeps the rename in commit() within one file system.
  std::string bodyPath(const std::string& id) const { return dir_ + "/items/" + id; }

  Error hasColumn(const char* table, const char* column, bool& has) {
    Stmt s(db_, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
    s.bind(std::string(table)).bind(std::string(column));
    has = s.step() && s.integer(0) > 0;
    return s.error();
  }

  Error ping() override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "SELECT 1");
    s.step();
    return s.error();
  }

  // No such device is not an error: out stays empty and the returned error is empty too. The
  // column order must match the field order of DeviceRecord, as the record is filled by position.
  Error getDevice(const std::string& id, std::optional<DeviceRecord>& out) override {
    std::lock_guard lk(mu_);
    out.reset();
    Stmt s(db_,
           "SELECT id, secret_salt, secret_hash, name, kind, created, last_seen, device_key FROM devices WHERE id = ?");
    s.bind(id);
    if (s.step())
      out = DeviceRecord{s.text(0),    s.text(1),    s.text(2), s.text(3), s.text(4),
                         s.integer(5), s.integer(6), s.text(7)};
    return s.error();
  }

  Error insertDevice(const DeviceRecord& d, bool& inserted) override {
    std::lock_guard lk(mu_);
    // OR IGNORE turns an id that is already taken into zero changed rows instead of an error. The
    // existing device keeps its secret, and the caller learns of it through inserted being false.
    Stmt s(db_,
           "INSERT OR IGNORE INTO devices (id, secret_salt, secret_hash, name, kind, created, last_seen, device_key) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(d.id).bind(d.secretSalt).bind(d.secretHash).bind(d.name).bind(d.kind).bind(d.created).bind(d.lastSeen)
        .bind(d.key);
    s.step();
    inserted = sqlite3_changes(db_) == 1;
    return s.error();
  }

  // Empty or zero arguments mean "leave as it is": with name "" and seen 0 only a given kind is
  // written. A device can therefore not be renamed to an empty name here. An unknown id changes
  // nothing and is no error.
  Error touchDevice(const std::string& id, const std::string& name, const std::string& kind, int64_t seen) override {
    std::lock_guard lk(mu_);
    Stmt s(db_,
           "UPDATE devices SET name = CASE WHEN ?1 <> '' THEN ?1 ELSE name END, "
           "kind = CASE WHEN ?2 <> '' THEN ?2 ELSE kind END, "
           "last_seen = CASE WHEN ?3 > 0 THEN ?3 ELSE last_seen END WHERE id = ?4");
    s.bind(name).bind(kind).bind(seen).bind(id);
    s.step();
    return s.error();
  }

  // Binds only if the device has no key yet and its salt and hash are still those the caller read.
  // If another request bound a key or changed the secret in between, no row matches and bound is
  // false.
  Error bindDeviceKey(const std::string& id, const std::string& key, const std::string& secretSalt,
                      const std::string& secretHash, bool& bound) override {
    std::lock_guard lk(mu_);
    Stmt s(db_,
           "UPDATE devices SET device_key = ? WHERE id = ? AND device_key = '' AND secret_salt = ? AND secret_hash = ?");
    s.bind(key).bind(id).bind(secretSalt).bind(secretHash);
    s.step();
    bound = !s.error() && sqlite3_changes(db_) == 1;
    return s.error();
  }

  // Replaces key and secret in one transaction with the removal of the device's bonds, their items
  // and its pairing codes. done is true only after the commit; the dropped item ids are appended
  // to droppedItems, so what the caller already had there stays.
  Error takeOverDevice(const std::string& id, const std::string& fromKey, const std::string& fromSecretHash,
                       const std::string& key, const std::string& secretSalt, const std::string& secretHash,
                       bool& done, std::vector<std::string>& droppedItems) override {
    done = false;
    std::vector<std::string> dropped;
    {
      std::lock_guard lk(mu_);
      Tx tx(db_);
      if (Error e = tx.begin()) return e;
      {
        Stmt s(db_,
               "UPDATE devices SET secret_salt = ?, secret_hash = ?, device_key = ? "
               "WHERE id = ? AND device_key = ? AND secret_hash = ?");
        s.bind(secretSalt).bind(secretHash).bind(key).bind(id).bind(fromKey).bind(fromSecretHash);
        s.step();
        if (Error e = s.error()) return e;
        if (sqlite3_changes(db_) != 1) return {};
      }
      if (Error e = deleteBondsOfLocked(id, dropped)) return e;
      {
        Stmt s(db_, "DELETE FROM pair_codes WHERE host_id = ?");
        s.bind(id);
        s.step();
        if (Error e = s.error()) return e;
      }
      if (Error e = tx.commit()) return e;
      // Only after the commit, as a checkpoint can't run while this connection has a write
      // transaction open.
      done = true;
      truncateLog();  // the old secret hash and the codes' tokens
    }
    // Outside the lock, so that deleting files doesn't hold up other requests.
    dropBodies(dropped);
    droppedItems.insert(droppedItems.end(), dropped.begin(), dropped.end());
    return {};
  }

  // Puts in a code valid until `expires`. If the same code is live for any host, created stays
  // false without an error and the caller has to try another one.
  Error createPairCode(const std::string& code, const std::string& hostID, int64_t now, int64_t expires,
                       bool& created) override {
    std::lock_guard lk(mu_);
    created = false;
    Tx tx(db_);
    if (Error e = tx.begin()) return e;
    {
      // A used or expired code doesn't stand in the way, so the same text may occur in several
      // rows over time; row_id tells them apart. The check and the insert share one transaction.
      Stmt s(db_, "SELECT COUNT(*) FROM pair_codes WHERE code = ? AND used = 0 AND expires > ?");
      s.bind(code).bind(now);
      if (s.step() && s.integer(0) > 0) return s.error();
      if (Error e = s.error()) return e;
    }
    {
      // A new pairing replaces the host's earlier one.
      Stmt s(db_, "UPDATE pair_codes SET expires = ? WHERE host_id = ? AND used = 0 AND expires > ?");
      // Live means expires > now, so setting expires to now ends the older code at once. Its row
      // stays until purge() removes it. Used codes are left alone, as the host may still have to
      // collect their token.
      s.bind(now).bind(hostID).bind(now);
      s.step();
      if (Error e = s.error()) return e;
    }
    Stmt s(db_, "INSERT INTO pair_codes (code, host_id, created, expires) VALUES (?, ?, ?, ?)");
    s.bind(code).bind(hostID).bind(now).bind(expires);
    s.step();
    if (Error e = s.error()) return e;
    if (Error e = tx.commit()) return e;
    created = true;
    return {};
  }

  // Finds used and expired codes as well, so the host can look up the outcome of its pairing. The
  // highest row_id wins when the host has had the same code more than once.
  Error findHostedCode(const std::string& code, const std::string& hostID,
                       std::optional<PairCodeRecord>& out) override {
    std::lock_guard lk(mu_);
    out.reset();
    Stmt s(db_,
           "SELECT row_id, code, host_id, created, expires, used, joiner_id, bond_id, token FROM pair_codes "
           "WHERE code = ? AND host_id = ? ORDER BY row_id DESC LIMIT 1");
    s.bind(code).bind(hostID);
    if (s.step()) out = codeRow(s);
    return s.error();
  }

  // Uses up the code and creates the bond in one transaction, so a code can't be spent without a
  // bond or serve two joiners. The bond keeps only tokenHash; the token itself stays in the code's
  // row until wipeToken() or purge() clears it. The bond starts unconfirmed.
  Error joinPairCode(const std::string& code, const std::string& joinerID, int64_t now, const std::string& bondID,
                     const std::string& token, const std::string& tokenHash, JoinOutcome& out,
                     std::vector<std::string>& droppedItems) override {
    std::vector<std::string> dropped;
    {
      std::lock_guard lk(mu_);
      out = JoinOutcome{};
      Tx tx(db_);
      if (Error e = tx.begin()) return e;
      std::optional<PairCodeRecord> row;
      {
        Stmt s(db_,
               "SELECT row_id, code, host_id, created, expires, used, joiner_id, bond_id, token FROM pair_codes "
               "WHERE code = ? AND used = 0 AND expires > ? ORDER BY row_id DESC LIMIT 1");
        s.bind(code).bind(now);
        if (s.step()) row = codeRow(s);
        if (Error e = s.error()) return e;
      }
      // An unknown, used or expired code looks the same to the caller: out keeps its default
      // values and no error is returned.
      if (!row) return {};
      // A device can't pair with itself. The code isn't marked as used, so another device can
      // still join with it.
      if (row->hostID == joinerID) {
        out.status = JoinOutcome::Status::OwnCode;
        return {};
      }
      // Earlier bonds between the same two devices give way to the new one.
      std::vector<std::string> oldBonds;
      {
        // The pair may be stored either way round, depending on which device hosted, so both
        // orders are looked for.
        Stmt s(db_,
               "SELECT bond_id FROM bonds WHERE (device_a = ?1 AND device_b = ?2) OR (device_a = ?2 AND device_b = ?1)");
        s.bind(row->hostID).bind(joinerID);
        while (s.step()) oldBonds.push_back(s.text(0));
        if (Error e = s.error()) return e;
      }
      for (const auto& b : oldBonds)
        if (Error e = deleteBondLocked(b, dropped)) return e;
      {
        // Addressed by row_id and not by code, since older rows can hold the same code and must
        // keep their own result.
        Stmt s(db_, "UPDATE pair_codes SET used = 1, joiner_id = ?, bond_id = ?, token = ? WHERE row_id = ?");
        s.bind(joinerID).bind(bondID).bind(token).bind(row->rowID);
        s.step();
        if (Error e = s.error()) return e;
      }
      {
        Stmt s(db_, "INSERT INTO bonds (bond_id, token_hash, device_a, device_b, created) VALUES (?, ?, ?, ?, ?)");
        s.bind(bondID).bind(tokenHash).bind(row->hostID).bind(joinerID).bind(now);
        s.step();
        if (Error e = s.error()) return e;
      }
      if (Error e = tx.commit()) return e;
      // The copy was read before the update, so it is brought in line with the row by hand.
      row->used = true;
      row->joinerID = joinerID;
      row->bondID = bondID;
      row->token = token;
      out.status = JoinOutcome::Status::Joined;
      out.code = *row;
    }
    dropBodies(dropped);
    droppedItems.insert(droppedItems.end(), dropped.begin(), dropped.end());
    return {};
  }

  // Calling it again is harmless. The condition token <> '' makes the change count 0 when nothing
  // was left to wipe, which spares the checkpoint.
  Error wipeToken(int64_t rowID) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "UPDATE pair_codes SET token = '' WHERE row_id = ? AND token <> ''");
    s.bind(rowID);
    s.step();
    if (Error e = s.error()) return e;
    if (sqlite3_changes(db_) > 0) truncateLog();
    return {};
  }

  Error confirmBond(const std::string& bondID) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "UPDATE bonds SET confirmed = 1 WHERE bond_id = ?");
    s.bind(bondID);
    s.step();
    return s.error();
  }

  Error getBond(const std::string& bondID, std::optional<BondRecord>& out) override {
    std::lock_guard lk(mu_);
    out.reset();
    Stmt s(db_, "SELECT bond_id, token_hash, device_a, device_b, created, confirmed FROM bonds WHERE bond_id = ?");
    s.bind(bondID);
    if (s.step()) out = BondRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.integer(5) != 0};
    return s.error();
  }

  // Deletes the bond and all its items, waiting or fetched. A bond id that doesn't exist succeeds
  // with nothing dropped.
  Error deleteBond(const std::string& bondID, std::vector<std::string>& droppedItems) override {
    std::vector<std::string> dropped;
    {
      std::lock_guard lk(mu_);
      Tx tx(db_);
      if (Error e = tx.begin()) return e;
      if (Error e = deleteBondLocked(bondID, dropped)) return e;
      if (Error e = tx.commit()) return e;
    }
    dropBodies(dropped);
    droppedItems.insert(droppedItems.end(), dropped.begin(), dropped.end());
    return {};
  }

  // Touches only the file system, so it needs no lock. The unnamed size is not used: nothing is
  // preallocated here.
  Error newItemBody(const std::string& id, int64_t, std::unique_ptr<ItemBodyWriter>& out) override {
    std::string tmp = dir_ + "/items/.up-" + id;
    // O_EXCL makes a second upload under the same id fail while the first one's temporary file
    // exists, instead of both writing into one file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error::fromErrno(errno, "create", tmp);
    out = std::make_unique<FileBodyWriter>(this, tmp, bodyPath(id), fd);
    return {};
  }

  // The item goes in and its upload's reservation goes out in one step.
  Error insertItem(const ItemRecord& it) {
    std::lock_guard lk(mu_);
    Tx tx(db_);
    if (Error e = tx.begin()) return e;
    {
      Stmt s(db_,
             "INSERT INTO items (id, bond_id, from_id, to_id, name, size, created, fetched) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      s.bind(it.id).bind(it.bondID).bind(it.fromID).bind(it.toID).bind(it.name).bind(it.size).bind(it.created)
          .bind(int64_t{it.fetched ? 1 : 0});
      s.step();
      if (Error e = s.error()) return e;
    }
    {
      // An upload's id is also its item's id. Both statements share a transaction because
      // kReserveCounts adds items and reservations: apart, the bytes would for a moment count
      // twice or not at all.
      Stmt s(db_, "DELETE FROM reservations WHERE upload_id = ?");
      s.bind(it.id);
      s.step();
      if (Error e = s.error()) return e;
    }
    return tx.commit();
  }

  // Adds `bytes` to what the upload already holds and extends it to `until`, if the caps allow. A
  // refusal is reported in out, not as an error, and leaves the reservation as it was. One
  // transaction covers weighing and writing, so two uploads can't both take the same last space.
  Error reserveBytes(const std::string& uploadID, const std::string& fromID, const std::string& toID, int64_t bytes,
                     int64_t since, int64_t now, int64_t until, const ReserveCaps& caps, Reserve& out) override {
    std::lock_guard lk(mu_);
    out = Reserve::Reserved;
    Tx tx(db_);
    if (Error e = tx.begin()) return e;
    int64_t held = 0;
    bool live = false;
    {
      Stmt s(db_, "SELECT bytes, expires FROM reservations WHERE upload_id = ?");
      s.bind(uploadID);
      // For an upload not seen before, held stays 0 and live false, so it is weighed as a new one.
      if (s.step()) held = s.integer(0), live = s.integer(1) > now;
      if (Error e = s.error()) return e;
    }
    // A reservation that ran out was not counted by others meanwhile: it is
    // weighed again as a whole.
    const int64_t adding = bytes + (live ? 0 : held);
    // Example: an upload holds 300 bytes and asks for 100 more. While live, its 300 are already in
    // the sums and adding is 100; once expired they are not, and adding is 400. A live reservation
    // asking for 0 bytes skips the weighing and is only extended.
    if (adding > 0 || !live) {
      Stmt s(db_, kReserveCounts);
      // The order has to follow ?1 to ?5 in kReserveCounts.
      s.bind(toID).bind(since).bind(now).bind(fromID).bind(uploadID);
      if (!s.step()) return s.error();
      // The figures are the recipient's, the sender's and everyone's bytes, then the recipient's
      // other waiting items. !live says whether this upload comes in as one more item.
      out = reserveVerdict(s.integer(0), s.integer(1), s.integer(2), s.integer(3), adding, !live, caps);
      if (out != Reserve::Reserved) return {};
    }
    {
      // The stored amount is the whole sum, here 300 + 100 = 400, not the increase. On a conflict
      // sender and recipient stay as first recorded.
      Stmt s(db_,
             "INSERT INTO reservations (upload_id, from_id, to_id, bytes, expires) VALUES (?1, ?2, ?3, ?4, ?5) "
             "ON CONFLICT(upload_id) DO UPDATE SET bytes = ?4, expires = ?5");
      s.bind(uploadID).bind(fromID).bind(toID).bind(held + bytes).bind(until);
      s.step();
      if (Error e = s.error()) return e;
    }
    return tx.commit();
  }

  Error releaseReservation(const std::string& uploadID) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "DELETE FROM reservations WHERE upload_id = ?");
    s.bind(uploadID);
    s.step();
    return s.error();
  }

  // Lists, oldest first, what the recipient can fetch now. Items under a running lease are hidden
  // and show up again by themselves once lease_until <= now, with no cleanup needed. rowid settles
  // the order of items created at the same time.
  Error pendingItems(const std::string& toID, int64_t since, int64_t now, std::vector<ItemRecord>& out) override {
    std::lock_guard lk(mu_);
    out.clear();
    Stmt s(db_,
           "SELECT id, bond_id, from_id, to_id, name, size, created, fetched, refused FROM items "
           "WHERE to_id = ? AND fetched = 0 AND created > ? AND lease_until <= ? ORDER BY created, rowid");
    s.bind(toID).bind(since).bind(now);
    while (s.step()) out.push_back(itemRow(s));
    return s.error();
  }

  Error getItem(const std::string& id, std::optional<ItemRecord>& out) override {
    std::lock_guard lk(mu_);
    out.reset();
    Stmt s(db_, "SELECT id, bond_id, from_id, to_id, name, size, created, fetched, refused FROM items WHERE id = ?");
    s.bind(id);
    if (s.step()) out = itemRow(s);
    return s.error();
  }

  // Leaves out empty without an error when the item is unknown, already fetched or has no file. No
  // lock may be held here, as getItem() takes it.
  Error openItemBody(const std::string& id, std::unique_ptr<ItemBodyReader>& out) override {
    out.reset();
    std::optional<ItemRecord> item;
    if (Error e = getItem(id, item)) return e;
    if (!item || item->fetched) return {};
    int fd = ::open(bodyPath(id).c_str(), O_RDONLY | O_CLOEXEC);
    // The item can be settled or deleted between the lookup and the open. A missing file is
    // therefore treated as an item that is gone, not as a failure.
    if (fd < 0) return errno == ENOENT ? Error() : Error::fromErrno(errno, "open", bodyPath(id));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      Error e = Error::fromErrno(errno, "stat", bodyPath(id));
      ::close(fd);
      return e;
    }
    out = std::make_unique<FileBodyReader>(fd, static_cast<int64_t>(st.st_size));
    return {};
  }

  // Unlike pendingItems(), this counts leased items too, since their bytes are still stored.
  // Reservations are not included.
  Error pendingBytes(const std::string& toID, int64_t since, int64_t& out) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "SELECT COALESCE(SUM(size), 0) FROM items WHERE to_id = ? AND fetched = 0 AND created > ?");
    s.bind(toID).bind(since);
    out = s.step() ? s.integer(0) : 0;
    return s.error();
  }

  // Claims an item for one download. Test and update are a single statement, so of two requests
  // for the same item only one gets claimed. A lease that ran out may be taken over: its old
  // lease_id is overwritten, and the former holder's calls match nothing from then on.
  Error leaseItem(const std::string& id, const std::string& toID, const std::string& leaseID, int64_t since,
                  int64_t now, int64_t until, bool& claimed) override {
    std::lock_guard lk(mu_);
    Stmt s(db_,
           "UPDATE items SET lease_until = ?, lease_id = ? "
           "WHERE id = ? AND to_id = ? AND fetched = 0 AND created > ? AND lease_until <= ?");
    s.bind(until).bind(leaseID).bind(id).bind(toID).bind(since).bind(now);
    s.step();
    claimed = !s.error() && sqlite3_changes(db_) == 1;
    return s.error();
  }

  // Checks the lease id but not the time: a holder that is late still gets its lease back as long
  // as nobody else has claimed the item. held false means the lease was lost or the item is done.
  Error renewLease(const std::string& id, const std::string& leaseID, int64_t until, bool& held) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "UPDATE items SET lease_until = ? WHERE id = ? AND lease_id = ? AND fetched = 0");
    s.bind(until).bind(id).bind(leaseID);
    s.step();
    held = !s.error() && sqlite3_changes(db_) == 1;
    return s.error();
  }

  // Completes a download, but only for the holder of the lease. done is false if the lease went to
  // someone else or the item was already fetched.
  Error finishFetch(const std::string& id, const std::string& leaseID, bool& done) override {
    return markFetched(
        "UPDATE items SET fetched = 1, lease_until = 0, lease_id = '' WHERE id = ? AND lease_id = ? AND fetched = 0", id,
        leaseID, done);
  }

  // Gives the item back to the waiting ones at once instead of when the lease runs out. A lease id
  // that is no longer current changes nothing.
  Error releaseLease(const std::string& id, const std::string& leaseID) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "UPDATE items SET lease_until = 0, lease_id = '' WHERE id = ? AND lease_id = ? AND fetched = 0");
    s.bind(id).bind(leaseID);
    s.step();
    return s.error();
  }

  // Marks the item fetched on the recipient's word, whatever lease is on it. Clearing lease_id
  // makes a download still under way fail to match when it renews or finishes.
  Error settleItem(const std::string& id, const std::string& toID, bool& done) override {
    return markFetched(
        "UPDATE items SET fetched = 1, lease_until = 0, lease_id = '' WHERE id = ? AND to_id = ? AND fetched = 0", id,
        toID, done);
  }

  // Marks an item fetched by `sql` (an UPDATE naming it by id and by one
  // more key: its lease or its recipient) and drops its bytes.
  Error markFetched(const char* sql, const std::string& id, const std::string& key, bool& done) {
    {
      std::lock_guard lk(mu_);
      Stmt s(db_, sql);
      s.bind(id).bind(key);
      s.step();
      done = !s.error() && sqlite3_changes(db_) == 1;
      if (Error e = s.error()) return e;
    }
    // Only the call that changed the row removes the file. The row stays behind with fetched = 1,
    // so getItem() can still report what became of the item until it is purged.
    if (done) ::unlink(bodyPath(id).c_str());
    return {};
  }

  // Like settleItem(), but refused is set as well, which lets getItem() tell a refused item from
  // one that was received.
  Error refuseItem(const std::string& id, const std::string& toID, bool& done) override {
    return markFetched(
        "UPDATE items SET fetched = 1, refused = 1, lease_until = 0, lease_id = '' "
        "WHERE id = ? AND to_id = ? AND fetched = 0",
        id, toID, done);
  }

  // Makes the item wait again whoever holds the lease; the recipient's id is enough. Fetched items
  // are not brought back, as their body is gone.
  Error returnItem(const std::string& id, const std::string& toID) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "UPDATE items SET lease_until = 0, lease_id = '' WHERE id = ? AND to_id = ? AND fetched = 0");
    s.bind(id).bind(toID);
    s.step();
    return s.error();
  }

  // Removes the record itself, fetched or not, so unlike settling it leaves nothing for getItem()
  // to find. Another device's item counts as not found.
  Error deleteItem(const std::string& id, const std::string& toID, bool& found) override {
    {
      std::lock_guard lk(mu_);
      Stmt s(db_, "DELETE FROM items WHERE id = ? AND to_id = ?");
      s.bind(id).bind(toID);
      s.step();
      found = !s.error() && sqlite3_changes(db_) == 1;
      if (Error e = s.error()) return e;
    }
    if (found) ::unlink(bodyPath(id).c_str());
    return {};
  }

  // Writes no ref, so the row can't be taken back by forgiveFailures() and goes only with purge().
  Error recordFailure(const std::string& key, int64_t at) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "INSERT INTO join_failures (key, at) VALUES (?, ?)");
    s.bind(key).bind(at);
    s.step();
    return s.error();
  }

  Error countFailures(const std::string& key, int64_t since, int64_t& out) override {
    std::lock_guard lk(mu_);
    Stmt s(db_, "SELECT COUNT(*) FROM join_failures WHERE key = ? AND at > ?");
    s.bind(key).bind(since);
    out = s.step() ? s.integer(0) : 0;
    return s.error();
  }

  // Charges an attempt to all its keys or to none. If one key is at its limit, charged is false,
  // limitedKey names the first such key and nothing is written. Counting and inserting share a
  // transaction, so parallel attempts can't slip past a limit together.
  Error chargeFailure(const std::vector<std::pair<std::string, int64_t>>& keyLimits, const std::string& ref,
                      int64_t at, int64_t since, bool& charged, std::string& limitedKey) override {
    std::lock_guard lk(mu_);
    charged = false;
    limitedKey.clear();
    Tx tx(db_);
    if (Error e = tx.begin()) return e;
    for (const auto& [key, limit] : keyLimits) {
      Stmt s(db_, "SELECT COUNT(*) FROM join_failures WHERE key = ? AND at > ?");
      s.bind(key).bind(since);
      int64_t n = s.step() ? s.integer(0) : 0;
      if (Error e = s.error()) return e;
      // With a limit of 5, four earlier failures let the attempt through as the fifth; with five
      // it is turned away.
      if (n >= limit) {
        limitedKey = key;
        return {};
      }
    }
    for (const auto& kl : keyLimits) {
      Stmt s(db_, "INSERT INTO join_failures (key, at, ref) VALUES (?, ?, ?)");
      s.bind(kl.first).bind(at).bind(ref);
      s.step();
      if (Error e = s.error()) return e;
    }
    if (Error e = tx.commit()) return e;
    charged = true;
    return {};
  }

  Error forgiveFailures(const std::string& ref) override {
    // Rows from recordFailure() have an empty ref; without this check an empty argument would
    // delete all of them.
    if (ref.empty()) return {};
    std::lock_guard lk(mu_);
    Stmt s(db_, "DELETE FROM join_failures WHERE ref = ?");
    s.bind(ref);
    s.step();
    return s.error();
  }

  // Removes what has passed its limits, each kind by its own time, in one transaction, then
  // deletes the bodies. An id can land in droppedItems twice, as an old item and again through its
  // idle device; the second unlink then just finds no file.
  Error purge(const PurgeLimits& lim, std::vector<std::string>& droppedItems) override {
    std::vector<std::string> dropped;
    {
      std::lock_guard lk(mu_);
      Tx tx(db_);
      if (Error e = tx.begin()) return e;
      {
        // The ids have to be read before the DELETE below with the same condition, or nobody would
        // know which files to remove. created <= limit is the exact opposite of created > since in
        // the pending queries.
        Stmt s(db_, "SELECT id FROM items WHERE created <= ?");
        s.bind(lim.itemsBefore);
        while (s.step()) dropped.push_back(s.text(0));
        if (Error e = s.error()) return e;
      }
      int wiped = 0;
      {
        Stmt s(db_, "UPDATE pair_codes SET token = '' WHERE token <> '' AND expires < ?");
        s.bind(lim.tokensBefore);
        s.step();
        if (Error e = s.error()) return e;
        // Kept in a variable because the next statements overwrite the connection's change count.
        wiped = sqlite3_changes(db_);
      }
      // A limit of 0 turns the removal of idle devices off.
      if (lim.devicesBefore > 0)
        if (Error e = purgeIdleDevicesLocked(lim.devicesBefore, dropped)) return e;
      const char* const deletes[] = {"DELETE FROM items WHERE created <= ?",
                                     "DELETE FROM pair_codes WHERE expires < ?",
                                     "DELETE FROM join_failures WHERE at < ?",
                                     "DELETE FROM reservations WHERE expires < ?"};
      // Matches `deletes` entry by entry; a new statement needs its limit at the same place and a
      // higher loop bound.
      const int64_t limits[] = {lim.itemsBefore, lim.codesBefore, lim.failuresBefore, lim.reservationsBefore};
      for (int i = 0; i < 4; ++i) {
        Stmt s(db_, deletes[i]);
        s.bind(limits[i]);
        s.step();
        if (Error e = s.error()) return e;
      }
      if (Error e = tx.commit()) return e;
      if (wiped > 0) truncateLog();
    }
    dropBodies(dropped);
    // Uploads that broke off without the process noticing (it writes to a
    // body as long as it receives, so a stale one is abandoned).
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir_ + "/items", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind(".up-", 0) != 0) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) == 0 && st.st_mtime < lim.uploadsBefore) ::unlink(it->path().c_str());
    }
    droppedItems.insert(droppedItems.end(), dropped.begin(), dropped.end());
    return {};
  }

  // Wakes are not passed on by this store: publishing succeeds without doing anything, and the
  // callback given to listenWakes() is dropped and never called.
  Error publishWake(const std::string&) override { return {}; }
  void listenWakes(std::function<void(const std::string&)>) override {}

 private:
  // A transaction that rolls back unless committed.
  class Tx {
   public:
    explicit Tx(sqlite3* db) : db_(db) {}
    // Covers all early returns between begin() and commit(). After a failed commit() open_ is
    // still true, so that transaction is rolled back too.
    ~Tx() {
      if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Error begin() {
      // IMMEDIATE takes the write lock at the start. What a transaction reads first, such as a
      // code or a count, therefore can't be changed by another writer before it acts on it.
      if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Error(std::string("sqlite: ") + sqlite3_errmsg(db_));
      open_ = true;
      return {};
    }
    Error commit() {
      if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Error(std::string("sqlite: ") + sqlite3_errmsg(db_));
      open_ = false;
      return {};
    }

   private:
    sqlite3* db_;
    bool open_ = false;
  };

  Error exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      Error e("sqlite: " + std::string(msg ? msg : sqlite3_errmsg(db_)));
      sqlite3_free(msg);
      return e;
    }
    return {};
  }

  // Secure deletion zeroes what a change frees in the database file, but
  // the write-ahead log still holds the pages as they were: copy the log
  // back and cut it to nothing.
  void truncateLog() { sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

  // Call it without the lock and after the commit. Results are ignored, as a body may be missing
  // already, for instance that of a fetched item.
  void dropBodies(const std::vector<std::string>& ids) {
    for (const auto& id : ids) ::unlink(bodyPath(id).c_str());
  }

  // Reads by position: the SELECT lists in findHostedCode() and joinPairCode() must keep the same
  // columns in the same order.
  static PairCodeRecord codeRow(const Stmt& s) {
    return PairCodeRecord{s.integer(0), s.text(1),  s.text(2), s.integer(3), s.integer(4),
                          s.integer(5) != 0, s.text(6), s.text(7), s.text(8)};
  }
  // The same holds for the column lists in pendingItems() and getItem().
  static ItemRecord itemRow(const Stmt& s) {
    return ItemRecord{s.text(0),    s.text(1),    s.text(2),         s.text(3),        s.text(4),
                      s.integer(5), s.integer(6), s.integer(7) != 0, s.integer(8) != 0};
  }

  // Devices idle since before `before` go with their bonds, the codes they
  // host and every item to or from them.
  Error purgeIdleDevicesLocked(int64_t before, std::vector<std::string>& dropped) {
    std::vector<std::string> idle;
    {
      // A device that was never seen has last_seen 0 and is judged by its creation time; otherwise
      // each new device would look idle since time began.
      Stmt s(db_, "SELECT id FROM devices WHERE (CASE WHEN last_seen > 0 THEN last_seen ELSE created END) < ?");
      s.bind(before);
      while (s.step()) idle.push_back(s.text(0));
      if (Error e = s.error()) return e;
    }
    for (const auto& id : idle) {
      // The caller holds mu_ and an open transaction. Bonds go first, with their items, so the
      // SELECT below adds only items that belong to no bond of this device any more.
      if (Error e = deleteBondsOfLocked(id, dropped)) return e;
      {
        Stmt s(db_, "SELECT id FROM items WHERE from_id = ?1 OR to_id = ?1");
        s.bind(id);
        while (s.step()) dropped.push_back(s.text(0));
        if (Error e = s.error()) return e;
      }
      for (const char* sql : {"DELETE FROM items WHERE from_id = ?1 OR to_id = ?1",
                              "DELETE FROM pair_codes WHERE host_id = ?1", "DELETE FROM devices WHERE id = ?1"}) {
        Stmt s(db_, sql);
        s.bind(id);
        s.step();
        if (Error e = s.error()) return e;
      }
    }
    return {};
  }

  // Every bond the device is in, with their pending items (ids in `dropped`).
  Error deleteBondsOfLocked(const std::string& id, std::vector<std::string>& dropped) {
    // Collected first, because deleteBondLocked() deletes from the table this SELECT reads.
    std::vector<std::string> bonds;
    {
      Stmt s(db_, "SELECT bond_id FROM bonds WHERE device_a = ?1 OR device_b = ?1");
      s.bind(id);
      while (s.step()) bonds.push_back(s.text(0));
      if (Error e = s.error()) return e;
    }
    for (const auto& b : bonds)
      if (Error e = deleteBondLocked(b, dropped)) return e;
    return {};
  }

  // Needs mu_ and an open transaction from the caller, and only notes the ids in `dropped`: the
  // files must wait for the commit. Fetched items are among them, though their bodies are usually
  // gone.
  Error deleteBondLocked(const std::string& bondID, std::vector<std::string>& dropped) {
    {
      Stmt s(db_, "SELECT id FROM items WHERE bond_id = ?");
      s.bind(bondID);
      while (s.step()) dropped.push_back(s.text(0));
      if (Error e = s.error()) return e;
    }
    for (const char* sql : {"DELETE FROM items WHERE bond_id = ?", "DELETE FROM bonds WHERE bond_id = ?"}) {
      Stmt s(db_, sql);
      s.bind(bondID);
      s.step();
      if (Error e = s.error()) return e;
    }
    return {};
  }

  // Guards db_. It must be held from a statement's step() to the reading of sqlite3_changes(),
  // since that count belongs to the connection and another thread's statement would replace it.
  std::mutex mu_;
  sqlite3* db_;
  std::string dir_;
};

// Puts the file in place first and the record second, so a reader that finds the record also finds
// a complete body. If the record can't be written, the file is taken away again. Call it once,
// after the last write().
Error FileBodyWriter::commit(const ItemRecord& item) {
  int fd = fd_;
  // Cleared before the close, because the descriptor must not be closed again by the destructor
  // even when close() reports an error.
  fd_ = -1;
  // close() can be the first to report that earlier writes failed, so its result decides whether
  // the body counts as complete.
  if (::close(fd) != 0) return Error::fromErrno(errno, "close", tmp_);
  if (::rename(tmp_.c_str(), final_.c_str()) != 0) return Error::fromErrno(errno, "rename", tmp_);
  if (Error e = store_->insertItem(item)) {
    ::unlink(final_.c_str());
    return e;
  }
  committed_ = true;
  return {};
}

}  // namespace

// Creates the data folder with items/ in it, opens the database and brings it up to date. Returns
// null with err set on failure; on success err is cleared, as it takes the empty result of init().
std::unique_ptr<RelayStore> openSqliteStore(const std::string& dataDir, Error& err) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir + "/items", ec);
  if (ec) {
    err = Error("data folder " + dataDir + ": " + ec.message());
    return nullptr;
  }
  ::chmod(dataDir.c_str(), 0700);
  std::string path = dataDir + "/relay.db";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    err = Error("sqlite: open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    // SQLite usually hands out a handle even when opening fails. It carries the error text and
    // still has to be closed; closing null does nothing.
    sqlite3_close_v2(db);
    return nullptr;
  }
  // Waits up to 5000 ms for a lock held by another connection before reporting busy. Set before
  // init(), whose first statements may already need it.
  sqlite3_busy_timeout(db, 5000);
  // From here on the store owns db, so the return after a failed init() needs no close of its own.
  auto store = std::make_unique<SqliteStore>(db, dataDir);
  if ((err = store->init())) return nullptr;
  return store;
}

}  // namespace vs::relay
