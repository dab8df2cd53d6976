// What the two web controllers act on: the service objects start-up creates
// and hands to the route tables (tests build their own).
#pragma once
#include "relay/wan.h"
#include "send/sendtarget.h"
#include "store/records.h"
#include "store/share.h"

namespace vs {

struct WebServices {
  SendService& send;
  ReceiveRecords& records;
  ShareArea& share;
  RelayClient& relay;
};

}  // namespace vs
