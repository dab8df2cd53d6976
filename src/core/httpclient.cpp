#include "core/httpclient.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "base/text.h"

namespace vs {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Ctx {
  const ClientRequest* req;
  ClientResponse* res;
  size_t bodyPos = 0;
};

size_t onWrite(char* p, size_t sz, size_t n, void* ud) {
  auto* c = static_cast<Ctx*>(ud);
  size_t len = sz * n;
  size_t room = c->req->maxReply > c->res->body.size() ? c->req->maxReply - c->res->body.size() : 0;
  c->res->body.append(p, std::min(room, len));
  return len;
}

size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* c = static_cast<Ctx*>(ud);
  size_t len = sz * n;
  std::string_view line(p, len);
  if (line.rfind("HTTP/", 0) == 0) {
    c->res->headers.clear();  // a new reply (after 100 Continue or a redirect)
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    c->res->headers.emplace_back(text::trimAsciiSpace(line.substr(0, colon)), text::trimAsciiSpace(line.substr(colon + 1)));
  return len;
}

size_t onRead(char* p, size_t sz, size_t n, void* ud) {
  auto* c = static_cast<Ctx*>(ud);
  size_t len = sz * n;
  if (c->req->bodyReader) {
    long long k = c->req->bodyReader(p, len);
    if (k < 0) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(k);
  }
  size_t k = std::min(len, c->req->body.size() - c->bodyPos);
  std::memcpy(p, c->req->body.data() + c->bodyPos, k);
  c->bodyPos += k;
  return k;
}

}  // namespace

std::string ClientResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (http::iequals(h.first, name)) return h.second;
  return {};
}

ClientResponse httpDo(const ClientRequest& req) {
  globalInit();
  ClientResponse res;
  CURL* h = curl_easy_init();
  if (!h) {
    res.error = "curl init failed";
    return res;
  }
  Ctx ctx{&req, &res};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  if (!req.useProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (req.timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  if (req.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connectTimeoutMs);

  curl_slist* hdrs = nullptr;
  bool hasBody = req.bodyReader || !req.body.empty() || req.method == "POST" || req.method == "PUT";
  if (hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ctx);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    long long len = req.bodyReader ? req.bodyLength : static_cast<long long>(req.body.size());
    if (len >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
    else hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    hdrs = curl_slist_append(hdrs, "Expect:");
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    res.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  } else {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
  }
  if (hdrs) curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return res;
}

}  // namespace vs
