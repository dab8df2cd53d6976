// Responses for handler tests: the reply goes out framed, as on a connection,
// into a recording sink, which reads back its status, header fields and
// body. Header-only, so that the fuzz targets include it too.
#pragma once
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"

namespace vs::testing {

// Keeps the bytes a reply sends, as they would go on the wire. The client
// never goes away.
class RecordingSink final : public http::ReplySink {
 public:
  bool sendAll(const char* p, size_t n) override {
    wire_.append(p, n);
    return true;
  }
  bool sendv(iovec* iov, int cnt) override {
    for (int i = 0; i < cnt; ++i) wire_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return true;
  }
  bool sendFile(int fd, std::uint64_t off, std::uint64_t len) override {
    char buf[16384];
    while (len > 0) {
      size_t want = len < sizeof buf ? static_cast<size_t>(len) : sizeof buf;
      ssize_t k = ::pread(fd, buf, want, static_cast<off_t>(off));
      if (k <= 0) return false;  // file shorter than promised
      wire_.append(buf, static_cast<size_t>(k));
      off += static_cast<std::uint64_t>(k);
      len -= static_cast<std::uint64_t>(k);
    }
    return true;
  }
  bool peerGone(int) override { return false; }
  void note(const std::string& line) override {
    std::printf("[VeltoSend] %s\n", line.c_str());
    std::fflush(stdout);
    notes_.push_back(line);
  }

  // Everything sent, framing and all.
  const std::string& wire() const { return wire_; }
  const std::vector<std::string>& notes() const { return notes_; }
  // The status of the status line, 0 before one was sent.
  int status() const {
    if (wire_.compare(0, 5, "HTTP/") != 0 || wire_.size() < 12) return 0;
    return std::atoi(wire_.c_str() + 9);
  }
  // The header block, without the status line ("" before it was sent).
  std::string headerBlock() const {
    size_t line = wire_.find("\r\n"), end = wire_.find("\r\n\r\n");
    if (line == std::string::npos || end == std::string::npos) return {};
    return wire_.substr(line + 2, end + 2 - (line + 2));
  }
  // The body as the handler wrote it: the chunk framing taken off.
  std::string body() const {
    size_t end = wire_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string_view rest = std::string_view(wire_).substr(end + 4);
    if (!chunked()) return std::string(rest);
    std::string out;
    while (!rest.empty()) {
      size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) break;
      size_t n = std::strtoull(std::string(rest.substr(0, eol)).c_str(), nullptr, 16);
      if (n == 0) break;
      out.append(rest.substr(eol + 2, n));
      rest.remove_prefix(std::min(rest.size(), eol + 2 + n + 2));
    }
    return out;
  }

 private:
  bool chunked() const {
    std::string head = headerBlock();
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos ||
           head.starts_with("transfer-encoding: chunked\r\n");
  }

  std::string wire_;
  std::vector<std::string> notes_;
};

namespace detail {
// The sink a TestResponse sends to: a base before the response, on the heap
// so that a moved response still reaches it.
struct HeldSink {
  std::unique_ptr<RecordingSink> sink = std::make_unique<RecordingSink>();
};
}  // namespace detail

// A response that records what it sends. body() ends the reply (as the
// connection does once the handler has returned) and gives the body back
// unframed.
class TestResponse : private detail::HeldSink, public http::Response {
 public:
  TestResponse() : http::Response(*sink) {}

  std::string body() {
    if (!ended_) {
      ended_ = true;
      finish();
    }
    return sink->body();
  }
  const RecordingSink& recorded() const { return *sink; }

 private:
  bool ended_ = false;
};

}  // namespace vs::testing
