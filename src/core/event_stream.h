// "/api/ui/events": the page's event stream. A "refresh" frame at once and on
// every announced change, a ping comment every 25 s; the stream holds its
// connection until the client leaves.
#pragma once
#include <chrono>

#include "core/http/http.h"

namespace vs {

void handleUIEvents(http::Request& req, http::Response& res);
// The stream's ping period (25 s; tests shorten it).
void setEventPingPeriod(std::chrono::milliseconds period);

}  // namespace vs
