// The service objects a test hands to the web controllers, owned together so
// that a fixture declares them once (before its router, whose handlers use
// them).
#pragma once
#include "webui/services.h"

namespace vs::testing {

struct OwnedWebServices {
  SendService send;
  ReceiveRecords records;
  ShareArea share;
  RelayClient relay;
  WebServices services{send, records, share, relay};
};

}  // namespace vs::testing
