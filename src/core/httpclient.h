// The HTTP client (libcurl): overall time-outs, streamed and chunked request
// bodies, bounded reply reads, and GETs whose reply body streams.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/bytestream.h"
#include "core/http/http.h"

namespace vs {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  http::HeaderList headers;
  std::string body;  // used when bodyStream is null
  // A streamed body, read as the connection takes it; each read fills the
  // client's buffer where the stream allows, so the bytes go out in few large
  // writes. A stream error aborts the request (ClientResponse::bodyError).
  // bodyLength is the declared length, or -1 to send it chunked.
  ByteStream* bodyStream = nullptr;
  long long bodyLength = -1;
  long timeoutMs = 0;                // overall time-out, 0 for none
  // Ends the request once no byte has moved either way for this long (whole
  // seconds, rounded up); 0 for none. Large transfers over slow links use
  // this instead of an overall time-out, which would cut them off however
  // steadily they progress.
  long stallMs = 0;
  long connectTimeoutMs = 0;         // 0: curl's default
  // Told the request body bytes written to the connection so far, each time
  // the count grows (from the thread running httpDo). May be empty.
  std::function<void(long long sent)> uploadProgress;
  // Asked about once a second (and as bytes move) while the request runs;
  // true ends it (ClientResponse::error is then set). May be empty.
  std::function<bool()> cancelled;
  size_t maxReply = 1 << 20;         // reply bytes kept; the rest is dropped
  bool useProxy = false;             // honour the proxy environment
  std::string caFile;                // extra trusted CA certificates (PEM); "" for the system's
  // TLS with a pinned key instead of a chain of trust: the server's public
  // key must be this one ("sha256//<base64 of the SHA-256 of its DER
  // SubjectPublicKeyInfo>"), checked once the handshake is done and before
  // any request byte is sent; the certificate and the host name are not
  // checked otherwise. TLS 1.3 only when set.
  std::string pinnedKey;
  // A client certificate and its private key, PEM in memory (both or none).
  std::string clientCertPEM, clientKeyPEM;
};

struct ClientResponse {
  int status = 0;
  std::string body;
  http::HeaderList headers;
  std::string error;      // transport error; empty when a reply arrived
  std::string bodyError;  // the request body stream's error when it broke off the request
  bool pinMismatch = false;  // the server's key was not the pinned one (nothing was sent)
  bool ok() const { return error.empty(); }
  std::string header(std::string_view name) const;
};

ClientResponse httpDo(const ClientRequest& req);

// A GET whose reply body is read piece by piece as it arrives (curl's multi
// interface driven from read(); no thread of its own).
class StreamedGet final : public ByteStream {
 public:
  // `timeoutMs`: overall time-out, 0 for none. `caFile`: extra trusted CA
  // certificates (PEM), "" for the system's. `stallMs`: as
  // ClientRequest::stallMs.
  StreamedGet(const std::string& url, const http::HeaderList& headers, long timeoutMs,
              const std::string& caFile = {}, long stallMs = 0);
  ~StreamedGet() override;
  StreamedGet(const StreamedGet&) = delete;
  StreamedGet& operator=(const StreamedGet&) = delete;

  // Runs until the reply's status is known; a transport error is returned.
  std::string open();
  int status() const;
  // The reply body; -1 when the transfer broke off (error() tells why).
  long long read(char* buf, size_t n) override;
  std::string error() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vs
