#include "core/http/server.h"
#include "core/http/router.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/percent.h"
#include "base/text.h"
#include "core/bytestream.h"
#include "core/http/request_parser.h"
#include "core/http/server_common.h"

namespace vs::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kInBuf = 64 * 1024;         // receive buffer
constexpr size_t kGather = 16 * 1024;        // reply bytes gathered before sending
// Once this many connections were open at once and most have ended again,
// the memory their threads and buffers took is handed back to the system:
// the allocator keeps freed memory otherwise, and a burst of connections
// would leave the program that much larger for good.
constexpr size_t kTrimAfterBurst = 64;

bool timedOut(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace


class Connection final : public ReplySink {
 public:
  // `ssl`: the connection's TLS session once its handshake is done (owned
  // by the caller), null for plain HTTP.
  Connection(Server& s, int fd, std::string remote, Server::ConnState* state, SSL* ssl = nullptr)
      : srv_(s), fd_(fd), remote_(std::move(remote)), state_(state), ssl_(ssl), in_(new char[kInSize]) {
    if (ssl_) peerSignKey_ = peerSignKeyHex(ssl_);
  }

  // A new connection goes straight to its first request under the header timeout. Later rounds
  // have an idle phase first, unless bytes of the next request are already buffered.
  void run() {
    bool first = true;
    while (!srv_.closed_) {
      auto deadline = Clock::now() + srv_.opts_.headerTimeout;
      if (!first && avail() == 0) {
        // Idle between requests: wait for the next one's first byte. Only
        // here may the server take the connection back to make room.
        if (!Server::markIdle(*state_, true)) return;
        bool ready = waitReadable(Clock::now() + srv_.opts_.idleTimeout);
        // Taking the mode back comes first, because a reclaimed socket has been shut down and so
        // polls as readable too: readiness alone does not prove that a request came.
        if (!Server::markIdle(*state_, false) || !ready) return;
        // The header timeout starts again at the first byte, so time spent idle is not charged to
        // the request.
        deadline = Clock::now() + srv_.opts_.headerTimeout;
      }
      first = false;
      if (!serveOne(deadline)) {
        if (linger_) lingerClose();
        return;
      }
    }
  }

  // --- the reply's sink ---
  void note(const std::string& line) override { srv_.logLine(line); }

  bool sendAll(const char* p, size_t n) override {
    if (ssl_) return tlsSend(p, n);
    while (n > 0) {
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        return sendFailed(errno);
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  bool sendv(iovec* iov, int cnt) override {
    if (ssl_) return tlsSendv(iov, cnt);
    while (cnt > 0) {
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = cnt;
      ssize_t k = ::sendmsg(fd_, &mh, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        return sendFailed(errno);
      }
      advanceIovecs(iov, cnt, static_cast<size_t>(k));
    }
    return true;
  }

  bool sendFile(int fd, uint64_t off, uint64_t len) override {
    off_t o = static_cast<off_t>(off);
    if (ssl_) return copyFile(fd, o, len);  // the bytes pass through the cipher
    while (len > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(len, 1ull << 30));
      ssize_t k = ::sendfile(fd_, fd, &o, step);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) return copyFile(fd, o, len);
        return sendFailed(errno);
      }
      if (k == 0) return false;  // file shorter than promised
      len -= static_cast<uint64_t>(k);
    }
    return true;
  }

  bool peerGone(int timeoutMs) override {
    pollfd p{fd_, POLLRDHUP, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return errno != EINTR ? true : false;
    if (r == 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  // The body of the request being served, as its handler reads it: from the
  // input buffer and the socket, unframed by the parser when chunked.
  class Body final : public ByteStream {
   public:
    Body(Connection& c, bool isChunked) : conn(c), chunked(isChunked) {}
    long long read(char* buf, size_t n) override { return conn.readBody(*this, buf, n); }
    long long readToPipe(int pipeFd, size_t n) override { return conn.spliceBody(*this, pipeFd, n); }
    std::string error() const override { return failure; }

    Connection& conn;
    const bool chunked;
    bool expectContinue = false;  // the first read answers "Expect: 100-continue"
    bool continueSent = false;
    std::string failure;  // why reading failed
  };

  bool bodyDone(const Body& b) const { return b.chunked ? parser_->bodyDone() : remaining_ == 0; }

  // Body::read: up to n bytes of the body as framed, 0 at its end, -1 with
  // the reason in r.failure.
  long long readBody(Body& r, char* buf, size_t n) {
    if (!r.failure.empty()) return -1;
    if (bodyDone(r)) return 0;
    if (n == 0) return 0;
    if (!answerContinue(r)) return -1;
    if (!r.chunked) {
      uint64_t want = std::min<uint64_t>(n, remaining_);
      size_t got = 0;
      if (avail() > 0) {
        got = std::min<size_t>(want, avail());
        std::memcpy(buf, in_.get() + start_, got);
        start_ += got;
      } else {
        ssize_t k = recvSome(buf, want);
        if (k == 0) return fail(r, "unexpected EOF");
        if (k < 0) return failRead(r, errno);
        got = static_cast<size_t>(k);
      }
      remaining_ -= got;
      return got;
    }
    // Chunked: let the parser unframe into the caller's buffer.
    RequestParser::Input input{[this] { return std::string_view(in_.get() + start_, avail()); },
                               [this](size_t k) { start_ += k; }, [this] { return fillMore(); }};
    std::string bad;
    long long got = parser_->readChunked(buf, n, input, bad);
    if (got == -1) return fail(r, std::move(bad));
    if (got == -2) return failRead(r, errno);
    return got;
  }

  // The first read of a body that waits for "100 Continue" sends it; false
  // (and the body failed) when it cannot go.
  bool answerContinue(Body& r) {
    if (!r.expectContinue || r.continueSent) return true;
    r.continueSent = true;
    static const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!sendAll(k100, sizeof(k100) - 1)) {
      fail(r, "connection reset");
      return false;
    }
    return true;
  }

  // Body::readToPipe: up to n bytes of a body of declared length spliced
  // from the socket into the pipe, as readBody counts and fails them (a
  // splice that waits the whole no-progress time ends the body as stalled).
  // Bytes already in the input buffer, chunked bodies and TLS go through
  // readBody (kNoDirectMove).
  long long spliceBody(Body& r, int pipeFd, size_t n) {
    if (!r.failure.empty()) return -1;
    if (bodyDone(r) || n == 0) return 0;
    if (r.chunked || ssl_ || avail() > 0) return kNoDirectMove;
    if (!answerContinue(r)) return -1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    for (;;) {
      ssize_t k = ::splice(fd_, nullptr, pipeFd, nullptr, want, SPLICE_F_MOVE);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && timedOut(errno)) recvTimedOut_ = true;
      if (k == 0) return fail(r, "unexpected EOF");
      if (k < 0) return failRead(r, errno);
      remaining_ -= static_cast<uint64_t>(k);
      return k;
    }
  }

  bool copyFile(int fd, off_t o, uint64_t len) {
    return copyFileThrough(fd, o, len, [this](const char* p, size_t n) { return sendAll(p, n); });
  }

  size_t avail() const { return end_ - start_; }

  // The input buffer: a request head may take kRequestHeadLimit, and up to kInBuf
  // more is read with it. Its pages are touched only as bytes arrive.
  static constexpr size_t kInSize = kInBuf + kRequestHeadLimit;

  // What stopped a request for want of progress: its body or its reply.
  enum class Stall { kNone, kBody, kReply };

  // A read of the body failed with errno `err` (or found the end, err 0).
  long long failRead(Body& r, int err) {
    if (recvTimedOut_) {
      stall_ = Stall::kBody;
      return fail(r, std::string(kStalledPrefix) + "no body byte for " + spanText(srv_.opts_.noProgressTimeout));
    }
    if (err == 0) return fail(r, "unexpected EOF");
    return fail(r, std::string("read: ") + std::strerror(err));
  }

  bool sendFailed(int err) {
    if (timedOut(err)) stall_ = Stall::kReply;
    return false;
  }

  // One line for a request ended for want of progress.
  void noteStall(const Request& req, const std::string& path, const Response& res) {
    srv_.logLine(
        stalledRequestLine(stall_ == Stall::kBody, req, path, res, srv_.opts_.noProgressTimeout, remote_));
  }

  void lingerClose() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    auto end = Clock::now() + kLingerTotal;
    char sink[16384];
    while (!srv_.closed_ && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerQuiet).count());
      int r = ::poll(&p, 1, std::min(wait, msLeft(end)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      if (recvSome(sink, sizeof sink) <= 0) return;
    }
  }

  long long fail(Body& r, std::string why) {
    r.failure = std::move(why);
    broken_ = true;
    return -1;
  }

  // A blocking read that waited the whole no-progress timeout (the socket's
  // receive timeout) fails with EAGAIN and marks recvTimedOut_.
  ssize_t recvSome(char* p, size_t n, int flags = 0) {
    if (ssl_) return tlsRecv(p, n, flags);
    for (;;) {
      ssize_t k = ::recv(fd_, p, n, flags);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && !(flags & MSG_DONTWAIT) && timedOut(errno)) recvTimedOut_ = true;
      return k;
    }
  }

  // Reads more into the input buffer (compacting it first): 1 when it did,
  // 0 when MSG_DONTWAIT found nothing yet, -1 on EOF, error or a full buffer
  // (errno then is 0 for EOF and a full buffer).
  int fillMore(int flags) {
    if (start_ > 0) {
      std::memmove(in_.get(), in_.get() + start_, avail());
      end_ -= start_;
      start_ = 0;
    }
    errno = 0;
    if (end_ == kInSize) return -1;
    ssize_t k = recvSome(in_.get() + end_, kInSize - end_, flags);
    if (k < 0 && (flags & MSG_DONTWAIT) && timedOut(errno)) return 0;
    if (k == 0) errno = 0;
    if (k <= 0) return -1;
    end_ += static_cast<size_t>(k);
    return 1;
  }
  bool fillMore() { return fillMore(0) > 0; }

  bool waitReadable(Clock::time_point deadline) {
    if (ssl_ && SSL_has_pending(ssl_)) return true;
    for (;;) {
      if (srv_.closed_) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, std::min(msLeft(deadline), 1000));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      if (Clock::now() >= deadline) return false;
    }
  }

  // --- TLS: the same reads and writes through the session ---

  // As recv: the count, 0 at the end, -1 with errno (EAGAIN when the
  // receive timeout passed or, with MSG_DONTWAIT, nothing is there yet).
  ssize_t tlsRecv(char* p, size_t n, int flags) {
    if ((flags & MSG_DONTWAIT) && !SSL_has_pending(ssl_)) {
      pollfd pf{fd_, POLLIN, 0};
      int r = ::poll(&pf, 1, 0);
      if (r == 0) {
        errno = EAGAIN;
        return -1;
      }
    }
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int k = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (k > 0) {
        size_t got = static_cast<size_t>(k);
        if (got < n && SSL_has_pending(ssl_)) got += tlsReadBuffered(p + got, n - got);
        return static_cast<ssize_t>(got);
      }
      int e = SSL_get_error(ssl_, k);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || (e == SSL_ERROR_SYSCALL && timedOut(errno))) {
        if (!(flags & MSG_DONTWAIT)) recvTimedOut_ = true;
        errno = EAGAIN;
        return -1;
      }
      if (e != SSL_ERROR_SYSCALL) errno = EPROTO;
      ERR_clear_error();
      return -1;
    }
  }

  // A read yields one record at most (16 KiB), while the session reads the
  // socket ahead in bigger steps: the further records it already holds, and
  // what the socket has at hand, into up to n bytes without waiting. The
  // socket is non-blocking meanwhile, so a record that has not come whole
  // waits for the next read; a failure shows there too.
  size_t tlsReadBuffered(char* p, size_t n) {
    const int fl = ::fcntl(fd_, F_GETFL);
    const bool nonBlocking = fl >= 0 && ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK) == 0;
    size_t got = 0;
    while (nonBlocking && got < n && SSL_has_pending(ssl_)) {
      size_t more = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_, p + got, std::min<size_t>(n - got, 1 << 30), &more) != 1 || more == 0) break;
      got += more;
    }
    ERR_clear_error();
    if (nonBlocking) ::fcntl(fd_, F_SETFL, fl);
    return got;
  }

  bool tlsSend(const char* p, size_t n) {
    while (n > 0) {
      ERR_clear_error();
      errno = 0;
      int k = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (k > 0) {
        p += k;
        n -= static_cast<size_t>(k);
        continue;
      }
      int e = SSL_get_error(ssl_, k);
      if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && timedOut(errno)))
        return sendFailed(EAGAIN);
      return sendFailed(errno ? errno : EPIPE);
    }
    return true;
  }

  // Small buffers (a header and the first body bytes) go as one record.
  bool tlsSendv(iovec* iov, int cnt) {
    constexpr size_t kJoin = 16 * 1024;
    std::string joined;
    for (int i = 0; i < cnt; ++i) {
      const char* b = static_cast<const char*>(iov[i].iov_base);
      size_t len = iov[i].iov_len;
      if (joined.size() + len <= kJoin) {
        joined.append(b, len);
        continue;
      }
      if (!joined.empty() && !tlsSend(joined.data(), joined.size())) return false;
      joined.clear();
      if (!tlsSend(b, len)) return false;
    }
    return joined.empty() || tlsSend(joined.data(), joined.size());
  }

  void simpleReply(const std::string& out) { sendAll(out.data(), out.size()); }

  // Serves one request; false when the connection must close.
  bool serveOne(Clock::time_point deadline) {
    if (!readHead(deadline)) return false;
    std::string rawPath;
    std::optional<RequestHead> head = takeHead(rawPath);
    if (!head) {
      simpleReply(headErrorReply(RequestParser::Head::kBad));
      return false;
    }
    Body body(*this, parser_->chunked());
    Request req(std::move(*head), body);
    body.expectContinue = iequals(req.header("Expect"), "100-continue");
    req.setBodyLimit(srv_.opts_.bodyLimit ? srv_.opts_.bodyLimit(cleanPath(req.path())) : 0);

    Response res(*this);
    startReply(req, res);
    runHandler(req, res);
    if (!bodyDone(body) && !broken_ && !drainBody(body)) {
      res.closeAfter_ = true;
      linger_ = true;
    }
    bool keep = res.finish();
    if (stall_ != Stall::kNone) {
      noteStall(req, rawPath, res);
      return false;
    }
    return keep && !broken_ && !srv_.closed_;
  }

  // Reads the request head into a new parser; false (after a 431 or 400
  // where one is due) when the connection must close.
  bool readHead(Clock::time_point deadline) {
    parser_ = std::make_unique<RequestParser>();
    for (;;) {
      if (avail() > 0) {
        size_t used = 0;
        RequestParser::Head h = parser_->feedHead(in_.get() + start_, avail(), used);
        start_ += used;
        if (h == RequestParser::Head::kDone) return true;
        if (h != RequestParser::Head::kMore) {
          simpleReply(headErrorReply(h));
          return false;
        }
      }
      if (end_ == kInSize && start_ == 0) {
        simpleReply(headErrorReply(RequestParser::Head::kTooLarge));
        return false;
      }
      // Most often the bytes are there already (the idle wait saw them):
      // read first, and wait only when there is nothing yet.
      int got = fillMore(MSG_DONTWAIT);
      if (got < 0) return false;
      if (got == 0 && (!waitReadable(deadline) || fillMore(0) <= 0)) return false;
    }
  }

  // The parsed head as the request's, its target taken apart, and the body's
  // framing: a declared length (which the reads count down) or chunks.
  std::optional<RequestHead> takeHead(std::string& rawPath) {
    std::optional<RequestHead> head = parser_->takeHead(remote_, rawPath);
    if (!head) return head;
    head->tls = ssl_ != nullptr;
    head->peerSignKey = peerSignKey_;
    remaining_ = head->contentLength.value_or(0);
    return head;
  }

  // The reply goes out on this connection, in the request's version, closing
  // it afterwards when the client asked for that.
  void startReply(const Request& req, Response& res) {
    res.version_ = req.version();
    res.head_ = req.method() == "HEAD";
    res.closeAfter_ = wantsClose(req);
  }

  // A handler that throws is answered 500 (when nothing was sent yet) and
  // the connection closed.
  void runHandler(Request& req, Response& res) {
    try {
      srv_.handler_(req, res);
    } catch (const std::exception& e) {
      std::printf("[VeltoSend] HTTP panic recovered: %s\n", e.what());
      std::fflush(stdout);
      if (!res.headerSent_) {
        res.headers_.clear();
        res.buf_.clear();
        res.setStatus(500);
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
        res.write("500 Internal Server Error");
      }
      res.closeAfter_ = true;
    }
  }

  // What is left of the body: drain a little, otherwise close. True when
  // the rest was read and dropped.
  bool drainBody(const Body& body) {
    if (body.chunked || remaining_ > kDrainLimit || (body.expectContinue && !body.continueSent)) return false;
    char sink[16384];
    while (remaining_ > 0) {
      size_t want = std::min<uint64_t>(sizeof sink, remaining_);
      if (avail() > 0) {
        size_t k = std::min(avail(), want);
        start_ += k;
        remaining_ -= k;
      } else {
        if (!waitReadable(Clock::now() + std::chrono::seconds(5))) return false;
        ssize_t k = recvSome(sink, want);
        if (k <= 0) return false;
        remaining_ -= static_cast<uint64_t>(k);
      }
    }
    return true;
  }

  Server& srv_;
  int fd_;
  std::string remote_;
  Server::ConnState* state_;  // its entry in the server's map, there while this runs
  SSL* ssl_;                  // null for plain HTTP
  std::string peerSignKey_;   // of the TLS client certificate, "" when none
  std::unique_ptr<char[]> in_;  // kInSize bytes
  size_t start_ = 0, end_ = 0;
  uint64_t remaining_ = 0;
  bool broken_ = false;
  bool linger_ = false;
  bool recvTimedOut_ = false;
  Stall stall_ = Stall::kNone;
  std::unique_ptr<RequestParser> parser_;
};

// ---------------------------------------------------------------- Request

Request::Request(RequestHead head, ByteStream& body)
    : method_(std::move(head.method)),
      target_(std::move(head.target)),
      path_(std::move(head.path)),
      rawQuery_(std::move(head.rawQuery)),
      remoteAddr_(std::move(head.remoteAddr)),
      tls_(head.tls),
      peerSignKey_(std::move(head.peerSignKey)),
      headers_(std::move(head.headers)),
      version_(head.version),
      contentLength_(head.contentLength),
      bodyDone_(head.contentLength == 0u),
      body_(&body) {
  host_ = header("Host");
}

long long Request::readSource(char* buf, size_t n) {
  long long k = body_->read(buf, n);
  if (k < 0) {
    bodyError_ = body_->error();
    if (bodyError_.empty()) bodyError_ = "read error";
  } else if (k == 0) {
    bodyDone_ = true;
  }
  return k;
}

long long Request::readBody(char* buf, size_t n) {
  if (!bodyError_.empty()) return -1;
  if (bodyDone_ || n == 0) return 0;
  static const char kTooLarge[] = "http: request body too large";
  if (contentLength_ && *contentLength_ > bodyLimit_) {
    bodyError_ = kTooLarge;
    return -1;
  }
  if (bodyRead_ >= bodyLimit_) {
    // At the limit with the body still open: one more byte means too large.
    char probe;
    long long k = readSource(&probe, 1);
    if (k <= 0) return k;
    bodyError_ = kTooLarge;
    return -1;
  }
  if (n > bodyLimit_ - bodyRead_) n = static_cast<size_t>(bodyLimit_ - bodyRead_);
  long long k = readSource(buf, n);
  if (k > 0) bodyRead_ += static_cast<uint64_t>(k);
  return k;
}

long long Request::readBodyToPipe(int pipeFd, size_t n) {
  if (!bodyError_.empty()) return -1;
  if (bodyDone_ || n == 0) return 0;
  // At or over the limit readBody says what follows.
  if ((contentLength_ && *contentLength_ > bodyLimit_) || bodyRead_ >= bodyLimit_) return kNoDirectMove;
  if (n > bodyLimit_ - bodyRead_) n = static_cast<size_t>(bodyLimit_ - bodyRead_);
  long long k = body_->readToPipe(pipeFd, n);
  if (k == kNoDirectMove) return k;
  if (k < 0) {
    bodyError_ = body_->error();
    if (bodyError_.empty()) bodyError_ = "read error";
  } else if (k == 0) {
    bodyDone_ = true;
  } else {
    bodyRead_ += static_cast<uint64_t>(k);
  }
  return k;
}

// Appends to out and leaves there whatever arrived before a failure.
bool Request::readAll(std::string& out, uint64_t limit) {
  uint64_t saved = bodyLimit_;
  // The argument can only tighten the route's limit, and the route's value is restored on failure
  // too.
  if (limit < bodyLimit_) bodyLimit_ = limit;
  char buf[16384];
  bool ok = true;
  for (;;) {
    long long k = readBody(buf, sizeof buf);
    if (k == 0) break;
    if (k < 0) { ok = false; break; }
    out.append(buf, static_cast<size_t>(k));
  }
  bodyLimit_ = saved;
  return ok;
}

// ---------------------------------------------------------------- Response

void Response::setHeader(std::string_view name, std::string_view value) {
  // Removes every field of that name in whatever case, so exactly one remains, at the end of the
  // list.
  delHeader(name);
  headers_.emplace_back(std::string(name), std::string(value));
}

// Keeps earlier fields of the same name, as repeated ones such as Set-Cookie need.
void Response::addHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(std::string(name), std::string(value));
}

void Response::delHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return iequals(h.first, name); });
}

// Gives the first match. An absent field and an empty one look the same to the caller.
std::string Response::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (iequals(h.first, name)) return h.second;
  return {};
}

namespace {
// Guesses a type from the first bytes of the reply: the PNG signature, then HTML openings after
// leading blanks in any letter case, then text or binary. "\n <HTML>" is HTML, while a NUL among
// the first 512 bytes gives application/octet-stream.
const char* sniffType(std::string_view b) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return "image/png";
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  std::string_view s = b.substr(i);
  auto starts = [&](std::string_view p) {
    if (s.size() < p.size()) return false;
    return iequals(s.substr(0, p.size()), p);
  };
  if (starts("<!DOCTYPE HTML") || starts("<html") || starts("<head") || starts("<body"))
    return "text/html; charset=utf-8";
  // Bytes from 0x80 up are let through, so UTF-8 text still counts as text.
  for (unsigned char c : b.substr(0, 512))
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}
}  // namespace

namespace {
// CR or LF would end a field early and let a value write fields of its own
// (a Set-Cookie, a second reply); NUL cuts it short in some readers.
bool unsafeFieldText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }
}  // namespace

void Response::refuseUnsafeHeaders() {
  std::string field;
  for (const auto& [k, v] : headers_)
    if (unsafeFieldText(k) || unsafeFieldText(v)) {
      field = unsafeFieldText(k) ? "(a name)" : k;
      break;
    }
  std::string line = "reply to be sent with CR, LF or NUL in the header field " + field + ": answered 500 instead";
  out_->note(line);
  headers_.clear();
  status_ = 500;
  buf_ = "500 Internal Server Error\n";
  bodyBytes_ = buf_.size();
  declaredLength_.reset();
  headers_.emplace_back("Content-Type", "text/plain; charset=utf-8");
  headers_.emplace_back("X-Content-Type-Options", "nosniff");
  headers_.emplace_back("Content-Length", std::to_string(buf_.size()));
  closeAfter_ = true;
  refused_ = true;
}

bool Response::sendHeader(bool final) {
  for (const auto& [k, v] : headers_)
    if (unsafeFieldText(k) || unsafeFieldText(v)) {
      refuseUnsafeHeaders();
      break;
    }
  int st = status();
  bool bodyAllowed = !(st / 100 == 1 || st == 204 || st == 304);
  std::string cl = header("Content-Length");
  if (!cl.empty()) {
    try {
      declaredLength_ = std::stoull(cl);
    } catch (...) {
      delHeader("Content-Length");
      cl.clear();
    }
  }
  if (bodyAllowed && header("Content-Type").empty() && !buf_.empty()) setHeader("Content-Type", sniffType(buf_));
  if (bodyAllowed && cl.empty()) {
    if (final) {
      if (!head_ || bodyBytes_ > 0) setHeader("Content-Length", std::to_string(head_ ? bodyBytes_ : buf_.size()));
    } else if (version_ >= 11) {
      chunked_ = true;
      setHeader("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;
    }
  }
  if (!bodyAllowed) delHeader("Content-Length");
  std::string out;
  out.reserve(256 + buf_.size());
  out += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(st);
  out += ' ';
  out += reasonPhrase(st);
  out += "\r\n";
  bool hasConn = false, hasDate = false;
  for (const auto& [k, v] : headers_) {
    if (iequals(k, "Connection")) {
      hasConn = true;
      if (closeAfter_) continue;
    }
    if (iequals(k, "Date")) hasDate = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (closeAfter_) out += "Connection: close\r\n";
  else if (!hasConn && version_ < 11) out += "Connection: keep-alive\r\n";
  if (!hasDate) {
    out += "Date: ";
    out += httpDate(std::time(nullptr));
    out += "\r\n";
  }
  out += "\r\n";
  headerSent_ = true;
  if (head_ || !bodyAllowed) {
    buf_.clear();
    bool sent = sendRaw(out);
    if (refused_) broken_ = true;
    return sent && !refused_;
  }
  if (chunked_ && !buf_.empty()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", buf_.size());
    out += hex;
    out += buf_;
    out += "\r\n";
  } else {
    out += buf_;
  }
  buf_.clear();
  bool sent = sendRaw(out);
  // The handler's body of a refused reply is never sent.
  if (refused_) broken_ = true;
  return sent && !refused_;
}

bool Response::sendRaw(std::string_view data) {
  if (broken_) return false;
  if (!out_->sendAll(data.data(), data.size())) broken_ = true;
  return !broken_;
}

bool Response::sendBuffered(bool final) {
  if (!headerSent_) return sendHeader(final);
  if (buf_.empty() || head_) {
    buf_.clear();
    return !broken_;
  }
  bool ok;
  if (chunked_) {
    char hex[32];
    int n = std::snprintf(hex, sizeof hex, "%zx\r\n", buf_.size());
    iovec iov[3] = {{hex, static_cast<size_t>(n)}, {buf_.data(), buf_.size()}, {const_cast<char*>("\r\n"), 2}};
    ok = out_->sendv(iov, 3);
    if (!ok) broken_ = true;
  } else {
    ok = sendRaw(buf_);
  }
  buf_.clear();
  return ok;
}

bool Response::write(std::string_view data) {
  if (broken_) return false;
  bodyBytes_ += data.size();
  if (head_) return true;
  if (data.size() < kGather) {
    buf_.append(data);
    if (buf_.size() >= kGather) return sendBuffered(false);
    return true;
  }
  if (!sendBuffered(false)) return false;
  if (chunked_) {
    char hex[32];
    int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    iovec iov[3] = {{hex, static_cast<size_t>(n)}, {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
    if (!out_->sendv(iov, 3)) broken_ = true;
    return !broken_;
  }
  return sendRaw(data);
}

// Sends the head if it is still due, after which status and fields can no longer change. Without a
// declared length the body becomes chunked, or ends by closing on HTTP/1.0.
bool Response::flush() { return sendBuffered(false); }

bool Response::sendFile(int fd, uint64_t offset, uint64_t len) {
  if (!sendBuffered(false)) return false;
  bodyBytes_ += len;
  if (head_ || len == 0) return true;
  if (chunked_) {
    char hex[32];
    int n = std::snprintf(hex, sizeof hex, "%llx\r\n", static_cast<unsigned long long>(len));
    if (!out_->sendAll(hex, n)) return broken_ = true, false;
  }
  if (!out_->sendFile(fd, offset, len)) return broken_ = true, false;
  if (chunked_ && !out_->sendAll("\r\n", 2)) return broken_ = true, false;
  return true;
}

bool Response::clientGone() {
  if (broken_) return true;
  return out_->peerGone(0);
}

bool Response::waitClientGone(std::chrono::milliseconds timeout) {
  if (broken_) return true;
  return out_->peerGone(static_cast<int>(timeout.count()));
}

void Response::replaceWithServerError() {
  if (!headerSent_) {
    headers_.clear();
    buf_.clear();
    setStatus(500);
    setHeader("Content-Type", "text/plain; charset=utf-8");
    write("500 Internal Server Error");
  }
  closeAfter_ = true;
}

// Completes the reply and returns whether the connection may carry another request.
bool Response::finish() {
  if (!headerSent_) {
    // Nothing was sent so far, so the whole reply goes out together with its exact length.
    sendHeader(true);
  } else {
    sendBuffered(true);
    if (chunked_ && !head_) sendRaw("0\r\n\r\n");
  }
  // With 100 bytes declared and 80 written, the client would take the start of the next reply as
  // the missing 20, so the connection must not be reused.
  if (declaredLength_ && !head_ && bodyBytes_ != *declaredLength_) closeAfter_ = true;
  return !closeAfter_ && !broken_;
}

// ---------------------------------------------------------------- Server

Server::Server(ServerOptions opts, Handler handler) : opts_(std::move(opts)), handler_(std::move(handler)) {}

Server::~Server() { stop(); }

void Server::stop() {
  close();
  if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) acceptThread_.join();
  if (wakeFd_ >= 0 && !acceptThread_.joinable()) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  // Connection threads refer to the server: wait until the last one ends
  // (close() has shut their sockets, so they end promptly).
  connThreads_.close();
}

Error Server::listen() {
  asio::io_context ioc;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(opts_.address, ec);
  if (ec) return Error("listen tcp " + opts_.address + ": " + ec.message());
  asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(opts_.port));
  asio::ip::tcp::acceptor acc(ioc);
  std::string where = (addr.is_v6() ? "[" + opts_.address + "]" : opts_.address) + ":" + std::to_string(opts_.port);
  acc.open(ep.protocol(), ec);
  if (ec) return Error("listen tcp " + where + ": socket: " + ec.message());
  // Lets an IPv6 wildcard address accept IPv4 clients too. Failures of these two options are not
  // fatal: bind() overwrites ec before it is checked.
  if (addr.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Error("listen tcp " + where + ": bind: " + ec.message());
  acc.listen(opts_.backlog, ec);
  if (ec) return Error("listen tcp " + where + ": listen: " + ec.message());
  // Takes the descriptor out of Asio, so that the acceptor's destructor does not close it; the
  // rest of the server uses plain system calls.
  listenFd_ = acc.release(ec);
  if (ec) return Error("listen tcp " + where + ": " + ec.message());
  return {};
}

std::string Server::listenAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (listenFd_ < 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<size_t>(len, ep.capacity()));
  ep.resize(len);
  return endpointText(ep);
}

// Asks the socket rather than the options, so a configured port 0 gives the port the system chose.
// Returns 0 when not listening.
int Server::boundPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (listenFd_ < 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

size_t Server::openConnections() const {
  std::lock_guard lk(mu_);
  // Includes reclaimed connections whose threads have not ended yet.
  return active_;
}

size_t Server::idleConnections() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [fd, c] : conns_)
    if (c.mode.load() == ConnState::kIdle) ++n;
  return n;
}

// Connection threads read both members without a lock, so this belongs before start().
void Server::setHandler(Handler handler, std::function<uint64_t(const std::string&)> bodyLimit) {
  handler_ = std::move(handler);
  opts_.bodyLimit = std::move(bodyLimit);
}

void Server::start() {
  // Created before the thread, whose poll set includes it; close() writes to it to end the wait.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptThread_ = std::thread([this] {
    std::string error;
    // An exception leaving a thread would terminate the process, so it is turned into an error
    // text for onServeError.
    try {
      error = acceptLoop();
    } catch (const std::exception& e) {
      error = std::string("panic: ") + e.what();
    } catch (...) {
      error = "panic";
    }
    if (!error.empty() && !closed_ && opts_.onServeError) opts_.onServeError(error);
  });
}

std::string Server::acceptLoop() {
  int fl = ::fcntl(listenFd_, F_GETFL);
  // The accept loop below runs until the queue is empty, and on a blocking listener the last
  // accept4() would hang.
  if (fl >= 0) ::fcntl(listenFd_, F_SETFL, fl | O_NONBLOCK);
  std::string error;
  while (!closed_) {
    std::vector<pollfd> pfds;
    pfds.push_back({listenFd_, POLLIN, 0});
    pfds.push_back({wakeFd_, POLLIN, 0});
    // Slots 0 and 1 are fixed, so refused_[i] is found at pfds[i + 2].
    for (const auto& r : refused_) pfds.push_back({r.fd, POLLIN, 0});
    // The shorter wait lets the deadlines of refused connections expire on time.
    int n = ::poll(pfds.data(), pfds.size(), refused_.empty() ? 1000 : 200);
    if (closed_) break;
    if (n < 0 && errno != EINTR) {
      error = std::string("poll: ") + std::strerror(errno);
      break;
    }
    std::vector<short> revents;
    for (size_t i = 2; i < pfds.size(); ++i) revents.push_back(n > 0 ? pfds[i].revents : 0);
    // Runs before new connections are admitted, since refuse() appends to refused_ and revents
    // matches the list as it was polled. It also runs after a timeout, to close those past their
    // deadline.
    readRefused(revents);
    if (n <= 0 || !(pfds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;

    // Every connection waiting is taken at once: when many open together,
    // the last must not wait for this thread's turn on the CPU once per
    // connection before them.
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // On Linux the new socket does not inherit the listener's O_NONBLOCK, so served connections
      // use blocking calls.
      int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (closed_ || errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // A shortage that may pass. The pause is needed because the listener stays readable and
        // poll() would return at once, over and over.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          break;
        }
        error = std::string("accept: ") + std::strerror(errno);
        break;
      }
      admit(fd, ss, len);
    }
    if (!error.empty()) break;
  }
  for (const auto& r : refused_) ::close(r.fd);
  refused_.clear();
  return error;
}

// A connection just accepted: served on a thread of its own, or refused
// when the server, the share of its address or the room left to callers
// from outside is full and no idle connection can make room.
void Server::admit(int fd, const sockaddr_storage& ss, socklen_t len) {
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<size_t>(len, ep.capacity()));
  ep.resize(len);
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  const std::string ip = addr.to_string();
  const bool local = opts_.isLocal ? opts_.isLocal(ip) : addr.is_loopback();
  std::string group = local ? std::string() : addressGroup(ip);

  bool serve = false, reclaimed = false;
  Note why = Note::kLimit;
  ConnState* state = nullptr;
  {
    std::lock_guard lk(mu_);
    const size_t outsideRoom = opts_.maxConnections - std::min(opts_.localReserve, opts_.maxConnections);
    auto mine = local ? perGroup_.end() : perGroup_.find(group);
    // The narrowest limit reached decides which idle connection may make room.
    if (closed_) {
      // Closing: close() shuts down only the connections already listed.
      ::close(fd);
      return;
    } else if (mine != perGroup_.end() && mine->second >= opts_.maxPerAddress) {
      why = Note::kShare;
      serve = reclaimed = reclaimOldestIdleLocked([&](const ConnState& c) { return !c.local && c.group == group; });
    } else if (!local && fromOutside_ >= outsideRoom) {
      why = Note::kReserve;
      serve = reclaimed = reclaimOldestIdleLocked([](const ConnState& c) { return !c.local; });
    } else if (counted_ >= opts_.maxConnections) {
      serve = reclaimed = reclaimOldestIdleLocked([](const ConnState&) { return true; });
    } else {
      serve = true;
    }
    if (serve) {
      state = &conns_[fd];  // a new entry: the fd of an ended connection left the map before its close
      state->local = local;
      state->group = group;
      ++active_;
      ++counted_;
      if (!local) {
        ++fromOutside_;
        ++perGroup_[group];
      }
      peak_ = std::max(peak_, active_);
    }
  }
  if (!serve) {
    refuse(fd);
    noteLimit(why, true, group);
    return;
  }
  if (reclaimed) noteLimit(why, false, group);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Blocking reads and writes of a request give up after this long without
  // a byte (the request is then ended): set once here, it costs the body
  // and the reply no call of their own.
  if (long long ms = opts_.noProgressTimeout.count(); ms > 0) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  std::string remote = endpointText(ep);
  if (!connThreads_.run([this, fd, state, remote = std::move(remote)] { serveConnection(fd, remote, state); })) {
    std::lock_guard lk(mu_);
    uncountLocked(*state);
    conns_.erase(fd);
    --active_;
    ::close(fd);
  }
}

void Server::uncountLocked(const ConnState& state) {
  --counted_;
  if (state.local) return;
  --fromOutside_;
  auto it = perGroup_.find(state.group);
  if (it != perGroup_.end() && --it->second == 0) perGroup_.erase(it);
}

// Moves a connection between busy and idle; false means the accept thread has reclaimed it and its
// own thread must end.
bool Server::markIdle(ConnState& state, bool idle) {
  if (idle) {
    // Stored before the mode changes, so whoever sees the connection as idle also sees the time
    // this idle spell began.
    state.idleSince.store(Clock::now().time_since_epoch().count());
    int busy = ConnState::kBusy;
    return state.mode.compare_exchange_strong(busy, ConnState::kIdle);
  }
  int was = ConnState::kIdle;
  return state.mode.compare_exchange_strong(was, ConnState::kBusy);
}

bool Server::reclaimOldestIdleLocked(const std::function<bool(const ConnState&)>& fits) {
  // A connection may wake (its next request came) while it is chosen: the
  // change of its mode decides, and one that woke first is passed over.
  for (;;) {
    auto oldest = conns_.end();
    int64_t since = 0;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second.mode.load() != ConnState::kIdle || !fits(it->second)) continue;
      int64_t t = it->second.idleSince.load();
      if (oldest == conns_.end() || t < since) oldest = it, since = t;
    }
    if (oldest == conns_.end()) return false;
    int idle = ConnState::kIdle;
    if (!oldest->second.mode.compare_exchange_strong(idle, ConnState::kReclaimed)) continue;
    // It no longer counts; its thread sees the mark and ends, and the fd
    // stays open until then, so it cannot be reused under the thread's feet.
    uncountLocked(oldest->second);
    ::shutdown(oldest->first, SHUT_RDWR);
    return true;
  }
}

void Server::refuse(int fd) {
  static const char kBody[] = "503 Service Unavailable: too many connections, try again shortly\n";
  // The send does not wait: refusing happens on the accept thread, and a slow client must not hold
  // up the others.
  std::string out = std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Retry-After: 5\r\nConnection: close\r\nDate: ") +
                    httpDate(std::time(nullptr)) + "\r\nContent-Length: " + std::to_string(sizeof kBody - 1) +
                    "\r\n\r\n" + kBody;
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  if (refused_.size() >= kMaxRefused) {
    ::close(fd);
    return;
  }
  // readRefused() receives until nothing is left, which would block the accept thread on a
  // blocking socket.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  // The deadline is fixed here; bytes that arrive later do not extend it.
  refused_.push_back({fd, Clock::now() + kRefusedLinger});
}

// Drops what refused clients still send, since closing with unread input could reset the
// connection and lose the 503. Each one is closed on EOF, error or its deadline.
void Server::readRefused(const std::vector<short>& revents) {
  auto now = Clock::now();
  std::vector<Refused> keep;
  for (size_t i = 0; i < refused_.size(); ++i) {
    const Refused& r = refused_[i];
    bool done = now >= r.deadline;
    if (!done && i < revents.size() && revents[i]) {
      char sink[4096];
      for (;;) {
        ssize_t k = ::recv(r.fd, sink, sizeof sink, 0);
        if (k > 0) continue;
        if (k < 0 && errno == EINTR) continue;
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) done = true;
        break;
      }
    }
    if (done) ::close(r.fd);
    else keep.push_back(r);
  }
  // Refused after the poll began: not in revents, kept as they are.
  refused_ = std::move(keep);
}

void Server::noteLimit(Note kind, bool refused, const std::string& group) {
  unsigned long long refusedCount = 0, reclaimedCount = 0;
  if (!notes_[static_cast<int>(kind)].count(refused, refusedCount, reclaimedCount)) return;
  char what[160];
  switch (kind) {
    case Note::kLimit:
      std::snprintf(what, sizeof what, "at its limit of %zu connections", opts_.maxConnections);
      break;
    case Note::kReserve:
      std::snprintf(what, sizeof what, "full for callers from other machines (%zu of %zu connections kept for this computer)",
                    std::min(opts_.localReserve, opts_.maxConnections), opts_.maxConnections);
      break;
    case Note::kShare:
      std::snprintf(what, sizeof what, "at its limit of %zu connections from one address (%s)", opts_.maxPerAddress,
                    group.c_str());
      break;
  }
  char line[384];
  std::snprintf(line, sizeof line,
                "HTTP server %s: %llu idle keep-alive connection(s) closed, %llu new one(s) answered 503 "
                "(noted at most once a minute)",
                what, reclaimedCount, refusedCount);
  logLine(line);
}

void Server::logLine(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    std::printf("[VeltoSend] %s\n", line.c_str());
    std::fflush(stdout);
  }
}

// The TLS handshake of a connection just accepted, within the handshake
// time limit: the session, or null (the connection is then closed).
SSL* Server::handshake(int fd) {
  SSL* ssl = SSL_new(opts_.tls->ctx());
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  const auto deadline = Clock::now() + opts_.tlsHandshakeTimeout;
  bool done = false;
  while (!closed_) {
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r == 1) {
      done = true;
      break;
    }
    int e = SSL_get_error(ssl, r);
    short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!want) break;
    int left = msLeft(deadline);
    if (left == 0) break;
    pollfd p{fd, want, 0};
    int n = ::poll(&p, 1, std::min(left, 1000));
    if (n < 0 && errno != EINTR) break;
  }
  ERR_clear_error();
  ::fcntl(fd, F_SETFL, fl);
  if (!done) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

void Server::serveConnection(int fd, std::string remote, ConnState* state) {
  if (opts_.tls) {
    if (SSL* ssl = handshake(fd)) {
      {
        Connection c(*this, fd, std::move(remote), state, ssl);
        c.run();
      }
      // close_notify (once); the peer's is not waited for.
      if (!closed_ && !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  } else {
    Connection c(*this, fd, std::move(remote), state);
    c.run();
  }
  bool trim = false;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      if (it->second.mode.load() != ConnState::kReclaimed) uncountLocked(it->second);
      conns_.erase(it);
    }
    ::close(fd);
    --active_;
    if (peak_ >= kTrimAfterBurst && active_ * 4 <= peak_) {
      trim = true;
      peak_ = active_;
    }
    // Notified under the lock: once active_ reaches zero the destructor may
    // return and free cv_, so nothing here may touch it after unlocking.
    cv_.notify_all();
  }
  if (trim) ::malloc_trim(0);
}

void Server::close() {
  // Only the first caller goes on; later calls return at once, even while the first is still
  // working.
  bool was = closed_.exchange(true);
  if (was) return;
  if (listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
  }
  {
    std::lock_guard lk(mu_);
    // Shut down but not closed: this wakes threads blocked on the sockets, and each thread still
    // closes its own descriptor.
    for (const auto& [fd, state] : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Joining from the accept thread itself, for instance when onServeError calls close(), would be
  // a deadlock.
  if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) acceptThread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  // Kept open while the accept thread is still to be joined; the destructor then closes it.
  if (wakeFd_ >= 0 && !acceptThread_.joinable()) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

}  // namespace vs::http
