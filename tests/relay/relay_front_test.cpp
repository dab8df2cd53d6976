// The relay's asynchronous HTTP front on its own: a real front on 127.0.0.1
// with a handler of the test's, driven over raw sockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytestream.h"
#include "relay-server/relay_http.h"
#include "support/rawhttp.h"

using namespace vs;
using namespace vs::relay;
using namespace std::chrono_literals;
using test::RawConn;

namespace {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return pred();
}

size_t countWith(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: relay\r\n" + extra + "\r\n";
}

// A front whose handler answers a few paths:
//   /hello    "hello" at once
//   /park     suspends until fired ("woken") or ms= milliseconds pass, or
//             the client hangs up ("timed out")
//   /hold     waits on a worker until the test releases it ("held")
//   /body     reads its body ("got N", or the reason it could not)
//   /stream   "streamed", on the transfer workers
class Rig {
 public:
  explicit Rig(const std::function<void(FrontOptions&)>& tweak = {}) {
    signal(SIGPIPE, SIG_IGN);
    FrontOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.ioThreads = 2;
    o.workers = 2;
    o.transferWorkers = 2;
    o.bodyLimit = [](const std::string& p) { return p == "/body" ? uint64_t{1} << 20 : 0; };
    o.streams = [](const std::string& p) { return p == "/stream"; };
    o.log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      notes_.push_back(line);
      cv_.notify_all();
    };
    if (tweak) tweak(o);
    front_ = std::make_unique<AsyncFront>(o, [this](Exchange& x) { handle(x); });
    Error e = front_->listen();
    EXPECT_FALSE(e) << e.message();
    front_->start();
  }
  ~Rig() {
    release();
    front_->close();
  }

  int port() const { return front_->boundPort(); }
  AsyncFront& front() { return *front_; }

  bool until(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, pred);
  }
  size_t parked() {
    std::lock_guard lk(mu_);
    return parked_.size();
  }
  void fireAll() {
    std::vector<std::shared_ptr<Wakeup>> all;
    {
      std::lock_guard lk(mu_);
      all = parked_;
    }
    for (auto& w : all) w->fire();
  }
  // Sends /hold on c and waits until n handlers hold a worker.
  bool holdOn(RawConn& c, int n) {
    c.send(get("/hold"));
    return until([&] { return holding_ >= n; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> notes() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  bool waitNote(const std::string& text) {
    return until([&] { return countWith(notes_, text) > 0; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Wakeup>> parked_;
  int woken_ = 0, ended_ = 0, holding_ = 0;
  bool released_ = false;
  std::vector<std::string> bodyErrors_;

 private:
  void handle(Exchange& x) {
    http::Request& req = x.request();
    http::Response& res = x.response();
    const std::string& p = req.path();
    if (p == "/hello") {
      res.write("hello");
    } else if (p == "/stream") {
      res.write("streamed");
    } else if (p == "/park") {
      auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::stoll(req.query("ms")));
      auto w = x.suspend(deadline, [this, &x](bool timedOut) {
        x.response().write(timedOut ? "timed out" : "woken");
        std::lock_guard lk(mu_);
        ++ended_;
        woken_ += !timedOut;
        cv_.notify_all();
      });
      std::lock_guard lk(mu_);
      parked_.push_back(std::move(w));
      cv_.notify_all();
    } else if (p == "/hold") {
      std::unique_lock lk(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lk, [this] { return released_; });
      lk.unlock();
      res.write("held");
    } else if (p == "/body") {
      std::string body;
      if (req.readAll(body, req.bodyLimit())) {
        res.write("got " + std::to_string(body.size()));
      } else {
        {
          std::lock_guard lk(mu_);
          bodyErrors_.push_back(req.bodyError());
          cv_.notify_all();
        }
        res.setStatus(400);
        res.write(req.bodyError());
      }
    } else {
      res.setStatus(404);
      res.write("not found");
    }
  }

  std::vector<std::string> notes_;
  std::unique_ptr<AsyncFront> front_;
};

// The body of a reply read whole from c (its head and "\r\n\r\n" cut off);
// the buffer is emptied for the next one.
std::string replyOn(RawConn& c, const std::string& body) {
  std::string r = c.readUntil(body);
  c.buffer().clear();
  return r;
}

}  // namespace

// Many long polls park at once on a front with two workers (a parked
// exchange holds none) and each gets its answer: from a wake-up, or at its
// deadline.
TEST(RelayFront, ParkedExchangesEndOnAWakeUpOrAtTheirDeadline) {
  struct Case {
    const char* name;
    int ms;
    bool fire;
    const char* body;
  };
  const Case cases[] = {
      {"woken", 600000, true, "woken"},
      {"deadline", 200, false, "timed out"},
  };
  constexpr int kWaiting = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < kWaiting; ++i) {
      conns.push_back(std::make_unique<RawConn>(rig.port()));
      ASSERT_TRUE(conns.back()->ok());
      ASSERT_TRUE(conns.back()->send(get("/park?ms=" + std::to_string(c.ms))));
    }
    if (c.fire) {
      ASSERT_TRUE(rig.until([&] { return rig.parked_.size() == kWaiting; })) << rig.parked();
      EXPECT_TRUE(rig.until([&] { return rig.ended_ == 0; }));
      rig.fireAll();
      rig.fireAll();  // a second fire does nothing
    }
    for (auto& conn : conns) {
      std::string r = conn->readUntil(c.body);
      EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
      EXPECT_NE(r.find(std::string("\r\n\r\n") + c.body), std::string::npos) << r;
    }
    ASSERT_TRUE(rig.until([&] { return rig.ended_ == kWaiting; }));
    EXPECT_EQ(rig.woken_, c.fire ? kWaiting : 0);
    EXPECT_EQ(rig.front().openConnections(), static_cast<size_t>(kWaiting));  // kept alive
  }
}

// A client that goes away (or stops sending) while its exchange is parked
// ends it at once, not at its deadline, and its connection closes.
TEST(RelayFront, AClientThatHangsUpEndsItsParkedExchange) {
  struct Case {
    const char* name;
    bool readsReply;  // it only shut its sending side
  };
  const Case cases[] = {{"closes", false}, {"shuts its sending side", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    RawConn conn(rig.port());
    ASSERT_TRUE(conn.send(get("/park?ms=600000")));
    ASSERT_TRUE(rig.until([&] { return rig.parked_.size() == 1; }));
    if (c.readsReply) conn.shutdownWrite();
    else conn.close();
    ASSERT_TRUE(rig.until([&] { return rig.ended_ == 1; }));
    EXPECT_EQ(rig.woken_, 0);
    if (c.readsReply) {
      std::string r = conn.readAll();
      EXPECT_NE(r.find("\r\n\r\ntimed out"), std::string::npos) << r;
      EXPECT_TRUE(conn.closedByPeer());
    }
    EXPECT_TRUE(waitFor([&] { return rig.front().openConnections() == 0; }));
    rig.fireAll();  // too late: nothing runs again
    EXPECT_TRUE(rig.until([&] { return rig.ended_ == 1; }));
  }
}

// One address holds its share, an idle keep-alive connection of its giving
// way to its next one; the process holds its total, loopback callers too.
// Over either a new connection is answered 503, each noted once. Here
// 127.0.0.1 is this computer and 127.0.0.2..4 stand for three others.
TEST(RelayFront, AddressShareAndTotalCap) {
  Rig rig([](FrontOptions& o) {
    o.maxConnections = 4;
    o.maxPerAddress = 2;
    o.workers = 8;
    o.isLocal = [](const std::string& ip) { return ip == "127.0.0.1"; };
  });
  const int port = rig.port();
  auto expect503 = [&](const char* from) {
    RawConn c(port, from);
    ASSERT_TRUE(c.ok());
    c.send(get("/hello"));
    std::string r = c.readAll();
    EXPECT_TRUE(c.closedByPeer()) << from;
    EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << from << ": " << r;
  };

  RawConn a1(port, "127.0.0.2"), a2(port, "127.0.0.2");
  ASSERT_TRUE(rig.holdOn(a1, 1));
  a2.send(get("/hello"));
  ASSERT_NE(replyOn(a2, "hello").find("200 OK"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return rig.front().idleConnections() == 1; }));
  RawConn a3(port, "127.0.0.2");
  ASSERT_TRUE(rig.holdOn(a3, 2));
  a2.readAll();
  EXPECT_TRUE(a2.closedByPeer());  // its place was taken
  ASSERT_TRUE(waitFor([&] { return rig.front().openConnections() == 2; }));
  expect503("127.0.0.2");
  expect503("127.0.0.2");

  RawConn b1(port, "127.0.0.3"), l1(port, "127.0.0.1");
  ASSERT_TRUE(rig.holdOn(b1, 3));
  ASSERT_TRUE(rig.holdOn(l1, 4));
  expect503("127.0.0.4");
  expect503("127.0.0.1");  // this computer is held to the total too

  const std::string share = "at its limit of 2 connections from one address (127.0.0.2)";
  const std::string total = "at its limit of 4 connections:";
  for (const auto& text : {share, total}) EXPECT_TRUE(rig.waitNote(text)) << text;
  auto notes = rig.notes();
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_EQ(countWith(notes, share), 1u);
  EXPECT_EQ(countWith(notes, total), 1u);

  rig.release();
  for (RawConn* h : {&a1, &a3, &b1, &l1}) EXPECT_NE(h->readUntil("held").find("200 OK"), std::string::npos);
  // Places are given back as connections end.
  a1.close();
  a3.close();
  ASSERT_TRUE(waitFor([&] { return rig.front().openConnections() == 2; }));
  RawConn x1(port, "127.0.0.2"), x2(port, "127.0.0.2");
  for (RawConn* x : {&x1, &x2}) {
    x->send(get("/hello"));
    EXPECT_NE(replyOn(*x, "hello").find("200 OK"), std::string::npos);
  }
  EXPECT_EQ(rig.notes().size(), 2u);
}

// What the connection waits for in vain ends it: a head, a body, the next
// request of a keep-alive connection. A body is noted with the request.
TEST(RelayFront, WaitsInVainEndTheConnection) {
  struct Case {
    const char* name;
    std::string send;
    const char* reply;  // what the client gets before the close ("" for nothing)
    const char* note;   // "" for none
    bool bodyError;
  };
  const Case cases[] = {
      {"a head that stops", "GET /hello HTTP/1.1\r\nHost: re", "", "", false},
      {"a short body that stops", "POST /body HTTP/1.1\r\nHost: relay\r\nContent-Length: 1000\r\n\r\nabc",
       "HTTP/1.1 400", "POST /body from 127.0.0.1:", true},
      {"a long body that stops", "POST /body HTTP/1.1\r\nHost: relay\r\nContent-Length: 100000\r\n\r\nabc",
       "HTTP/1.1 400", "its body made no progress for 300 ms (3 of 100000 bytes came)", true},
      {"an idle keep-alive connection", get("/hello"), "HTTP/1.1 200 OK", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([](FrontOptions& o) {
      o.headerTimeout = 300ms;
      o.noProgressTimeout = 300ms;
      o.idleTimeout = 300ms;
    });
    RawConn conn(rig.port());
    ASSERT_TRUE(conn.send(c.send));
    std::string r = conn.readAll(10s);
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_EQ(r.rfind(c.reply, 0), 0u) << r;
    if (!*c.reply) {
      EXPECT_EQ(r, "");
    }
    if (*c.note) {
      EXPECT_TRUE(rig.waitNote(c.note)) << c.note;
    }
    if (c.bodyError) {
      ASSERT_TRUE(rig.until([&] { return !rig.bodyErrors_.empty(); }));
      EXPECT_EQ(rig.bodyErrors_[0].rfind(std::string(kStalledPrefix), 0), 0u) << rig.bodyErrors_[0];
    }
    EXPECT_TRUE(waitFor([&] { return rig.front().openConnections() == 0; }));
    if (!*c.note) {
      EXPECT_EQ(rig.notes().size(), 0u);
    }
  }
}

// One connection carries request after request while the client keeps it,
// and closes when the client's version or its Connection header ask for it.
TEST(RelayFront, KeepAliveCarriesRequestAfterRequest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const char*>> steps;  // a request, its reply's body
    bool stays;
  };
  const Case cases[] = {
      {"HTTP/1.1", {{get("/hello"), "hello"}, {get("/park?ms=20"), "timed out"}, {get("/hello"), "hello"}}, true},
      {"two at once", {{get("/hello") + get("/stream"), "streamed"}}, true},
      {"a body, then another request", {{"POST /body HTTP/1.1\r\nHost: relay\r\nContent-Length: 3\r\n\r\nabc", "got 3"},
                                        {get("/hello"), "hello"}}, true},
      {"Connection: close", {{get("/hello", "Connection: close\r\n"), "hello"}}, false},
      {"HTTP/1.0", {{"GET /hello HTTP/1.0\r\n\r\n", "hello"}}, false},
      {"HTTP/1.0 keep-alive", {{"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "hello"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    RawConn conn(rig.port());
    for (const auto& [request, body] : c.steps) {
      ASSERT_TRUE(conn.send(request));
      std::string r = replyOn(conn, std::string("\r\n\r\n") + body);
      EXPECT_NE(r.find(std::string("\r\n\r\n") + body), std::string::npos) << r;
      EXPECT_EQ(r.rfind("HTTP/1.", 0), 0u) << r;
    }
    if (c.stays) {
      EXPECT_EQ(rig.front().openConnections(), 1u);
      ASSERT_TRUE(conn.send(get("/hello")));
      EXPECT_NE(replyOn(conn, "\r\n\r\nhello").find("200 OK"), std::string::npos);
    } else {
      conn.readAll();
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

// With its only worker held by a slow handler, the loop still reads heads
// and answers what needs no worker, and the transfers run on their own
// pool; the request queued behind the slow one runs once it ends.
TEST(RelayFront, ASlowHandlerDoesNotHoldTheLoop) {
  Rig rig([](FrontOptions& o) {
    o.ioThreads = 1;
    o.workers = 1;
    o.transferWorkers = 1;
  });
  RawConn slow(rig.port());
  ASSERT_TRUE(rig.holdOn(slow, 1));
  RawConn queued(rig.port());
  ASSERT_TRUE(queued.send(get("/hello")));

  struct Probe {
    const char* name;
    std::string send;
    const char* reply;
  };
  const Probe probes[] = {
      {"a bad head", "NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a target that is no path", get("nopath"), "HTTP/1.1 400 Bad Request\r\n"},
      {"a transfer", get("/stream"), "HTTP/1.1 200 OK\r\n"},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    RawConn c(rig.port());
    ASSERT_TRUE(c.send(p.send));
    std::string r = c.readUntil("\r\n\r\n");
    EXPECT_EQ(r.rfind(p.reply, 0), 0u) << r;
  }
  EXPECT_EQ(queued.buffer(), "");  // still behind the slow one
  rig.release();
  EXPECT_NE(slow.readUntil("held").find("200 OK"), std::string::npos);
  EXPECT_NE(queued.readUntil("hello").find("200 OK"), std::string::npos);
}

// The total cap fits the process's open-file limit, leaving the store, the
// transfers' files and the process's own their descriptors.
TEST(RelayFront, TheConnectionCapFitsTheOpenFileLimit) {
  struct Case {
    size_t descriptors;
    int transferWorkers;
    size_t cap;
  };
  const Case cases[] = {
      {1048576, 64, kMaxRelayConnections},
      {20000, 64, kMaxRelayConnections},
      {16384, 64, 16384 - 384},
      {1024, 64, 1024 - 384},
      {1024, 512, 512},  // less than the reserve twice over: half of them
      {0, 64, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(connectionCapFor(c.descriptors, c.transferWorkers, kMaxRelayConnections), c.cap)
        << c.descriptors << " descriptors, " << c.transferWorkers << " transfer workers";
  const size_t got = raiseDescriptorLimit();
  EXPECT_GE(got, 64u);
  EXPECT_EQ(raiseDescriptorLimit(), got);  // at the hard limit already
}
