// A request body read through the byte-stream interface, so handlers can
// hand it to the store and to dispatch, which know nothing of requests.
#pragma once
#include "core/bytestream.h"
#include "core/http/http.h"

namespace vs::http {

class RequestBodyStream final : public ByteStream {
 public:
  explicit RequestBodyStream(Request& req) : req_(req) {}
  long long read(char* buf, std::size_t n) override { return req_.readBody(buf, n); }
  std::string error() const override { return req_.bodyError(); }
  // A declared length over the body limit is none: the first read fails.
  std::optional<uint64_t> declaredLength() const override {
    auto n = req_.contentLength();
    if (n && *n > req_.bodyLimit()) return std::nullopt;
    return n;
  }
  long long readToPipe(int pipeFd, std::size_t n) override { return req_.readBodyToPipe(pipeFd, n); }

 private:
  Request& req_;
};

}  // namespace vs::http
