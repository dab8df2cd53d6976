// The relay's storage: devices, pairing codes, bonds, presence, pending items
// with their bytes, and failed-join records. The service talks only to this
// interface. SQLite (one process, item bytes as files beside the database) is
// the default; PostgreSQL (item bytes in the database) lets several relay
// processes share one store behind a load balancer.
//
// Times are whole seconds since the Unix epoch, passed in by the caller (the
// store never reads a clock, so tests and several front ends agree on "now").
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vs::relay {

struct DeviceRecord {
  std::string id;
  std::string secretSalt;  // hex
  std::string secretHash;  // hex SHA-256 of salt bytes followed by the secret
  std::string name;
  std::string kind;
  int64_t created = 0;
  int64_t lastSeen = 0;  // 0: never reported presence
  // The public key string the device signs its calls with, once bound ("":
  // none, a device that proves itself by its secret alone).
  std::string key{};
};

struct PairCodeRecord {
  int64_t rowID = 0;
  std::string code;
  std::string hostID;
  int64_t created = 0;
  int64_t expires = 0;
  bool used = false;
  std::string joinerID;  // set once joined
  std::string bondID;    // set once joined
  std::string token;     // the bond token, until the host has collected it (then empty)
};

struct BondRecord {
  std::string bondID;
  std::string tokenHash;  // hex SHA-256 of the token
  std::string deviceA;    // the host
  std::string deviceB;    // the joiner
  int64_t created = 0;
  // The host has collected the pairing (its screen has shown the joiner's
  // safety code): only from then on does the bond carry items and presence.
  bool confirmed = false;
  // The member other than `self` (empty when `self` is not a member).
  std::string peerOf(const std::string& self) const {
    if (self == deviceA) return deviceB;
    if (self == deviceB) return deviceA;
    return {};
  }
};

struct ItemRecord {
  std::string id;
  std::string bondID;
  std::string fromID;
  std::string toID;
  std::string name;
  int64_t size = 0;
  int64_t created = 0;
  bool fetched = false;
  // The recipient would not take it: its bytes are gone and it is never
  // listed again (it also counts as fetched), but it is no delivery.
  bool refused = false;
};

// What a join produced.
struct JoinOutcome {
  enum class Status { Joined, NoSuchCode, OwnCode } status = Status::NoSuchCode;
  PairCodeRecord code;  // the consumed row (Joined)
};

// The bytes of an item on their way in. Destroying a writer that was not
// committed discards what it wrote.
class ItemBodyWriter {
 public:
  virtual ~ItemBodyWriter() = default;
  virtual Error write(const char* data, size_t n) = 0;
  // Stores the record with the body: from here on the item exists and is
  // listed for its recipient.
  virtual Error commit(const ItemRecord& item) = 0;
};

// The bytes of an item on their way out, read in order.
class ItemBodyReader {
 public:
  virtual ~ItemBodyReader() = default;
  virtual int64_t size() const = 0;
  // A file descriptor holding the whole body from offset 0, for sending
  // without a copy; -1 when the body is not a file.
  virtual int fd() const { return -1; }
  // Up to n bytes: the count, 0 at the end, -1 on error (see error()).
  virtual long long read(char* buf, size_t n) = 0;
  virtual std::string error() const = 0;
};

class RelayStore {
 public:
  virtual ~RelayStore() = default;

  // Answers when the store can serve requests (the health check).
  virtual Error ping() = 0;

  // Devices.
  virtual Error getDevice(const std::string& id, std::optional<DeviceRecord>& out) = 0;
  // Inserts a new device; false in `inserted` when the id already exists.
  virtual Error insertDevice(const DeviceRecord& d, bool& inserted) = 0;
  // Updates name and kind when non-empty, and last seen when `seen` > 0.
  virtual Error touchDevice(const std::string& id, const std::string& name, const std::string& kind,
                            int64_t seen) = 0;
  // Binds `key` to a device that has none, provided its secret is still the
  // one checked (`secretSalt`, `secretHash`); false in `bound` otherwise.
  virtual Error bindDeviceKey(const std::string& id, const std::string& key, const std::string& secretSalt,
                              const std::string& secretHash, bool& bound) = 0;
  // A key proves the device id it derives: the record is handed over to it.
  // One atomic step, taken only while the record still holds `fromKey` and
  // `fromSecretHash` (`done` false otherwise): the new secret and key go in,
  // and every bond of the device goes with its pending items and their
  // bytes (ids in `droppedItems`), and so do the codes it hosts.
  virtual Error takeOverDevice(const std::string& id, const std::string& fromKey, const std::string& fromSecretHash,
                               const std::string& key, const std::string& secretSalt, const std::string& secretHash,
                               bool& done, std::vector<std::string>& droppedItems) = 0;

  // Pairing codes. createPairCode retires the host's earlier unused codes and
  // inserts the new one unless the same code is active (unused, expires > now);
  // `created` false then.
  virtual Error createPairCode(const std::string& code, const std::string& hostID, int64_t now, int64_t expires,
                               bool& created) = 0;
  // The newest row for this code hosted by hostID.
  virtual Error findHostedCode(const std::string& code, const std::string& hostID,
                               std::optional<PairCodeRecord>& out) = 0;
  // One atomic step: finds the active code, marks it used, records the bond
  // (replacing earlier bonds between the same two devices and dropping their
  // pending items, whose ids are returned in `droppedItems`).
  virtual Error joinPairCode(const std::string& code, const std::string& joinerID, int64_t now,
                             const std::string& bondID, const std::string& token, const std::string& tokenHash,
                             JoinOutcome& out, std::vector<std::string>& droppedItems) = 0;
  // The host has collected the bond token of this code row: nothing keeps it
  // any longer (SQLite also overwrites the freed bytes).
  virtual Error wipeToken(int64_t rowID) = 0;
  // The host has collected the pairing of this bond: it is confirmed.
  virtual Error confirmBond(const std::string& bondID) = 0;

  // Bonds.
  virtual Error getBond(const std::string& bondID, std::optional<BondRecord>& out) = 0;
  // Deletes the bond and its pending items with their bytes (ids in `droppedItems`).
  virtual Error deleteBond(const std::string& bondID, std::vector<std::string>& droppedItems) = 0;

  // Pending items. The body is written first and the record goes in with it.
  virtual Error newItemBody(const std::string& id, int64_t now, std::unique_ptr<ItemBodyWriter>& out) = 0;
  // Unfetched items for the device created after `since` and not under a
  // lease at `now`, oldest first.
  virtual Error pendingItems(const std::string& toID, int64_t since, int64_t now, std::vector<ItemRecord>& out) = 0;
  virtual Error getItem(const std::string& id, std::optional<ItemRecord>& out) = 0;
  // The body of an item not yet fetched (none in `out` otherwise).
  virtual Error openItemBody(const std::string& id, std::unique_ptr<ItemBodyReader>& out) = 0;
  // Bytes of unfetched items waiting for the device.
  virtual Error pendingBytes(const std::string& toID, int64_t since, int64_t& out) = 0;

  // Storage for an upload, reserved before its bytes are taken. What is
  // waiting counts unfetched items created after `since` and the live
  // reservations (expiring after `now`) of other uploads. One atomic step:
  // the reservation `uploadID` (from `fromID` to `toID`) grows by `bytes`
  // and lives until `until` when, with it, the recipient's waiting bytes,
  // the sender's waiting bytes and all waiting bytes stay within their caps
  // and, for a new reservation, the recipient's waiting items (each other
  // reservation counting as one) stay below theirs; otherwise nothing
  // changes and `out` names the cap. `bytes` 0 only renews it. Committing
  // the upload's body ends its reservation in the same step as the item goes
  // in (the item's size then counts); releaseReservation ends one that did
  // not become an item.
  struct ReserveCaps {
    int64_t recipientBytes = 0, senderBytes = 0, totalBytes = 0, recipientItems = 0;
  };
  enum class Reserve { Reserved, RecipientFull, SenderFull, RelayFull, TooManyItems };
  virtual Error reserveBytes(const std::string& uploadID, const std::string& fromID, const std::string& toID,
                             int64_t bytes, int64_t since, int64_t now, int64_t until, const ReserveCaps& caps,
                             Reserve& out) = 0;
  virtual Error releaseReservation(const std::string& uploadID) = 0;

  // Downloads. An item goes out under a lease that lasts until `until`; it is
  // not listed meanwhile. `claimed` is false when the item is not the
  // device's, is fetched, has expired (created at or before `since`) or is
  // under another live lease.
  virtual Error leaseItem(const std::string& id, const std::string& toID, const std::string& leaseID, int64_t since,
                          int64_t now, int64_t until, bool& claimed) = 0;
  // Extends a lease still held; false in `held` when it was lost.
  virtual Error renewLease(const std::string& id, const std::string& leaseID, int64_t until, bool& held) = 0;
  // The whole body went out under this lease: the item counts as fetched and
  // its bytes go (the record stays until purged). `done` is false when the
  // lease had been lost to another download.
  virtual Error finishFetch(const std::string& id, const std::string& leaseID, bool& done) = 0;
  // The download broke off: the item is listed again at once.
  virtual Error releaseLease(const std::string& id, const std::string& leaseID) = 0;

  // Acknowledgements of the recipient `toID`, whatever lease the item is
  // under. settleItem: stored there, the item counts as fetched and its bytes
  // go (`done` false when it is not the device's or was fetched already).
  // returnItem: not stored there, the item is listed again at once.
  // deleteItem: the recipient does not want it, the record goes with its
  // bytes (`found` false when it is not the device's).
  virtual Error settleItem(const std::string& id, const std::string& toID, bool& done) = 0;
  virtual Error returnItem(const std::string& id, const std::string& toID) = 0;
  virtual Error deleteItem(const std::string& id, const std::string& toID, bool& found) = 0;
  // refuseItem: the recipient would not take it: its bytes go at once, the
  // record stays (until purged) as refused and fetched, so it is never
  // listed or handed out again (`done` false when it is not the device's or
  // was fetched or refused already).
  virtual Error refuseItem(const std::string& id, const std::string& toID, bool& done) = 0;

  // Failed joins, by key ("dev:<id>", "ip:<address>", "net:<address group>",
  // "all").
  virtual Error recordFailure(const std::string& key, int64_t at) = 0;
  virtual Error countFailures(const std::string& key, int64_t since, int64_t& out) = 0;
  // One atomic step: when every key has fewer than its limit of failures
  // after `since`, a failure is recorded for each of them at `at` under the
  // attempt `ref` (`charged` true); otherwise nothing is recorded and
  // `limitedKey` names the first key at its limit. A join charges its
  // failure before it looks at the code, so that attempts at once cannot
  // pass a limit together; forgiveFailures(ref) takes the charge back when
  // the join succeeded.
  virtual Error chargeFailure(const std::vector<std::pair<std::string, int64_t>>& keyLimits, const std::string& ref,
                              int64_t at, int64_t since, bool& charged, std::string& limitedKey) = 0;
  virtual Error forgiveFailures(const std::string& ref) = 0;

  // Removes what has outlived its use: items created before `itemsBefore`,
  // fetched or not, with their bytes (ids in `droppedItems`); bodies of
  // uploads that never finished and began before `uploadsBefore`; bond
  // tokens not collected by the host of a code that expired before
  // `tokensBefore`; code rows that expired before `codesBefore`; failure
  // records before `failuresBefore`; reservations that expired before
  // `reservationsBefore`; devices last seen (or, never seen, created) before
  // `devicesBefore` with their bonds, the codes they host and every item to
  // or from them with its bytes (0: none).
  struct PurgeLimits {
    int64_t itemsBefore = 0, uploadsBefore = 0, tokensBefore = 0, codesBefore = 0, failuresBefore = 0;
    int64_t reservationsBefore = 0, devicesBefore = 0;
  };
  virtual Error purge(const PurgeLimits& limits, std::vector<std::string>& droppedItems) = 0;

  // Wake-ups shared by every relay process on this store: `publishWake`
  // reaches the callback given to `listenWakes` in each of them (possibly this
  // one too). A store for one process delivers nothing, the process wakes its
  // own waiters. The callback runs on a thread of the store.
  virtual Error publishWake(const std::string& deviceID) = 0;
  virtual void listenWakes(std::function<void(const std::string& deviceID)> onWake) = 0;
};

// The verdict on a reservation, given what is waiting with it (the
// recipient's, the sender's and everyone's bytes, the recipient's items
// besides this upload), the bytes it adds and whether it is a new one.
inline RelayStore::Reserve reserveVerdict(int64_t recipientBytes, int64_t senderBytes, int64_t totalBytes,
                                          int64_t recipientItems, int64_t adding, bool isNew,
                                          const RelayStore::ReserveCaps& caps) {
  using R = RelayStore::Reserve;
  if (isNew && recipientItems + 1 > caps.recipientItems) return R::TooManyItems;
  if (recipientBytes + adding > caps.recipientBytes) return R::RecipientFull;
  if (senderBytes + adding > caps.senderBytes) return R::SenderFull;
  if (totalBytes + adding > caps.totalBytes) return R::RelayFull;
  return R::Reserved;
}

// Opens (creating when needed) the SQLite database `relay.db` in `dataDir`,
// with the item bodies in `dataDir`/items. It belongs to one process: leases
// left by an earlier run are released as it opens.
std::unique_ptr<RelayStore> openSqliteStore(const std::string& dataDir, Error& err);

// Connects to PostgreSQL by a libpq URL ("postgresql://user@host/db?...")
// and creates the tables when missing. `poolSize` connections at most serve
// requests; one more listens for wake-ups.
std::unique_ptr<RelayStore> openPostgresStore(const std::string& url, int poolSize, Error& err);

// The URL with any password replaced by "***", for logs and errors.
std::string redactStoreURL(const std::string& url);

}  // namespace vs::relay
