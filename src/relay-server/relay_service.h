// veltosend-relay: the self-hostable relay service. Devices register with
// their first call and prove themselves by their secret afterwards; two
// devices pair once with a six-digit code and then exchange items through
// the relay, each item kept until its recipient fetches it (24 h at most).
//
// Calls (all JSON replies carry "ok"; errors have a status of 400 or more and
// a plain-text body):
//   POST /v1/pair/create   {device_id, device_secret, kind, name}
//   GET  /v1/pair/status?code=C             X-Device-Id, X-Device-Secret
//   POST /v1/pair/join     {code, device_id, device_secret, kind, name}
//   POST /v1/presence      {bonds:[{bond_id, token}], device_id, device_secret, kind, name}
//   POST /v1/xfer/put      raw bytes; X-Device-Id, X-Device-Secret, X-Bond-Id,
//                          X-Bond-Token, X-To-Device, X-Filename
//   GET  /v1/xfer/pending  X-Device-Id, X-Device-Secret
//   GET  /v1/xfer/get?id=I X-Device-Id, X-Device-Secret (also "&ack=1", below)
//   POST /v1/xfer/ack      {device_id, device_secret, id, stored, refused}
//   POST /v1/xfer/delete   {device_id, device_secret, id}
//   GET  /v1/xfer/status?id=I X-Device-Id, X-Device-Secret
//   POST /v1/unpair        {bond_id, device_id, device_secret, token}
//   GET  /healthz          200 while the store answers, 503 otherwise or when stopping
//
// GET /v1/xfer/pending and GET /v1/pair/status also take "wait=N" (seconds,
// at most 25): the reply is held until there is something to list (an item,
// a joined pairing) or the time is up. Any relay process on the same store
// ends the wait: an upload or a join through one wakes the waiters of all.
//
// An item goes out under a lease that the sending process renews while it
// writes; it counts as fetched once its whole body has been written. A
// download that breaks off puts it back at once, one whose process died puts
// it back when the lease runs out.
//
// A recipient that stores what it fetches asks for acknowledgement with
// "ack=1" on GET /v1/xfer/get: the item then stays under its lease for
// ackLeaseSeconds once the body has gone out (neither listed nor handed out
// again) and counts as fetched only when the recipient acknowledges it with
// POST /v1/xfer/ack after storing it ("stored" true or absent). "stored"
// false, or no acknowledgement before the lease runs out, lists it again.
// POST /v1/xfer/delete removes an item the recipient does not want (one on
// a bond it no longer holds, one it cannot store) with its bytes. The
// pending list names each item's bond ("bond_id"); GET /v1/xfer/status tells
// the sender (or the recipient) whether an item has been delivered
// ({"ok":true,"delivered":bool}; 404 once it is gone). A recipient that will
// not take an item acknowledges it with "refused" true (and "stored" false):
// its bytes go at once, and until it would have expired its status is
// {"ok":true,"delivered":false,"refused":true}.
//
// A device with keys signs every call besides giving its secret:
// X-Device-Key (its public key string), X-Device-Time (Unix seconds, within
// kSignatureWindow of the relay's clock) and X-Device-Signature (hex
// Ed25519 over callSigningText of the method, the target as sent, the device
// id the call names, that time and the body hash: SHA-256 hex of the JSON
// body, of "" for a GET, "streamed" for an upload). Its key is bound to its
// record on its first signed call (a new device's id must derive from it),
// and from then on the record takes no call that is not signed by that key.
// A key also proves the id derived from it: a record that holds that id by a
// secret alone (or under a key the id does not derive from) is taken over,
// with every bond and item made under it dropped. Replies that describe a
// peer carry its "device_key" when it has one.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "core/json.h"
#include "relay-server/relay_http.h"
#include "relay-server/relay_store.h"

namespace vs::relay {

// How long an item fetched with "ack=1" waits for its acknowledgement.
inline constexpr int64_t kAckLeaseSeconds = 120;

// Failed joins (an unknown, used or expired code) are counted over a sliding
// window and limited per address, per address group (an IPv6 /64, an IPv4
// address alone), per device and for all callers together. A code lives
// kCodeLifetime seconds, that is 300 / 60 = 5 windows, and a window (t-60, t]
// never holds more than the overall limit (a join charges its failure before
// it looks at the code, in one atomic step with the count), so any crowd of
// addresses gets at most 5 * 150 = 750 failed guesses at a live code, and
// one guess more that hits: at most 751 of the 1,000,000 six-digit codes, a
// chance of 0.00075 < 1/1000 of finding one given code in its lifetime. A
// person who mistypes is refused only after 10 misses within a minute, and
// for the rest of that minute. Once the overall limit is reached (a crowd is
// guessing), every join is answered 429 with Retry-After until the window
// has moved on, the right code too: pairing waits at most a minute, a guess
// never gets through.
inline constexpr int64_t kCodeLifetime = 300;
inline constexpr int64_t kFailedJoinWindow = 60;
inline constexpr int64_t kFailedJoinLimitPerAddress = 10;  // also per device
inline constexpr int64_t kFailedJoinLimitPerNetwork = 20;
inline constexpr int64_t kFailedJoinLimitOverall = 150;
static_assert(kFailedJoinLimitOverall * ((kCodeLifetime + kFailedJoinWindow - 1) / kFailedJoinWindow) + 1 < 1000,
              "the overall limit lets a crowd find a live code with a chance of one in a thousand or more");

// What may wait at the relay: bytes for one recipient, bytes from one
// sender, bytes for everyone, and items for one recipient. An upload
// reserves its declared length before its body is taken (one without a
// length reserves kReserveStep at a time as its bytes arrive).
inline constexpr uint64_t kMaxPendingBytes = 1024ull * 1024 * 1024;
inline constexpr uint64_t kMaxSenderBytes = 2048ull * 1024 * 1024;
inline constexpr uint64_t kMaxTotalBytes = 50ull * 1024 * 1024 * 1024;
inline constexpr int64_t kMaxPendingItems = 500;
inline constexpr uint64_t kReserveStep = 1024 * 1024;

// A device that makes no call for this long goes, with its bonds and items.
inline constexpr int64_t kDeviceIdleSeconds = 90 * 24 * 3600;

struct RelayOptions {
  std::string address = "127.0.0.1";
  int port = 8787;
  std::string dataDir;  // SQLite: holds relay.db and the items folder
  // A PostgreSQL URL ("postgresql://user@host/db"): the store shared by
  // several relay processes. Empty: SQLite in dataDir.
  std::string storeURL;
  int storePool = 8;  // PostgreSQL connections for requests
  // Behind a reverse proxy on this machine: take the client address from the
  // last "X-Forwarded-For" entry of requests that come from loopback.
  bool trustProxy = false;
  // Connections one address (one /64) holds at once; behind a load balancer
  // on another machine every request comes from its address.
  size_t maxPerAddress = http::kMaxConnectionsPerAddress;
  // Threads of the HTTP loop, of the request handlers and of the item
  // transfers. A long poll holds none of them while it waits.
  int ioThreads = 2;
  int workers = 16;
  int transferWorkers = 64;
  // Unix seconds; the system clock when empty.
  std::function<int64_t()> clock;
  int64_t codeLifetime = kCodeLifetime;  // seconds a pairing code stays joinable
  int64_t onlineWindow = 30;         // seen within this many seconds: online
  int64_t itemLifetime = 24 * 3600;  // an unfetched item expires after this
  uint64_t maxItemBytes = 80ull * 1024 * 1024;
  uint64_t maxPendingBytes = kMaxPendingBytes;  // waiting for one device
  uint64_t maxSenderBytes = kMaxSenderBytes;    // waiting from one device
  uint64_t maxTotalBytes = kMaxTotalBytes;      // waiting at the relay
  int64_t maxPendingItems = kMaxPendingItems;   // items waiting for one device
  int64_t failedJoinLimit = kFailedJoinLimitPerAddress;  // per device and per address...
  int64_t failedJoinLimitPerNetwork = kFailedJoinLimitPerNetwork;  // ...per IPv6 /64...
  int64_t failedJoinLimitOverall = kFailedJoinLimitOverall;        // ...for all callers together...
  int64_t failedJoinWindow = kFailedJoinWindow;                    // ...within this many seconds
  int64_t deviceIdleSeconds = kDeviceIdleSeconds;  // unseen this long: the device goes (0: never)
  int64_t sweepSeconds = 60;                         // background clean-up period
  int64_t leaseSeconds = 60;  // a download's hold on its item, renewed while it runs
  int64_t ackLeaseSeconds = kAckLeaseSeconds;  // after the body went out, until acknowledged
  int64_t drainSeconds = 30;  // on SIGTERM: how long transfers in flight may go on
  bool log = true;
  // Where log lines go (standard output when empty).
  std::function<void(const std::string&)> logSink;
};

// What the command line asks for: to serve, or only to print the usage
// (-h, --help) or the version (--version), before anything is read or opened.
enum class RelayStart { Serve, Help, Version };
// Reads the settings from flags and the environment (flags win). Returns an
// error text for bad input (an unknown option among it). -h, --help and
// --version win over the rest of the settings and the environment unless an
// unknown option comes before them.
Error parseRelayOptions(int argc, char** argv, RelayOptions& out, RelayStart& start);
std::string relayUsage();
std::string relayVersionLine();  // "veltosend-relay 4.0.1\n"

class RelayServer {
 public:
  explicit RelayServer(RelayOptions opts);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Opens the data folder and database, listens and starts serving.
  Error start();
  // Stops taking requests (each one is answered 503 from now on, the health
  // check too), ends the long polls and waits up to `bound` for requests in
  // flight to finish. stop() follows.
  void drain(std::chrono::milliseconds bound);
  void stop();
  int port() const;
  // Removes expired items, old codes, old failure records, reservations of
  // uploads that ended without a word and idle devices.
  void sweep();
  // The request entry point: every request the front reads comes here.
  void serve(Exchange& x);

 private:
  int64_t now() const;
  void logLine(const std::string& s) const;
  void buildRoutes();
  // True when the request has been answered; false when its handler went on
  // with it (a long poll, which ends it with endServe).
  bool route(Exchange& x);
  // Ends a request that serve() let in: the count of those in flight, the
  // refusal's log line.
  void endServe(Exchange& x);
  void logRefusal(Exchange& x);
  // Holds a long poll of the device until `look` (run at once, and again on
  // every wake-up of the device) answers, true; with `last` it must answer
  // (the deadline has come, or the relay drains). No thread waits meanwhile.
  void longPoll(Exchange& x, const std::string& id, SteadyClock::time_point deadline,
                std::function<bool(bool last)> look);
  struct PollState;
  void pollStep(Exchange& x, const std::shared_ptr<PollState>& st, bool over);
  std::string clientAddress(const http::Request& req) const;
  // Wakes the long polls of the device in every process on the store.
  void wake(const std::string& deviceID);
  // Authenticates (registering a new device on its first call): the secret
  // always, and for a keyed call (X-Device-Key) the signature over the
  // request's method and target, the id, X-Device-Time and `bodyHashHex`.
  // On failure the reply has been written and false is returned.
  bool authDevice(const http::Request& req, const std::string& bodyHashHex, const std::string& id,
                  const std::string& secret, const std::string& name, const std::string& kind,
                  http::Response& res);
  bool checkBond(const std::string& deviceID, const std::string& bondID, const std::string& token,
                 BondRecord& bond, http::Response& res);
  bool storeFailed(const Error& e, http::Response& res);

  void handleCreate(http::Request& req, http::Response& res);
  bool handleStatus(Exchange& x);
  void handleJoin(http::Request& req, http::Response& res);
  void handlePresence(http::Request& req, http::Response& res);
  void handlePut(http::Request& req, http::Response& res);
  bool handlePending(Exchange& x);
  void handleGet(http::Request& req, http::Response& res);
  void handleAck(http::Request& req, http::Response& res);
  void handleDelete(http::Request& req, http::Response& res);
  void handleItemStatus(http::Request& req, http::Response& res);
  // The device's item named by the body's "id" of an acknowledgement call;
  // on failure the reply has been written.
  bool recipientCall(http::Request& req, http::Response& res, json& body, std::string& deviceID,
                     std::optional<ItemRecord>& item);
  void handleUnpair(http::Request& req, http::Response& res);
  void handleHealth(http::Request& req, http::Response& res);

  // Long polls waiting per device. A waiter enters before it looks at the
  // store, so a wake-up between its look and its parking is not lost.
  class Waiters {
   public:
    uint64_t enter(const std::string& id);
    void leave(const std::string& id);
    // Parks a wake-up for the device until it is woken after `gen`; false
    // (`gen` brought up to date) when that happened already, or after stop().
    bool park(const std::string& id, uint64_t& gen, const std::shared_ptr<Wakeup>& w);
    void wake(const std::string& id);  // "" wakes every device
    void stop();
    void reset();

   private:
    struct Entry {
      uint64_t gen = 0;
      int count = 0;
      std::vector<std::weak_ptr<Wakeup>> parked;
    };
    std::mutex mu_;
    std::map<std::string, Entry> map_;
    bool stopped_ = false;
  };

  RelayOptions opts_;
  std::unique_ptr<RelayStore> store_;
  http::Router router_;  // matches the paths; the handlers are in handlers_
  std::map<std::string, std::function<bool(Exchange&)>> handlers_;
  std::unique_ptr<AsyncFront> server_;
  std::thread sweeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Waiters waiters_;
  std::atomic<bool> draining_{false};
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int active_ = 0;  // requests inside a handler
};

}  // namespace vs::relay
