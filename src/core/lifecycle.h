// Start-up helpers of the process: the HTTP server's life, the single-instance
// hand-over, signals and an older installation's leftovers.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/http/http.h"

namespace vs {

struct HttpApp {
  http::Handler handler;
  std::function<uint64_t(const std::string& path)> bodyLimit;
};

struct HttpStartOptions {
  std::string address = "::";
  int port = 8899;
  std::string activateURL = "http://127.0.0.1:8899";  // where a running instance answers
  bool exitOnHandover = true;  // exit(0) after handing over (tests turn it off)
};

// Opens the port (retrying once after takeoverLegacy), hands over to a running
// instance when the port is taken (exit 0), builds the handler and serves.
// Returns "端口 8899 被其他程序占用: ..." when the port stays taken.
Error startHTTP(const std::function<HttpApp()>& build, const HttpStartOptions& opts = {});
// Closes the running server at once (listener and connections).
void shutdownHTTPForUpdate();
// True when another instance answers on the port and was asked to show itself.
bool tryActivateExisting(const std::string& baseURL = "http://127.0.0.1:8899");
// The older server script that a new start replaces on the port.
inline constexpr std::string_view kLegacyServerScript = "veltosend_server.py";
// True when a command line runs that script (an argument whose file name is it).
bool isLegacyServer(const std::vector<std::string>& args);
// Ends (SIGTERM) the older server script when it is what holds `port` and
// belongs to this user; nothing else is touched. Returns how many were ended.
int takeoverLegacy(int port = 8899);
// Blocks SIGINT/SIGTERM in every thread started afterwards and starts a task
// that waits for either, runs `onStop` and exits with status 0. Call before
// any other thread starts.
void setupSignalCleanup(std::function<void()> onStop);

}  // namespace vs
