// The service objects a test hands to the web controllers, owned together so
// that a fixture declares them once (before its router, whose handlers use
// them).
#pragma once
#include "webui/services.h"

namespace vs::testing {

struct OwnedWebServices {
  PeerRegistry peers;
  Discovery discovery{peers};
  FolderListings listings;
  ShareArea share{listings};
  SendService send{peers, share};
  ReceiveRecords records;
  RelayClient relay;
  BrowserAccess access;
  StateVersions states;
  DiscoveryDiagnostics diagnostics;
  WebServices services{listings, send, records, share, discovery, relay, access, states, diagnostics};
};

}  // namespace vs::testing
