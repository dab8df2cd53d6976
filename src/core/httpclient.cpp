/*
 * Runs HTTP requests through libcurl in two ways. httpDo drives one easy handle to its end and
 * gathers the reply in a ClientResponse; its callbacks reach the request and the reply through a
 * Ctx on the stack. StreamedGet puts its easy handle into a multi handle that moves on only inside
 * open() and read(), so the caller's thread does all the work. Callers run open() first, as it
 * sets the status that status() returns. Both ways share the one-time set-up of curl and the stall
 * window.
 */
#include "core/httpclient.h"

#include <curl/curl.h>

#include <cstring>
#include <string_view>
#include <mutex>

#include "base/text.h"
#include "core/http/tls.h"

namespace vs {

namespace {

// Runs before the first handle is made. Threads that make their first requests together wait here
// until the one set-up is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The stall window as curl's low-speed check: under one byte a second for
// the whole window ends the transfer. curl averages its speed over the last
// few seconds, so a transfer that stops dead is ended up to about five
// seconds after the window. Connecting moves no byte either, so it gets the
// same window (unless the request sets its own).
void setStallWindow(CURL* h, long stallMs) {
  if (stallMs <= 0) return;
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded up to whole seconds: 1500 ms becomes 2, and 1 ms becomes 1 rather than 0, which would
  // turn the check off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (stallMs + 999) / 1000);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, stallMs);
}

// Borrows the request and the reply; both outlive the transfer because httpDo returns only after
// it.
struct Ctx {
  const ClientRequest* req;
  ClientResponse* res;
  size_t bodyPos = 0;
  curl_off_t uploaded = 0;  // as last told to uploadProgress
};

// Fills as much of the buffer as the stream gives before the end; a network
// source hands out one socket read at a time.
long long fillFromStream(ByteStream& in, char* buf, size_t n, std::string& err) {
  // A count below n comes only from the end of the stream, and 0 only when nothing was left. On an
  // error the bytes gathered in this call are given up, as the request is aborted anyway.
  size_t got = 0;
  while (got < n) {
    long long k = in.read(buf + got, n - got);
    if (k == 0) break;
    if (k < 0) {
      err = in.error();
      if (err.empty()) err = "read error";
      return -1;
    }
    got += static_cast<size_t>(k);
  }
  return static_cast<long long>(got);
}

size_t onWrite(char* p, size_t sz, size_t n, void* ud) {
  auto* c = static_cast<Ctx*>(ud);
  size_t len = sz * n;
  // The test before the subtraction keeps the unsigned difference from wrapping. With maxReply 100
  // and 90 bytes kept, a piece of 30 adds 10.
  size_t room = c->req->maxReply > c->res->body.size() ? c->req->maxReply - c->res->body.size() : 0;
  c->res->body.append(p, std::min(room, len));
  // The full length is reported even when bytes were dropped; curl ends the transfer with a write
  // error on a smaller count.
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

// Returning 0 tells curl that the body is complete. A stream error therefore has to return the
// abort code, or a cut-off body could pass for a finished one.
size_t onRead(char* p, size_t sz, size_t n, void* ud) {
  auto* c = static_cast<Ctx*>(ud);
  size_t len = sz * n;
  if (c->req->bodyStream) {
    long long k = fillFromStream(*c->req->bodyStream, p, len, c->res->bodyError);
    if (k < 0) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(k);
  }
  size_t k = std::min(len, c->req->body.size() - c->bodyPos);
  std::memcpy(p, c->req->body.data() + c->bodyPos, k);
  c->bodyPos += k;
  return k;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* c = static_cast<Ctx*>(ud);
  if (c->req->cancelled && c->req->cancelled()) return 1;  // curl ends the transfer
  // curl calls this also when nothing was sent, so the count is passed on only when it grew.
  if (c->req->uploadProgress && ulnow > c->uploaded) {
    c->uploaded = ulnow;
    c->req->uploadProgress(static_cast<long long>(ulnow));
  }
  return 0;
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
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // An empty proxy string also overrides the proxy variables of the environment, which curl would
  // otherwise follow.
  if (!req.useProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  if (req.timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  // The desktops' self-signed certificates would fail the chain and host checks, so both are
  // turned off and the pin alone decides whether the server is the expected one. curl compares the
  // pin even with these checks off.
  if (!req.pinnedKey.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, req.pinnedKey.c_str());
    curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, http::kTlsCipherSuites);
  }
  if (!req.clientCertPEM.empty() && !req.clientKeyPEM.empty()) {
    // Not copied: the request outlives the transfer.
    curl_blob cert{const_cast<char*>(req.clientCertPEM.data()), req.clientCertPEM.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(req.clientKeyPEM.data()), req.clientKeyPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  setStallWindow(h, req.stallMs);
  // Has to come after setStallWindow, which sets the same option: the later value counts.
  if (req.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connectTimeoutMs);
  if (req.uploadProgress || req.cancelled) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    // curl leaves the progress callback uncalled unless this is set to 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  curl_slist* hdrs = nullptr;
  // POST and PUT count as having a body even when it is empty, so they go out with a length of 0.
  bool hasBody = req.bodyStream || !req.body.empty() || req.method == "POST" || req.method == "PUT";
  if (hasBody) {
    // Upload mode makes curl take the body from onRead. It would also name the method PUT, which
    // CURLOPT_CUSTOMREQUEST below replaces with the request's own.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ctx);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    long long len = req.bodyStream ? req.bodyLength : static_cast<long long>(req.body.size());
    if (len >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
    else hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    // A header with nothing after the colon removes curl's own, so the body is sent without
    // waiting for a "100 Continue".
    hdrs = curl_slist_append(hdrs, "Expect:");
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // The method name alone does not tell curl that the reply has no body; without this it would
  // wait for one.
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(h);
  // Only a failed transfer counts as an error. A 404 reply comes back with status 404 and an empty
  // error.
  if (rc != CURLE_OK) {
    res.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    res.pinMismatch = rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
  } else {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
  }
  // curl keeps only a pointer to the list, so it is freed after the transfer and not before.
  if (hdrs) curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return res;
}

// ---------------------------------------------------------------- streamed GET

struct StreamedGet::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* hdrs = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The bytes from pos to the end of pending have arrived but were not yet read.
  std::string pending;
  size_t pos = 0;
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  int status = 0;

  static size_t onWrite(char* p, size_t sz, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    self->pending.append(p, sz * n);
    // Body bytes can only follow the final headers, so open() need not wait longer.
    self->headersDone = true;
    return sz * n;
  }
  static size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    std::string_view line(p, sz * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      // The blank line also ends interim replies such as 100, whose status must not be taken for
      // the final one.
      if (code >= 200) self->headersDone = true;
    }
    return sz * n;
  }
  // Moves the transfer on by one step, without blocking while unread bytes are there. Otherwise it
  // waits up to 200 ms for the network, so callers repeat it until what they need has come.
  void pump() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
    if (!done && running == 0) {
      done = true;
      result = CURLE_OK;
    }
    if (!done && pending.size() == pos) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  std::string transportError() const { return errbuf[0] ? errbuf : curl_easy_strerror(result); }
};

StreamedGet::StreamedGet(const std::string& url, const http::HeaderList& headers, long timeoutMs,
                         const std::string& caFile, long stallMs)
    : impl_(std::make_unique<Impl>()) {
  globalInit();
  Impl& d = *impl_;
  d.easy = curl_easy_init();
  d.multi = curl_multi_init();
  // The constructor cannot return an error: a null handle stays in place, and open(), read() and
  // error() report it.
  if (!d.easy || !d.multi) return;
  for (const auto& [k, v] : headers) d.hdrs = curl_slist_append(d.hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(d.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(d.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(d.easy, CURLOPT_HTTPHEADER, d.hdrs);
  if (timeoutMs > 0) curl_easy_setopt(d.easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  setStallWindow(d.easy, stallMs);
  if (!caFile.empty()) curl_easy_setopt(d.easy, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(d.easy, CURLOPT_ERRORBUFFER, d.errbuf);
  curl_easy_setopt(d.easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
  curl_easy_setopt(d.easy, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(d.easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(d.easy, CURLOPT_HEADERDATA, &d);
  curl_multi_add_handle(d.multi, d.easy);
}

StreamedGet::~StreamedGet() {
  Impl& d = *impl_;
  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because the easy handle points to it.
  if (d.multi && d.easy) curl_multi_remove_handle(d.multi, d.easy);
  if (d.easy) curl_easy_cleanup(d.easy);
  if (d.multi) curl_multi_cleanup(d.multi);
  if (d.hdrs) curl_slist_free_all(d.hdrs);
}

std::string StreamedGet::open() {
  Impl& d = *impl_;
  if (!d.easy || !d.multi) return "curl init failed";
  while (!d.headersDone && !d.done) d.pump();
  // Body bytes that came with the headers stay in pending for read(). A reply such as 404 is no
  // error here; the caller looks at status().
  if (d.done && d.result != CURLE_OK) return d.transportError();
  long code = 0;
  curl_easy_getinfo(d.easy, CURLINFO_RESPONSE_CODE, &code);
  d.status = static_cast<int>(code);
  return {};
}

int StreamedGet::status() const { return impl_->status; }

long long StreamedGet::read(char* buf, size_t n) {
  Impl& d = *impl_;
  if (!d.easy || !d.multi) return -1;
  // The buffer is emptied only once all of it was read, then refilled. With 16 bytes pending and n
  // = 10, two calls return 10 and 6.
  while (d.pos == d.pending.size() && !d.done) {
    d.pending.clear();
    d.pos = 0;
    d.pump();
  }
  // Reached with nothing pending only after the transfer ended, so bytes that came before a
  // failure are handed out before the -1.
  if (d.pos == d.pending.size()) return d.result == CURLE_OK ? 0 : -1;
  size_t k = std::min(n, d.pending.size() - d.pos);
  std::memcpy(buf, d.pending.data() + d.pos, k);
  d.pos += k;
  return static_cast<long long>(k);
}

std::string StreamedGet::error() const {
  const Impl& d = *impl_;
  if (!d.easy || !d.multi) return "curl init failed";
  return d.done && d.result != CURLE_OK ? d.transportError() : std::string();
}

}  // namespace vs
