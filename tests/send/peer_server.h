// In-process stand-ins for a peer's "/upload" on 127.0.0.1: one records what
// each push brought and answers with the status and body the test sets; one
// takes the body at a set pace; one never completes a connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http/router.h"
#include "core/http/server.h"
#include "core/bytestream.h"
#include "support/piece_stream.h"

namespace vs::test {

struct ReceivedPush {
  std::string method, path;
  http::HeaderList headers;
  std::optional<uint64_t> contentLength;  // nullopt: chunked
  std::string body;
  bool bodyWhole = false;
  bool tls = false;
  std::string peerSignKey;  // of the TLS client certificate
  // Case is ignored and the first match wins; a missing header reads the same as one sent empty.
  std::string header(std::string_view name) const {
    for (const auto& h : headers)
      if (http::iequals(h.first, name)) return h.second;
    return {};
  }
};

class PeerServer {
 public:
  // `tls`: serves TLS with that context instead of plain HTTP.
  explicit PeerServer(std::shared_ptr<http::TlsServerContext> tls = nullptr,
                      std::chrono::milliseconds handshakeTimeout = http::kTlsHandshakeTimeout) {
    http::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.tls = std::move(tls);
    o.tlsHandshakeTimeout = handshakeTimeout;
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
  size_t openConnections() const { return server_->openConnections(); }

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
    p.tls = q.viaTls();
    p.peerSignKey = q.peerSignKey();
    p.bodyWhole = q.readAll(p.body, uint64_t(1) << 32);
    int status;
    std::string reply;
    {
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

// A peer's "/upload" on 127.0.0.1 that takes each push's body at the pace
// the test sets (plain sockets, one push at a time): as fast as it comes or
// so many bytes a second, optionally stopping after so many bytes, and then
// answering or holding the reply back. Stopped and held pushes go on when
// resume() is called; the destructor drops the connection.
class SlowPeer {
 public:
  struct Plan {
    long long bytesPerSecond = 0;  // 0: as fast as it comes
    long long stopAfter = -1;      // body bytes read before it stops until resume(); -1: never stops
    bool answer = true;            // reply once the body is in; false: hold the reply until resume()
    std::string reply = R"({"ok":true})";
  };

  explicit SlowPeer(Plan plan) : plan_(std::move(plan)) {
    // Non-blocking: the accept loop must never sleep in accept() where the
    // destructor can't wake it.
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A small receive buffer, so that the sender feels the pace at once.
    int small = 64 * 1024;
    ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 8) == 0;
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPeer() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  void resume() { resumed_ = true; }
  // Body bytes read so far (all pushes), and pushes whose body came whole.
  long long bodyRead() const { return bodyRead_; }
  int wholeBodies() const { return whole_; }

 private:
  // Waits up to 20 ms for fd to be readable; false once stopping.
  bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
    return !stop_;
  }
  void run() {
    while (!stop_) {
      if (!waitReadable(lfd_)) return;
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!waitReadable(c)) return;
      ssize_t k = ::recv(c, buf, 1, 0);  // byte by byte: the body stays in the socket
      if (k == 0) return;
      if (k > 0) head.append(buf, 1);
    }
    long long length = -1;
    for (size_t at = 0; (at = head.find('\n', at)) != std::string::npos;) {
      ++at;
      if (head.size() - at > 15 && ::strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
        length = std::atoll(head.c_str() + at + 15);
    }
    if (length < 0) return;  // the tests push with a declared length
    const auto start = std::chrono::steady_clock::now();
    long long got = 0;
    while (got < length) {
      if (plan_.stopAfter >= 0 && got >= plan_.stopAfter && !resumed_) {
        if (!waitReadable(-1)) return;
        continue;
      }
      long long room = std::min<long long>(sizeof buf, length - got);
      if (plan_.stopAfter >= 0 && got < plan_.stopAfter) room = std::min(room, plan_.stopAfter - got);
      if (plan_.bytesPerSecond > 0) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long long allowed = static_cast<long long>(secs * static_cast<double>(plan_.bytesPerSecond)) - got;
        if (allowed <= 0) {
          if (!waitReadable(-1)) return;
          continue;
        }
        room = std::min(room, allowed);
      }
      if (!waitReadable(c)) return;
      ssize_t k = ::recv(c, buf, static_cast<size_t>(room), 0);
      if (k == 0) return;
      if (k < 0) continue;
      got += k;
      bodyRead_ += k;
    }
    ++whole_;
    while (!plan_.answer && !resumed_)
      if (!waitReadable(-1)) return;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(plan_.reply.size()) + "\r\nConnection: close\r\n\r\n" + plan_.reply;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  const Plan plan_;
  int lfd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false}, resumed_{false};
  std::atomic<long long> bodyRead_{0};
  std::atomic<int> whole_{0};
};

// A 127.0.0.1 port whose connections never complete: it listens with a
// backlog of one that a connection of its own already fills, so new
// connection attempts go unanswered.
class FullBacklog {
 public:
  FullBacklog() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(lfd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int lfd_ = -1, filler_ = -1;
  int port_ = 0;
  bool ok_ = false;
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
