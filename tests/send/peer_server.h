// An in-process stand-in for a peer's "/upload" on 127.0.0.1: records what
// each push brought and answers with the status and body the test sets.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/router.h"
#include "core/http/server.h"
#include "core/bytestream.h"
#include "support/piece_stream.h"

namespace vs::test {

// Runs a real HTTP server inside the test process so that a push can be checked from the receiving
// end. A server thread turns a request into a ReceivedPush, stores it and sends the reply last set
// with answer(); the test thread sets the reply before a push and reads pushes() after it. One
// mutex guards the reply and the record, since both threads touch them. ClosedPort supplies the
// refused connection, and patternBytes() makes repeatable bodies to compare.
struct ReceivedPush {
  std::string method, path;
  http::HeaderList headers;
  std::optional<uint64_t> contentLength;  // nullopt: chunked
  std::string body;
  bool bodyWhole = false;
  // Case is ignored and the first match wins; a missing header reads the same as one sent empty.
  std::string header(std::string_view name) const {
    for (const auto& h : headers)
      if (http::iequals(h.first, name)) return h.second;
    return {};
  }
};

class PeerServer {
 public:
  PeerServer() {
    http::ServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the kernel choose a free port, which port() reads back.
    o.port = 0;
    server_ = std::make_unique<http::Server>(o, nullptr);
    ok_ = !server_->listen();
    server_->setHandler([this](http::Request& q, http::Response& s) { serve(q, s); },
                        [](const std::string&) { return uint64_t(1) << 32; });
    server_->start();
  }
  // The server goes first, waiting for its connection threads: they record
  // into the members below.
  ~PeerServer() { server_.reset(); }
  bool ok() const { return ok_; }
  int port() const { return server_->boundPort(); }

  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  std::vector<ReceivedPush> pushes() {
    std::lock_guard lk(mu_);
    return pushes_;
  }

 private:
  void serve(http::Request& q, http::Response& s) {
    ReceivedPush p;
    p.method = q.method();
    p.path = q.path();
    p.headers = q.headers();
    p.contentLength = q.contentLength();
    p.bodyWhole = q.readAll(p.body, uint64_t(1) << 32);
    int status;
    std::string reply;
    {
      // Recording comes before the reply is written, so a client that has its answer finds its
      // push in pushes(). The reply is copied to be written outside the lock.
      std::lock_guard lk(mu_);
      pushes_.push_back(std::move(p));
      status = status_;
      reply = reply_;
    }
    s.setStatus(status);
    s.setHeader("Content-Type", "text/html");
    s.write(reply);
  }

  std::unique_ptr<http::Server> server_;
  bool ok_ = false;
  std::mutex mu_;
  int status_ = 200;
  std::string reply_ = R"({"ok":true})";
  std::vector<ReceivedPush> pushes_;
};

// A 127.0.0.1 port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The zeroed address asked for port 0, so the kernel's choice is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using vs::testing::PieceStream;


// A xorshift generator with a fixed seed, so equal n gives equal bytes. The seed must not be zero,
// because a zero state stays zero.
inline std::string patternBytes(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace vs::test
