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

 private:
  Request& req_;
};

}  // namespace vs::http
