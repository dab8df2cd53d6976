// The user's texts. The layers below the web layer report what happened as
// plain facts (typed events); the presenter words each one as the hint and,
// where there is one, the toast (core/notice.h: setUIHint, notify). Start-up
// makes one and connects it to the service objects; tests that watch the
// hint connect their own.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "relay/client.h"
#include "send/sendtarget.h"
#include "store/records.h"

namespace vs {

struct WebServices;
struct UpdateEvent;

class Presenter {
 public:
  // Hands the presenter's handlers to the service objects (before they run).
  // The presenter outlives them.
  void connect(WebServices& services) const;
  void connect(ReceiveRecords& records) const;
  void connect(SendService& send) const;
  void connect(RelayClient& relay) const;
  // The same handler for what is reported outside the client (the identity
  // made at start-up).
  RelayEvents relayEvents() const;
  // The updater's (start-up sets it among the updater's options).
  std::function<void(const UpdateEvent&)> updateEvents() const;

  // ---- receiving
  // "<source>发来<type>" with the item's name; a text "<source>发来文字"
  // with its preview.
  void received(const ReceivedItem& item) const;

  // ---- sending: the target chosen, an item sent, a text shared, a failure
  void sent(const SendEvent& event) const;

  // ---- the relay: the identity, pairing, items sent, delivered and fetched
  void relay(const RelayEvent& event) const;

  // ---- updates: a check's outcome, the download, the installation
  void update(const UpdateEvent& event) const;
};

// The source of a received item as the user reads it: "手机" for "phone",
// "公网" for "wan", "电脑" otherwise.
std::string uploadSourceLabel(std::string_view direction);

}  // namespace vs
