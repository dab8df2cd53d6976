// The service objects a test hands to the web controllers, owned together so
// that a fixture declares them once (before its router, whose handlers use
// them).
#pragma once
#include "webui/services.h"

namespace vs::testing {

struct OwnedWebServices {
  PeerRegistry peers;
  Discovery discovery{peers};
  SendService send{peers};
  ReceiveRecords records;
  ShareArea share;
  WebServices services{send, records, share, discovery};
};

}  // namespace vs::testing
