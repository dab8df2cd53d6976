// A tiny raw HTTP client for server tests: exact bytes out, exact bytes in.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vs::test {

class RawConn {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `from` when given
  // (any of 127.0.0.0/8: a caller that seems to be another machine to a
  // server told to count only 127.0.0.1 as local).
  explicit RawConn(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &b.sin_addr) != 1 || ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0)
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { close(); }
  bool ok() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t k = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += static_cast<size_t>(k);
    }
    return true;
  }
  // Reads until `marker` has arrived, EOF, or the deadline.
  std::string readUntil(const std::string& marker, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (marker.empty() || buf_.find(marker) == std::string::npos) {
      if (!readSome(deadline)) break;
    }
    return buf_;
  }
  // Reads until the peer closes (or the deadline).
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return buf_;
  }
  bool closedByPeer() const { return eof_; }
  std::string& buffer() { return buf_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char b[65536];
    ssize_t k = ::recv(fd_, b, sizeof b, 0);
    // A reset counts as closed too; a timeout has already returned above and leaves eof_ false.
    if (k <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<size_t>(k));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace vs::test
