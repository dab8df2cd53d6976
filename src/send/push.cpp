#include "send/push.h"

#include <cstdio>
#include <memory>

#include "base/percent.h"
#include "base/text.h"
#include "core/devicekey.h"
#include "core/http/tls.h"
#include "core/httpclient.h"
#include "core/json.h"

namespace vs {

std::string pushURL(const std::string& ip, const PushEndpoint& via) {
  const std::string& addr = via.host.empty() ? ip : via.host;
  const bool tls = !via.deviceKey.empty();
  const int port = tls ? via.tlsPort : via.host.empty() ? kPushPort : via.port;
  std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/upload";
}

namespace {

// The receiver's word that it did not store the item: a JSON object whose
// "ok" is false. Its "error" text, when it gives one, is put in *error.
bool replySaysNotStored(const std::string& body, std::string* error) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean() || ok->get<bool>()) return false;
  auto e = j.find("error");
  if (e != j.end() && e->is_string())
    *error = text::wholeSequences(std::string_view(e->get_ref<const std::string&>()).substr(0, kPushReplyLimit));
  return true;
}

}  // namespace

Error pushToPeerStream(const std::string& ip, const std::string& name, ByteStream& in, long long size,
                       PushFailure* failure, const PushEndpoint& via, const PushProgress& progress) {
  ClientRequest req;
  req.method = "POST";
  req.url = pushURL(ip, via);
  if (!via.deviceKey.empty()) {
    PublicDeviceKey key;
    std::shared_ptr<const http::TlsIdentity> self = http::programTlsIdentity();
    const char* refusal = !parseDeviceKey(via.deviceKey, key) || via.tlsPort <= 0 || via.tlsPort > 65535
                              ? "对方公布的设备密钥无效"
                          : !self ? "本机没有设备密钥"
                                  : nullptr;
    if (refusal) {
      if (failure) {
        *failure = PushFailure{};
        failure->keyMismatch = true;
      }
      return Error("拒绝发送到 " + ip + ": " + refusal);
    }
    req.pinnedKey = http::pinnedKeyOf(key.sign);
    req.clientCertPEM = self->certPEM();
    req.clientKeyPEM = self->keyPEM();
  }
  req.headers = {{"Content-Type", "application/octet-stream"},
                 {"X-Filename", text::escapeComponent(name)},
                 {"X-Direction", "lan"}};
  // The body is the caller's stream, read as the connection takes it; a
  // stream error aborts the upload and becomes the cause.
  req.bodyStream = &in;
  req.bodyLength = size >= 0 ? size : -1;
  // No overall limit: the push ends when nothing moves for the window,
  // connecting included.
  req.stallMs = static_cast<long>(via.stallWindow.count());
  req.maxReply = kPushReplyReadLimit;
  if (progress) req.uploadProgress = progress;

  ClientResponse res = httpDo(req);
  if (res.pinMismatch) {
    if (failure) {
      *failure = PushFailure{};
      failure->keyMismatch = true;
      failure->cause = res.error;
    }
    return Error("拒绝发送到 " + ip + ": 对方的设备密钥与它公布的不符");
  }
  if (!res.ok() || !res.bodyError.empty()) {
    std::string cause = res.bodyError.empty() ? res.error : res.bodyError;
    if (failure) {
      *failure = PushFailure{};
      failure->transport = true;
      failure->cause = cause;
    }
    return Error("连不上 " + ip + ": " + cause);
  }
  std::string notStored;
  const bool refused = res.status < 300 && replySaysNotStored(res.body, &notStored);
  if (res.body.size() > kPushReplyLimit) res.body.resize(kPushReplyLimit);
  if (res.status < 300 && !refused) return {};
  if (failure) {
    *failure = PushFailure{};
    failure->status = res.status;
    failure->reply = res.body;
    failure->notStored = refused;
  }
  if (refused) return Error(notStored.empty() ? std::string("对方未能保存") : "对方未能保存: " + notStored);
  char head[32];
  std::snprintf(head, sizeof head, "对方返回 %d: ", res.status);
  return Error(head + res.body);
}

}  // namespace vs
