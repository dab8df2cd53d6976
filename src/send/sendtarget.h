// Sending: the send target and the one dispatch every outgoing item goes
// through.
//
// The target is the share area ("broadcast": phones list and pull the item
// from "ToPhone"), a LAN device (pushed straight to its "/upload" when it runs
// our server, otherwise put in the share area with a hint to open the receive
// page there) or a paired device behind the relay (ip "wan:<device id>",
// handed to the relay hook). The target lives in memory only and every start
// begins with the share area.
//
// Items stream end to end: a dispatch reads its ByteStream once, straight into
// the outgoing push or into the final file of the share area; nothing is held
// whole in memory or staged in a temporary file.
//
// State: a SendService's target behind its mutex, held only to read or write
// it, and the pushes in flight behind another, held only to change or copy
// the list. Any number of dispatches may run at once, each in the caller's
// thread; a dispatch uses the target read at its start.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/bytestream.h"
#include "core/json.h"
#include "discovery/peers.h"
#include "send/push.h"
#include "store/share.h"

namespace vs {

// The name of the share area as a target.
inline constexpr const char* kBroadcastName = "共享区（广播）";
inline constexpr const char* kBroadcastKind = "broadcast";

struct SendTarget {
  std::string ip;    // "" for the share area; a dotted IPv4 address; "wan:" + relay device id
  std::string name;  // shown to the user
  std::string kind;  // "broadcast", "phone", "desktop" or ""
  bool operator==(const SendTarget&) const = default;
};

// The relay branch of dispatch: installed by the relay subsystem, called for a
// target whose ip begins with "wan:". It reports its own outcome; on success the
// dispatch announces a change. Without a hook such targets fail.
using RelayDispatch =
    std::function<Error(ByteStream& in, const std::string& name, long long size, const SendTarget& target)>;
// The clock behind the item time stamps (empty: the system clock).
using SendClock = std::function<std::chrono::system_clock::time_point()>;

// A push to a LAN device in flight, as the page shows it beside its own
// uploads.
struct PushInFlight {
  uint64_t id = 0;
  std::string name;      // the item's name
  std::string upload;    // the page's id of the upload the body comes from, or ""
  long long sent = 0;    // body bytes sent so far
  long long total = -1;  // the item's size, -1 when not told in advance
};

// What a send did, for the user to be told (the presenter words it).
struct SendEvent {
  enum class Kind {
    TargetChosen,     // a device became the target (`target`)
    TargetShareArea,  // the share area became the target
    PutInShare,       // an item went into the share area as `item` (its stored name)
    Broadcast,        // an item (`item`, the name asked for) went to the share area, the target
    LeftForDevice,    // an item for `target`, which cannot take a push, waits in the share area
    Pushed,           // an item (`item`) was pushed to `target`
    Failed,           // a dispatch failed with `error`
    // shareText's text (`text`), once dispatched: to the share area, to
    // `target`, or left in the share area for `target`.
    TextBroadcast,
    TextPushed,
    TextLeftForDevice,
  };
  Kind kind = Kind::Failed;
  std::string target = {};  // the target's name
  std::string item = {};
  std::string text = {};
  std::string error = {};
};
using SendEvents = std::function<void(const SendEvent&)>;

// How often at most a push in flight wakes the page to show its progress.
inline constexpr std::chrono::milliseconds kPushProgressPeriod{500};

// The sending subsystem: the current target and the dispatch of outgoing
// items to it. The program makes one at start-up and hands it to the web
// controllers; tests make their own. It asks the peer registry (which must
// outlive it) whether a LAN target runs our server.
class SendService {
 public:
  // Items for the share area (a broadcast target) go into `share`; pushes
  // connect through `push` (the peer itself by default).
  SendService(PeerRegistry& peers, ShareArea& share, RelayDispatch relay = {}, SendClock clock = {},
              PushEndpoint push = {});
  SendService(const SendService&) = delete;
  SendService& operator=(const SendService&) = delete;

  // Where what the sends did is reported (start-up hands the presenter's);
  // set before the first send. Called outside the service's locks.
  void setEvents(SendEvents events) { events_ = std::move(events); }

  // Normalises and stores the target, then sets the hint. With an empty kind
  // a LAN address is probed (up to 650 ms): its reported kind, or "phone"
  // when it does not answer.
  void setTarget(const std::string& ip, const std::string& name, const std::string& kind);
  SendTarget target() const;
  // When the target is `ip` (a device that went away, such as a paired
  // device after unpairing), the share area becomes the target, with its
  // hint. True when it did.
  bool leaveTarget(const std::string& ip);
  // {"ip":..,"kind":..,"name":..}
  json targetState() const;
  // The same object as compact JSON text (keys sorted).
  std::string targetJSON() const;

  // Sends one item to the current target. size is the byte count, or -1 when
  // it cannot be told in advance. On success *stored (when given) is the name
  // the item went out under; a failure sets the hint "发送失败: <reason>".
  // `upload` names the page's upload the stream comes from, if any; a push
  // lists it so that page can tell the push from its own upload row.
  Error dispatchStream(const std::string& name, ByteStream& in, long long size, std::string* stored = nullptr,
                       const std::string& upload = {});
  Error dispatchBytes(const std::string& name, const std::string& bytes, std::string* stored = nullptr);
  // Opens the file read-only (its open error is returned as is), sizes it and
  // dispatches it under `name`.
  Error dispatchFile(const std::string& path, const std::string& name, std::string* stored = nullptr);
  // Sends a text as "文字_YYYYMMDD_HHMMSS.txt" and sets the hint showing it.
  Error shareText(const std::string& text, std::string* stored = nullptr);

  // The name an item sent from this computer's page goes out under: the
  // requested name made safe; nothing (or only spaces), or "shared.bin",
  // becomes "shared_HHMMSS.bin" by the send clock.
  std::string itemName(const std::string& requested) const;

  // The pushes in flight, oldest first.
  std::vector<PushInFlight> pushes() const;
  // The same for the state snapshot:
  //   [{"id":"p<id>","name":..,"sent":..,"total":..,"upload":..}, ...]
  std::string pushesJSON() const;

 private:
  std::chrono::system_clock::time_point now() const;
  Error sendTo(const SendTarget& t, const std::string& name, ByteStream& in, long long size, std::string* stored,
               const std::string& upload);
  Error pushTracked(const SendTarget& t, const std::string& name, ByteStream& in, long long size,
                    const std::string& upload);

  void report(SendEvent e) const {
    if (events_) events_(e);
  }

  PeerRegistry& peers_;
  ShareArea& share_;
  SendEvents events_;
  const RelayDispatch relay_;
  const SendClock clock_;
  const PushEndpoint push_;
  mutable std::mutex mu_;  // guards target_ only, held to read or write it
  SendTarget target_;
  mutable std::mutex pushesMu_;  // guards pushes_ and nextPush_ only
  std::vector<PushInFlight> pushes_;
  uint64_t nextPush_ = 0;
};

// Whether an item for this LAN address can be pushed directly: known to the
// registry as pushable or as a desktop, else a status probe (merged into the
// registry when it answers). False for "" and "wan:" addresses.
bool peerPushable(PeerRegistry& peers, const std::string& ip);
// Stores the stream in the share area under a free name close to `name` (a
// temporary file claimed once complete), reports it (PutInShare) to `events`
// and announces the change.
Error putShareStreamLocal(ShareArea& share, const std::string& name, ByteStream& in, std::string* stored = nullptr,
                          const SendEvents& events = {});

}  // namespace vs
