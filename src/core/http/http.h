// The HTTP server's request and response as handlers see them. Bodies stream:
// a handler reads the request body in chunks as it arrives and writes its reply
// as it goes; nothing is buffered whole.
#pragma once
#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include "core/bytestream.h"

namespace vs::http {

class Connection;  // server internal

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request target taken apart: an absolute-form prefix ("http://host")
// dropped, the query cut off as sent, the path percent-decoded once.
struct TargetParts {
  std::string rawPath;  // as sent, without the query
  std::string path;     // decoded
  std::string rawQuery;
};
// nullopt when the path does not begin with "/", does not decode or decodes
// to a NUL (the server answers such a request 400).
std::optional<TargetParts> splitTarget(std::string_view target);

// What the connection has read of a request before its body.
struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded once (splitTarget)
  std::string rawQuery;
  int version = 11;  // 10 or 11
  HeaderList headers;
  std::string remoteAddr;  // "ip:port" or "[ipv6]:port" of the TCP peer
  bool tls = false;        // it came over the TLS listener
  // The lowercase hex Ed25519 key of the client certificate the TLS peer
  // proved it holds; "" without one (and on the plain server).
  std::string peerSignKey;
  // The declared body length, nullopt for a chunked body, 0 when there is none.
  std::optional<uint64_t> contentLength = 0;
};

class Request {
 public:
  // A request from its head, its body read from `body` (which outlives the
  // request). Reads stop at the body limit, 0 until one is set.
  Request(RequestHead head, ByteStream& body);
  // One of it: the body is read once.
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }   // as sent
  const std::string& path() const { return path_; }       // decoded once, cleaned
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of a query parameter, decoded ("" when absent).
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  // The first value of a header, case-insensitive ("" when absent).
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  const HeaderList& headers() const { return headers_; }
  const std::string& host() const { return host_; }
  // "ip:port" or "[ipv6]:port" of the TCP peer.
  const std::string& remoteAddr() const { return remoteAddr_; }
  int version() const { return version_; }  // 10 or 11
  // Whether it came over TLS, and the Ed25519 key (lowercase hex) of the
  // client certificate the peer proved it holds ("" when none).
  bool viaTls() const { return tls_; }
  const std::string& peerSignKey() const { return peerSignKey_; }
  // The declared length, or nullopt for a chunked body. 0 when there is none.
  std::optional<uint64_t> contentLength() const { return contentLength_; }
  bool hasBody() const { return !contentLength_ || *contentLength_ > 0; }

  // Reads up to n body bytes: the count, 0 at the end, -1 on error (see
  // bodyError: "http: request body too large", "unexpected EOF", ...). The
  // first read answers "Expect: 100-continue".
  long long readBody(char* buf, size_t n);
  // As readBody, but moves up to n body bytes into a pipe straight from the
  // socket (ByteStream::readToPipe); kNoDirectMove when the next bytes must
  // be read with readBody (they are buffered already, the body is chunked,
  // the connection speaks TLS).
  long long readBodyToPipe(int pipeFd, size_t n);
  const std::string& bodyError() const { return bodyError_; }
  // Reading more than `limit` bytes fails with "http: request body too large".
  void setBodyLimit(uint64_t limit) { bodyLimit_ = limit; }
  uint64_t bodyLimit() const { return bodyLimit_; }
  uint64_t bodyRead() const { return bodyRead_; }
  bool bodyComplete() const { return bodyDone_; }
  // Reads the whole body up to `limit` bytes. On error or when the body is
  // larger, returns false (out holds what was read).
  bool readAll(std::string& out, uint64_t limit);

 private:
  friend class Router;
  // Reads from the body stream, noting its end and its error.
  long long readSource(char* buf, size_t n);

  std::string method_, target_, path_, rawQuery_, host_, remoteAddr_;
  bool tls_ = false;
  std::string peerSignKey_;
  HeaderList headers_;
  int version_ = 11;
  std::optional<uint64_t> contentLength_ = 0;
  uint64_t bodyLimit_ = 0;
  uint64_t bodyRead_ = 0;
  bool bodyDone_ = true;
  std::string bodyError_;
  ByteStream* body_;
};

// After a gathering send took `sent` bytes: steps past the buffers it took
// whole and into the one it took part of (cnt 0: all went).
inline void advanceIovecs(iovec*& iov, int& cnt, size_t sent) {
  while (cnt > 0 && sent >= iov->iov_len) {
    sent -= iov->iov_len;
    ++iov;
    --cnt;
  }
  if (cnt > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
    iov->iov_len -= sent;
  }
}

// Where a reply's bytes go: the connection it answers on. The response frames
// the reply (status line, header fields, chunks) and hands the bytes over in
// order; a send returns false once they can no longer be delivered.
class ReplySink {
 public:
  virtual bool sendAll(const char* p, size_t n) = 0;
  // Sends the cnt buffers in order; it may advance the array as it goes.
  virtual bool sendv(iovec* iov, int cnt) = 0;
  // Sends len bytes of the open file fd from offset off.
  virtual bool sendFile(int fd, uint64_t off, uint64_t len) = 0;
  // Waits up to timeoutMs (0: does not wait) for the client to go away;
  // true when it has.
  virtual bool peerGone(int timeoutMs) = 0;
  // One line of the server's own notes about the reply.
  virtual void note(const std::string& line) = 0;

 protected:
  ~ReplySink() = default;
};

class Response {
 public:
  // A reply in HTTP/1.1 to a request other than HEAD, sent to `out` (which
  // outlives the response); the connection sets the request's own form.
  explicit Response(ReplySink& out) : out_(&out) {}

  void setStatus(int code) { if (!headerSent_) status_ = code; }
  int status() const { return status_ ? status_ : 200; }
  void setHeader(std::string_view name, std::string_view value);  // replaces
  void addHeader(std::string_view name, std::string_view value);
  void delHeader(std::string_view name);
  std::string header(std::string_view name) const;
  const HeaderList& headers() const { return headers_; }
  bool headerSent() const { return headerSent_; }

  // Appends body bytes; small writes are gathered until flush() or the end of
  // the handler. Without a Content-Length header, a reply that outgrows the
  // gather buffer is sent chunked. Returns false once the client is gone.
  bool write(std::string_view data);
  // Sends everything written so far (and the header) at once.
  bool flush();
  // Sends len bytes of the open file from offset, zero-copy where possible.
  bool sendFile(int fd, uint64_t offset, uint64_t len);
  // Whether the client has gone away (non-blocking).
  bool clientGone();
  // Waits up to `timeout` for the client to go away; true when it has.
  bool waitClientGone(std::chrono::milliseconds timeout);
  bool isHead() const { return head_; }
  bool broken() const { return broken_; }
  uint64_t bodyBytes() const { return bodyBytes_; }

  // Ends the reply once the handler has returned: sends the header when it
  // has not gone yet, what is gathered and the last chunk. False when the
  // connection must close afterwards.
  bool finish();

  // For a server front of its own (the relay's): the reply's form as the
  // request asks it (its version, no body for HEAD, the connection closed
  // afterwards), set before the handler runs.
  void setForm(int version, bool head, bool closeAfter) {
    version_ = version;
    head_ = head;
    closeAfter_ = closeAfter;
  }
  // The connection closes once this reply is out.
  void closeAfterReply() { closeAfter_ = true; }
  // A handler that failed: a plain 500 in place of what it gathered, when no
  // header went out yet; the connection closes afterwards.
  void replaceWithServerError();

 private:
  friend class Connection;
  bool sendHeader(bool final);
  bool sendRaw(std::string_view data);
  bool sendBuffered(bool final);
  // Turns a reply whose header fields hold CR, LF or NUL into a plain 500.
  void refuseUnsafeHeaders();

  ReplySink* out_;
  int status_ = 0;
  HeaderList headers_;
  std::string buf_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool head_ = false;
  bool broken_ = false;
  bool refused_ = false;  // refuseUnsafeHeaders() replaced the reply
  int version_ = 11;
  std::optional<uint64_t> declaredLength_;
  uint64_t bodyBytes_ = 0;
};

using Handler = std::function<void(Request&, Response&)>;

// Helpers shared by handlers.
bool iequals(std::string_view a, std::string_view b);
// Cleans a path: one leading "/", no "." or ".." elements, no doubled "/",
// trailing "/" kept.
std::string cleanPath(std::string_view p);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(std::time_t t);
bool parseHTTPDate(std::string_view s, std::time_t& out);
const char* reasonPhrase(int status);

}  // namespace vs::http
