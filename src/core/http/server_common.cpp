/*
 * Streams a file range through a caller's send function, turns deadlines into poll timeouts and
 * words peer addresses and stall reports. Nothing is kept between calls, so callers hold the
 * descriptor, deadline and request state.
 */
#include "core/http/server_common.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/text.h"

namespace vs::http {

bool copyFileThrough(int fd, off_t o, uint64_t len, const std::function<bool(const char*, size_t)>& send) {
  std::vector<char> b(64 * 1024);
  while (len > 0) {
    // Reading at an explicit offset leaves the descriptor's own position alone; the cap stops at
    // the range's end: 100000 bytes go as 65536, then 34464.
    ssize_t k = ::pread(fd, b.data(), std::min<uint64_t>(len, b.size()), o);
    if (k < 0 && errno == EINTR) continue;
    // Zero means the file ended before len bytes; chunks already sent stay sent.
    if (k <= 0) return false;
    if (!send(b.data(), static_cast<size_t>(k))) return false;
    o += k;
    len -= static_cast<uint64_t>(k);
  }
  return true;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string spanText(std::chrono::milliseconds d) {
  long long ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Never negative, which poll() would take as waiting forever; the cap keeps far deadlines within
  // int.
  return d < 0 ? 0 : static_cast<int>(std::min<long long>(d, 1 << 30));
}

std::string stalledRequestLine(bool inBody, const Request& req, std::string_view path, const Response& res,
                               std::chrono::milliseconds limit, const std::string& remote) {
  std::string what;
  if (inBody) {
    what = "its body made no progress for " + spanText(limit) + " (" + std::to_string(req.bodyRead()) +
           (req.contentLength() ? " of " + std::to_string(*req.contentLength()) : std::string()) + " bytes came)";
  } else {
    what = "its reply made no progress for " + spanText(limit) + " (the client stopped reading after " +
           std::to_string(res.bodyBytes()) + " bytes were written)";
  }
  return "HTTP request ended: " + req.method() + " " + std::string(text::cutAtBytes(path, 120)) + " from " + remote +
         ", " + what;
}

}  // namespace vs::http
