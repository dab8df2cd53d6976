// Requests for handler tests, made as the connection makes them: the target
// taken apart by http::splitTarget, the body read through a byte stream (here
// from memory). Header-only, so that the fuzz targets include it too.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/bytestream.h"
#include "core/http/http.h"

namespace vs::testing {

// A test request's body.
struct TestBody {
  std::string bytes;
  bool chunked = false;  // sent without a declared length
};

namespace detail {
// The body the request reads: a base of TestRequest before the request, so
// that it is there (and stays) as long as the request is.
struct HeldBody {
  explicit HeldBody(std::string bytes) : size(bytes.size()), stream(std::move(bytes)) {}
  std::uint64_t size;
  StringByteStream stream;
};
}  // namespace detail

// A request from `remoteAddr` ("address:port") with the body in memory, and
// no body limit until a route or the test sets one. A target the server
// would answer 400 throws std::invalid_argument.
class TestRequest : private detail::HeldBody, public http::Request {
 public:
  TestRequest(std::string method, std::string target, http::HeaderList headers, std::string remoteAddr,
              TestBody body = {}, int version = 11)
      : HeldBody(std::move(body.bytes)),
        http::Request(head(std::move(method), std::move(target), std::move(headers), std::move(remoteAddr),
                           body.chunked ? std::nullopt : std::optional<std::uint64_t>(size), version),
                      stream) {
    setBodyLimit(std::numeric_limits<std::uint64_t>::max());
  }

 private:
  static http::RequestHead head(std::string method, std::string target, http::HeaderList headers,
                                std::string remoteAddr, std::optional<std::uint64_t> contentLength, int version) {
    std::optional<http::TargetParts> where = http::splitTarget(target);
    if (!where) throw std::invalid_argument("not a request target: " + target);
    http::RequestHead h;
    h.method = std::move(method);
    h.target = std::move(target);
    h.path = std::move(where->path);
    h.rawQuery = std::move(where->rawQuery);
    h.version = version;
    h.headers = std::move(headers);
    h.remoteAddr = std::move(remoteAddr);
    h.contentLength = contentLength;
    return h;
  }
};

}  // namespace vs::testing
