// The HTTP server: one listening socket (dual-stack), one thread per accepted
// connection, keep-alive, streamed bodies.
//
// At maxConnections the server stays responsive: a new connection first
// takes the place of the longest-idle keep-alive connection (one waiting
// between requests; event streams and long polls are inside a request and
// are never chosen); when none is idle it is answered 503 with Retry-After
// and closed. Either is noted in the log at most once a minute.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/http/http.h"

namespace vs::http {

struct ServerOptions {
  std::string address = "::";  // "::" is every IPv4 and IPv6 address
  int port = 8899;
  int backlog = 256;
  size_t maxConnections = 512;
  std::chrono::milliseconds headerTimeout{15000};
  std::chrono::milliseconds idleTimeout{120000};
  // The body limit of a request, known once its path is; 0 means the route
  // reads no body.
  std::function<uint64_t(const std::string& path)> bodyLimit;
  // Called once when accepting stops for any reason other than close(), with
  // the error; serving has ended then.
  std::function<void(const std::string& error)> onServeError;
  // Where the server's own notes go, one line each (stdout when unset).
  std::function<void(const std::string& line)> log;
};

class Server {
 public:
  explicit Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket (SO_REUSEADDR only, never SO_REUSEPORT).
  Error listen();
  // Sets the handler (and the body limit lookup) before start().
  void setHandler(Handler handler, std::function<uint64_t(const std::string&)> bodyLimit);
  // Accepts and serves on a thread of its own until close().
  void start();
  // Closes the listener and every open connection at once.
  void close();
  // The bound address, e.g. "[::]:8899".
  std::string listenAddress() const;
  int boundPort() const;
  size_t openConnections() const;
  // Keep-alive connections waiting between requests.
  size_t idleConnections() const;

 private:
  friend class Connection;
  // A connection's state, changed by its own thread without the server's
  // lock (every request passes here twice); the lock only guards the map.
  struct ConnState {
    enum Mode : int { kBusy, kIdle, kReclaimed };
    // kIdle: waiting for the next request of a keep-alive connection;
    // kReclaimed: closed by the server to make room (never changes again).
    std::atomic<int> mode{kBusy};
    std::atomic<int64_t> idleSince{0};  // steady clock, nanoseconds
  };
  struct Refused {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };
  std::string acceptLoop();  // the error that ended it; empty after close()
  void serveConnection(int fd, std::string remote, ConnState* state);
  // Marks a connection idle or busy; false when it was reclaimed meanwhile.
  static bool markIdle(ConnState& state, bool idle);
  bool reclaimOldestIdleLocked();
  void admit(int fd, const sockaddr_storage& ss, socklen_t len);
  void refuse(int fd);
  void readRefused(const std::vector<short>& revents);
  void noteLimit(bool refused);
  void note(const std::string& line);  // one line of the server's own notes

  ServerOptions opts_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: close() wakes the accept loop's poll
  std::atomic<bool> closed_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, ConnState> conns_;
  size_t active_ = 0;
  size_t reclaiming_ = 0;  // reclaimed connections whose threads have not ended yet
  // Accept thread only: refused sockets read until the client has its 503.
  std::vector<Refused> refused_;
  std::chrono::steady_clock::time_point lastLimitNote_{};
  bool limitNoted_ = false;
  unsigned long long refusedSinceNote_ = 0, reclaimedSinceNote_ = 0;
};

}  // namespace vs::http
