// The HTTP client (libcurl): overall time-outs, streamed and chunked request
// bodies, bounded reply reads.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/http/http.h"

namespace vs {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  http::HeaderList headers;
  std::string body;  // used when bodyReader is empty
  // A streamed body: returns bytes read into the buffer, 0 at the end, -1 on
  // error. bodyLength is the declared length, or -1 to send it chunked.
  std::function<long long(char* buf, size_t n)> bodyReader;
  long long bodyLength = -1;
  long timeoutMs = 0;                // overall time-out, 0 for none
  long connectTimeoutMs = 0;         // 0: curl's default
  size_t maxReply = 1 << 20;         // reply bytes kept; the rest is dropped
  bool useProxy = false;             // honour the proxy environment
};

struct ClientResponse {
  int status = 0;
  std::string body;
  http::HeaderList headers;
  std::string error;  // transport error; empty when a reply arrived
  bool ok() const { return error.empty(); }
  std::string header(std::string_view name) const;
};

ClientResponse httpDo(const ClientRequest& req);

}  // namespace vs
