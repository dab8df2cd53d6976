// The internet relay, this program's side: the device identity and the bonds
// with paired devices (kept in the configuration), pairing through a short
// code or its QR image, presence, and items sent and fetched through the
// relay.
//
// State: identity and bonds live in the configuration and change through
// updateConfig; what they are is read by the free functions below. The rest
// (the hosted pairing code and its poller, the presence table, the polling
// loop and where fetched items go) lives in a RelayClient that start-up
// creates and hands to those that use it; tests make their own.
//
// The device secret and bond tokens go only to the relay: never into logs,
// the UI state (bonds leave as RelayBondPublic) or LAN replies.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/bytestream.h"
#include "core/config.h"
#include "core/events.h"
#include "core/http/http.h"
#include "core/json.h"
#include "discovery/diagnostics.h"
#include "discovery/peers.h"

namespace vs {

// ---------------------------------------------------------------- identity and bonds


// A pairing bond with a relay peer, one entry of "wan_bonds" in the
// configuration (keys "bond_id", "token", "peer_id", "peer_name",
// "peer_kind", in this order, then "peer_key" when there is one).
struct RelayBond {
  std::string bondID;
  std::string token;
  std::string peerID;
  std::string peerName;
  std::string peerKind;
  // The far device's public key string (core/devicekey.h), learnt at
  // pairing; "" when it announced none: items on the bond then go in plain.
  std::string peerKey = {};
};
// The stored list: entries that are not objects are skipped, a field of the
// wrong type reads as empty.
std::vector<RelayBond> decodeBonds(const nlohmann::ordered_json& list);
nlohmann::ordered_json encodeBonds(const std::vector<RelayBond>& bonds);

// A bond without its token: the only form in which bonds reach the UI.
struct RelayBondPublic {
  std::string bondID;    // "bond_id"
  std::string peerID;    // "peer_id"
  std::string peerName;  // "peer_name"
  std::string peerKind;  // "peer_kind"
  bool encrypted = false;   // "encrypted": items go end to end (the far device has a key)
  std::string fingerprint;  // "fingerprint": the far key's, "" without one
};
nlohmann::ordered_json bondPublicJSON(const RelayBondPublic& b);

// What the relay client did, for the user to be told (the presenter words it).
struct RelayEvent {
  enum class Kind {
    IdentityNotSaved,      // a new identity the configuration file missed (`error`)
    Paired,                // paired with `device`
    PairNotSaved,          // paired with `device`, but the file missed the bond (`error`)
    Sent,                  // `item` went to `device` through the relay
    Delivered,             // `device` stored `item`
    Arrived,               // `item` from `device` was stored here
    ArrivalFailed,         // `item` from `device` failed to be stored for good (`error`)
    FailedArrivalDeleted,  // a failed arrival was deleted at the relay
    KeyChanged,            // the relay names another key for `device` than the bond holds
    PairKeyRefused,        // the key the relay gave for `device` is not the one the pairing link named
    ItemRefused,           // `item` from `device` failed its end-to-end check and was not stored (`error`)
    Refused,               // `device` refused `item` (it failed the check there)
  };
  Kind kind = Kind::Arrived;
  std::string device = {};  // the peer's name
  std::string item = {};
  std::string error = {};
};
using RelayEvents = std::function<void(const RelayEvent&)>;

// 2n lower-case hexadecimal digits from n secure random bytes.
std::string randHex(size_t n);
// The stored (device id, device secret), created first when either is empty.
// A new identity that the configuration file did not take is used all the
// same, and `events` is told (IdentityNotSaved: the bonds made with it would
// not survive a restart).
// A new identity takes the id this device's key derives (a random one when
// the program has no key).
std::pair<std::string, std::string> ensureDeviceIdentity(const RelayEvents& events = {});
// After the relay refused this device's secret: an id that someone else
// registered first, on a device that holds no bond yet, gives way to the id
// the key derives (which the relay lets only the key's holder take). True
// when the identity changed.
bool adoptKeyIdentity();
// The program's key string, "" without keys.
std::string ownDeviceKey();

std::vector<RelayBond> listBonds();
std::vector<RelayBondPublic> listBondsPublic();
// Replaces the first bond with this bond id or this peer id, else appends.
// Both return the configuration save's error; the change is in memory
// either way.
Error upsertBond(const std::string& bondID, const std::string& token, const std::string& peerID,
                 const std::string& peerName, const std::string& peerKind, const std::string& peerKey = {});
Error removeBond(const std::string& bondID);
std::pair<RelayBond, bool> bondByPeerID(const std::string& peerID);

// A bond ended here that the relay has not dropped yet: until it has, it may
// still list items the other side sends on it. Kept in "wan_unpairs" (keys
// "bond_id", "token") so that a restart does not forget it.
struct PendingUnpair {
  std::string bondID;
  std::string token;
};
std::vector<PendingUnpair> pendingUnpairs();

// relay_url without trailing "/", or the deployment default when it is empty
// or the default's plain-HTTP form.
std::string relayBase();

// POST relayBase()+path with the JSON body (15 s; reply read up to 1 MiB).
// Status 300 or more: "relay <path>: <reply text>". target may be null.
Error relayPOST(const std::string& path, const json& body, json* target);
// The headers that prove this device made a relay call, when the program has
// keys: X-Device-Key, X-Device-Time and X-Device-Signature over the method,
// the target (the route's path and query, as the relay sees it), the device
// id and the body's hash.
void signRelayCall(http::HeaderList& headers, std::string_view method, const std::string& target,
                   const std::string& deviceID, std::string_view bodyHashHex);
// X-Device-Id and X-Device-Secret, signed; the body hash is that of no body
// unless given.
http::HeaderList relayAuthHeaders(std::string_view method, const std::string& target, const std::string& id,
                                  const std::string& secret, std::string_view bodyHashHex = {});
// GET relayBase()+path with the device headers; "relay get: <reply text>".
// `waitSeconds`: a long poll the relay may hold that long (the call's time-out
// grows by as much); `cancelled` ends the call early (see ClientRequest).
Error relayGETWithAuth(const std::string& path, const std::string& id, const std::string& secret, json* target,
                       int waitSeconds = 0, std::function<bool()> cancelled = {});

// ---------------------------------------------------------------- presence and transfer

// One relay peer as listed.
struct RelayPeerView {
  std::string name;      // "name"
  std::string ip;        // "ip": "wan:" + device id
  std::string kind;      // "kind"
  bool self = false;     // "self"
  std::string path;      // "path": "wan"
  bool online = false;   // "online"
  std::string deviceID;  // "device_id", left out when empty
  std::string bondID;    // "bond_id", left out when empty
  bool encrypted = false;   // "encrypted": items go end to end
  bool keyChanged = false;  // "key_changed": the relay names another key; not used until paired again
};
nlohmann::ordered_json peerViewJSON(const RelayPeerView& v);

// The most a single item sent through the relay may hold: 80 MiB, as the
// relay stores it (sealed, when it goes end to end).
inline constexpr int64_t kRelayItemLimit = 83886080;

// How long a relay upload or download may go without moving a byte before
// it is ended. Transfers have no overall limit: 80 MiB over a slow link takes
// as long as it takes.
inline constexpr std::chrono::milliseconds kTransferStallWindow{60000};

// Uploads one item to a paired peer through the relay (streamed). size is
// the declared length, or -1 to send it chunked. `itemID`, when given, gets
// the relay's id of the item.
Error pushViaRelayStream(const std::string& peerID, const std::string& name, ByteStream& body, int64_t size,
                         std::chrono::milliseconds stallWindow = kTransferStallWindow, std::string* itemID = nullptr);

// Items sent through the relay whose arrival is watched for "已送达": at
// most this many at once (the oldest is given up for a new one), each for at
// most this long (the relay keeps an unfetched item a day).
inline constexpr size_t kDeliveryWatchLimit = 64;
inline constexpr std::chrono::hours kDeliveryWatchTime{24};
// An item not yet delivered is asked about again after a wait that starts at
// RelayClientOptions::deliveryRecheck and doubles up to this, so that a
// recipient offline for hours costs the relay a few calls an hour per item.
inline constexpr std::chrono::milliseconds kDeliveryRecheckMax{5 * 60 * 1000};

// ---------------------------------------------------------------- the relay client

struct PairHostResult {
  std::string code;
  int64_t expiresIn = 0;
  std::string link;  // "veltosend://pair?c=<code>&r=<relay base, query-encoded>"
  bool ok = false;
  // Why it failed: a transport or relay error, or the refusal's own text,
  // which may be empty (the page then words the failure itself).
  std::string error;
};

// The pairing link of a code, as PairHostResult::link.
std::string pairLink(const std::string& code);

// What storing an item fetched from the relay came to.
struct RelayStoredItem {
  bool ok = false;
  std::string saved;  // the name it is stored under (may be empty)
  std::string error;  // why it was not stored (may be empty)
};
// Stores one item fetched from the relay. Start-up passes the upload
// pipeline (direction "wan"); without one items wait at the relay.
using RelayItemStore = std::function<RelayStoredItem(ByteStream& body, const std::string& name)>;

// How many times an item fetched from the relay may fail to be stored here
// before it is shown as a failed arrival. From then on it is not fetched
// again: it stays at the relay until the user deletes it.
inline constexpr int kRelayStoreAttempts = 3;

// An item waiting at the relay that could not be stored here.
struct RelayFailedArrival {
  std::string id;     // the relay's item id
  std::string name;   // the item's name
  std::string from;   // the sender's name
  std::string error;  // why storing failed, the last time
  int failures = 0;
};

struct RelayClientOptions {
  // How often a hosted code's pairing status is asked for.
  std::chrono::milliseconds pairPollInterval{2000};
  // Period of the polling loop (presence, then the inbox).
  std::chrono::milliseconds pollPeriod{8000};
  // A relay upload or download that moves no byte for this long is ended.
  std::chrono::milliseconds transferStall{kTransferStallWindow};
  // The first wait before an item sent is asked about again (doubling up to
  // kDeliveryRecheckMax).
  std::chrono::milliseconds deliveryRecheck{8000};
  // Told the outcome of every presence pass (start-up hands the discovery
  // diagnostics'); called outside the client's lock. May be empty.
  std::function<void(const RelayPresenceReport&)> presenceReport;
};

// This program's client of the relay: pairing (the hosted code and the
// poller that waits for a peer to join it), the presence of paired peers,
// the loop that reports presence and fetches waiting items into the item
// store, and sending to a paired peer. Start-up makes one and hands it to the
// web controllers, the send dispatch and the device list; tests make their
// own.
//
// Locks: one mutex guards the pairing state, the presence table and the
// failed arrivals and is held only to read or update them, never across a
// relay call, a change of the configuration or a notice. The destructor stops the pairing poller and
// the polling loop and waits for them (a relay call under way is finished
// first).
class RelayClient {
 public:
  explicit RelayClient(RelayItemStore itemStore = {}, RelayClientOptions options = {});
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Where what the client did is reported (start-up hands the presenter's);
  // set before pairing or polling starts. Called outside the client's lock.
  void setEvents(RelayEvents events) { events_ = std::move(events); }

  // ---- pairing

  // Asks the relay for a code and starts the poller (replacing an earlier
  // one), which asks for the status every pairPollInterval until the code is
  // joined, expires or is replaced.
  PairHostResult startPairHost();
  // Joins with a typed code or a pasted pairing link.
  Error joinPairCode(const std::string& input);
  // {"bonds":[...],"code":"","expires_in":0,"failed":[...],"qr":"","relay":"...",
  //  "safety":null|{"device","code"},"fingerprint":"<this device's>"},
  // each bond as bondPublicJSON (bond_id, peer_id, peer_name, peer_kind,
  // encrypted, fingerprint in this order), each failed arrival as
  // {"id","name","from","error"}.
  nlohmann::ordered_json pairStatusSnapshot();
  // The pairing link of the hosted code (an expired code is dropped first),
  // "" when none is hosted: what the pairing QR image shows.
  std::string hostedPairLink();
  // Removes the bond here and tells the relay. When the relay cannot be
  // told, the bond waits in pendingUnpairs() and later passes of the loop
  // tell it. Returns the configuration save's error: the bond is gone here
  // and queued all the same, but a restart would bring it back.
  Error unpairBond(const std::string& bondID);
  // Tells the relay of the waiting unpairs (only that of `bondID` when not
  // empty); those it took, or refused for good, are no longer kept. True when
  // none is left waiting.
  bool flushUnpairs(const std::string& bondID = {});

  // ---- presence and transfer

  // Reports this device and its bonds; notes which peers are online and
  // stores their new names.
  void refreshPresence();
  std::vector<RelayPeerView> listPeers() const;
  // The relay rows of the device list (path "wan", not pushable). Rows whose
  // name matches a LAN row are dropped by listDevices, which knows those rows.
  // Start-up hands them to the device list (setRelayRowsProvider).
  std::vector<LanDevice> deviceRows() const;

  // The relay branch of dispatch for a target whose ip begins with "wan:":
  // size check, upload, the report (Sent) and refresh. Returns the item name in
  // `shown` on success.
  Error sendItem(const std::string& targetIP, const std::string& targetName, const std::string& name,
                 ByteStream& body, int64_t size, std::string& shown);
  // Asks the relay about the items sent that are not known to have arrived:
  // one the recipient acknowledged having stored is said "已送达" (the
  // toast "已送达 · <device>" with the item's name) and no longer watched, as is one the relay no longer has. Run by
  // each pass of the polling loop.
  void checkDeliveriesOnce();
  // Fetches the items waiting at the relay into the item store, each asking
  // for acknowledgement: the relay is told after the item was stored (and
  // deletes it then) or that it was not (and lists it again for the next
  // pass). Items on a bond whose unpair waits are held back; items on a bond
  // this computer does not hold are deleted at the relay unstored. A relay
  // whose listing names no bonds gets nothing fetched while an unpair waits.
  // An item that fails to be stored kRelayStoreAttempts times becomes a
  // failed arrival ("接收失败：<reason>") and is left at the relay.
  void pollInboxOnce();
  // How long a long poll of the inbox may wait at the relay (seconds, the
  // most the relay holds one).
  static constexpr int kInboxWaitSeconds = 25;
  // The failed arrivals, oldest first.
  std::vector<RelayFailedArrival> failedArrivals() const;
  // Deletes a failed arrival at the relay and forgets it here.
  Error deleteFailedArrival(const std::string& itemID);
  // Makes sure the identity exists and starts the polling loop (presence,
  // then the inbox, every pollPeriod); once per object.
  void startPolling();

 private:
  struct PairState {
    std::string code;
    std::chrono::steady_clock::time_point expiry{};
    std::shared_ptr<TokenQueue> stop;  // closed to stop the current poller
  };
  struct PairPoller {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread ends
  };

  void startPairPoller(const std::string& code, std::chrono::steady_clock::time_point expiry,
                       std::shared_ptr<TokenQueue> stop);
  void pollPairHost(const std::string& code, std::chrono::steady_clock::time_point expiry,
                    const std::shared_ptr<TokenQueue>& stop);
  void pollLoop();
  // What one pass over the inbox came to.
  struct InboxPass {
    bool answered = false;  // the relay listed the inbox
    bool stored = false;    // an item of it was stored here
  };
  // One pass, the listing held at the relay up to waitSeconds.
  InboxPass pollInbox(int waitSeconds);
  // Waits at the relay for items and fetches them as they come, until stop.
  void inboxLoop();
  // Keeps the bond of a pairing reply (with the far key) and notes the
  // safety code; refused when `expectedFingerprint` (from a scanned link)
  // is not that of the far key the relay handed over.
  Error paired(const json& reply, const std::string& code, const std::string& expectedFingerprint);
  // Ends a bond at the relay that was never kept here.
  void queueUnpair(const std::string& bondID, const std::string& token);
  // A pairing that may save a bond any moment: a hosted code, a join.
  bool pairingUnderWay();
  // Clears the hosted code when it has expired; under mu_.
  void dropExpiredLocked();

  void report(RelayEvent e) const {
    if (events_) events_(e);
  }

  const RelayItemStore itemStore_;
  const RelayClientOptions options_;
  RelayEvents events_;

  mutable std::mutex mu_;  // guards pair_, safety_, presence_, arrivals_, sent_, keyChanged_ and refused_
  PairState pair_;
  // The last pairing's far device and the six digits both screens show
  // (empty when either side has no key); cleared as the next one starts.
  struct PairSafety {
    std::string device, code;
  };
  PairSafety safety_;
  std::map<std::string, bool> presence_;  // peer device id -> last reported online state
  // Joins and hosted-code pollers under way: until they end, a bond the
  // relay names but the configuration lacks may be about to be saved.
  std::atomic<int> pairing_{0};
  struct PairingScope {
    std::atomic<int>& n;
    explicit PairingScope(std::atomic<int>& count) : n(count) { ++n; }
    ~PairingScope() { --n; }
    PairingScope(const PairingScope&) = delete;
    PairingScope& operator=(const PairingScope&) = delete;
  };
  // Items at the relay that failed to be stored, by item id, in the order
  // they first failed (counted up to kRelayStoreAttempts).
  std::vector<RelayFailedArrival> arrivals_;
  // Items sent and not yet known to have arrived, oldest first (under mu_).
  struct SentItem {
    std::string id, targetName, name;
    std::chrono::steady_clock::time_point until;
    std::chrono::steady_clock::time_point due{};  // when to ask next
    std::chrono::milliseconds wait{0};            // the wait after the next answer "not yet"
  };
  std::vector<SentItem> sent_;
  // Bonds whose far device the relay named with another key than the one
  // learnt at pairing (under mu_): not used until paired again.
  std::set<std::string> keyChanged_;
  // Items refused here (their end-to-end check failed, or they came in plain
  // on a bond with a key), by relay item id (under mu_).
  std::set<std::string> refused_;

  // The threads this object started, joined by the destructor.
  std::mutex threadsMu_;
  std::vector<PairPoller> pairPollers_;  // ended ones are joined when the next starts
  std::thread pollThread_;
  std::thread inboxThread_;
  TokenQueue pollStop_{1};  // closed to end the polling loop
};

}  // namespace vs
