// Direct push: one streamed POST of an item to a LAN peer's "/upload", the
// same endpoint phones use to send to this computer.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/bytestream.h"

namespace vs {

// The port pushes go to (8899).
inline constexpr int kPushPort = 8899;
// How long a push may go without moving a byte before it is ended:
// connecting, sending the body and waiting for the reply alike. A push has
// no overall limit; a large item over a slow link takes as long as it
// takes while it keeps moving.
inline constexpr std::chrono::milliseconds kPushStallWindow{60000};
// Reply bytes kept for the error text.
inline constexpr size_t kPushReplyLimit = 4096;
// Reply bytes read to tell whether the receiver stored the item, so that its
// {"ok":false,"error":...} counts however long the error text; the text
// shown is cut to kPushReplyLimit bytes.
inline constexpr size_t kPushReplyReadLimit = 65536;

// What became of a failed push, beyond its error text.
struct PushFailure {
  bool transport = false;  // no reply: connection, stall, broken upload
  std::string cause;       // the underlying transport error (transport only)
  int status = 0;          // the peer's status code (reply only)
  std::string reply;       // the first 4096 reply bytes (reply only)
  bool notStored = false;  // a 2xx reply whose body said "ok": false
  bool keyMismatch = false;  // the TLS server did not hold the announced key
};

// Where a push connects: the peer itself on kPushPort unless `host` names
// another address (tests send every push to a local server; errors still
// name the target's ip). Tests shorten the stall window too.
//
// A desktop that announced its device key and TLS port is pushed to over TLS
// on that port (on `host` when set), pinned to that key, this device's own
// certificate presented as the client's: a server holding another key gets
// no byte of the item, and nothing falls back to plain HTTP.
struct PushEndpoint {
  std::string host;  // "": the target itself
  int port = kPushPort;
  std::chrono::milliseconds stallWindow = kPushStallWindow;
  std::string deviceKey;  // the key string the target announced; "": plain HTTP
  int tlsPort = 0;        // the TLS port it announced
};

// Told the body bytes sent so far as the push goes on (in the pushing
// thread).
using PushProgress = std::function<void(long long sent)>;

// POST http://ip:8899/upload with the stream as body: size bytes declared, or
// chunked when size is -1. Errors: "连不上 <ip>: <cause>" when no reply came
// (a connection that moves no byte for the stall window included),
// "对方返回 <status>: <reply>" for a status of 300 or more, and
// "对方未能保存: <error>" for a 2xx reply whose body is a JSON object with
// "ok": false (the receiver took the item but could not store it; <error>
// is its "error" text, at most 4096 bytes; without one the text ends at
// "对方未能保存"). Any other reply below 300 is a success, whatever its
// body. *failure (when given) receives the details of a failure. `progress`
// (when given) is told the body bytes sent as they grow.
Error pushToPeerStream(const std::string& ip, const std::string& name, ByteStream& in, long long size,
                       PushFailure* failure = nullptr, const PushEndpoint& via = {},
                       const PushProgress& progress = {});

// Over TLS (see PushEndpoint) the URL is "https://<ip>:<tls port>/upload"
// and a server holding another key fails the push with
// "拒绝发送到 <ip>: 对方的设备密钥与它公布的不符" before any body byte leaves;
// a push to an announced key without this device's keys fails with
// "拒绝发送到 <ip>: 本机没有设备密钥".
//
// "http://<ip>:<port>/upload" ("https://" and the TLS port when the target
// announced a key); an IPv6 address inside square brackets.
std::string pushURL(const std::string& ip, const PushEndpoint& via = {});

}  // namespace vs
