// Start-up helpers of the process: the HTTP server's life, the single-instance
// hand-over, signals and an older installation's leftovers.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/http/http.h"

namespace vs::http {
class Server;
}

namespace vs {

struct HttpApp {
  http::Handler handler;
  std::function<uint64_t(const std::string& path)> bodyLimit;
};

// What a start hands to the instance already running: files to send to its
// send target (absolute paths) and whether it brings its window to the front.
struct HandOver {
  std::vector<std::string> files;
  bool show = true;
};

struct HttpStartOptions {
  std::string address = "::";
  int port = 8899;
  std::string activateURL = "http://127.0.0.1:8899";  // where a running instance answers
  HandOver handOver;
};

// Opens the port (retrying once after takeoverLegacy), builds the handler and
// serves; `server` gets the running server, which its owner stops. When the
// port is taken by a running instance, that one gets opts.handOver,
// *handedOver is set and nothing is served (the error then says why the
// files were not taken, if they were not). When the instance there is
// another user's, nothing is handed over and *otherUser is set. Returns
// "端口 8899 被其他程序占用: ..." when the port stays taken.
Error startHTTP(std::unique_ptr<http::Server>& server, const std::function<HttpApp()>& build,
                const HttpStartOptions& opts = {}, bool* handedOver = nullptr, bool* otherUser = nullptr);
// True when an instance of the program answers its status at baseURL.
bool runningInstanceAnswers(const std::string& baseURL = "http://127.0.0.1:8899");
// True when another instance answers on the port; it was then handed the
// files (*sendError, when given, says why it did not take them) and, with
// handOver.show, asked to show itself.
bool tryActivateExisting(const std::string& baseURL = "http://127.0.0.1:8899", const HandOver& handOver = {},
                         Error* sendError = nullptr);

// The route a later start hands its files to, and the header that carries
// the hand-over key.
inline constexpr const char* kHandOverPath = "/api/ui/send-files";
inline constexpr const char* kHandOverKeyHeader = "X-VeltoSend-Key";
// The hand-over key: a random secret the serving instance writes beside its
// configuration, readable by this user only, which a later start sends with
// its files. Other users of the computer and web pages, who reach the
// loopback port too, cannot read it.
std::string handOverKeyPath();  // configDir()/handover.key
Error writeHandOverKey();
// The key in the file, or "" when there is none.
std::string readHandOverKey();
// Whether `given` is the key in the file (compared in constant time; never
// for an empty or missing key).
bool handOverKeyMatches(std::string_view given);
// The older server script that a new start replaces on the port.
inline constexpr std::string_view kLegacyServerScript = "veltosend_server.py";
// True when a command line runs that script (an argument whose file name is it).
bool isLegacyServer(const std::vector<std::string>& args);
// Ends (SIGTERM) the older server script when it is what holds `port` and
// belongs to this user; nothing else is touched. Returns how many were ended.
int takeoverLegacy(int port = 8899);
// Blocks SIGINT and SIGTERM in the calling thread and in every thread
// started afterwards (they arrive through a SignalWatch) and ignores SIGPIPE.
// Call before any other thread starts.
void blockStopSignals();

// Waits for SIGINT or SIGTERM on a thread of its own: the first runs
// `onStop` (which asks the program to end; it must not wait for the end); a
// second one, for a shutdown that hangs, ends the process at once with
// status 1. The destructor ends the watch. Needs blockStopSignals() first.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int signal)> onStop);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void run();
  std::function<void(int)> onStop_;
  int signalFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: the destructor wakes the watch
  std::thread thread_;
};

}  // namespace vs
