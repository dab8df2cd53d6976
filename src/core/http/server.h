// The HTTP server: one listening socket (dual-stack), one thread per accepted
// connection, keep-alive, streamed bodies.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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

 private:
  friend class Connection;
  std::string acceptLoop();  // the error that ended it; empty after close()
  void serveConnection(int fd, std::string remote);

  ServerOptions opts_;
  Handler handler_;
  int listenFd_ = -1;
  std::atomic<bool> closed_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> conns_;
  size_t active_ = 0;
};

}  // namespace vs::http
