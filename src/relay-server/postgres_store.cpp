// The relay store on PostgreSQL, for several relay processes behind a load
// balancer: every record, every item's bytes (bytea rows of a page each,
// stored behind the upload a MiB at a time and read ahead of the download)
// and every wake-up (LISTEN/NOTIFY) goes through the database, so no
// process needs a disk another one can see.
// Statements are fixed texts with parameters (PQexecParams), chunks go in by
// COPY; nothing from a request ever becomes SQL.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/bytestream.h"
#include "relay-server/relay_store.h"

namespace vs::relay {
namespace {

// Keeps relay records, item bodies and wake-ups in PostgreSQL behind the RelayStore interface. A
// store method borrows a pooled connection through Conn, executes its statements with run, inside
// a Tx where several must hold together, and hands the connection back on return. Uploads go
// through a writer that stores chunks first and makes the item row visible last; downloads fetch
// chunk by chunk in the same numbering. Wake-ups leave as notifications on a pooled connection and
// come back on a listener thread with a connection of its own. openPostgresStore sets up the
// tables before it hands out a store.
constexpr size_t kChunkBytes = 1024 * 1024;
// Sent as text to pg_notify but as a bare identifier in LISTEN, which PostgreSQL folds to lower
// case, so the name has to stay lower case to match.
constexpr const char* kWakeChannel = "veltosend_relay_wake";

// Two processes that start together must not both create the tables.
constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7261746581)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7261746581)";

const char* const kSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  secret_salt TEXT NOT NULL,
  secret_hash TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  created BIGINT NOT NULL,
  last_seen BIGINT NOT NULL DEFAULT 0))sql",
    // Devices bound to a key came later.
    "ALTER TABLE devices ADD COLUMN IF NOT EXISTS device_key TEXT NOT NULL DEFAULT ''",
    R"sql(CREATE TABLE IF NOT EXISTS pair_codes (
  row_id BIGSERIAL PRIMARY KEY,
  code TEXT NOT NULL,
  host_id TEXT NOT NULL,
  created BIGINT NOT NULL,
  expires BIGINT NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  joiner_id TEXT NOT NULL DEFAULT '',
  bond_id TEXT NOT NULL DEFAULT '',
  token TEXT NOT NULL DEFAULT ''))sql",
    "CREATE INDEX IF NOT EXISTS pair_codes_code ON pair_codes(code)",
    R"sql(CREATE TABLE IF NOT EXISTS bonds (
  bond_id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL,
  device_a TEXT NOT NULL,
  device_b TEXT NOT NULL,
  created BIGINT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS bonds_a ON bonds(device_a)",
    "CREATE INDEX IF NOT EXISTS bonds_b ON bonds(device_b)",
    // Confirmed bonds came later: a bond of before counts as confirmed once
    // its host has collected it (its code row keeps no token).
    R"sql(DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                 WHERE table_schema = current_schema() AND table_name = 'bonds' AND column_name = 'confirmed') THEN
    ALTER TABLE bonds ADD COLUMN confirmed INTEGER NOT NULL DEFAULT 0;
    UPDATE bonds SET confirmed = 1 WHERE bond_id NOT IN (SELECT bond_id FROM pair_codes WHERE token <> '');
  END IF;
END $$)sql",
    R"sql(CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  bond_id TEXT NOT NULL,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL,
  name TEXT NOT NULL,
  size BIGINT NOT NULL,
  created BIGINT NOT NULL,
  fetched INTEGER NOT NULL DEFAULT 0,
  lease_until BIGINT NOT NULL DEFAULT 0,
  lease_id TEXT NOT NULL DEFAULT ''))sql",
    // Refused items came later.
    "ALTER TABLE items ADD COLUMN IF NOT EXISTS refused INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS items_to ON items(to_id, fetched, created)",
    "CREATE INDEX IF NOT EXISTS items_bond ON items(bond_id)",
    R"sql(CREATE TABLE IF NOT EXISTS item_chunks (
  item_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  data BYTEA NOT NULL,
  PRIMARY KEY (item_id, seq)))sql",
    // Item bytes are mostly compressed already (photos, videos, archives).
    // Asked first: the change locks the table, and a process that starts
    // while others stream should not stop them.
    R"sql(DO $$ BEGIN
  IF (SELECT attstorage FROM pg_attribute WHERE attrelid = 'item_chunks'::regclass AND attname = 'data') <> 'e' THEN
    ALTER TABLE item_chunks ALTER COLUMN data SET STORAGE EXTERNAL;
  END IF;
END $$)sql",
    // A row as large as a page stays in the table instead of going out of
    // line in slices of a quarter page, each with its own index entry.
    R"sql(DO $$ BEGIN
  IF NOT (SELECT COALESCE('toast_tuple_target=8160' = ANY(reloptions), false) FROM pg_class
          WHERE oid = 'item_chunks'::regclass) THEN
    ALTER TABLE item_chunks SET (toast_tuple_target = 8160);
  END IF;
END $$)sql",
    R"sql(CREATE TABLE IF NOT EXISTS uploads (
  item_id TEXT PRIMARY KEY,
  started BIGINT NOT NULL))sql",
    R"sql(CREATE TABLE IF NOT EXISTS join_failures (
  key TEXT NOT NULL,
  at BIGINT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS join_failures_key ON join_failures(key, at)",
    // The attempt a failure is charged to came later.
    "ALTER TABLE join_failures ADD COLUMN IF NOT EXISTS ref TEXT NOT NULL DEFAULT ''",
    R"sql(CREATE TABLE IF NOT EXISTS reservations (
  upload_id TEXT PRIMARY KEY,
  from_id TEXT NOT NULL,
  to_id TEXT NOT NULL,
  bytes BIGINT NOT NULL,
  expires BIGINT NOT NULL))sql",
    "CREATE INDEX IF NOT EXISTS items_from ON items(from_id, fetched, created)",
};

// Reservations, and the commits that turn one into an item, take this lock
// one after the other, so that two uploads never both fit into the same
// room; so do the charges of failed joins.
constexpr const char* kReserveLock = "SELECT pg_advisory_xact_lock(7261746582)";
constexpr const char* kFailureLock = "SELECT pg_advisory_xact_lock(7261746583)";

// What an upload's reservation is weighed against, in one statement: the
// recipient's waiting bytes, the sender's, everyone's, and the recipient's
// waiting items besides this upload.
const char* const kReserveCounts = R"sql(SELECT
  (SELECT COALESCE(SUM(size), 0) FROM items WHERE to_id = $1 AND fetched = 0 AND created > $2::bigint) +
  (SELECT COALESCE(SUM(bytes), 0) FROM reservations WHERE to_id = $1 AND expires > $3::bigint),
  (SELECT COALESCE(SUM(size), 0) FROM items WHERE from_id = $4 AND fetched = 0 AND created > $2::bigint) +
  (SELECT COALESCE(SUM(bytes), 0) FROM reservations WHERE from_id = $4 AND expires > $3::bigint),
  (SELECT COALESCE(SUM(size), 0) FROM items WHERE fetched = 0 AND created > $2::bigint) +
  (SELECT COALESCE(SUM(bytes), 0) FROM reservations WHERE expires > $3::bigint),
  (SELECT COUNT(*) FROM items WHERE to_id = $1 AND fetched = 0 AND created > $2::bigint) +
  (SELECT COUNT(*) FROM reservations WHERE to_id = $1 AND expires > $3::bigint AND upload_id <> $5))sql";

// A statement parameter: text, or raw bytes for a bytea. A number is kept
// as its own text, so a parameter may be copied freely.
struct Param {
  // Only a view is kept, so the string must outlive the call to run. Text is read up to its NUL
  // terminator, whatever the length says; a slice of a larger string would run on past its end.
  Param(const std::string& s) : view(s) {}  // NOLINT(google-explicit-constructor)
  Param(const char* s) : view(s) {}         // NOLINT(google-explicit-constructor)
  Param(int64_t v) : owned(std::to_string(v)), useOwned(true) {}  // NOLINT(google-explicit-constructor)
  static Param bytes(std::string_view b) {
    Param p{std::string()};
    p.view = b;
    p.binary = true;
    return p;
  }
  // The view of `owned` is made on demand, because one stored at construction would point into the
  // old object after a copy.
  std::string_view value() const { return useOwned ? std::string_view(owned) : view; }
  std::string owned;
  std::string_view view;
  bool useOwned = false;
  bool binary = false;
};

// Owns one PGresult and clears it once; a default or moved-from object holds null, which PQclear
// accepts. The cell readers do not check for null or for the row range, so ask rows() first unless
// the statement is certain to give a row.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  int rows() const { return r_ ? PQntuples(r_) : 0; }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  std::string_view bytes(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
  }
  // Parses decimal text, so it suits results fetched in text format and not those asked for in
  // binary.
  int64_t integer(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
  int64_t affected() const { return r_ ? std::strtoll(PQcmdTuples(r_), nullptr, 10) : 0; }

 private:
  PGresult* r_ = nullptr;
};

std::string pqError(PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return "postgres: " + m;
}

// Runs one statement and turns anything but success into an Error, which tests true on failure;
// `out` is then left untouched. Parameter types are left to the server, which is why the
// statements cast numbers sent as text, as in $2::bigint.
Error run(PGconn* c, const char* sql, std::initializer_list<Param> params, Result* out = nullptr,
          bool binaryResult = false) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    std::string_view v = p.value();
    // A null pointer would mean SQL NULL to libpq, so an empty view with no data is sent as an
    // empty value.
    values.push_back(v.data() ? v.data() : "");
    lengths.push_back(static_cast<int>(v.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  PGresult* r = PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                             formats.data(), binaryResult ? 1 : 0);
  ExecStatusType st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string m = r ? PQresultErrorMessage(r) : "";
    PQclear(r);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return Error(m.empty() ? pqError(c) : "postgres: " + m);
  }
  if (out) *out = Result(r);
  else PQclear(r);
  return {};
}

// A fixed number of connections shared by the request threads; a request
// takes one for a statement or a transaction and gives it back at once.
class Pool {
 public:
  Pool(std::string url, int size) : url_(std::move(url)), max_(std::max(1, size)) {}
  ~Pool() {
    for (PGconn* c : idle_) PQfinish(c);
  }

  PGconn* connect(Error& err) const {
    PGconn* c = PQconnectdb(url_.c_str());
    if (!c || PQstatus(c) != CONNECTION_OK) {
      err = Error(pqError(c));
      PQfinish(c);
      return nullptr;
    }
    // Quiet: notices would go to stderr unasked.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    // Errors without DETAIL lines, which may quote the values of a row.
    PQsetErrorVerbosity(c, PQERRORS_TERSE);
    return c;
  }

  // A connection: an idle one, a new one while fewer than the most are
  // open, or else, when `wait`, the next one given back (nullptr otherwise,
  // with no error).
  PGconn* acquire(Error& err, bool wait = true) {
    std::unique_lock lk(mu_);
    if (!wait && idle_.empty() && open_ >= max_) return nullptr;
    cv_.wait(lk, [this] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      PGconn* c = idle_.back();
      idle_.pop_back();
      lk.unlock();
      if (PQstatus(c) != CONNECTION_OK) {
        PQreset(c);
        if (PQstatus(c) != CONNECTION_OK) {
          err = Error(pqError(c));
          PQfinish(c);
          lk.lock();
          --open_;
          cv_.notify_one();
          return nullptr;
        }
      }
      return c;
    }
    ++open_;
    lk.unlock();
    PGconn* c = connect(err);
    if (!c) {
      lk.lock();
      --open_;
      cv_.notify_one();
    }
    return c;
  }

  void release(PGconn* c) {
    // A connection left inside a transaction (a statement failed between
    // BEGIN and the end) is rolled back before anyone else gets it.
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) != PQTRANS_IDLE) PQclear(PQexec(c, "ROLLBACK"));
    std::lock_guard lk(mu_);
    idle_.push_back(c);
    cv_.notify_one();
  }

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
};

class Conn {
 public:
  explicit Conn(Pool& p) : pool_(p) { c_ = p.acquire(err_); }
  // Only when one is free at once (none, and no error, otherwise).
  struct IfFree {};
  Conn(Pool& p, IfFree) : pool_(p) { c_ = p.acquire(err_, false); }
  ~Conn() {
    if (c_) pool_.release(c_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  const Error& error() const { return err_; }
  PGconn* get() const { return c_; }

 private:
  Pool& pool_;
  PGconn* c_ = nullptr;
  Error err_;
};

// BEGIN ... COMMIT; rolled back unless committed.
class Tx {
 public:
  explicit Tx(PGconn* c) : c_(c) {}
  ~Tx() {
    if (open_) PQclear(PQexec(c_, "ROLLBACK"));
  }
  Error begin() {
    if (Error e = run(c_, "BEGIN", {})) return e;
    open_ = true;
    return {};
  }
  Error commit() {
    // Cleared before the statement runs, so the destructor sends no ROLLBACK after a failed
    // COMMIT; release cleans up if the transaction is still open.
    open_ = false;
    return run(c_, "COMMIT", {});
  }

 private:
  PGconn* c_;
  bool open_ = false;
};

// Expands to a declaration and a separate if, so it can't be the unbraced body of a condition. It
// needs `pool_` in scope and a function that returns Error. Declared before a Tx, it outlives it,
// so the rollback runs while the connection is still held.
#define PG_CONN(name)        \
  Conn name(pool_);          \
  if (!name.get()) return name.error()

const char* const kCodeColumns = "row_id, code, host_id, created, expires, used, joiner_id, bond_id, token";
const char* const kItemColumns = "id, bond_id, from_id, to_id, name, size, created, fetched, refused";

PairCodeRecord codeRow(const Result& r, int i) {
  return PairCodeRecord{r.integer(i, 0), r.text(i, 1), r.text(i, 2), r.integer(i, 3), r.integer(i, 4),
                        r.integer(i, 5) != 0, r.text(i, 6), r.text(i, 7), r.text(i, 8)};
}
ItemRecord itemRow(const Result& r, int i) {
  return ItemRecord{r.text(i, 0),    r.text(i, 1),    r.text(i, 2),         r.text(i, 3),        r.text(i, 4),
                    r.integer(i, 5), r.integer(i, 6), r.integer(i, 7) != 0, r.integer(i, 8) != 0};
}

// Network byte order, as COPY's binary format has its numbers.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Ends a COPY that went wrong and takes its results, so the connection can
// roll back and serve again.
void abandonCopy(PGconn* c) {
  PQputCopyEnd(c, "upload abandoned");
  while (PGresult* r = PQgetResult(c)) PQclear(r);
}

// The tables rows go to: item_chunks_1 ... item_chunks_<kChunkTables>,
// each a child of item_chunks (0: item_chunks itself), so that what reads
// or deletes item_chunks finds them all, and so does a process that writes
// item_chunks itself. A table grows by one page at a time under a lock of
// its own: rows stored side by side into one table wait for each other
// there, rows into several tables do not.
constexpr size_t kChunkTables = 8;
std::string chunkTable(size_t k) { return k == 0 ? "item_chunks" : "item_chunks_" + std::to_string(k); }

// Stores batches of an item's bytes (the seq of its first row, the bytes)
// in one short transaction: COPY in binary, so the bytes go to the server
// as they are with no statement per row to plan. A batch goes in as rows of
// at most `rowBytes`.
// The rows need not reach the disk before the item's commit does: this
// transaction does not wait for its own flush (see PgBodyWriter::commit).
Error copyChunks(PGconn* c, size_t table, const std::string& itemID,
                 const std::vector<std::pair<int64_t, std::string>>& batches, size_t rowBytes) {
  Tx tx(c);
  if (Error e = tx.begin()) return e;
  if (Error e = run(c, "SET LOCAL synchronous_commit = off", {})) return e;
  const std::string copy = "COPY " + chunkTable(table) + " (item_id, seq, data) FROM STDIN (FORMAT binary)";
  PGresult* r = PQexec(c, copy.c_str());
  if (PQresultStatus(r) != PGRES_COPY_IN) {
    std::string m = r ? PQresultErrorMessage(r) : "";
    PQclear(r);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return Error(m.empty() ? pqError(c) : "postgres: " + m);
  }
  PQclear(r);
  std::string head("PGCOPY\n\377\r\n\0", 11);
  putBE(head, 0, 4);  // flags
  putBE(head, 0, 4);  // no header extension
  bool ok = PQputCopyData(c, head.data(), static_cast<int>(head.size())) == 1;
  std::string row;
  for (const auto& [first, data] : batches) {
    int64_t seq = first;
    for (size_t at = 0; ok && at < data.size(); at += rowBytes, ++seq) {
      const size_t n = std::min(rowBytes, data.size() - at);
      row.clear();
      putBE(row, 3, 2);
      putBE(row, itemID.size(), 4);
      row += itemID;
      putBE(row, 4, 4);
      putBE(row, static_cast<uint32_t>(seq), 4);
      putBE(row, n, 4);
      row.append(data, at, n);
      ok = PQputCopyData(c, row.data(), static_cast<int>(row.size())) == 1;
    }
  }
  const char trailer[2] = {'\xff', '\xff'};
  if (!ok || PQputCopyData(c, trailer, 2) != 1) {
    Error e(pqError(c));
    abandonCopy(c);
    return e;
  }
  if (PQputCopyEnd(c, nullptr) != 1) {
    Error e(pqError(c));
    abandonCopy(c);
    return e;
  }
  Error err;
  while (PGresult* res = PQgetResult(c)) {
    if (!err && PQresultStatus(res) != PGRES_COMMAND_OK) {
      std::string m = PQresultErrorMessage(res);
      while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
      err = Error(m.empty() ? pqError(c) : "postgres: " + m);
    }
    PQclear(res);
  }
  if (err) return err;
  return tx.commit();
}

// How many chunks of an upload may wait for the database, or be on their
// way there, while its next bytes are taken.
constexpr size_t kChunksAhead = 4;
// A chunk goes in as rows of this many bytes at most: with the row's other
// columns (an item id of up to 120 bytes) it fills one page and stays in the
// table (toast_tuple_target), where a larger value would go out of line in
// slices of a quarter page, each a row of its own with an index entry, and
// the table's pages would be extended for the slices and the rows apart.
constexpr size_t kRowBytes = 8000;
// A download asks for about this many bytes of rows at once, on this many
// connections at most side by side.
constexpr size_t kFetchBytes = 1024 * 1024;
constexpr size_t kFetchConns = 2;
// The rows a chunk of n bytes makes.
constexpr int64_t rowsOf(size_t n) { return static_cast<int64_t>((n + kRowBytes - 1) / kRowBytes); }
// Threads storing them, each with a connection while it does.
constexpr size_t kFlushers = 2;

// Takes an upload's bytes into 1 MiB chunks and stores them behind the
// request's back: a thread of the writer's own copies what has queued up in
// one transaction, with a connection taken for just that, while the request
// reads on. A slow sender therefore holds neither a connection nor a lock
// between its chunks, and a fast one is slowed only by the database. A body
// of one chunk is stored by commit() itself, with no thread.
class PgBodyWriter final : public ItemBodyWriter {
 public:
  PgBodyWriter(Pool& pool, std::string id) : pool_(pool), id_(std::move(id)) { buf_.reserve(kChunkBytes); }
  ~PgBodyWriter() override {
    stopFlusher();
    if (committed_) return;
    Conn c(pool_);
    if (!c.get()) return;  // the sweep removes it after a while
    run(c.get(), "DELETE FROM item_chunks WHERE item_id = $1", {id_});
    run(c.get(), "DELETE FROM uploads WHERE item_id = $1", {id_});
  }
  Error write(const char* p, size_t n) override {
    while (n > 0) {
      size_t k = std::min(n, kChunkBytes - buf_.size());
      buf_.append(p, k);
      p += k;
      n -= k;
      if (buf_.size() == kChunkBytes)
        if (Error e = handOver()) return e;
    }
    return {};
  }
  Error commit(const ItemRecord& it) override {
    if (flushers_.empty()) {
      // Everything fits in one chunk: stored here, at once.
      if (!buf_.empty()) {
        PG_CONN(c);
        std::vector<std::pair<int64_t, std::string>> one;
        one.emplace_back(seq_, std::move(buf_));
        seq_ += rowsOf(one.back().second.size());
        if (Error e = copyChunks(c.get(), table(0), id_, one, kRowBytes)) return e;
      }
    } else {
      if (!buf_.empty())
        if (Error e = handOver()) return e;
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return (queue_.empty() && inFlight_ == 0) || failed_; });
      if (failed_) return err_;
    }
    // Every row of the body is committed by now (above: the flushers have
    // nothing queued or in flight), though maybe not flushed: their commit
    // records are in the log ahead of anything this transaction writes.
    // Its own commit waits for the log up to it (synchronous_commit as the
    // server has it), and so for the rows too; and what the server finds
    // again after a crash is the log up to some point, so an item listed
    // there never lacks a row of its body.
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    if (Error e = run(c.get(), kReserveLock, {})) return e;
    if (Error e = run(c.get(),
                      "INSERT INTO items (id, bond_id, from_id, to_id, name, size, created, fetched) "
                      "VALUES ($1, $2, $3, $4, $5, $6::bigint, $7::bigint, $8::integer)",
                      {it.id, it.bondID, it.fromID, it.toID, it.name, it.size, it.created,
                       int64_t{it.fetched ? 1 : 0}}))
      return e;
    if (Error e = run(c.get(), "DELETE FROM uploads WHERE item_id = $1", {id_})) return e;
    if (Error e = run(c.get(), "DELETE FROM reservations WHERE upload_id = $1", {id_})) return e;
    if (Error e = tx.commit()) return e;
    committed_ = true;
    return {};
  }

 private:
  // Queues the chunk in buf_ for the flusher, waiting while kChunksAhead
  // are queued or being stored already.
  Error handOver() {
    std::unique_lock lk(mu_);
    while (flushers_.size() < kFlushers) flushers_.emplace_back([this, k = flushers_.size()] { flushLoop(k); });
    cv_.wait(lk, [&] { return queue_.size() + inFlight_ < kChunksAhead || failed_; });
    if (failed_) return err_;
    queue_.emplace_back(seq_, std::move(buf_));
    seq_ += rowsOf(queue_.back().second.size());
    buf_ = std::string();
    buf_.reserve(kChunkBytes);
    cv_.notify_all();
    return {};
  }

  // The table of the flusher `k`: flushers of one upload extend different
  // tables, uploads start at tables of their own (mostly).
  size_t table(size_t k) const { return (std::hash<std::string>{}(id_) + k) % kChunkTables + 1; }

  void flushLoop(size_t k) {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::vector<std::pair<int64_t, std::string>> batch(std::make_move_iterator(queue_.begin()),
                                                         std::make_move_iterator(queue_.end()));
      queue_.clear();
      inFlight_ += batch.size();
      lk.unlock();
      Error e;
      {
        Conn c(pool_);
        e = c.get() ? copyChunks(c.get(), table(k), id_, batch, kRowBytes) : c.error();
      }
      lk.lock();
      inFlight_ -= batch.size();
      if (e && !failed_) failed_ = true, err_ = e;
      cv_.notify_all();
      if (failed_) return;
    }
  }

  void stopFlusher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : flushers_) t.join();
  }

  Pool& pool_;
  std::string id_;
  std::string buf_;  // the chunk being filled
  int64_t seq_ = 0;
  bool committed_ = false;
  // Shared with the flusher.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int64_t, std::string>> queue_;
  size_t inFlight_ = 0;
  bool stop_ = false, failed_ = false;
  Error err_;
  std::vector<std::thread> flushers_;
};

// An item's rows in order, a batch of them (about kFetchBytes) per
// statement, with connections taken for just the statements that fetch
// them, so a slow receiver holds no connection. Two batches are asked for at
// once on two connections when one more is free, so that two server
// processes gather them side by side. Rows are numbered from 0 with no gap;
// how many make a batch follows from the size of the first one, so an item
// stored in rows of another size reads back the same way.
class PgChunkSource final : public ByteStream {
 public:
  PgChunkSource(Pool& pool, std::string id, int64_t size) : pool_(pool), id_(std::move(id)), size_(size) {}
  long long read(char* out, size_t n) override {
    if (cur_.empty()) {
      if (done_ >= size_) return 0;
      if (++row_ >= batch_.rows()) {
        if (ready_.empty())
          if (Error e = fetch()) return fail(e.message());
        batch_ = std::move(ready_.front());
        ready_.pop_front();
        row_ = 0;
      }
      cur_ = batch_.bytes(row_, 0);
    }
    size_t k = std::min(n, cur_.size());
    std::memcpy(out, cur_.data(), k);
    cur_.remove_prefix(k);
    done_ += static_cast<int64_t>(k);
    return static_cast<long long>(k);
  }
  std::string error() const override { return err_; }

 private:
  static constexpr const char* kSelect =
      "SELECT data FROM item_chunks WHERE item_id = $1 AND seq >= $2::integer AND seq < $3::integer ORDER BY seq";

  bool send(PGconn* c, int64_t from, int64_t to) {
    std::string f = std::to_string(from), t = std::to_string(to);
    const char* values[3] = {id_.c_str(), f.c_str(), t.c_str()};
    const int lengths[3] = {static_cast<int>(id_.size()), static_cast<int>(f.size()), static_cast<int>(t.size())};
    const int formats[3] = {0, 0, 0};
    return PQsendQueryParams(c, kSelect, 3, nullptr, values, lengths, formats, 1) == 1;
  }

  // The batch asked for on `c`, or what went wrong; every result is taken.
  // `before` bytes come ahead of it. A batch is whole when it has all the
  // rows asked for, or fewer that end the item.
  Error take(PGconn* c, int64_t before, Result& out) {
    Error err;
    while (PGresult* r = PQgetResult(c)) {
      if (err || out.rows() > 0) {
        PQclear(r);
        continue;
      }
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::string m = PQresultErrorMessage(r);
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        err = Error(m.empty() ? pqError(c) : "postgres: " + m);
        PQclear(r);
        continue;
      }
      out = Result(r);
    }
    if (err) return err;
    int64_t got = 0;
    for (int i = 0; i < out.rows(); ++i) {
      if (out.bytes(i, 0).empty()) return Error("item body incomplete");
      got += static_cast<int64_t>(out.bytes(i, 0).size());
    }
    if (out.rows() == 0 || (out.rows() < perBatch_ && before + got < size_)) return Error("item body incomplete");
    return {};
  }

  static int64_t bytesOf(const Result& r) {
    int64_t n = 0;
    for (int i = 0; i < r.rows(); ++i) n += static_cast<int64_t>(r.bytes(i, 0).size());
    return n;
  }

  // The next batch into ready_, and the one after it when a second
  // connection is free and the item goes on.
  Error fetch() {
    Conn a(pool_);
    if (!a.get()) return a.error();
    if (perBatch_ == 0) {
      // The size of a row is known from its pointer, without reading it.
      Result r;
      if (Error e = run(a.get(), "SELECT octet_length(data) FROM item_chunks WHERE item_id = $1 AND seq = 0", {id_},
                        &r))
        return e;
      if (r.rows() != 1 || r.integer(0, 0) <= 0) return Error("item body incomplete");
      perBatch_ = std::max<int64_t>(1, static_cast<int64_t>(kFetchBytes) / r.integer(0, 0));
      rowBytes_ = r.integer(0, 0);
    }
    // Bytes fetched so far, handed out or not.
    int64_t fetched = done_ + static_cast<int64_t>(cur_.size());
    for (int i = row_ + 1; i < batch_.rows(); ++i) fetched += static_cast<int64_t>(batch_.bytes(i, 0).size());
    // More connections when they are free at once, one batch each, while
    // the item goes on past what is asked for already.
    std::deque<Conn> more;
    for (size_t k = 1; k < kFetchConns && size_ - fetched > static_cast<int64_t>(k) * perBatch_ * rowBytes_; ++k) {
      more.emplace_back(pool_, Conn::IfFree{});
      if (!more.back().get()) {
        more.pop_back();
        break;
      }
    }
    if (!send(a.get(), seq_, seq_ + perBatch_)) return Error(pqError(a.get()));
    size_t sent = 0;
    for (Conn& c : more) {
      const int64_t from = seq_ + static_cast<int64_t>(sent + 1) * perBatch_;
      if (!send(c.get(), from, from + perBatch_)) break;
      ++sent;
    }
    Result first;
    Error e = take(a.get(), fetched, first);
    int64_t before = fetched + bytesOf(first);
    bool whole = !e;
    std::vector<Result> next(sent);
    // The later batches are only a head start: from the first that went
    // wrong on, they are asked for again next time.
    for (size_t k = 0; k < sent; ++k) {
      if (take(more[k].get(), before, next[k])) whole = false;
      if (whole) before += bytesOf(next[k]);
      else next[k] = Result();
    }
    if (e) return e;
    ready_.push_back(std::move(first));
    seq_ += perBatch_;
    for (Result& r : next) {
      if (r.rows() == 0) break;
      ready_.push_back(std::move(r));
      seq_ += perBatch_;
    }
    return {};
  }

  long long fail(std::string m) {
    err_ = std::move(m);
    return -1;
  }
  Pool& pool_;
  std::string id_;
  int64_t size_;
  int64_t perBatch_ = 0, rowBytes_ = 0;  // rows asked for at once; the size of the first
  int64_t seq_ = 0, done_ = 0;           // the next row to ask for; the bytes handed out
  std::deque<Result> ready_;             // fetched, not handed out yet
  Result batch_;                         // the batch being handed out
  int row_ = 0;                          // its row being handed out
  std::string_view cur_;                 // what is left of that row
  std::string err_;
};

// Reads the chunks ahead (PrefetchByteStream, a few of them at most) while
// the request sends the ones before, so the database's work and the
// network's overlap.
class PgBodyReader final : public ItemBodyReader {
 public:
  PgBodyReader(Pool& pool, std::string id, int64_t size)
      : size_(size), source_(pool, std::move(id), size), ahead_(source_) {}
  int64_t size() const override { return size_; }
  long long read(char* out, size_t n) override { return ahead_.read(out, n); }
  std::string error() const override { return ahead_.error(); }

 private:
  int64_t size_;
  PgChunkSource source_;
  PrefetchByteStream ahead_;  // after source_: stopped before it goes
};

class PostgresStore final : public RelayStore {
 public:
  PostgresStore(const std::string& url, int poolSize) : pool_(url, poolSize) {}
  ~PostgresStore() override {
    // The flag is set before the write that wakes the listener, so the loop sees it. The listener
    // uses the pool and the callback, so it is joined before they are destroyed, and the
    // descriptor is closed after it.
    if (listener_.joinable()) {
      uint64_t one = 1;
      stop_ = true;
      (void)!::write(stopFd_, &one, sizeof one);
      listener_.join();
    }
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  Error init() {
    Error err;
    PGconn* c = pool_.connect(err);
    if (!c) return err;
    Error e = run(c, kSchemaLock, {});
    if (!e) {
      for (const char* sql : kSchema)
        if ((e = run(c, sql, {}))) break;
      for (size_t k = 1; !e && k <= kChunkTables; ++k)
        e = run(c, ("CREATE TABLE IF NOT EXISTS " + chunkTable(k) +
                    " (PRIMARY KEY (item_id, seq)) INHERITS (item_chunks) WITH (toast_tuple_target = 8160)")
                       .c_str(),
                {});
      run(c, kSchemaUnlock, {});
    }
    PQfinish(c);
    return e;
  }

  Error ping() override {
    PG_CONN(c);
    return run(c.get(), "SELECT 1", {});
  }

  Error getDevice(const std::string& id, std::optional<DeviceRecord>& out) override {
    out.reset();
    PG_CONN(c);
    Result r;
    if (Error e = run(c.get(),
                      "SELECT id, secret_salt, secret_hash, name, kind, created, last_seen, device_key "
                      "FROM devices WHERE id = $1",
                      {id}, &r))
      return e;
    if (r.rows() == 1)
      out = DeviceRecord{r.text(0, 0),    r.text(0, 1),    r.text(0, 2), r.text(0, 3), r.text(0, 4),
                         r.integer(0, 5), r.integer(0, 6), r.text(0, 7)};
    return {};
  }

  Error insertDevice(const DeviceRecord& d, bool& inserted) override {
    inserted = false;
    PG_CONN(c);
    Result r;
    if (Error e = run(c.get(),
                      "INSERT INTO devices (id, secret_salt, secret_hash, name, kind, created, last_seen, device_key) "
                      "VALUES ($1, $2, $3, $4, $5, $6::bigint, $7::bigint, $8) ON CONFLICT (id) DO NOTHING",
                      {d.id, d.secretSalt, d.secretHash, d.name, d.kind, d.created, d.lastSeen, d.key}, &r))
      return e;
    inserted = r.affected() == 1;
    return {};
  }

  // Empty `name` or `kind` and a `seen` of 0 or less leave the stored value alone; an unknown id
  // updates nothing and gives no error.
  Error touchDevice(const std::string& id, const std::string& name, const std::string& kind, int64_t seen) override {
    PG_CONN(c);
    return run(c.get(),
               "UPDATE devices SET name = CASE WHEN $1::text <> '' THEN $1::text ELSE name END, "
               "kind = CASE WHEN $2::text <> '' THEN $2::text ELSE kind END, "
               "last_seen = CASE WHEN $3::bigint > 0 THEN $3::bigint ELSE last_seen END WHERE id = $4",
               {name, kind, seen, id});
  }

  Error bindDeviceKey(const std::string& id, const std::string& key, const std::string& secretSalt,
                      const std::string& secretHash, bool& bound) override {
    bound = false;
    PG_CONN(c);
    Result r;
    if (Error e = run(c.get(),
                      "UPDATE devices SET device_key = $1 WHERE id = $2 AND device_key = '' "
                      "AND secret_salt = $3 AND secret_hash = $4",
                      {key, id, secretSalt, secretHash}, &r))
      return e;
    bound = r.affected() == 1;
    return {};
  }

  Error takeOverDevice(const std::string& id, const std::string& fromKey, const std::string& fromSecretHash,
                       const std::string& key, const std::string& secretSalt, const std::string& secretHash,
                       bool& done, std::vector<std::string>& droppedItems) override {
    done = false;
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    Result r;
    // The row lock holds off a concurrent take-over or binding until this
    // one is through; they then find the record changed.
    if (Error e = run(c.get(),
                      "UPDATE devices SET secret_salt = $1, secret_hash = $2, device_key = $3 "
                      "WHERE id = $4 AND device_key = $5 AND secret_hash = $6",
                      {secretSalt, secretHash, key, id, fromKey, fromSecretHash}, &r))
      return e;
    if (r.affected() != 1) return {};
    Result bonds;
    if (Error e = run(c.get(), "SELECT bond_id FROM bonds WHERE device_a = $1 OR device_b = $1", {id}, &bonds))
      return e;
    std::vector<std::string> dropped;
    for (int i = 0; i < bonds.rows(); ++i)
      if (Error e = deleteBondIn(c.get(), bonds.text(i, 0), dropped)) return e;
    if (Error e = run(c.get(), "DELETE FROM pair_codes WHERE host_id = $1", {id})) return e;
    if (Error e = tx.commit()) return e;
    done = true;
    droppedItems.insert(droppedItems.end(), dropped.begin(), dropped.end());
    return {};
  }

  // Codes may repeat over time but not while one is live. With now 1000, an unused code expiring
  // at 1500 blocks the same text, while the host's other unused codes get expiry 1000 and so no
  // longer pass `expires > now`. Hash collisions in the lock merely make unrelated codes wait.
  Error createPairCode(const std::string& code, const std::string& hostID, int64_t now, int64_t expires,
                       bool& created) override {
    created = false;
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    // Two hosts drawing the same code at once: one of them waits here.
    if (Error e = run(c.get(), "SELECT pg_advisory_xact_lock(hashtext('code:' || $1))", {code})) return e;
    Result r;
    if (Error e = run(c.get(), "SELECT COUNT(*) FROM pair_codes WHERE code = $1 AND used = 0 AND expires > $2::bigint",
                      {code, now}, &r))
      return e;
    if (r.integer(0, 0) > 0) return {};
    // A new pairing replaces the host's earlier one.
    if (Error e = run(c.get(),
                      "UPDATE pair_codes SET expires = $1::bigint WHERE host_id = $2 AND used = 0 AND expires > $1::bigint",
                      {now, hostID}))
      return e;
    if (Error e = run(c.get(),
                      "INSERT INTO pair_codes (code, host_id, created, expires) VALUES ($1, $2, $3::bigint, $4::bigint)",
                      {code, hostID, now, expires}))
      return e;
    if (Error e = tx.commit()) return e;
    created = true;
    return {};
  }

  Error findHostedCode(const std::string& code, const std::string& hostID,
                       std::optional<PairCodeRecord>& out) override {
    out.reset();
    PG_CONN(c);
    Result r;
    std::string sql = std::string("SELECT ") + kCodeColumns +
                      " FROM pair_codes WHERE code = $1 AND host_id = $2 ORDER BY row_id DESC LIMIT 1";
    if (Error e = run(c.get(), sql.c_str(), {code, hostID}, &r)) return e;
    if (r.rows() == 1) out = codeRow(r, 0);
    return {};
  }

  // Turns a live code into a bond in one transaction. No live match leaves the default outcome,
  // and the host's own code gives OwnCode; neither is an Error or changes a row. The bond keeps
  // just the token's hash, while the plain token stays in the code row until wipeToken or purge
  // clears it.
  Error joinPairCode(const std::string& code, const std::string& joinerID, int64_t now, const std::string& bondID,
                     const std::string& token, const std::string& tokenHash, JoinOutcome& out,
                     std::vector<std::string>& droppedItems) override {
    out = JoinOutcome{};
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    Result r;
    // The row lock makes a second joiner of the same code wait, and then
    // find it used.
    std::string sql = std::string("SELECT ") + kCodeColumns +
                      " FROM pair_codes WHERE code = $1 AND used = 0 AND expires > $2::bigint "
                      "ORDER BY row_id DESC LIMIT 1 FOR UPDATE";
    if (Error e = run(c.get(), sql.c_str(), {code, now}, &r)) return e;
    if (r.rows() != 1) return {};
    PairCodeRecord row = codeRow(r, 0);
    if (row.hostID == joinerID) {
      out.status = JoinOutcome::Status::OwnCode;
      return {};
    }
    // Two pairings of the same two devices at once: one after the other, so
    // that exactly one bond is left.
    std::string pairKey = std::min(row.hostID, joinerID) + "|" + std::max(row.hostID, joinerID);
    // Both directions give the same key, since the smaller id comes first: host b with joiner a
    // locks a|b.
    if (Error e = run(c.get(), "SELECT pg_advisory_xact_lock(hashtext('pair:' || $1))", {pairKey})) return e;
    Result old;
    if (Error e = run(c.get(),
                      "SELECT bond_id FROM bonds WHERE (device_a = $1 AND device_b = $2) OR (device_a = $2 AND device_b = $1)",
                      {row.hostID, joinerID}, &old))
      return e;
    // Kept apart until the commit succeeds, so that the caller isn't told of items a rollback
    // brought back.
    std::vector<std::string> dropped;
    for (int i = 0; i < old.rows(); ++i)
      if (Error e = deleteBondIn(c.get(), old.text(i, 0), dropped)) return e;
    if (Error e = run(c.get(),
                      "UPDATE pair_codes SET used = 1, joiner_id = $1, bond_id = $2, token = $3 WHERE row_id = $4::bigint",
                      {joinerID, bondID, token, row.rowID}))
      return e;
    if (Error e = run(c.get(),
                      "INSERT INTO bonds (bond_id, token_hash, device_a, device_b, created) "
                      "VALUES ($1, $2, $3, $4, $5::bigint)",
                      {bondID, tokenHash, row.hostID, joinerID, now}))
      return e;
    if (Error e = tx.commit()) return e;
    row.used = true;
    row.joinerID = joinerID;
    row.bondID = bondID;
    row.token = token;
    out.status = JoinOutcome::Status::Joined;
    out.code = row;
    droppedItems.insert(droppedItems.end(), dropped.begin(), dropped.end());
    return {};
  }

  Error wipeToken(int64_t rowID) override {
    PG_CONN(c);
    return run(c.get(), "UPDATE pair_codes SET token = '' WHERE row_id = $1::bigint AND token <> ''", {rowID});
  }

  Error confirmBond(const std::string& bondID) override {
    PG_CONN(c);
    return run(c.get(), "UPDATE bonds SET confirmed = 1 WHERE bond_id = $1", {bondID});
  }

  Error getBond(const std::string& bondID, std::optional<BondRecord>& out) override {
    out.reset();
    PG_CONN(c);
    Result r;
    if (Error e = run(c.get(),
                      "SELECT bond_id, token_hash, device_a, device_b, created, confirmed FROM bonds WHERE bond_id = $1",
                      {bondID}, &r))
      return e;
    if (r.rows() == 1)
      out = BondRecord{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.text(0, 3), r.integer(0, 4), r.integer(0, 5) != 0};
    return {};
  }

  Error deleteBond(const std::string& bondID, std::vector<std::string>& droppedItems) override {
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    std::vector<std::string> dropped;
    if (Error e = deleteBondIn(c.get(), bondID, dropped)) return e;
    if (Error e = tx.commit()) return e;
    droppedItems.insert(droppedItems.end(), dropped.begin(), dropped.end());
    return {};
  }

  // The marker row is committed before a chunk can be written, so purge can find the chunks of an
  // upload that is never finished. An id already in use by an upload fails on the primary key.
  Error newItemBody(const std::string& id, int64_t now, std::unique_ptr<ItemBodyWriter>& out) override {
    PG_CONN(c);
    if (Error e = run(c.get(), "INSERT INTO uploads (item_id, started) VALUES ($1, $2::bigint)", {id, now})) return e;
    out = std::make_unique<PgBodyWriter>(pool_, id);
    return {};
  }

  // `since` is exclusive, and leased items are left out until their lease has run out. The id
  // settles the order of items with the same timestamp.
  Error pendingItems(const std::string& toID, int64_t since, int64_t now, std::vector<ItemRecord>& out) override {
    out.clear();
    PG_CONN(c);
    Result r;
    std::string sql = std::string("SELECT ") + kItemColumns +
                      " FROM items WHERE to_id = $1 AND fetched = 0 AND created > $2::bigint "
                      "AND lease_until <= $3::bigint ORDER BY created, id";
    if (Error e = run(c.get(), sql.c_str(), {toID, since, now}, &r)) return e;
    for (int i = 0; i < r.rows(); ++i) out.push_back(itemRow(r, i));
    return {};
  }

  Error getItem(const std::string& id, std::optional<ItemRecord>& out) override {
    out.reset();
    PG_CONN(c);
    Result r;
    std::string sql = std::string("SELECT ") + kItemColumns + " FROM items WHERE id = $1";
    if (Error e = run(c.get(), sql.c_str(), {id}, &r)) return e;
    if (r.rows() == 1) out = itemRow(r, 0);
    return {};
  }

  // Unknown and already fetched items leave `out` empty without an error; a fetched item's row
  // remains but its chunks are gone. getItem has returned its connection before the reader is
  // made, and the reader takes its own per chunk.
  Error openItemBody(const std::string& id, std::unique_ptr<ItemBodyReader>& out) override {
    out.reset();
    std::optional<ItemRecord> item;
    if (Error e = getItem(id, item)) return e;
    if (!item || item->fetched) return {};
    out = std::make_unique<PgBodyReader>(pool_, id, item->size);
    return {};
  }

  // Counts leased items too, unlike pendingItems, since their bytes are still stored. COALESCE
  // turns the NULL of an empty sum into 0.
  Error pendingBytes(const std::string& toID, int64_t since, int64_t& out) override {
    out = 0;
    PG_CONN(c);
    Result r;
    if (Error e = run(c.get(),
                      "SELECT COALESCE(SUM(size), 0) FROM items WHERE to_id = $1 AND fetched = 0 AND created > $2::bigint",
                      {toID, since}, &r))
      return e;
    out = r.integer(0, 0);
    return {};
  }

  Error reserveBytes(const std::string& uploadID, const std::string& fromID, const std::string& toID, int64_t bytes,
                     int64_t since, int64_t now, int64_t until, const ReserveCaps& caps, Reserve& out) override {
    out = Reserve::Reserved;
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    if (Error e = run(c.get(), kReserveLock, {})) return e;
    Result own;
    if (Error e = run(c.get(), "SELECT bytes, expires FROM reservations WHERE upload_id = $1", {uploadID}, &own))
      return e;
    int64_t held = own.rows() == 1 ? own.integer(0, 0) : 0;
    bool live = own.rows() == 1 && own.integer(0, 1) > now;
    // A reservation that ran out was not counted by others meanwhile: it is
    // weighed again as a whole.
    const int64_t adding = bytes + (live ? 0 : held);
    if (adding > 0 || !live) {
      Result r;
      if (Error e = run(c.get(), kReserveCounts, {toID, since, now, fromID, uploadID}, &r)) return e;
      out = reserveVerdict(r.integer(0, 0), r.integer(0, 1), r.integer(0, 2), r.integer(0, 3), adding, !live, caps);
      if (out != Reserve::Reserved) return {};
    }
    if (Error e = run(c.get(),
                      "INSERT INTO reservations (upload_id, from_id, to_id, bytes, expires) "
                      "VALUES ($1, $2, $3, $4::bigint, $5::bigint) "
                      "ON CONFLICT (upload_id) DO UPDATE SET bytes = $4::bigint, expires = $5::bigint",
                      {uploadID, fromID, toID, held + bytes, until}))
      return e;
    return tx.commit();
  }

  Error releaseReservation(const std::string& uploadID) override {
    PG_CONN(c);
    return run(c.get(), "DELETE FROM reservations WHERE upload_id = $1", {uploadID});
  }

  // Claims in a single UPDATE, so of two callers at once the second waits for the row and then
  // finds it leased. With now 100 and until 160, a claim at 120 fails as 160 <= 120 is false, and
  // one at 160 succeeds.
  Error leaseItem(const std::string& id, const std::string& toID, const std::string& leaseID, int64_t since,
                  int64_t now, int64_t until, bool& claimed) override {
    claimed = false;
    PG_CONN(c);
    Result r;
    if (Error e = run(c.get(),
                      "UPDATE items SET lease_until = $1::bigint, lease_id = $2 WHERE id = $3 AND to_id = $4 "
                      "AND fetched = 0 AND created > $5::bigint AND lease_until <= $6::bigint",
                      {until, leaseID, id, toID, since, now}, &r))
      return e;
    claimed = r.affected() == 1;
    return {};
  }

  // Goes by the lease id and not by time: a lease that has run out can be renewed as long as
  // nobody else has claimed the item.
  Error renewLease(const std::string& id, const std::string& leaseID, int64_t until, bool& held) override {
    held = false;
    PG_CONN(c);
    Result r;
    if (Error e = run(c.get(),
                      "UPDATE items SET lease_until = $1::bigint WHERE id = $2 AND lease_id = $3 AND fetched = 0",
                      {until, id, leaseID}, &r))
      return e;
    held = r.affected() == 1;
    return {};
  }

  Error finishFetch(const std::string& id, const std::string& leaseID, bool& done) override {
    return markFetched("UPDATE items SET fetched = 1, lease_until = 0, lease_id = '' "
                       "WHERE id = $1 AND lease_id = $2 AND fetched = 0",
                       id, leaseID, done);
  }

  Error releaseLease(const std::string& id, const std::string& leaseID) override {
    PG_CONN(c);
    return run(c.get(),
               "UPDATE items SET lease_until = 0, lease_id = '' WHERE id = $1 AND lease_id = $2 AND fetched = 0",
               {id, leaseID});
  }

  Error settleItem(const std::string& id, const std::string& toID, bool& done) override {
    return markFetched("UPDATE items SET fetched = 1, lease_until = 0, lease_id = '' "
                       "WHERE id = $1 AND to_id = $2 AND fetched = 0",
                       id, toID, done);
  }

  // Marks an item fetched by `sql` (an UPDATE naming it by $1, its id, and
  // $2, its lease or its recipient) and drops its bytes, in one transaction.
  Error markFetched(const char* sql, const std::string& id, const std::string& key, bool& done) {
    done = false;
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    Result r;
    if (Error e = run(c.get(), sql, {id, key}, &r)) return e;
    if (r.affected() == 1)
      if (Error e = run(c.get(), "DELETE FROM item_chunks WHERE item_id = $1", {id})) return e;
    if (Error e = tx.commit()) return e;
    done = r.affected() == 1;
    return {};
  }

  Error refuseItem(const std::string& id, const std::string& toID, bool& done) override {
    return markFetched("UPDATE items SET fetched = 1, refused = 1, lease_until = 0, lease_id = '' "
                       "WHERE id = $1 AND to_id = $2 AND fetched = 0",
                       id, toID, done);
  }

  Error returnItem(const std::string& id, const std::string& toID) override {
    PG_CONN(c);
    return run(c.get(), "UPDATE items SET lease_until = 0, lease_id = '' WHERE id = $1 AND to_id = $2 AND fetched = 0",
               {id, toID});
  }

  Error deleteItem(const std::string& id, const std::string& toID, bool& found) override {
    found = false;
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    Result r;
    if (Error e = run(c.get(), "DELETE FROM items WHERE id = $1 AND to_id = $2", {id, toID}, &r)) return e;
    if (r.affected() == 1)
      if (Error e = run(c.get(), "DELETE FROM item_chunks WHERE item_id = $1", {id})) return e;
    if (Error e = tx.commit()) return e;
    found = r.affected() == 1;
    return {};
  }

  Error recordFailure(const std::string& key, int64_t at) override {
    PG_CONN(c);
    return run(c.get(), "INSERT INTO join_failures (key, at) VALUES ($1, $2::bigint)", {key, at});
  }

  Error countFailures(const std::string& key, int64_t since, int64_t& out) override {
    out = 0;
    PG_CONN(c);
    Result r;
    if (Error e = run(c.get(), "SELECT COUNT(*) FROM join_failures WHERE key = $1 AND at > $2::bigint", {key, since},
                      &r))
      return e;
    out = r.integer(0, 0);
    return {};
  }

  Error chargeFailure(const std::vector<std::pair<std::string, int64_t>>& keyLimits, const std::string& ref,
                      int64_t at, int64_t since, bool& charged, std::string& limitedKey) override {
    charged = false;
    limitedKey.clear();
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    if (Error e = run(c.get(), kFailureLock, {})) return e;
    for (const auto& [key, limit] : keyLimits) {
      Result r;
      if (Error e = run(c.get(), "SELECT COUNT(*) FROM join_failures WHERE key = $1 AND at > $2::bigint",
                        {key, since}, &r))
        return e;
      if (r.integer(0, 0) >= limit) {
        limitedKey = key;
        return {};
      }
    }
    for (const auto& kl : keyLimits)
      if (Error e = run(c.get(), "INSERT INTO join_failures (key, at, ref) VALUES ($1, $2::bigint, $3)",
                        {kl.first, at, ref}))
        return e;
    if (Error e = tx.commit()) return e;
    charged = true;
    return {};
  }

  Error forgiveFailures(const std::string& ref) override {
    if (ref.empty()) return {};
    PG_CONN(c);
    return run(c.get(), "DELETE FROM join_failures WHERE ref = $1", {ref});
  }

  Error purge(const PurgeLimits& lim, std::vector<std::string>& droppedItems) override {
    PG_CONN(c);
    Tx tx(c.get());
    if (Error e = tx.begin()) return e;
    std::vector<std::string> dropped;
    if (lim.devicesBefore > 0) {
      // Devices idle since before the limit go with their bonds, the codes
      // they host and every item to or from them.
      Result idle;
      if (Error e = run(c.get(),
                        "SELECT id FROM devices WHERE (CASE WHEN last_seen > 0 THEN last_seen ELSE created END) "
                        "< $1::bigint",
                        {lim.devicesBefore}, &idle))
        return e;
      for (int i = 0; i < idle.rows(); ++i) {
        std::string id = idle.text(i, 0);
        Result bonds;
        if (Error e = run(c.get(), "SELECT bond_id FROM bonds WHERE device_a = $1 OR device_b = $1", {id}, &bonds))
          return e;
        for (int b = 0; b < bonds.rows(); ++b)
          if (Error e = deleteBondIn(c.get(), bonds.text(b, 0), dropped)) return e;
        Result items;
        if (Error e = run(c.get(), "DELETE FROM items WHERE from_id = $1 OR to_id = $1 RETURNING id", {id}, &items))
          return e;
        for (int k = 0; k < items.rows(); ++k) {
          dropped.push_back(items.text(k, 0));
          if (Error e = run(c.get(), "DELETE FROM item_chunks WHERE item_id = $1", {items.text(k, 0)})) return e;
        }
        if (Error e = run(c.get(), "DELETE FROM pair_codes WHERE host_id = $1", {id})) return e;
        if (Error e = run(c.get(), "DELETE FROM devices WHERE id = $1", {id})) return e;
      }
    }
    if (Error e = run(c.get(), "DELETE FROM reservations WHERE expires < $1::bigint", {lim.reservationsBefore}))
      return e;
    Result r;
    if (Error e = run(c.get(), "DELETE FROM items WHERE created <= $1::bigint RETURNING id", {lim.itemsBefore}, &r))
      return e;
    for (int i = 0; i < r.rows(); ++i) dropped.push_back(r.text(i, 0));
    const char* const steps[] = {
        "DELETE FROM item_chunks WHERE item_id IN (SELECT item_id FROM uploads WHERE started < $1::bigint)",
        "DELETE FROM uploads WHERE started < $1::bigint",
    };
    for (const char* sql : steps)
      if (Error e = run(c.get(), sql, {lim.uploadsBefore})) return e;
    for (const auto& id : dropped)
      if (Error e = run(c.get(), "DELETE FROM item_chunks WHERE item_id = $1", {id})) return e;
    if (Error e = run(c.get(), "UPDATE pair_codes SET token = '' WHERE token <> '' AND expires < $1::bigint",
                      {lim.tokensBefore}))
      return e;
    if (Error e = run(c.get(), "DELETE FROM pair_codes WHERE expires < $1::bigint", {lim.codesBefore})) return e;
    if (Error e = run(c.get(), "DELETE FROM join_failures WHERE at < $1::bigint", {lim.failuresBefore})) return e;
    if (Error e = tx.commit()) return e;
    droppedItems.insert(droppedItems.end(), dropped.begin(), dropped.end());
    return {};
  }

  Error publishWake(const std::string& deviceID) override {
    PG_CONN(c);
    return run(c.get(), "SELECT pg_notify($1, $2)", {kWakeChannel, deviceID});
  }

  // The callback runs on the listener thread. A second call is ignored. Descriptor and callback
  // are set before the thread starts, since it reads them without a lock.
  void listenWakes(std::function<void(const std::string&)> onWake) override {
    if (listener_.joinable()) return;
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    onWake_ = std::move(onWake);
    listener_ = std::thread([this] { listenLoop(); });
  }

 private:
  Error deleteBondIn(PGconn* c, const std::string& bondID, std::vector<std::string>& dropped) {
    Result r;
    if (Error e = run(c, "DELETE FROM items WHERE bond_id = $1 RETURNING id", {bondID}, &r)) return e;
    for (int i = 0; i < r.rows(); ++i) {
      dropped.push_back(r.text(i, 0));
      if (Error e = run(c, "DELETE FROM item_chunks WHERE item_id = $1", {r.text(i, 0)})) return e;
    }
    return run(c, "DELETE FROM bonds WHERE bond_id = $1", {bondID});
  }

  // Waits on its own connection for notifications. After the connection is
  // lost and made again, wake-ups may have been missed: everyone is woken
  // (an empty device id), and waiters look again.
  void listenLoop() {
    bool first = true;
    while (!stop_) {
      Error err;
      PGconn* c = pool_.connect(err);
      if (c && run(c, (std::string("LISTEN ") + kWakeChannel).c_str(), {})) {
        PQfinish(c);
        c = nullptr;
      }
      if (!c) {
        pollStop(1000);
        continue;
      }
      // Called once LISTEN is in effect, so a wake-up sent from here on is not lost between the
      // two.
      if (!first) onWake_("");
      first = false;
      while (!stop_) {
        pollfd fds[2] = {{PQsocket(c), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // After EINTR `revents` are still 0 and the steps below do no harm, so the loop simply
        // polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (!PQconsumeInput(c)) break;
        while (PGnotify* n = PQnotifies(c)) {
          std::string id = n->extra ? n->extra : "";
          PQfreemem(n);
          onWake_(id);
        }
        if (PQstatus(c) != CONNECTION_OK) break;
      }
      PQfinish(c);
    }
  }

  // The eventfd is not read anywhere, so once written it stays readable and this returns at once.
  void pollStop(int ms) {
    pollfd fd{stopFd_, POLLIN, 0};
    ::poll(&fd, 1, ms);
  }

  Pool pool_;
  std::thread listener_;
  std::function<void(const std::string&)> onWake_;
  int stopFd_ = -1;
  std::atomic<bool> stop_{false};
};

}  // namespace

std::unique_ptr<RelayStore> openPostgresStore(const std::string& url, int poolSize, Error& err) {
  auto store = std::make_unique<PostgresStore>(url, poolSize);
  if ((err = store->init())) return nullptr;
  return store;
}

std::string redactStoreURL(const std::string& url) {
  std::string out = url;
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?", start);
    if (end == std::string::npos) end = out.size();
    // The last at-sign before the path ends the credentials, so a password that contains one is
    // covered whole. In app:pw@db the colon is at 3 and the at-sign at 6, so 2 characters are
    // replaced, giving app:***@db.
    size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // A password given as a query parameter.
  for (size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
    if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&' && out[pos - 1] != ' ') {
      pos += 9;
      continue;
    }
    size_t v = pos + 9;
    size_t e = out.find_first_of("& ", v);
    if (e == std::string::npos) e = out.size();
    out.replace(v, e - v, "***");
    // Continues after the three stars, so the text just put in isn't scanned again.
    pos = v + 3;
  }
  return out;
}

}  // namespace vs::relay
