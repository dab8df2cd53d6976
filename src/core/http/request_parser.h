// Reading a request as it comes off a connection, for both servers (the
// desktop's, thread per connection, and the relay's asynchronous front): the
// head through Beast's parser within one limit and with the same error
// replies, then, for a chunked body, its bytes unframed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.h"

namespace vs::http {

// The request line and the fields together.
constexpr size_t kRequestHeadLimit = 64 * 1024;

class RequestParser {
 public:
  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  enum class Head {
    kMore,      // every byte taken, the head goes on
    kDone,      // the head is in; `used` stops at its end
    kTooLarge,  // over kRequestHeadLimit: 431
    kBad,       // not a request head: 400
  };
  // Feeds the bytes read so far; `used` of them belong to the head.
  Head feedHead(const char* data, size_t n, size_t& used);

  // Once the head is in: the request's head with its target taken apart
  // (rawPath gets the path as sent), or nullopt when the target is not one
  // this server serves (400). Leaves the parser ready for the body.
  std::optional<RequestHead> takeHead(std::string remoteAddr, std::string& rawPath);
  bool chunked() const;

  // The next bytes of a chunked body into dst: the count, 0 at its end, -1
  // with `bad` set when the framing is wrong, -2 when fill() failed (its
  // reason is the caller's). pending() is what the connection holds unread,
  // consume(k) takes k of it, fill() reads more into it.
  struct Input {
    std::function<std::string_view()> pending;
    std::function<void(size_t)> consume;
    std::function<bool()> fill;
  };
  long long readChunked(char* dst, size_t cap, const Input& in, std::string& bad);
  bool bodyDone() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A short plain-text reply that closes the connection ("400 Bad Request").
std::string closingReply(std::string_view status, std::string_view body);
// The reply to a head that could not be read (kTooLarge or kBad).
std::string headErrorReply(RequestParser::Head why);
// Whether the client asked for the connection to close after this request:
// "close" among the Connection tokens of HTTP/1.1, no "keep-alive" in HTTP/1.0.
bool wantsClose(const Request& req);

}  // namespace vs::http
