// The status record and the names behind it, the icon, and the HTTP pieces
// that are not a controller's: the UI event stream and static folders.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "core/http/http.h"
#include "core/json.h"

namespace vs {

// The computer's name, resolved once on first use (thread-safe).
std::string computerName();
// The address that represents this computer comes from discovery, which
// installs its provider at start-up ("127.0.0.1" until then).
std::string selfIP();
void setLocalIPProvider(std::function<std::string()> provider);
// "http://" + the local IP + ":8899"
std::string localURL();
json statusMap();

void handleUIEvents(http::Request& req, http::Response& res);  // "/api/ui/events"
// Static files from the folder below the route's prefix, fixed when the table
// is built (the folder is created then).
http::Handler makeStaticHandler(std::string prefix, std::string dir);

// The stream's ping period (25 s; tests shorten it).
void setEventPingPeriod(std::chrono::milliseconds period);

// The application icon (512x512 PNG) built into the program.
std::string_view iconBytes();

}  // namespace vs
