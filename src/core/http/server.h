// The HTTP server: one listening socket (dual-stack), one thread per accepted
// connection, keep-alive, streamed bodies.
//
// At maxConnections the server stays responsive: a new connection first
// takes the place of the longest-idle keep-alive connection (one waiting
// between requests; event streams and long polls are inside a request and
// are never chosen); when none is idle it is answered 503 with Retry-After
// and closed. Either is noted in the log at most once a minute.
//
// Callers from other machines cannot hold it: one address (one /64 for IPv6)
// holds at most maxPerAddress connections, and localReserve connections are
// kept for this computer's own callers (the page, the shell), which only
// they may take. Over either, the new connection makes room the same way (an
// idle keep-alive connection of that address, or of another caller from
// outside) or is answered 503, noted at most once a minute. A request whose
// body or reply makes no progress for noProgressTimeout is ended and noted
// in one log line.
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
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "core/http/http.h"
#include "core/http/limit_note.h"
#include "core/http/tls.h"

namespace vs::http {

inline constexpr size_t kMaxConnections = 512;
// The most connections one address (one /64 for IPv6) holds at once.
inline constexpr size_t kMaxConnectionsPerAddress = 64;
// Connections only this computer's own callers (loopback) may take.
inline constexpr size_t kLocalReserve = 32;
// A request body or reply that moves not one byte for this long ends its request.
inline constexpr std::chrono::milliseconds kNoProgressTimeout = std::chrono::seconds(30);


struct ServerOptions {
  std::string address = "::";  // "::" is every IPv4 and IPv6 address
  int port = 8899;
  int backlog = 256;
  size_t maxConnections = kMaxConnections;
  size_t maxPerAddress = kMaxConnectionsPerAddress;
  size_t localReserve = kLocalReserve;
  std::chrono::milliseconds headerTimeout{15000};
  std::chrono::milliseconds idleTimeout{120000};
  std::chrono::milliseconds noProgressTimeout = kNoProgressTimeout;
  // Whether a caller (its IP as text, IPv4-mapped addresses as IPv4) is this
  // computer itself; a loopback address when unset. Local callers count
  // towards no address's share and may use the reserve.
  std::function<bool(const std::string& ip)> isLocal;
  // The body limit of a request, known once its path is; 0 means the route
  // reads no body.
  std::function<uint64_t(const std::string& path)> bodyLimit;
  // Called once when accepting stops for any reason other than close(), with
  // the error; serving has ended then.
  std::function<void(const std::string& error)> onServeError;
  // Where the server's own notes go, one line each (stdout when unset); called
  // from any of its threads.
  std::function<void(const std::string& line)> log;
  // When set, every connection speaks TLS with this context: its handshake
  // must complete within tlsHandshakeTimeout of the accept (counted against
  // the limits above like any connection), then HTTP runs inside it.
  std::shared_ptr<TlsServerContext> tls;
  std::chrono::milliseconds tlsHandshakeTimeout = kTlsHandshakeTimeout;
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
  // Stops accepting and shuts every open connection's socket down (a read or
  // write blocked on it returns); does not wait. Idempotent.
  void close();
  // close(), then waits for the accept thread and every connection's thread
  // (the destructor does the same).
  void stop();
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
    // Set before its thread starts, never changed: who holds it.
    bool local = false;
    std::string group;  // addressGroup() of a caller from outside; empty when local
  };
  enum class Note { kLimit, kReserve, kShare };
  struct Refused {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };
  std::string acceptLoop();  // the error that ended it; empty after close()
  void serveConnection(int fd, std::string remote, ConnState* state);
  ssl_st* handshake(int fd);
  // Marks a connection idle or busy; false when it was reclaimed meanwhile.
  static bool markIdle(ConnState& state, bool idle);
  // Closes the longest-idle connection that `fits` accepts, to make room.
  bool reclaimOldestIdleLocked(const std::function<bool(const ConnState&)>& fits);
  void uncountLocked(const ConnState& state);
  void admit(int fd, const sockaddr_storage& ss, socklen_t len);
  void refuse(int fd);
  void readRefused(const std::vector<short>& revents);
  void noteLimit(Note kind, bool refused, const std::string& group = {});
  void logLine(const std::string& line) const;

  ServerOptions opts_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: close() wakes the accept loop's poll
  std::atomic<bool> closed_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, ConnState> conns_;
  size_t active_ = 0;     // connections whose threads have not ended
  size_t counted_ = 0;    // of those, the ones not reclaimed: what the limits count
  size_t fromOutside_ = 0;  // of those, the ones of callers from outside
  std::map<std::string, size_t> perGroup_;  // and per address group
  TaskGroup connThreads_;  // one thread per connection, joined by stop()
  size_t peak_ = 0;       // the most open since memory was last given back
  // Accept thread only: refused sockets read until the client has its 503.
  std::vector<Refused> refused_;
  LimitNote notes_[3];  // by Note
};

}  // namespace vs::http
