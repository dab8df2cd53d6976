// "/api/ui/events": the page's event stream. A "refresh" frame at once and on
// every announced change, a ping comment every 25 s; the stream holds its
// connection until the client leaves.
#pragma once
#include <chrono>
#include <functional>

#include "core/http/http.h"

namespace vs {

void handleUIEvents(http::Request& req, http::Response& res);
// The same stream for a caller whose access may be withdrawn: `stillAdmitted`
// is asked again on every wake-up and at least once a second, and the stream
// ends when it says no.
void handleUIEventsWhile(http::Request& req, http::Response& res, const std::function<bool()>& stillAdmitted);
// The stream's ping period (25 s; tests shorten it).
void setEventPingPeriod(std::chrono::milliseconds period);

}  // namespace vs
