// The peer API: the routes phones and other computers call (status, upload,
// listings, the share area's long poll and downloads, pc2phone, the icon and
// the "linux" folder), as one table of rows beside their handlers. Each row
// declares its methods, guards and body limit; handlers never check them
// again.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/router.h"
#include "core/json.h"
#include "send/sendtarget.h"
#include "store/receive.h"
#include "store/records.h"
#include "webui/services.h"

namespace vs {

// The largest item body a peer may send to "/upload" or "/api/pc2phone".
inline constexpr uint64_t kUploadBodyLimit = 4 * http::GiB;

// The peer routes in their fixed order.
std::vector<http::Route> peerRoutes(WebServices& services);

// The handlers, for tests that call one with a body limit of their own.
void handleUpload(ReceiveRecords& records, http::Request& req, http::Response& res);  // "/upload"
void handlePc2Phone(SendService& send, http::Request& req, http::Response& res);  // "/api/pc2phone"

// The reply of "/upload" to what became of the item:
//   stored:    {"ok":true,"path":...,"saved":...,"type":...}
//   duplicate: {"dup":true,"ok":true,"saved":...}
//   failure:   {"error":...,"ok":false}
json uploadReplyJSON(const UploadResult& result);
// Items fetched from the relay are received like uploads (direction "wan").
RelayItemStore relayItemStore(ReceiveRecords& records);

// The item name a request asks for, as the upload routes read it: the
// "X-Filename" header, else the "name" query parameter (also when the header
// equals a non-empty `placeholder`); percent-decoded as a query component when
// it holds "%", the text kept as sent when that fails or gives nothing.
std::string requestedItemName(const http::Request& req, std::string_view placeholder = {});
// The name "/upload" stores an item under before safeName: as above with the
// placeholder "file.bin", else "file_HHMMSS.bin".
std::string uploadRequestName(const http::Request& req);

// The folder "/linux/" serves: recvDir()/linux.
std::string linuxDistDir();

}  // namespace vs
