// The relay's HTTP front: Asio's asynchronous model, so that one process
// holds many thousands of devices waiting in long polls.
//
// A few threads run one io_context: they accept, wait for a keep-alive
// connection's next request and read request heads (and the short bodies of
// JSON calls) without blocking. Handlers run on a bounded pool of workers,
// the item transfers on a pool of their own, so that neither a slow store nor
// a slow transfer holds the loop. A handler that has nothing to answer yet
// suspends its exchange: no thread is held while it waits, and a wake-up (or
// its deadline) runs it on the pool again.
//
// Requests and replies are the core HTTP server's (http::Request,
// http::Response), framed the same: a worker reads a body and writes a reply
// with blocking calls on the connection's socket while it holds it. One
// address (one /64 for IPv6) holds at most maxPerAddress connections; over
// that a new one takes the place of that address's longest-idle keep-alive
// connection, or is answered 503 (noted at most once a minute). The process
// holds at most maxConnections in all; over that a new one is answered 503
// (or closed at once when many such answers are under way), noted at most
// once a minute too. A request
// whose body or reply makes no progress for noProgressTimeout is ended and
// noted in one log line.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/http/http.h"

namespace vs::relay {

using SteadyClock = std::chrono::steady_clock;

// The connections one relay process holds at once: ten thousand devices
// waiting in long polls, the transfers under way, and room to spare.
constexpr size_t kMaxRelayConnections = 16384;

// Raises the process's soft limit on open descriptors towards its hard one;
// returns the soft limit in force afterwards.
size_t raiseDescriptorLimit();
// The connection cap under `descriptors` open files: `wanted`, or less so
// that the store, the item files of `transferWorkers` transfers and the
// process's own keep descriptors of their own.
size_t connectionCapFor(size_t descriptors, int transferWorkers, size_t wanted);

// A suspended exchange's wake-up: fire() runs its continuation on the pool
// (once; a later fire, or its deadline after a fire, does nothing).
class Wakeup {
 public:
  virtual ~Wakeup() = default;
  virtual void fire() = 0;
};

// One request and its reply, from the head to the end of the reply.
class Exchange {
 public:
  virtual http::Request& request() = 0;
  virtual http::Response& response() = 0;
  // The request stays unanswered when the current step returns: `then` runs
  // on the same pool once the wake-up is fired (false), or with true at
  // `deadline` or when the client hangs up (or sends more) meanwhile. It
  // may answer, or suspend again.
  virtual std::shared_ptr<Wakeup> suspend(SteadyClock::time_point deadline, std::function<void(bool timedOut)> then) = 0;

 protected:
  ~Exchange() = default;
};

struct FrontOptions {
  std::string address = "127.0.0.1";
  int port = 8787;
  int backlog = 4096;
  int ioThreads = 2;         // run the io_context
  int workers = 16;          // run the handlers
  int transferWorkers = 64;  // run the routes that stream an item's body
  size_t maxPerAddress = 64;
  size_t maxConnections = kMaxRelayConnections;  // in all, loopback ones too
  // Whether a caller's address is this computer's (held to no per-address
  // limit); a loopback address when unset.
  std::function<bool(const std::string& ip)> isLocal;
  std::chrono::milliseconds headerTimeout{15000};
  std::chrono::milliseconds idleTimeout{120000};
  std::chrono::milliseconds noProgressTimeout{30000};
  // The body limit of a request by its cleaned path; 0: the route reads none.
  std::function<uint64_t(const std::string& path)> bodyLimit;
  // Whether a route streams a body (it runs on the transfer workers).
  std::function<bool(const std::string& path)> streams;
  // The server's own notes, one line each.
  std::function<void(const std::string& line)> log;
};

class AsyncFront {
 public:
  using Handler = std::function<void(Exchange&)>;
  AsyncFront(FrontOptions opts, Handler handler);
  ~AsyncFront();
  AsyncFront(const AsyncFront&) = delete;
  AsyncFront& operator=(const AsyncFront&) = delete;

  Error listen();
  void start();
  // Stops accepting, shuts every connection down, ends the workers and the
  // loop's threads and waits for them. Idempotent.
  void close();
  std::string listenAddress() const;
  int boundPort() const;
  size_t openConnections() const;
  // Of those, the keep-alive ones waiting for their next request.
  size_t idleConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vs::relay
