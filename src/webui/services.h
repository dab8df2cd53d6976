// What the two web controllers act on: the service objects start-up creates
// and hands to the route tables (tests build their own).
#pragma once
#include "discovery/diagnostics.h"
#include "discovery/discovery.h"
#include "platform/desktop.h"
#include "relay/client.h"
#include "send/sendtarget.h"
#include "store/records.h"
#include "store/share.h"
#include "webui/browser_access.h"
#include "webui/ui_state.h"

#include <functional>
#include <string>
#include <vector>

namespace vs {

// The update state shown in the snapshot (an updateStateSnapshot object),
// and the check the route and the shell's update item start; empty in tests
// that have no updater.
struct UpdateHooks {
  std::function<std::string()> stateJSON;
  std::function<void()> checkAndUpdate;
};

struct WebServices {
  FolderListings& listings;
  SendService& send;
  ReceiveRecords& records;
  ShareArea& share;
  Discovery& discovery;
  RelayClient& relay;
  BrowserAccess& access;
  StateVersions& states;
  DiscoveryDiagnostics& diagnostics;
  // What the routes ask of the desktop (the window, the detail panel, the
  // pickers), and the shell attaches its own desktop to.
  platform::DesktopPort& desktop;
  UpdateHooks updates{};
  // Sends local files (absolute paths) to the send target as a drop on the
  // window does, on a task of the program's, and returns at once: what a
  // later start of the program hands over. Empty in tests that need none.
  std::function<void(std::vector<std::string> paths)> sendFiles{};
};

}  // namespace vs
