/*
 * Serves HTTP connections from two kinds of thread: loop threads wait on sockets and read heads,
 * while two thread pools run handlers with blocking calls. An accepted socket passes the
 * per-address and total limits, then goes round nextRequest, parseHead, headRead, dispatch,
 * runStep and complete, which hands it back to its strand for the next request or for closing. A
 * handler may suspend its exchange, which frees its worker until a wakeup, the deadline or a
 * hang-up resumes it. The connection table and address counts are shared under Impl::mu, and the
 * suspension state of a connection is under its stepMu_. Call listen() before start(); close()
 * shuts the sockets, joins the pools and only then stops the loop.
 */
#include "relay-server/relay_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/bytestream.h"
#include "core/http/request_parser.h"
#include "core/http/router.h"
#include "core/http/server_common.h"

namespace vs::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using http::iequals;

namespace {

constexpr size_t kInBuf = 64 * 1024;        // read with a head, or a short body
constexpr size_t kInSize = kInBuf + http::kRequestHeadLimit;  // a head and what came with it
constexpr size_t kInStart = 8 * 1024;  // a connection's buffer grows from here
constexpr uint64_t kPrereadLimit = 64 * 1024;  // bodies the loop reads before the handler runs

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

class Conn;

// The order of the members matters: opts is initialised first because the two pools read their
// sizes from it, and the acceptor needs io to exist.
struct AsyncFront::Impl {
  Impl(FrontOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        acceptor(io),
        workers(static_cast<size_t>(std::max(1, opts.workers))),
        transfers(static_cast<size_t>(std::max(1, opts.transferWorkers))) {}

  FrontOptions opts;
  Handler handler;
  // Set once, by close(). Loop handlers and workers read it without a lock to decide whether to go
  // on.
  std::atomic<bool> closed{false};
  // Tells close() whether loop threads exist to run what it posts.
  bool started = false;

  // The connections and the counts the per-address limit needs (declared
  // before the loop: what its handlers hold goes before these do).
  mutable std::mutex mu;
  // Weak pointers, so the table keeps no connection alive; the pending handlers and pool tasks
  // hold the shared ones. An entry goes when forget() is called.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  // Counts non-local connections by address group. An entry is erased when it falls to zero, so
  // the map doesn't grow with addresses that have left.
  std::map<std::string, size_t> perGroup;
  // Refused sockets still being read until their client closes, held below http::kMaxRefused.
  size_t refusedOpen = 0;
  http::LimitNote shareNote, totalNote;

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::thread_pool workers;
  asio::thread_pool transfers;
  std::vector<std::thread> threads;
  std::unique_ptr<asio::steady_timer> retry;  // accepting again after running out of descriptors

  // Called from loop threads and workers alike, so opts.log must bear concurrent calls.
  void logLine(const std::string& line) const {
    if (opts.log) opts.log(line);
    else {
      std::printf("[veltosend-relay] %s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  void accept();
  void admit(tcp::socket sock);
  void refuse(tcp::socket sock);
  void noteShare(bool refused, const std::string& group);
  void noteTotal();
  void forget(Conn* c);
};

// One connection: the loop's part (waiting, reading heads) on its strand, a
// worker's part (the handler, its body and its reply) with blocking calls on
// the socket, never both at once.
class Conn final : public std::enable_shared_from_this<Conn>, public http::ReplySink, public Exchange {
 public:
  // The strand moves a connection between kBusy and kIdle, and admit() may move it from kIdle to
  // kReclaimed, which is final. These changes are compare-and-swaps, so when a new request and a
  // reclaim meet, exactly one of them wins.
  enum Mode : int { kBusy, kIdle, kReclaimed };

  Conn(AsyncFront::Impl& f, tcp::socket s, bool isLocal, std::string grp, std::string remote)
      : front_(f),
        sock_(std::move(s)),
        timer_(sock_.get_executor()),
        local(isLocal),
        group(std::move(grp)),
        remote_(std::move(remote)),
        in_(kInStart) {}

  AsyncFront::Impl& front_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  const bool local;
  // Empty for a local connection, which isn't counted in perGroup.
  const std::string group;
  std::atomic<int> mode{kBusy};
  // Steady-clock ticks, stored before mode turns kIdle, so that whoever sees kIdle also reads the
  // time that belongs to it.
  std::atomic<int64_t> idleSince{0};

  // A new connection goes straight to reading its head under the header timeout. It never counts
  // as idle at this point, so it can't be reclaimed before its first request.
  void start() { nextRequest(true); }

  // Ends the connection from any thread: the socket is shut down, so that
  // whatever waits on it, on the loop or on a worker, returns and closes it
  // as it ends. Only the strand closes it, once no worker holds it; the
  // descriptor is not touched once closed (its number may be another's).
  void shutdownFromOutside() {
    std::lock_guard lk(fdMu_);
    if (!fdClosed_) ::shutdown(rawFd_, SHUT_RDWR);
  }

  // --- Exchange ---
  http::Request& request() override { return *req_; }
  http::Response& response() override { return *res_; }

  // One wait of an exchange. It can end in three ways (fire(), the deadline, a hang-up), and fired
  // lets the first one through and stops the rest. The weak pointer means that whoever keeps the
  // Wakeup doesn't keep the connection.
  struct Suspension final : Wakeup {
    std::weak_ptr<Conn> conn;
    // Gets true when the deadline passed or the client hung up or sent something, false when
    // fire() ended the wait.
    std::function<void(bool)> then;
    bool fired = false;  // under the connection's stepMu_
    bool timedOut = false;
    void fire() override {
      if (auto c = conn.lock()) c->resume(this, false);
    }
  };

  // Called from a running step; it records the wait and returns without blocking. The exchange is
  // parked only when that step returns to runStep(). A fire() that comes earlier is remembered in
  // the suspension, and runStep() goes straight on to the continuation.
  std::shared_ptr<Wakeup> suspend(SteadyClock::time_point deadline, std::function<void(bool)> then) override {
    auto s = std::make_shared<Suspension>();
    s->conn = weak_from_this();
    s->then = std::move(then);
    {
      std::lock_guard lk(stepMu_);
      current_ = s;
    }
    // The timer and the socket watch are started on the strand, where the connection's other
    // asynchronous operations are started and cancelled.
    asio::post(sock_.get_executor(), [self = shared_from_this(), s, deadline] {
      self->waitTimer_.expires_at(deadline);
      self->waitTimer_.async_wait([self, s](boost::system::error_code ec) {
        if (!ec) self->resume(s.get(), true);
      });
      self->watchHangUp(s);
    });
    return s;
  }

  // A client that hangs up (or sends anything more) ends its wait as its
  // deadline would: the socket is not held for nothing. The reactor may
  // report the socket readable when it is not (an edge left over from the
  // head it already read), so the socket is asked before the wait ends.
  void watchHangUp(std::shared_ptr<Suspension> s) {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), s](boost::system::error_code ec) {
      // The watch was cancelled, by resume() or by the closing of the socket, so there is nothing
      // left to end.
      if (ec) return;
      char b;
      // MSG_PEEK leaves the byte in the socket, so the head of a following request isn't damaged.
      // A result of 0 is end of stream; that, a waiting byte or a real error ends the wait.
      ssize_t k = ::recv(self->sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (k < 0 && (errno == EINTR || wouldBlock(errno))) {
        // Watches again only while this suspension is still the current one. Holding stepMu_
        // across the call can't deadlock, since async_wait never runs its handler from inside the
        // call that starts it.
        std::lock_guard lk(self->stepMu_);
        if (self->current_ == s && !s->fired) self->watchHangUp(s);
        return;
      }
      self->resume(s.get(), true);
    });
  }

  // --- ReplySink ---
  void note(const std::string& line) override { front_.logLine(line); }

  // Sends without blocking and polls when the socket buffer is full, so the no-progress timeout
  // applies to each wait and not to the whole reply: a slow client that keeps taking bytes isn't
  // cut off. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
  // process.
  bool sendAll(const char* p, size_t n) override {
    while (n > 0) {
      ssize_t k = ::send(fd(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (wouldBlock(errno) && waitFor(POLLOUT)) continue;
        return sendFailed(errno);
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  // Works like sendAll() for several buffers. A partial send may end in the middle of one, so
  // advanceIovecs moves iov and cnt past what went out, and the loop ends when cnt reaches zero.
  bool sendv(iovec* iov, int cnt) override {
    while (cnt > 0) {
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = cnt;
      ssize_t k = ::sendmsg(fd(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (wouldBlock(errno) && waitFor(POLLOUT)) continue;
        return sendFailed(errno);
      }
      http::advanceIovecs(iov, cnt, static_cast<size_t>(k));
    }
    return true;
  }

  bool sendFile(int file, uint64_t off, uint64_t len) override {
    off_t o = static_cast<off_t>(off);
    while (len > 0) {
      // Asks for at most 1 GiB at a time: 2.5 GiB takes at least three calls. sendfile() advances
      // o itself, so only len is counted down here.
      size_t step = static_cast<size_t>(std::min<uint64_t>(len, 1ull << 30));
      ssize_t k = ::sendfile(fd(), file, &o, step);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (wouldBlock(errno) && waitFor(POLLOUT)) continue;
        // This file or system can't do sendfile(). The copy starts at o with the len still owed,
        // so it is also right after some steps have succeeded.
        if (errno == EINVAL || errno == ENOSYS) return copyFile(file, o, len);
        return sendFailed(errno);
      }
      if (k == 0) return false;  // the file is shorter than promised
      len -= static_cast<uint64_t>(k);
    }
    return true;
  }

  // POLLRDHUP also reports a client that has closed only its sending side, and that counts as
  // gone. An interrupted poll counts as still there.
  bool peerGone(int timeoutMs) override {
    pollfd p{fd(), POLLRDHUP, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return errno != EINTR;
    if (r == 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  friend struct AsyncFront::Impl;

  int fd() { return sock_.native_handle(); }
  // Unread input is the range [start_, end_) of in_; start_ moves as bytes are used and end_ as
  // they arrive.
  size_t avail() const { return end_ - start_; }

  // Waits for the socket to be ready for `what` up to the no-progress
  // timeout; false (and errno EAGAIN) when it passed.
  bool waitFor(short what) {
    long long ms = front_.opts.noProgressTimeout.count();
    auto deadline = SteadyClock::now() + front_.opts.noProgressTimeout;
    for (;;) {
      pollfd p{fd(), what, 0};
      // A timeout of zero or less waits without limit (-1).
      int r = ::poll(&p, 1, ms > 0 ? http::msLeft(deadline) : -1);
      // An error or hang-up on the socket also gives r > 0; the caller's next send or recv then
      // reports the actual error.
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      // The wait is counted in whole milliseconds, so poll() can return a little before the
      // deadline; it then waits for the rest.
      if (r == 0 && ms > 0 && SteadyClock::now() < deadline) continue;
      // poll() doesn't set errno on a timeout. Callers use EAGAIN to tell a stall from a broken
      // connection.
      if (r == 0) errno = EAGAIN;
      return false;
    }
  }

  // An EAGAIN that gets this far means waitFor() ran out of time, so the reply has stalled;
  // another error, such as EPIPE, leaves stall_ alone.
  bool sendFailed(int err) {
    if (wouldBlock(err)) stall_ = Stall::kReply;
    return false;
  }

  // Goes through sendAll(), so the copy has the same timeout and stall marking as other sends.
  bool copyFile(int file, off_t o, uint64_t len) {
    return http::copyFileThrough(file, o, len, [this](const char* p, size_t n) { return sendAll(p, n); });
  }

  // A blocking read for a worker: waits up to the no-progress timeout
  // (then -1 with EAGAIN, and recvTimedOut_ set).
  ssize_t recvSome(char* p, size_t n) {
    for (;;) {
      ssize_t k = ::recv(fd(), p, n, MSG_DONTWAIT);
      if (k >= 0) return k;
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) return -1;
      if (!waitFor(POLLIN)) {
        // Keeps the timeout in a flag, because errno alone may be changed before failRead() looks
        // at why the read ended.
        if (wouldBlock(errno)) recvTimedOut_ = true;
        return -1;
      }
    }
  }

  // Reads more into the input buffer for a worker (compacting, growing it
  // up to kInSize first); false on EOF (errno 0), an error or a full buffer.
  bool fillMore() {
    makeRoom();
    errno = 0;
    if (end_ == in_.size()) return false;
    ssize_t k = recvSome(in_.data() + end_, in_.size() - end_);
    if (k == 0) errno = 0;
    if (k <= 0) return false;
    end_ += static_cast<size_t>(k);
    return true;
  }

  // Moves unread bytes to the front before it grows anything. With 8192 bytes of buffer, start_
  // 3000 and end_ 8192, the 5192 unread bytes move down and the size stays. With start_ 0 the
  // buffer doubles to 16384, and further doublings stop at kInSize. Views into in_ taken earlier
  // are no longer valid afterwards.
  void makeRoom() {
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, avail());
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == in_.size() && in_.size() < kInSize) in_.resize(std::min(kInSize, in_.size() * 2));
  }

  // --- the request's body, as its handler reads it ---
  class Body final : public ByteStream {
   public:
    Body(Conn& c, bool isChunked) : conn(c), chunked(isChunked) {}
    long long read(char* buf, size_t n) override { return conn.readBody(*this, buf, n); }
    std::string error() const override { return failure; }
    Conn& conn;
    const bool chunked;
    bool expectContinue = false;
    bool continueSent = false;
    // Once set, later reads return -1 at once without touching the socket.
    std::string failure;
  };

  // Only the parser knows where a chunked body ends. A request with no declared length has
  // remaining_ 0, so its body is done from the start.
  bool bodyDone(const Body& b) const { return b.chunked ? parser_->bodyDone() : remaining_ == 0; }

  // The side on which the client stopped making progress. complete() logs it and closes the
  // connection.
  enum class Stall { kNone, kBody, kReply };

  long long fail(Body& r, std::string why) {
    r.failure = std::move(why);
    // The position in the input is now unknown, so complete() neither drains the body nor keeps
    // the connection.
    broken_ = true;
    return -1;
  }

  long long failRead(Body& r, int err) {
    // Checked before err, since a timeout would otherwise be reported as an ordinary EAGAIN.
    if (recvTimedOut_) {
      stall_ = Stall::kBody;
      return fail(r, std::string(kStalledPrefix) + "no body byte for " + http::spanText(front_.opts.noProgressTimeout));
    }
    if (err == 0) return fail(r, "unexpected EOF");
    return fail(r, std::string("read: ") + std::strerror(err));
  }

  // Returns the bytes read, 0 at the end of the body and -1 on failure, with the reason in
  // r.failure. A caller that passes n == 0 also gets 0, which is not the end.
  long long readBody(Body& r, char* buf, size_t n) {
    if (!r.failure.empty()) return -1;
    if (bodyDone(r)) return 0;
    if (n == 0) return 0;
    // The go-ahead is sent at the first read, not with the head, so a handler that refuses without
    // reading never invites the body.
    if (r.expectContinue && !r.continueSent) {
      r.continueSent = true;
      static const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!sendAll(k100, sizeof(k100) - 1)) return fail(r, "connection reset");
    }
    if (!r.chunked) {
      // Never takes more than the body has left, so bytes of a following request stay in the
      // buffer. With n 16384, remaining_ 10000 and 4000 bytes buffered, the first call copies 4000
      // and leaves 6000; the next reads up to 6000 straight from the socket into buf.
      uint64_t want = std::min<uint64_t>(n, remaining_);
      size_t got = 0;
      if (avail() > 0) {
        got = static_cast<size_t>(std::min<uint64_t>(want, avail()));
        std::memcpy(buf, in_.data() + start_, got);
        start_ += got;
      } else {
        ssize_t k = recvSome(buf, static_cast<size_t>(want));
        if (k == 0) return fail(r, "unexpected EOF");
        if (k < 0) return failRead(r, errno);
        got = static_cast<size_t>(k);
      }
      remaining_ -= got;
      return static_cast<long long>(got);
    }
    // The parser's three ways into the buffer: look at unread bytes, mark some as used, fetch
    // more. Fetching may move or resize in_, so the view has to be taken again after it.
    http::RequestParser::Input input{[this] { return std::string_view(in_.data() + start_, avail()); },
                                     [this](size_t k) { start_ += k; }, [this] { return fillMore(); }};
    std::string bad;
    long long got = parser_->readChunked(buf, n, input, bad);
    // -1 is a malformed body, described in bad; -2 is a failed read, whose cause is in errno and
    // recvTimedOut_.
    if (got == -1) return fail(r, std::move(bad));
    if (got == -2) return failRead(r, errno);
    return got;
  }

  // --- the loop's part, on the strand ---

  // The timer of the current wait: its expiry cancels what waits on the
  // socket, unless a later wait has taken it since.
  void arm(std::chrono::milliseconds d) {
    uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      // Cancelling a timer can't call back an expiry that is already queued. If wait 5 expires and
      // disarm() raises timerGen_ to 6 before its handler runs, 5 no longer matches and the next
      // operation on the socket isn't cancelled.
      if (!ec && gen == self->timerGen_) {
        boost::system::error_code ignored;
        self->sock_.cancel(ignored);
      }
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  // False means the connection wasn't in the expected mode; on leaving idle, that is how the
  // strand learns that admit() has reclaimed it.
  static bool markIdle(Conn& c, bool idle) {
    if (idle) {
      c.idleSince.store(SteadyClock::now().time_since_epoch().count());
      int busy = kBusy;
      return c.mode.compare_exchange_strong(busy, kIdle);
    }
    int was = kIdle;
    return c.mode.compare_exchange_strong(was, kBusy);
  }

  void nextRequest(bool first) {
    if (front_.closed) return closeNow();
    // Bytes already buffered belong to a pipelined request. No readiness event may come for them,
    // so they are parsed at once instead of waiting on the socket.
    if (!first && avail() == 0) {
      // Idle between requests: only here may the connection be taken back.
      if (!markIdle(*this, true)) return closeNow();
      // Shrinks a buffer that grew, and also restores one that a parked step gave up. That one has
      // size 0, which makeRoom() could never double into anything.
      if (in_.size() != kInStart) {
        std::vector<char>(kInStart).swap(in_);
        start_ = end_ = 0;
      }
      arm(front_.opts.idleTimeout);
      sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        self->disarm();
        // markIdle() stands first so that the mode leaves kIdle even when the wait failed. If
        // admit() has already taken the connection, its slot belongs to another and no request may
        // start here.
        if (!markIdle(*self, false) || ec) return self->closeNow();
        self->startHead();
      });
      return;
    }
    startHead();
  }

  void startHead() {
    parser_ = std::make_unique<http::RequestParser>();
    // Armed once for the whole head; parseHead() doesn't renew it, so sending a byte now and then
    // gains a client no time.
    arm(front_.opts.headerTimeout);
    parseHead();
  }

  // Runs on a loop thread, which mustn't wait, so it tries once and ignores the result; the
  // callers close the connection next.
  void simpleReply(const std::string& out) { ::send(fd(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

  // Tries the buffered bytes first and reads only when the head needs more, calling itself after
  // each read. Bytes after the head stay in in_ for the body or the next request.
  void parseHead() {
    if (avail() > 0) {
      size_t used = 0;
      http::RequestParser::Head h = parser_->feedHead(in_.data() + start_, avail(), used);
      start_ += used;
      if (h == http::RequestParser::Head::kDone) {
        disarm();
        return headRead();
      }
      if (h != http::RequestParser::Head::kMore) {
        disarm();
        simpleReply(http::headErrorReply(h));
        return closeNow();
      }
    }
    makeRoom();
    // Still full after compacting and growing: the buffer is at kInSize and the head isn't
    // complete.
    if (end_ == in_.size()) {
      disarm();
      simpleReply(http::headErrorReply(http::RequestParser::Head::kTooLarge));
      return closeNow();
    }
    // in_ mustn't be resized while this read is pending, as it writes into it. The captured self
    // keeps the buffer alive until then.
    sock_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            if (ec || n == 0) {
                              self->disarm();
                              return self->closeNow();
                            }
                            self->end_ += n;
                            self->parseHead();
                          });
  }

  // The head is in: the request as its handler sees it. A short body with a
  // declared length is read here first, so that a slow client holds no
  // worker.
  void headRead() {
    std::optional<http::RequestHead> head = parser_->takeHead(remote_, rawPath_);
    if (!head) {
      simpleReply(http::headErrorReply(http::RequestParser::Head::kBad));
      return closeNow();
    }
    remaining_ = head->contentLength.value_or(0);
    // The request refers to *body_, so the body is made first, and complete() destroys it last.
    body_ = std::make_unique<Body>(*this, parser_->chunked());
    req_ = std::make_unique<http::Request>(std::move(*head), *body_);
    body_->expectContinue = iequals(req_->header("Expect"), "100-continue");
    const std::string clean = http::cleanPath(req_->path());
    // With no bodyLimit callback the limit is 0, which also rules out the preread below.
    const uint64_t limit = front_.opts.bodyLimit ? front_.opts.bodyLimit(clean) : 0;
    req_->setBodyLimit(limit);
    streams_ = front_.opts.streams && front_.opts.streams(clean);
    res_ = std::make_unique<http::Response>(*this);
    res_->setForm(req_->version(), req_->method() == "HEAD", http::wantsClose(*req_));
    stall_ = Stall::kNone;
    recvTimedOut_ = false;
    broken_ = false;
    linger_ = false;
    // Only a body that is sure to arrive and to fit is read here. A chunked one has no known
    // length, a client expecting 100-continue may wait for what only readBody() sends, and one
    // over its limit is left to the handler. A body of 65536 bytes is still read ahead, one of
    // 65537 is not.
    if (!streams_ && !body_->chunked && !body_->expectContinue && remaining_ > 0 && remaining_ <= limit &&
        remaining_ <= kPrereadLimit) {
      arm(front_.opts.noProgressTimeout);
      return preread();
    }
    dispatch();
  }

  void preread() {
    // The body stays in in_, and readBody() later copies it out without waiting.
    if (avail() >= remaining_) {
      disarm();
      return dispatch();
    }
    // There is room after this: fewer than 65536 bytes are unread, so once they are at the front
    // the buffer either has space or can still grow.
    makeRoom();
    sock_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            if (ec || n == 0) {
                              // The handler's read finds what went wrong.
                              self->disarm();
                              return self->dispatch();
                            }
                            self->end_ += n;
                            // Unlike the head's timeout this one starts again with each arrival:
                            // it limits silence, not total time.
                            self->arm(self->front_.opts.noProgressTimeout);
                            self->preread();
                          });
  }

  // Hands the request to a pool. From here the strand leaves the request's state alone until
  // complete() posts back. Streaming requests have a pool of their own, so long transfers don't
  // use up the workers for short ones.
  void dispatch() {
    auto& pool = streams_ ? front_.transfers : front_.workers;
    asio::post(pool, [self = shared_from_this()] { self->runStep(nullptr); });
  }

  // --- the worker's part ---

  // Runs the handler (or a suspended exchange's continuation), then ends the
  // request unless it suspended again.
  void runStep(Suspension* resumed) {
    try {
      if (resumed) resumed->then(resumed->timedOut);
      else front_.handler(*this);
    } catch (const std::exception& e) {
      std::printf("[veltosend-relay] HTTP panic recovered: %s\n", e.what());
      std::fflush(stdout);
      std::lock_guard lk(stepMu_);
      // Drops a suspension the handler made before it threw, so the loop below goes on to the
      // error reply instead of parking.
      current_.reset();
      res_->replaceWithServerError();
    }
    for (;;) {
      std::shared_ptr<Suspension> s;
      {
        // The check of fired and the setting of parked_ share one hold of stepMu_ with resume(),
        // so a wakeup can't fall between them and be lost.
        std::lock_guard lk(stepMu_);
        if (!current_) break;
        if (!current_->fired) {
          parked_ = true;  // resume() goes on from here
          // Nothing more of this request is to be read while it waits, so a
          // parked poll holds no input buffer (thousands of them wait at once);
          // the next request's head gets a new one.
          if (avail() == 0 && remaining_ == 0 && !body_->chunked) {
            // Done while stepMu_ is still held: once it is released, resume() may give the
            // exchange to another worker, and this thread mustn't touch it again.
            std::vector<char>().swap(in_);
            start_ = end_ = 0;
          }
          return;
        }
        // The move leaves current_ empty, so the next turn of the loop ends the request unless the
        // continuation suspends again.
        s = std::move(current_);  // woken while the step ran: on at once
      }
      try {
        s->then(s->timedOut);
      } catch (const std::exception& e) {
        std::printf("[veltosend-relay] HTTP panic recovered: %s\n", e.what());
        std::fflush(stdout);
        std::lock_guard lk(stepMu_);
        current_.reset();
        res_->replaceWithServerError();
      }
    }
    complete();
  }

  // The common end of a wait, from whatever thread. A late caller finds another suspension
  // current, or this one already fired, and changes nothing.
  void resume(Suspension* s, bool timedOut) {
    std::shared_ptr<Suspension> run;
    {
      std::lock_guard lk(stepMu_);
      if (current_.get() != s || s->fired) return;
      s->fired = true;
      s->timedOut = timedOut;
      if (!parked_) return;  // the step that suspended is still running: it goes on as it ends
      parked_ = false;
      run = std::move(current_);
    }
    // Queued before the step is, so if that step suspends again, its new timer and watch reach the
    // strand after this cancel and aren't hit by it.
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->waitTimer_.cancel();
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);  // the watch for a hang-up
    });
    // The same choice as in dispatch(), so an exchange stays in one pool through all its steps.
    auto& pool = streams_ ? front_.transfers : front_.workers;
    asio::post(pool, [self = shared_from_this(), run] { self->runStep(run.get()); });
  }

  // Throws away what the handler left unread, so that the next request starts at the right byte.
  // With remaining_ 20000 and 3000 buffered, it skips 3000 and then reads 17000 from the socket,
  // at most 16384 at a time. False means the connection can't be reused: chunked, too much left, a
  // body never invited, or a client that went quiet.
  bool drainBody() {
    const Body& body = *body_;
    if (body.chunked || remaining_ > http::kDrainLimit || (body.expectContinue && !body.continueSent)) return false;
    char sink[16384];
    while (remaining_ > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof sink, remaining_));
      if (avail() > 0) {
        size_t k = std::min(avail(), want);
        start_ += k;
        remaining_ -= k;
      } else {
        pollfd p{fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        ssize_t k = ::recv(fd(), sink, want, MSG_DONTWAIT);
        if (k <= 0) return false;
        remaining_ -= static_cast<uint64_t>(k);
      }
    }
    return true;
  }

  void noteStall() {
    front_.logLine(http::stalledRequestLine(stall_ == Stall::kBody, *req_, rawPath_, *res_,
                                            front_.opts.noProgressTimeout, remote_));
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy a reply
  // the client hasn't read yet. So only the sending side is closed, and input is discarded until
  // the client closes, goes quiet or the total time is up.
  void lingerClose() {
    ::shutdown(fd(), SHUT_WR);
    auto end = SteadyClock::now() + http::kLingerTotal;
    char sink[16384];
    while (!front_.closed && SteadyClock::now() < end) {
      pollfd p{fd(), POLLIN, 0};
      int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(http::kLingerQuiet).count());
      int r = ::poll(&p, 1, std::min(wait, http::msLeft(end)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      if (::recv(fd(), sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
    }
  }

  // Ends the request on the worker. The unread body is settled before finish(), so that
  // closeAfterReply() is in force when the reply ends.
  void complete() {
    if (!bodyDone(*body_) && !broken_ && !drainBody()) {
      res_->closeAfterReply();
      linger_ = true;
    }
    bool keep = res_->finish();
    // Looked at after finish(), whose own sends can stall too, and before the resets, since the
    // log line reads the request and the response.
    if (stall_ != Stall::kNone) {
      noteStall();
      keep = false;
    }
    keep = keep && !broken_ && !front_.closed;
    if (!keep && linger_) lingerClose();
    res_.reset();
    req_.reset();
    body_.reset();
    // Gives the connection back to the strand; this worker doesn't use it after the post.
    asio::post(sock_.get_executor(), [self = shared_from_this(), keep] {
      if (keep) self->nextRequest(false);
      else self->closeNow();
    });
  }

  void closeNow() {
    // Several paths can lead here; the second call does nothing, so the connection is forgotten
    // once.
    if (closed_) return;
    closed_ = true;
    disarm();
    waitTimer_.cancel();
    boost::system::error_code ec;
    {
      // The flag and the close change under one lock, so shutdownFromOutside() either acts on the
      // open descriptor or sees that it is gone.
      std::lock_guard lk(fdMu_);
      fdClosed_ = true;
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
    front_.forget(this);
  }

  std::string remote_;
  std::string rawPath_;
  std::vector<char> in_;
  size_t start_ = 0, end_ = 0;
  // Bytes of a declared-length body not yet handed out or drained.
  uint64_t remaining_ = 0;
  std::unique_ptr<http::RequestParser> parser_;
  std::unique_ptr<Body> body_;
  std::unique_ptr<http::Request> req_;
  std::unique_ptr<http::Response> res_;
  bool streams_ = false;
  bool broken_ = false;
  bool linger_ = false;
  bool recvTimedOut_ = false;
  Stall stall_ = Stall::kNone;
  // Raised by arm() and disarm(), which makes earlier expiries stale.
  uint64_t timerGen_ = 0;
  bool closed_ = false;  // strand only
  asio::steady_timer waitTimer_{sock_.get_executor()};  // a suspended exchange's deadline
  // A fixed copy of the number, so that outside threads needn't touch sock_ while the strand uses
  // it.
  const int rawFd_ = sock_.native_handle();
  std::mutex fdMu_;
  bool fdClosed_ = false;  // under fdMu_
  std::mutex stepMu_;
  std::shared_ptr<Suspension> current_;  // the suspension not yet run on
  bool parked_ = false;                  // its step has returned
};

// ---------------------------------------------------------------- the front

void AsyncFront::Impl::forget(Conn* c) {
  std::lock_guard lk(mu);
  auto it = conns.find(c);
  if (it == conns.end()) return;
  conns.erase(it);
  // A reclaimed connection was already taken off the count by admit(). With a limit of 8,
  // reclaiming gives 7 and the newcomer makes 8 again; subtracting here too would leave 7 for
  // eight connections.
  if (!c->local && c->mode.load() != Conn::kReclaimed) {
    auto g = perGroup.find(c->group);
    if (g != perGroup.end() && --g->second == 0) perGroup.erase(g);
  }
}

// Gives each socket a strand of its own, which its timers inherit. The next accept starts after
// admit() returns, so one accept is pending at a time.
void AsyncFront::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket sock) {
    if (closed) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or memory: a little later.
      retry->expires_after(std::chrono::milliseconds(50));
      retry->async_wait([this](boost::system::error_code e) {
        if (!e && !closed) accept();
      });
      return;
    }
    admit(std::move(sock));
    accept();
  });
}

void AsyncFront::Impl::admit(tcp::socket sock) {
  boost::system::error_code ec;
  tcp::endpoint ep = sock.remote_endpoint(ec);
  if (ec) return;
  asio::ip::address addr = ep.address();
  // On a listener that takes both families an IPv4 client shows up as a mapped IPv6 address. It is
  // unwrapped so that the local test and the grouping see the plain IPv4 form.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  const std::string ip = addr.to_string();
  // The isLocal callback, when set, replaces the loopback test. Local connections escape the
  // per-address limit but not the total one.
  const bool local = opts.isLocal ? opts.isLocal(ip) : addr.is_loopback();
  const std::string group = local ? std::string() : http::addressGroup(ip);
  std::shared_ptr<Conn> victim;
  bool serve = true;
  bool full = false;
  {
    std::lock_guard lk(mu);
    auto mine = local ? perGroup.end() : perGroup.find(group);
    if (mine != perGroup.end() && mine->second >= opts.maxPerAddress) {
      // That address's longest-idle keep-alive connection makes room.
      serve = false;
      for (;;) {
        std::shared_ptr<Conn> oldest;
        for (auto& [raw, weak] : conns) {
          if (raw->local || raw->group != group || raw->mode.load() != Conn::kIdle) continue;
          auto c = weak.lock();
          if (c && (!oldest || c->idleSince.load() < oldest->idleSince.load())) oldest = std::move(c);
        }
        if (!oldest) break;
        int idle = Conn::kIdle;
        // The connection left idle after it was picked, because a request came in; the search
        // starts over.
        if (!oldest->mode.compare_exchange_strong(idle, Conn::kReclaimed)) continue;
        if (--mine->second == 0) perGroup.erase(mine);
        victim = std::move(oldest);
        serve = true;
        break;
      }
    }
    // One that takes an idle one's place adds none; others must fit under
    // the total.
    if (serve && !victim && conns.size() >= opts.maxConnections) {
      serve = false;
      full = true;
    }
  }
  // From here mu is no longer held, which refuse() and the note functions need: they lock it
  // themselves and it isn't recursive.
  if (!serve) {
    refuse(std::move(sock));
    if (full) noteTotal();
    else noteShare(true, group);
    return;
  }
  if (victim) {
    victim->shutdownFromOutside();
    noteShare(false, group);
  }
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  auto c = std::make_shared<Conn>(*this, std::move(sock), local, group, http::endpointText(ep));
  {
    std::lock_guard lk(mu);
    // close() sets closed before it collects the connections under mu. So a connection is either
    // in the table in time to be shut down, or it sees closed here and its socket goes with c.
    if (closed) return;
    conns.emplace(c.get(), c);
    if (!local) ++perGroup[group];
  }
  asio::post(c->sock_.get_executor(), [c] { c->start(); });
}

// A 503, then the socket is read until the client has it and closes (or a
// little while has passed): closing at once could reset the reply away.
void AsyncFront::Impl::refuse(tcp::socket sock) {
  static const char kBody[] = "503 Service Unavailable: too many connections, try again shortly\n";
  std::string out = std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Retry-After: 5\r\nConnection: close\r\nDate: ") +
                    http::httpDate(std::time(nullptr)) + "\r\nContent-Length: " + std::to_string(sizeof kBody - 1) +
                    "\r\n\r\n" + kBody;
  ::send(sock.native_handle(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  {
    std::lock_guard lk(mu);
    // Returning destroys sock, which closes it.
    if (refusedOpen >= http::kMaxRefused) return;  // closed at once
    ++refusedOpen;
  }
  // Lives as long as its timer or read handler is pending, and gives its refusedOpen slot back
  // when destroyed. Either handler ends the other, so neither keeps it alive for long.
  struct Refused : std::enable_shared_from_this<Refused> {
    Impl& f;
    tcp::socket s;
    asio::steady_timer t;
    char sink[4096];
    Refused(Impl& front, tcp::socket so) : f(front), s(std::move(so)), t(s.get_executor()) {}
    ~Refused() {
      std::lock_guard lk(f.mu);
      --f.refusedOpen;
    }
    void run() {
      // One limit for the whole linger; the reads don't renew it.
      t.expires_after(http::kRefusedLinger);
      t.async_wait([self = shared_from_this()](boost::system::error_code e) {
        if (!e) {
          boost::system::error_code ig;
          self->s.cancel(ig);
        }
      });
      read();
    }
    void read() {
      s.async_read_some(asio::buffer(sink), [self = shared_from_this()](boost::system::error_code e, size_t) {
        if (e) {
          self->t.cancel();
          return;
        }
        self->read();
      });
    }
  };
  auto r = std::make_shared<Refused>(*this, std::move(sock));
  asio::post(r->s.get_executor(), [r] { r->run(); });
}

// refused is true for a newcomer answered 503 and false for an idle connection closed to make
// room. The line is built under mu but logged after it is released, so a slow log doesn't hold up
// admission.
void AsyncFront::Impl::noteShare(bool refused, const std::string& group) {
  std::string line;
  {
    std::lock_guard lk(mu);
    unsigned long long refusedCount = 0, reclaimedCount = 0;
    if (!shareNote.count(refused, refusedCount, reclaimedCount)) return;
    char buf[384];
    std::snprintf(buf, sizeof buf,
                  "HTTP server at its limit of %zu connections from one address (%s): %llu idle keep-alive "
                  "connection(s) closed, %llu new one(s) answered 503 (noted at most once a minute)",
                  opts.maxPerAddress, group.c_str(), reclaimedCount, refusedCount);
    line = buf;
  }
  logLine(line);
}

void AsyncFront::Impl::noteTotal() {
  std::string line;
  {
    std::lock_guard lk(mu);
    unsigned long long refusedCount = 0, reclaimedCount = 0;
    if (!totalNote.count(true, refusedCount, reclaimedCount)) return;
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "HTTP server at its limit of %zu connections: %llu new one(s) answered 503 or closed "
                  "(noted at most once a minute)",
                  opts.maxConnections, refusedCount);
    line = buf;
  }
  logLine(line);
}

// Raises the soft limit to the hard one and returns the limit in force: the old soft one if
// raising fails, 1024 if it can't be read.
size_t raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(rl.rlim_cur);
}

// With 8 transfer workers the reserve is 272. Of 1024 descriptors, 752 are left for connections,
// so a wanted 10000 becomes 752. With 400, not above twice the reserve, half is used: 200. The two
// rules meet at 544 descriptors, and the result is never below 1.
size_t connectionCapFor(size_t descriptors, int transferWorkers, size_t wanted) {
  // A transfer holds its item's file and, with PostgreSQL, a connection;
  // SQLite, the listener, the loop and the logs take a few more.
  const size_t reserve = 256 + 2 * static_cast<size_t>(std::max(0, transferWorkers));
  size_t fits = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
  return std::max<size_t>(1, std::min(wanted, fits));
}

AsyncFront::AsyncFront(FrontOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

AsyncFront::~AsyncFront() { close(); }

// Only binds and listens; clients that connect wait in the kernel's backlog until start() begins
// accepting.
Error AsyncFront::listen() {
  Impl& m = *impl_;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(m.opts.address, ec);
  if (ec) return Error("listen tcp " + m.opts.address + ": " + ec.message());
  tcp::endpoint ep(addr, static_cast<unsigned short>(m.opts.port));
  std::string where = (addr.is_v6() ? "[" + m.opts.address + "]" : m.opts.address) + ":" + std::to_string(m.opts.port);
  m.acceptor.open(ep.protocol(), ec);
  if (ec) return Error("listen tcp " + where + ": socket: " + ec.message());
  // Lets an IPv6 listener take IPv4 clients as well. Errors from these options are overwritten by
  // bind's, so they don't stop the listener.
  if (addr.is_v6()) m.acceptor.set_option(asio::ip::v6_only(false), ec);
  m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  m.acceptor.bind(ep, ec);
  if (ec) {
    boost::system::error_code ig;
    m.acceptor.close(ig);
    return Error("listen tcp " + where + ": bind: " + ec.message());
  }
  m.acceptor.listen(m.opts.backlog, ec);
  if (ec) return Error("listen tcp " + where + ": listen: " + ec.message());
  return {};
}

void AsyncFront::start() {
  Impl& m = *impl_;
  m.started = true;
  m.retry = std::make_unique<asio::steady_timer>(m.io);
  // Queued before the threads exist: run() returns at once when it has no work, and the loop would
  // end before it began.
  m.accept();
  for (int i = 0; i < std::max(1, m.opts.ioThreads); ++i)
    m.threads.emplace_back([&m] {
      // An exception from a handler leaves run(); it is logged and the loop entered again, so one
      // failure doesn't cost a thread.
      for (;;) {
        try {
          m.io.run();
          return;
        } catch (const std::exception& e) {
          m.logLine(std::string("HTTP server loop: ") + e.what());
        }
      }
    });
}

// Must not be called from a worker or a loop thread, since it joins both. Only the first call does
// the work; another returns at once, even while the first is still under way.
void AsyncFront::close() {
  Impl& m = *impl_;
  if (m.closed.exchange(true)) return;
  asio::post(m.io, [&m] {
    boost::system::error_code ec;
    m.acceptor.close(ec);
    if (m.retry) m.retry->cancel();
  });
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(m.mu);
    for (auto& [raw, weak] : m.conns)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->shutdownFromOutside();
  open.clear();
  // The workers' calls on shut sockets return; what is queued still runs
  // and finds the front closed.
  m.workers.join();
  m.transfers.join();
  // Without loop threads the close posted above never runs, so the acceptor is closed here.
  if (!m.started) {
    boost::system::error_code ec;
    m.acceptor.close(ec);
  }
  m.io.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
}

// Empty while there is no open, bound listener.
std::string AsyncFront::listenAddress() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : http::endpointText(ep);
}

// Asks the socket instead of the options, so with a configured port of 0 it gives the one the
// system picked.
int AsyncFront::boundPort() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Includes local connections, but not refused sockets that are still lingering.
size_t AsyncFront::openConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

// A momentary count: modes change without mu, so it may be out of date as soon as it is returned.
size_t AsyncFront::idleConnections() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (auto& [raw, weak] : impl_->conns) n += raw->mode.load() == Conn::kIdle;
  return n;
}

}  // namespace vs::relay
