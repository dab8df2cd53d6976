/*
 * Sends an item to a LAN peer as one streamed HTTP POST and sorts the outcome into success, no
 * usable reply, or a refusing status. No state is kept between calls.
 */
#include "send/push.h"

#include <cstdio>

#include "base/percent.h"
#include "core/httpclient.h"

namespace vs {

std::string pushURL(const std::string& ip, const PushEndpoint& via) {
  const std::string& addr = via.host.empty() ? ip : via.host;
  // via.port counts only together with via.host; with an empty host it is ignored and kPushPort is
  // used.
  const int port = via.host.empty() ? kPushPort : via.port;
  // A colon marks an IPv6 literal: fe80::1 becomes [fe80::1], as its colons would otherwise run
  // into the port's.
  std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  return "http://" + host + ":" + std::to_string(port) + "/upload";
}

Error pushToPeerStream(const std::string& ip, const std::string& name, ByteStream& in, long long size,
                       PushFailure* failure, const PushEndpoint& via) {
  ClientRequest req;
  req.method = "POST";
  req.url = pushURL(ip, via);
  req.headers = {{"Content-Type", "application/octet-stream"},
                 {"X-Filename", text::escapeComponent(name)},
                 {"X-Direction", "lan"}};
  // The body is the caller's stream, read as the connection takes it; a
  // stream error aborts the upload and becomes the cause.
  req.bodyStream = &in;
  req.bodyLength = size >= 0 ? size : -1;
  req.timeoutMs = kPushTimeoutMs;
  req.maxReply = kPushReplyLimit;

  ClientResponse res = httpDo(req);
  if (!res.ok() || !res.bodyError.empty()) {
    std::string cause = res.bodyError.empty() ? res.error : res.bodyError;
    if (failure) {
      *failure = PushFailure{};
      failure->transport = true;
      failure->cause = cause;
    }
    return Error("连不上 " + ip + ": " + cause);
  }
  if (res.status < 300) return {};
  if (res.body.size() > kPushReplyLimit) res.body.resize(kPushReplyLimit);
  if (failure) {
    *failure = PushFailure{};
    failure->status = res.status;
    failure->reply = res.body;
  }
  // In UTF-8 the text takes 13 bytes, an int at most 11, the colon and space 2 and the terminator
  // 1: 27 of the 32.
  char head[32];
  std::snprintf(head, sizeof head, "对方返回 %d: ", res.status);
  return Error(head + res.body);
}

}  // namespace vs
