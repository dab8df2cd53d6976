// The relay's storage: devices, pairing codes, bonds, presence, pending items
// and failed-join records. The service talks only to this interface; SQLite
// is the one implementation today. Item bytes live as files beside the
// database and are handled by the service, not by the store.
//
// Times are whole seconds since the Unix epoch, passed in by the caller (the
// store never reads a clock, so tests and several front ends agree on "now").
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
  std::string token;     // the bond token, kept for the host to collect until the row is purged
};

struct BondRecord {
  std::string bondID;
  std::string tokenHash;  // hex SHA-256 of the token
  std::string deviceA;    // the host
  std::string deviceB;    // the joiner
  int64_t created = 0;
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
};

// What a successful join produced.
struct JoinOutcome {
  enum class Status { Joined, NoSuchCode, OwnCode } status = Status::NoSuchCode;
  PairCodeRecord code;  // the consumed row (Joined)
};

class RelayStore {
 public:
  virtual ~RelayStore() = default;

  // Devices.
  virtual Error getDevice(const std::string& id, std::optional<DeviceRecord>& out) = 0;
  // Inserts a new device; false in `inserted` when the id already exists.
  virtual Error insertDevice(const DeviceRecord& d, bool& inserted) = 0;
  // Updates name and kind when non-empty, and last seen when `seen` > 0.
  virtual Error touchDevice(const std::string& id, const std::string& name, const std::string& kind,
                            int64_t seen) = 0;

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

  // Bonds.
  virtual Error getBond(const std::string& bondID, std::optional<BondRecord>& out) = 0;
  // Deletes the bond and its pending items (their ids in `droppedItems`).
  virtual Error deleteBond(const std::string& bondID, std::vector<std::string>& droppedItems) = 0;

  // Pending items.
  virtual Error insertItem(const ItemRecord& item) = 0;
  // Unfetched items for the device created after `since`, oldest first.
  virtual Error pendingItems(const std::string& toID, int64_t since, std::vector<ItemRecord>& out) = 0;
  virtual Error getItem(const std::string& id, std::optional<ItemRecord>& out) = 0;
  // Marks the item fetched (no longer listed) or, after a broken download, not.
  virtual Error setFetched(const std::string& id, bool fetched) = 0;
  // Bytes of unfetched items waiting for the device.
  virtual Error pendingBytes(const std::string& toID, int64_t since, int64_t& out) = 0;

  // Failed joins, by key ("dev:<id>", "ip:<address>").
  virtual Error recordFailure(const std::string& key, int64_t at) = 0;
  virtual Error countFailures(const std::string& key, int64_t since, int64_t& out) = 0;

  // Removes what has outlived its use: items created before `itemsBefore`,
  // fetched or not (their ids in `droppedItems`; a fetched item's file is
  // already gone, its row stays until then so a download in flight is safe), code rows that expired before
  // `codesBefore`, failure records before `failuresBefore`.
  virtual Error purge(int64_t itemsBefore, int64_t codesBefore, int64_t failuresBefore,
                      std::vector<std::string>& droppedItems) = 0;
};

// Opens (creating when needed) the SQLite database at `path`.
std::unique_ptr<RelayStore> openSqliteStore(const std::string& path, Error& err);

}  // namespace vs::relay
