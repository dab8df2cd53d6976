// What the two web controllers act on: the service objects start-up creates
// and hands to the route tables (tests build their own).
#pragma once
#include "discovery/diagnostics.h"
#include "discovery/discovery.h"
#include "relay/wan.h"
#include "send/sendtarget.h"
#include "store/records.h"
#include "store/share.h"
#include "webui/browser_access.h"
#include "webui/ui_state.h"

namespace vs {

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
};

}  // namespace vs
