// Handlers of the core routes: status, window show, icon, the "linux" folder
// and the UI event stream; and the status record itself.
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

void handleRoot(http::Request& req, http::Response& res);    // "/" and every unmatched path
void handleStatus(http::Request& req, http::Response& res);  // "/api/status"
void handleShow(http::Request& req, http::Response& res);    // "/api/ui/show"
void handleIcon(http::Request& req, http::Response& res);    // "/icon.png"
void handleUIEvents(http::Request& req, http::Response& res);  // "/api/ui/events"
// "/linux/": static files from the folder, fixed when the table is built.
http::Handler makeStaticHandler(std::string prefix, std::string dir);
std::string linuxDistDir();  // recvDir()/linux

// The stream's ping period (25 s; tests shorten it).
void setEventPingPeriod(std::chrono::milliseconds period);

// The application icon (512x512 PNG) built into the program.
std::string_view iconBytes();

}  // namespace vs
