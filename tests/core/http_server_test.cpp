// The HTTP server and router from the outside: exact bytes over a socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/event_stream.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/http/content.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "core/json.h"
#include "support/proc_counts.h"
#include "support/rawhttp.h"
#include "support/test_request.h"
#include "support/test_response.h"

using namespace vs;
using namespace vs::http;
using vs::test::RawConn;
using vs::testing::TestRequest;
using namespace std::chrono_literals;

namespace {

// Reads the whole body up to the route's own limit and reports what came as JSON. Object keys come
// out sorted, so the reply reads err, n, ok, and tests can look for "n":10,"ok":true as one piece.
// A body over the limit still gets status 200; the failure shows in ok and err.
void echoBody(Request& req, Response& res) {
  std::string body;
  bool ok = req.readAll(body, req.bodyLimit());
  writeJSON(res, json{{"n", body.size()}, {"ok", ok}, {"err", req.bodyError()}});
}

// Runs a real server on a free loopback port for each test, with a small folder of files and a set
// of routes that between them cover redirects, body limits, streaming, events, single files and
// folder listings. Tests talk to it through raw sockets, so they see the exact bytes sent.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("vs-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "pub" / "sub");
    std::filesystem::create_directories(dir_ / "pub" / "x:y");
    file_ = (dir_ / "data.bin").string();
    // Twenty bytes in which each one tells its offset: digits for 0 to 9, then a to j for 10 to
    // 19. The range tests rely on this, so bytes 15-19 must read "fghij". The temporary stream
    // closes at the end of the statement, so the data is on file before the server starts.
    std::ofstream(file_, std::ios::binary) << std::string("0123456789abcdefghij");
    std::ofstream((dir_ / "pub" / "a.txt").string()) << "hello";
    // The pattern "/" also receives paths that no other route takes, so the handler itself has to
    // turn away everything but the root; that is where the 404 for /nope comes from.
    router_.add({"/", Method::Any, false, 0, [](Request& q, Response& s) {
                   if (q.path() != "/") return notFound(s);
                   writeJSON(s, json{{"ok", true}});
                 }});
    // The true marks the route as open to this computer only, and the number after it is the body
    // limit, here 0 because the handler reads no body.
    router_.add({"/api/ui/show", Method::Post, true, 0, [](Request&, Response& s) { writeJSON(s, json{{"ok", true}}); }});
    router_.add({"/upload", Method::PostOnly, false, 1 << 20, echoBody});
    // A limit of ten bytes lets the limit tests sit exactly on and one past the edge with tiny
    // requests.
    router_.add({"/small", Method::PostOnly, false, 10, echoBody});
    router_.add({"/topc/", Method::Any, false, 0, [](Request& q, Response& s) { s.write("path=" + q.path()); }});
    router_.add({"/events", Method::Any, false, 0, handleUIEvents});
    router_.add({"/file", Method::Any, false, 0, [this](Request& q, Response& s) { serveFilePath(q, s, file_); }});
    router_.add({"/pub/", Method::Any, false, 0, [this](Request& q, Response& s) {
                   serveDir(q, s, (dir_ / "pub").string(), q.path().substr(std::string_view("/pub").size()));
                 }});
    // The flush sends "one" before the reply's length is known, which rules out a Content-Length.
    // The body is 3 + 40000 + 3 bytes in all.
    router_.add({"/stream", Method::Any, false, 0, [](Request&, Response& s) {
                   s.write("one");
                   s.flush();
                   s.write(std::string(40000, 'x'));
                   s.write("two");
                 }});
    ServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the system choose a free port; boundPort() tells which one after listen().
    o.port = 0;
    // Short enough for a test to wait a timeout out, and long enough for the ordinary requests
    // here to finish first.
    o.headerTimeout = 1500ms;
    o.idleTimeout = 1500ms;
    server_ = std::make_unique<Server>(o, nullptr);
    ASSERT_FALSE(server_->listen());
    // The server was built without a handler, so this must come before start(). The second
    // function gives the server the body limit of the route that a path leads to.
    server_->setHandler([this](Request& q, Response& s) { router_.serve(q, s); },
                        [this](const std::string& p) { return router_.bodyLimitFor(p); });
    server_->start();
    port_ = server_->boundPort();
  }
  void TearDown() override {
    // The server goes first: its handlers read dir_ and file_, and a request still running must
    // not find the folder half removed.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Sends one request on a new connection and reads until the server closes it. The request should
  // therefore ask for "Connection: close" or use HTTP/1.0; otherwise the read lasts until a
  // timeout ends it.
  std::string roundTrip(const std::string& request) {
    RawConn c(port_);
    EXPECT_TRUE(c.ok());
    c.send(request);
    return c.readAll();
  }
  // Everything after the first blank line, or an empty string when there is none. Chunk framing is
  // left in, so a chunked reply does not give its plain body here.
  static std::string bodyOf(const std::string& reply) {
    size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : reply.substr(p + 4);
  }
  // In "HTTP/1.1 200 OK" the three digits start at index 9. A reply too short to hold them, such
  // as an empty one, gives 0.
  static int statusOf(const std::string& reply) {
    return reply.size() > 12 ? std::atoi(reply.substr(9, 3).c_str()) : 0;
  }

  std::filesystem::path dir_;
  std::string file_;
  // Declared before server_ so that it is destroyed after it: the server's handler calls into the
  // router.
  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// Sends each request on its own connection and checks the status and a piece of the reply, which
// together pin the order of the server's decisions.
TEST_F(ServerTest, RoutingTable) {
  struct Case {
    std::string request;
    int status;
    std::string inReply;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200, "\r\n\r\n{\"ok\":true}"},
      {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 403, "host_forbidden"},
      {"GET /nope HTTP/1.1\r\nHost: 127.0.0.1:8899\r\nConnection: close\r\n\r\n", 404, "\r\n\r\n404 page not found\n"},
      {"GET /topc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 301, "Location: /topc/\r\n"},
      {"GET /topc?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 301, "Location: /topc/?x=1\r\n"},
      {"GET /a/../topc/./b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 301, "Location: /topc/b\r\n"},
      {"GET /topc/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 301,
       "Location: /etc/passwd\r\n"},
      {"GET //topc//b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 301, "Location: /topc/b\r\n"},
      {"GET /topc/a%20b%2Fc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200, "path=/topc/a b/c"},
      {"GET /topc/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400, ""},
      {"GET /topc/a%00b HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400, ""},
      {"GET /api/ui/show HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405, "method_not_allowed"},
      {"POST /api/ui/show HTTP/1.1\r\nHost: 127.0.0.1:8899\r\nOrigin: http://127.0.0.1:8899\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       200, "{\"ok\":true}"},
      {"POST /api/ui/show HTTP/1.1\r\nHost: 127.0.0.1:8899\r\nOrigin: http://localhost:8899\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       403, "cross_origin_forbidden"},
      {"POST /api/ui/show HTTP/1.1\r\nHost: localhost:8899\r\nOrigin: http://LOCALHOST:8899\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       200, "{\"ok\":true}"},
      {"POST /api/ui/show HTTP/1.1\r\nHost: 127.0.0.1:8899\r\nOrigin: null\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       403, "cross_origin_forbidden"},
      {"GET /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil\r\nConnection: close\r\n\r\n", 405,
       "{\"error\":\"method_not_allowed\",\"ok\":false}"},
      {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nabc",
       200, "\"n\":3"},
      {"GET /icon-nope HTTP/1.0\r\n\r\n", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    std::string reply = roundTrip(c.request);
    EXPECT_EQ(statusOf(reply), c.status) << c.request << "\n---\n" << reply;
    // The 400 cases leave the expected text empty, and searching for an empty string succeeds at
    // position 0, so only their status counts.
    EXPECT_NE(reply.find(c.inReply), std::string::npos) << c.request << "\n---\n" << reply;
    // Expected text that holds "ok" or "error" is a JSON body, so the content type is checked too.
    // Cases that name just an error code, such as host_forbidden, skip this check.
    if (c.inReply.find("ok") != std::string::npos || c.inReply.find("error") != std::string::npos) {
      EXPECT_NE(reply.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << reply;
    }
  }
}

// Sends three requests in one go. The server must take exactly five body bytes for the second one:
// one too few or too many would spoil the start of the third request line, and its 404 would not
// come.
TEST_F(ServerTest, KeepAliveServesPipelinedRequests) {
  RawConn c(port_);
  c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n"
         "hello"
         "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string all = c.readAll();
  EXPECT_NE(all.find("{\"ok\":true}"), std::string::npos);
  EXPECT_NE(all.find("\"n\":5"), std::string::npos);
  EXPECT_NE(all.find("404 page not found"), std::string::npos);
  // The last request asked for the close, so the connection stayed open through the first two.
  EXPECT_TRUE(c.closedByPeer());
}

// Sends bodies to a route with a large limit and to one that allows ten bytes, framed once by
// Content-Length and once by chunks.
TEST_F(ServerTest, ChunkedBodiesAndLimits) {
  // A chunked body streams through to the handler.
  std::string r = roundTrip(
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n");
  // 5 + 3 bytes: the chunk sizes, the extension ";ext=1" and the line ends are not part of the
  // count.
  EXPECT_NE(r.find("\"n\":8"), std::string::npos) << r;
  // Exactly at the limit is fine; one byte more is too large, in either framing.
  r = roundTrip("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  EXPECT_NE(r.find("\"n\":10,\"ok\":true"), std::string::npos) << r;
  r = roundTrip("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\nConnection: close\r\n\r\n0123456789X");
  EXPECT_NE(r.find("http: request body too large"), std::string::npos) << r;
  // Chunk sizes are hexadecimal, so "a" announces ten bytes and fills the limit. No total is
  // announced here, so the excess shows only when the second chunk brings an eleventh byte.
  r = roundTrip(
      "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "a\r\n0123456789\r\n1\r\nX\r\n0\r\n\r\n");
  EXPECT_NE(r.find("http: request body too large"), std::string::npos) << r;
  // The closing chunk of size 0 adds nothing, so ten bytes in chunks are still within the limit.
  r = roundTrip(
      "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "a\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_NE(r.find("\"n\":10,\"ok\":true"), std::string::npos) << r;
}

TEST_F(ServerTest, ExpectContinueOnlyForRoutesThatReadABody) {
  RawConn c(port_);
  c.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string got = c.readUntil("100 Continue\r\n\r\n");
  ASSERT_NE(got.find("HTTP/1.1 100 Continue"), std::string::npos) << got;
  // The body goes out only after the interim reply has come. A server that waited for the body
  // before sending 100 would leave both sides waiting.
  c.send("abcd");
  // The connection stays open after this reply, so the test reads up to the expected text rather
  // than to the close.
  got = c.readUntil("\"n\":4");
  EXPECT_NE(got.find("\"n\":4"), std::string::npos) << got;

  // A route that reads no body answers at once, without 100, and closes.
  RawConn d(port_);
  // The announced 100 MB are never sent. The client may or may not go on to send them after the
  // final reply, so the server cannot tell where a next request would start and has to close.
  d.send("POST /api/ui/show HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\nExpect: 100-continue\r\n\r\n");
  std::string reply = d.readAll();
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_TRUE(d.closedByPeer());
}

TEST_F(ServerTest, BodyToARouteWithoutOneIsNotBuffered) {
  // 64 MiB announced to a route that reads nothing: answered, then closed.
  RawConn c(port_);
  // Only 1000 of the announced bytes are sent. A server that tried to read the body to its end
  // before answering would find nothing more to read.
  c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108864\r\n\r\n" + std::string(1000, 'x'));
  std::string reply = c.readAll();
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_TRUE(c.closedByPeer());
}

// Checks which framing a reply gets: chunks when it is flushed early in HTTP/1.1, the close of the
// connection in HTTP/1.0, and a Content-Length when the whole body is known before the head goes
// out.
TEST_F(ServerTest, StreamingRepliesAreChunkedAndWholeWhenSmall) {
  std::string r = roundTrip("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.find("Transfer-Encoding: chunked"), std::string::npos);
  // The flushed "one" is a chunk of its own, ahead of the 40000 bytes that follow.
  EXPECT_NE(r.find("3\r\none\r\n"), std::string::npos);
  EXPECT_NE(r.find("0\r\n\r\n"), std::string::npos);
  r = roundTrip("GET /stream HTTP/1.0\r\n\r\n");  // no chunking in 1.0: delimited by close
  EXPECT_EQ(r.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(bodyOf(r).size(), 3u + 40000u + 3u);
  r = roundTrip("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // {"ok":true} is 11 bytes, and the handler finished without flushing, so the length could be
  // stated.
  EXPECT_NE(r.find("Content-Length: 11\r\n"), std::string::npos) << r;
}

TEST_F(ServerTest, HeaderTimeoutClosesSlowClients) {
  RawConn c(port_);
  c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finishes its header
  // Waits well past the 1500 ms header timeout set by the fixture.
  std::string r = c.readAll(5s);
  EXPECT_TRUE(c.closedByPeer());
  // The server closes without any reply, not even an error status.
  EXPECT_EQ(r, "");
}

TEST_F(ServerTest, EventStreamFramesAndUnsubscribe) {
  // Brings the first ping within the test's patience. The period is set for the whole process, so
  // the end of the test sets it to 25 seconds again.
  setEventPingPeriod(300ms);
  // The broker is shared by the whole process, so the test compares with the count it found
  // instead of assuming zero.
  size_t before = uiEventBroker().subscriberCount();
  {
    RawConn c(port_);
    c.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The stream opens with a refresh event before anything has been notified.
    std::string got = c.readUntil("event: refresh\ndata: {}\n\n");
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
    // The whole event is one chunk: 15 bytes for the event line, 9 for the data line and 1 for the
    // blank line make 25, which is 19 in hexadecimal.
    EXPECT_NE(got.find("19\r\nevent: refresh\ndata: {}\n\n\r\n"), std::string::npos) << got;  // 25 bytes + framing
    // Drops the opening event, so the next read cannot be satisfied by it and has to wait for the
    // one caused by notifyUIEvent().
    c.buffer().clear();
    notifyUIEvent();
    got = c.readUntil("event: refresh");
    EXPECT_NE(got.find("event: refresh\ndata: {}\n\n"), std::string::npos);
    c.buffer().clear();
    got = c.readUntil(": ping\n\n");
    EXPECT_NE(got.find(": ping\n\n"), std::string::npos);
  }
  // The client left: the stream notices and unsubscribes within a few seconds.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The client socket closed at the end of the block above, but the handler learns it only when it
  // next looks or writes, so the count is polled with a deadline.
  while (uiEventBroker().subscriberCount() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(uiEventBroker().subscriberCount(), before);
  setEventPingPeriod(25s);
}

TEST_F(ServerTest, ContentServerRangesAndConditions) {
  struct stat st {};
  ::stat(file_.c_str(), &st);
  // HTTP dates have whole seconds, so the file's time is compared at that precision. The older
  // date lies 100 seconds back, clear of any rounding.
  std::string lm = httpDate(st.st_mtime);
  std::string older = httpDate(st.st_mtime - 100);
  struct Case {
    std::string headers;
    int status;
    std::string body;
    std::string inReply;
  };
  // Both ends of a range count, so 2-4 is three bytes. An end past the file is cut to 19, and a
  // suffix longer than the file gives all of it, still as 206. A start at 20, a reversed range and
  // an unknown unit all give 416. An If-Range date that no longer matches makes the server ignore
  // the range and send the whole file with 200.
  const Case cases[] = {
      {"", 200, "0123456789abcdefghij", "Accept-Ranges: bytes"},
      {"Range: bytes=2-4\r\n", 206, "234", "Content-Range: bytes 2-4/20"},
      {"Range: bytes=15-100\r\n", 206, "fghij", "Content-Range: bytes 15-19/20"},
      {"Range: bytes=-3\r\n", 206, "hij", "Content-Range: bytes 17-19/20"},
      {"Range: bytes=-300\r\n", 206, "0123456789abcdefghij", "Content-Range: bytes 0-19/20"},
      {"Range: bytes=20-\r\n", 416, "", "Content-Range: bytes */20"},
      {"Range: bytes=5-2\r\n", 416, "", ""},
      {"Range: lines=1-2\r\n", 416, "", ""},
      {"If-Modified-Since: " + lm + "\r\n", 304, "", "Last-Modified: " + lm},
      {"If-Modified-Since: " + older + "\r\n", 200, "0123456789abcdefghij", ""},
      {"If-Unmodified-Since: " + older + "\r\n", 412, "", ""},
      {"If-Unmodified-Since: " + lm + "\r\n", 200, "0123456789abcdefghij", ""},
      {"Range: bytes=0-0\r\nIf-Range: " + lm + "\r\n", 206, "0", ""},
      {"Range: bytes=0-0\r\nIf-Range: " + older + "\r\n", 200, "0123456789abcdefghij", ""},
  };
  for (const auto& c : cases) {
    std::string r = roundTrip("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.headers + "\r\n");
    EXPECT_EQ(statusOf(r), c.status) << c.headers << r;
    // A 416 may carry an error text, so its body is not compared; for 304 and 412 it must be
    // empty.
    if (c.status != 416) {
      EXPECT_EQ(bodyOf(r), c.body) << c.headers;
    }
    EXPECT_NE(r.find(c.inReply), std::string::npos) << c.headers << r;
  }
  // Several ranges: a multipart reply whose parts carry their own ranges.
  std::string r = roundTrip("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: bytes=0-1,18-\r\n\r\n");
  // The second range, "18-", has no end and runs to the last byte, so its part is labelled 18-19
  // and holds "ij".
  EXPECT_EQ(statusOf(r), 206);
  EXPECT_NE(r.find("Content-Type: multipart/byteranges; boundary="), std::string::npos);
  EXPECT_NE(r.find("Content-Range: bytes 0-1/20\r\n"), std::string::npos);
  // A part's data stands between the blank line after its own header and the next boundary, so
  // this finds "01" with nothing added on either side.
  EXPECT_NE(r.find("\r\n\r\n01\r\n--"), std::string::npos);
  EXPECT_NE(r.find("Content-Range: bytes 18-19/20\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\n\r\nij\r\n--"), std::string::npos);
  size_t cl = r.find("Content-Length: ");
  ASSERT_NE(cl, std::string::npos);
  // The announced length has to cover the boundaries and part headers as well as the four data
  // bytes. The 16 skips "Content-Length: ", and the number ends at the CR.
  EXPECT_EQ(std::stoul(r.substr(cl + 16)), bodyOf(r).size());
  // HEAD: the header of the whole reply, no body.
  r = roundTrip("HEAD /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.find("Content-Length: 20\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(r), "");
}

// Every conditional header against the file's current validators, alone and
// in the combinations where their order decides.
TEST_F(ServerTest, ConditionalHeadersInTheirStandardOrder) {
  struct stat st {};
  ::stat(file_.c_str(), &st);
  const std::string lm = httpDate(st.st_mtime), older = httpDate(st.st_mtime - 100);
  // The tag is read from a real reply, so the test does not depend on how the server builds it.
  std::string head = roundTrip("HEAD /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  size_t at = head.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << head;
  // Skips the six characters of "ETag: " and stops before the line end, keeping the quotes.
  const std::string etag = head.substr(at + 6, head.find("\r\n", at) - at - 6);
  // A strong tag starts with its quote; a weak one would start with W/. The cases below put W/ in
  // front or strip the quotes themselves, so they need a strong, quoted tag here.
  ASSERT_EQ(etag.front(), '"');
  ASSERT_EQ(etag.back(), '"');
  const std::string whole = "0123456789abcdefghij";
  struct Case {
    std::string method, headers;
    int status;
    std::string body;  // checked for 200 and 206
  };
  // Where two headers disagree, the expected status shows which one won. A matching If-Match with
  // an older If-Unmodified-Since gives 200, so the date was not consulted. A range past the end
  // with a matching If-None-Match gives 304 and not 416, so the range was not looked at. The PUT
  // and DELETE cases reach the same handler because /file takes any method.
  const Case cases[] = {
      // If-Match: strong comparison, lists, "*".
      {"GET", "If-Match: " + etag, 200, whole},
      {"GET", "If-Match: \"nope\"", 412, ""},
      {"GET", "If-Match: *", 200, whole},
      {"GET", "If-Match: W/" + etag, 412, ""},
      {"GET", "If-Match: \"nope\", " + etag, 200, whole},
      {"GET", "If-Match: \"nope\"\r\nIf-Match: " + etag, 200, whole},
      {"GET", "If-Match: " + etag.substr(1, etag.size() - 2), 412, ""},  // unquoted: no tag
      {"PUT", "If-Match: \"nope\"", 412, ""},
      // If-Match decides alone; If-Unmodified-Since only without it.
      {"GET", "If-Match: \"nope\"\r\nIf-Unmodified-Since: " + lm, 412, ""},
      {"GET", "If-Match: " + etag + "\r\nIf-Unmodified-Since: " + older, 200, whole},
      {"GET", "If-Unmodified-Since: " + older, 412, ""},
      // If-None-Match: weak comparison, 304 on GET and HEAD, 412 otherwise.
      {"GET", "If-None-Match: " + etag, 304, ""},
      {"HEAD", "If-None-Match: " + etag, 304, ""},
      {"GET", "If-None-Match: W/" + etag, 304, ""},
      {"GET", "If-None-Match: *", 304, ""},
      {"GET", "If-None-Match: \"a\", W/\"b\", " + etag, 304, ""},
      {"GET", "If-None-Match: \"nope\"", 200, whole},
      {"PUT", "If-None-Match: *", 412, ""},
      {"DELETE", "If-None-Match: W/" + etag, 412, ""},
      {"PUT", "If-None-Match: \"nope\"", 200, whole},
      // If-Unmodified-Since before If-None-Match; If-Modified-Since only without it.
      {"GET", "If-Unmodified-Since: " + older + "\r\nIf-None-Match: " + etag, 412, ""},
      {"GET", "If-None-Match: \"nope\"\r\nIf-Modified-Since: " + lm, 200, whole},
      {"GET", "If-None-Match: " + etag + "\r\nIf-Modified-Since: " + older, 304, ""},
      {"GET", "If-Modified-Since: " + lm, 304, ""},
      // Ranges come last, and If-Range compares strongly.
      {"GET", "Range: bytes=2-4\r\nIf-Range: " + etag, 206, "234"},
      {"GET", "Range: bytes=2-4\r\nIf-Range: W/" + etag, 200, whole},
      {"GET", "Range: bytes=2-4\r\nIf-Range: \"stale\"", 200, whole},
      {"GET", "Range: bytes=2-4\r\nIf-Range: " + lm, 206, "234"},
      {"GET", "Range: bytes=2-4\r\nIf-Match: " + etag, 206, "234"},
      {"GET", "Range: bytes=2-4\r\nIf-Match: \"nope\"", 412, ""},
      {"GET", "Range: bytes=2-4\r\nIf-None-Match: " + etag, 304, ""},
      {"GET", "Range: bytes=50-\r\nIf-None-Match: " + etag, 304, ""},
  };
  for (const auto& c : cases) {
    std::string r = roundTrip(c.method + " /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.headers +
                              "\r\n\r\n");
    SCOPED_TRACE(c.method + " " + c.headers + "\n" + r);
    EXPECT_EQ(statusOf(r), c.status);
    // The two extra characters keep the line end of the last header, so a search that ends in CR
    // LF also finds a header in last place.
    std::string h = r.substr(0, r.find("\r\n\r\n") + 2);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(bodyOf(r), c.body);
      EXPECT_NE(h.find("ETag: " + etag + "\r\n"), std::string::npos);
    }
    if (c.status == 206) {
      // The cases expecting 206 all ask for bytes 2-4, so one fixed value serves them.
      EXPECT_NE(h.find("Content-Range: bytes 2-4/20\r\n"), std::string::npos);
    }
    if (c.status == 304) {
      // What a cache needs to freshen its copy; no body and no body headers.
      EXPECT_NE(h.find("ETag: " + etag + "\r\n"), std::string::npos);
      EXPECT_NE(h.find("Date: "), std::string::npos);
      // The leading line end ties the match to the start of a header line, so the same words
      // inside another header do not count.
      EXPECT_EQ(h.find("\r\nContent-Length"), std::string::npos);
      EXPECT_EQ(h.find("\r\nContent-Type"), std::string::npos);
      EXPECT_EQ(h.find("\r\nContent-Range"), std::string::npos);
      EXPECT_EQ(bodyOf(r), "");
    }
    if (c.status == 412) {
      // A failed precondition is settled before ranges are, so no trace of the requested range may
      // appear.
      EXPECT_EQ(h.find("Content-Range"), std::string::npos);
    }
  }
  // A rewritten file has a new tag: the old one neither matches nor revalidates.
  std::ofstream(file_, std::ios::binary) << std::string("0123456789ABCDEFGHIJ");
  // The new content has the same length and may well be written within the same second as the old,
  // so size and a date in whole seconds might not tell the two apart; the tag must.
  std::string r = roundTrip("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nIf-None-Match: " + etag +
                            "\r\n\r\n");
  EXPECT_EQ(statusOf(r), 200) << r;
  EXPECT_EQ(bodyOf(r), "0123456789ABCDEFGHIJ");
  r = roundTrip("GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nIf-Match: " + etag + "\r\n\r\n");
  EXPECT_EQ(statusOf(r), 412) << r;
}

namespace {
// Runs a shell command line; its standard output and error, joined.
std::string run(const std::string& cmd) {
  std::string out;
  // The redirection binds to the last command of an && list. In "cd dir && wget ..." that is wget,
  // whose -S option prints the server's headers on standard error.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // The exit status is not passed on and a command that could not be started gives an empty
  // string, so callers judge by the output alone.
  return out;
}
// The file's bytes as they are; a file that cannot be opened reads as empty, so a missing download
// fails the comparison that follows.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
}  // namespace

// curl and wget, as users run them: revalidation, resuming and preconditions.
TEST_F(ServerTest, CurlAndWgetRevalidateAndResume) {
  // With curl missing, && stops before the second lookup, so the path of wget is printed only when
  // both are there, and one search covers the two.
  if (run("command -v curl && command -v wget").find("wget") == std::string::npos)
    GTEST_SKIP() << "curl and wget are needed (scripts/install-deps installs them)";
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/file";
  // Proxy settings in the environment would send these loopback requests elsewhere, so both tools
  // are told to ignore them. With -sS curl prints no progress but still prints errors, which would
  // then show up in the compared output.
  const std::string curl = "curl -sS --noproxy '*' ";
  const std::string wget = "wget --no-proxy -S ";
  // Lies inside the fixture's folder, so TearDown() removes it along with the rest.
  const auto work = dir_ / "clients";
  std::filesystem::create_directories(work);
  struct stat st {};
  ::stat(file_.c_str(), &st);

  // curl: a saved tag revalidates (304, the copy kept), a stale one fetches.
  std::string got = run(curl + "--etag-save " + (work / "etag").string() + " -o " + (work / "a").string() +
                        " -w '%{http_code}' " + url);
  // The body goes to a file and progress is silenced, so the status code written by -w is the
  // whole output.
  EXPECT_EQ(got, "200");
  EXPECT_EQ(slurp(work / "a"), "0123456789abcdefghij");
  got = run(curl + "--etag-compare " + (work / "etag").string() + " -o " + (work / "b").string() +
            " -w '%{http_code}' " + url);
  EXPECT_EQ(got, "304");
  std::ofstream(work / "stale-etag") << "\"stale\"\n";
  got = run(curl + "--etag-compare " + (work / "stale-etag").string() + " -o " + (work / "c").string() +
            " -w '%{http_code}' " + url);
  EXPECT_EQ(got, "200");
  // curl -z: If-Modified-Since from a date.
  got = run(curl + "-z '" + httpDate(st.st_mtime) + "' -o /dev/null -w '%{http_code}' " + url);
  EXPECT_EQ(got, "304");
  // curl -C -: a cut-off download resumes where it stopped.
  std::ofstream(work / "part", std::ios::binary) << "0123456789";
  // The partial file holds ten bytes, so curl asks for the range from byte 10 on and appends
  // "abcdefghij".
  got = run(curl + "-C - -o " + (work / "part").string() + " -w '%{http_code}' " + url);
  EXPECT_EQ(got, "206");
  EXPECT_EQ(slurp(work / "part"), "0123456789abcdefghij");
  // A range only while the tag still holds; a lost update is refused.
  std::string etag = slurp(work / "etag");
  while (!etag.empty() && (etag.back() == '\n' || etag.back() == '\r')) etag.pop_back();
  // The tag brings its own double quotes, so the header is wrapped in single quotes for the shell.
  // The line end that curl saved with the tag was removed above, since it would otherwise end up
  // inside the header.
  got = run(curl + "-r 2-4 -H 'If-Range: " + etag + "' " + url);
  EXPECT_EQ(got, "234");
  // The range is dropped because the tag does not match, so all twenty bytes come instead of
  // three.
  got = run(curl + "-r 2-4 -H 'If-Range: \"stale\"' " + url);
  EXPECT_EQ(got, "0123456789abcdefghij");
  got = run(curl + "-X PUT -H 'If-Match: \"stale\"' -o /dev/null -w '%{http_code}' " + url);
  EXPECT_EQ(got, "412");
  got = run(curl + "-H 'If-None-Match: " + etag + "' -o /dev/null -w '%{http_code}' " + url);
  EXPECT_EQ(got, "304");

  // wget -c: resumes a partial file with a range.
  std::filesystem::create_directories(work / "w");
  std::ofstream(work / "w" / "file", std::ios::binary) << "0123456789";
  // wget names its output after the last part of the address, so it has to run in the folder that
  // holds the partial "file".
  got = run("cd " + (work / "w").string() + " && " + wget + "-c " + url);
  EXPECT_NE(got.find("206 Partial Content"), std::string::npos) << got;
  EXPECT_EQ(slurp(work / "w" / "file"), "0123456789abcdefghij");
  // wget -N: a copy as new as the server's is not fetched again.
  std::ofstream(work / "w" / "file", std::ios::binary) << "XXXXXXXXXXXXXXXXXXXX";
  // Access and modification time are both set to those of the served file. The X content has the
  // same length as the original, so only the date can decide, and it shows afterwards whether the
  // copy was overwritten.
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  ::utimensat(AT_FDCWD, (work / "w" / "file").c_str(), ts, 0);
  got = run("cd " + (work / "w").string() + " && " + wget + "-N " + url);
  EXPECT_NE(got.find("304 Not Modified"), std::string::npos) << got;
  EXPECT_EQ(slurp(work / "w" / "file"), "XXXXXXXXXXXXXXXXXXXX");
  // ... and an older copy is.
  struct timespec old[2] = {{st.st_mtime - 100, 0}, {st.st_mtime - 100, 0}};
  ::utimensat(AT_FDCWD, (work / "w" / "file").c_str(), old, 0);
  // The local copy is now 100 seconds older than the served file, so the same command has to fetch
  // it.
  got = run("cd " + (work / "w").string() + " && " + wget + "-N " + url);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_EQ(slurp(work / "w" / "file"), "0123456789abcdefghij");
}

TEST_F(ServerTest, StaticFolderListingAndRedirects) {
  std::string r = roundTrip("GET /pub/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(r), 200);
  EXPECT_NE(r.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << r;
  EXPECT_NE(r.find("<a href=\"sub/\">sub/</a>"), std::string::npos);
  r = roundTrip("GET /pub/sub HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(r), 301);
  // The redirect is relative: seen from /pub/sub, "sub/" leads to /pub/sub/.
  EXPECT_NE(r.find("Location: sub/\r\n"), std::string::npos) << r;
  // A folder whose name reads like a scheme ("x:") is referred to as "./x:y/",
  // in the listing and in the redirect alike.
  r = roundTrip("GET /pub/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(r.find("<a href=\"./x:y/\">x:y/</a>"), std::string::npos) << r;
  r = roundTrip("GET /pub/x:y HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(r), 301);
  EXPECT_NE(r.find("Location: ./x:y/\r\n"), std::string::npos) << r;
  r = roundTrip("GET /pub/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(r), "hello");
  EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  r = roundTrip("GET /pub/missing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(r), 404);
}

TEST_F(ServerTest, CloseEndsOpenConnections) {
  RawConn c(port_);
  c.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Waits until the stream is running, so that close() meets a handler in the middle of its
  // request and not a connection just opened.
  c.readUntil("event: refresh");
  // TearDown() destroys the same server later, so destroying one that is already closed has to
  // work as well.
  server_->close();
  c.readAll(5s);
  EXPECT_TRUE(c.closedByPeer());
  RawConn d(port_);
  // The listening socket is gone too, so a new connection is not accepted.
  EXPECT_FALSE(d.ok());
}

// Past its connection limit the server keeps answering: an idle keep-alive
// connection makes room, and with none idle a new one gets 503 at once. Held
// requests (event streams, long polls) are never the ones closed.
TEST(ServerLimit, StaysResponsivePastTheLimit) {
  // Guards the count, the release flag and the notes, which server threads and the test share. All
  // of these are declared before the server, so they outlive its threads.
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  std::vector<std::string> notes;
  ServerOptions so;
  so.address = "127.0.0.1";
  so.port = 0;
  so.maxConnections = 4;
  so.log = [&](const std::string& line) {
    std::lock_guard lk(mu);
    notes.push_back(line);
  };
  Server server(so, [&](Request& req, Response& res) {
    if (req.path() == "/hold") {
      std::unique_lock lk(mu);
      ++holding;
      cv.notify_all();
      // The time limit lets held handlers finish even when a failed assertion ends the test before
      // the release; the server's destructor would otherwise have nothing to wait for but a signal
      // that never comes.
      cv.wait_for(lk, 30s, [&] { return release; });
      // Unlocked before writing, so that sending to a client does not hold up the other handlers
      // or the log.
      lk.unlock();
      res.write("held");
      return;
    }
    res.write("ok");
  });
  ASSERT_FALSE(server.listen());
  server.start();
  const int port = server.boundPort();
  auto waitFor = [](auto pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return pred();
  };
  // Here n is the running total of held requests, not a number for this connection. The count only
  // grows in this test, so each call passes the next value.
  auto holdOn = [&](RawConn& c, int n) {
    c.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return holding == n; });
  };
  // Clears what earlier replies left, so the text waited for has to come from this request.
  // Reading stops at the body and leaves the connection open for reuse.
  auto get = [](RawConn& c, const char* extra = "") {
    c.buffer().clear();
    c.send(std::string("GET / HTTP/1.1\r\nHost: x\r\n") + extra + "\r\n");
    return c.readUntil("\r\n\r\nok");
  };

  RawConn h1(port), h2(port), k1(port), k2(port);
  ASSERT_TRUE(holdOn(h1, 1));
  ASSERT_TRUE(holdOn(h2, 2));
  ASSERT_NE(get(k1).find("200 OK"), std::string::npos);
  // Waiting for k1 to go idle before k2 is used settles which of them has been idle longer.
  ASSERT_TRUE(waitFor([&] { return server.idleConnections() == 1; }));
  ASSERT_NE(get(k2).find("200 OK"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return server.idleConnections() == 2; }));

  // Full: the longest-idle connection (k1) makes room.
  RawConn c5(port);
  // A fifth connection against a limit of four. It asks for a close, so its place is free again
  // once it is answered.
  EXPECT_NE(get(c5, "Connection: close\r\n").find("200 OK"), std::string::npos);
  k1.readAll(5s);
  EXPECT_TRUE(k1.closedByPeer());
  EXPECT_NE(get(k2).find("200 OK"), std::string::npos);
  // What remains is h1 and h2, both held, and k2, idle.
  ASSERT_TRUE(waitFor([&] { return server.openConnections() == 3 && server.idleConnections() == 1; }));

  // Every connection inside a request: a new one is refused at once.
  RawConn h3(port);
  ASSERT_TRUE(holdOn(h3, 3));
  RawConn c6(port);
  // With h1, h2 and h3 held and k2 idle, the server is full again, and k2 is the only connection
  // that may go.
  EXPECT_NE(get(c6, "Connection: close\r\n").find("200 OK"), std::string::npos);  // took k2's place
  ASSERT_TRUE(waitFor([&] { return server.openConnections() == 3; }));
  RawConn h4(port);
  // All four places now hold a running request, so there is nothing left to displace.
  ASSERT_TRUE(holdOn(h4, 4));
  for (int i = 0; i < 3; ++i) {
    RawConn c(port);
    ASSERT_TRUE(c.ok());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.readAll(5s);
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Retry-After: 5\r\n"), std::string::npos);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  }
  {
    std::lock_guard lk(mu);
    // Three refusals give a single note, and the idle connections displaced earlier gave none.
    ASSERT_EQ(notes.size(), 1u);  // one note for the lot
    EXPECT_NE(notes[0].find("limit of 4 connections"), std::string::npos) << notes[0];
    release = true;
  }
  cv.notify_all();
  // The held requests still complete, so neither the displacements nor the refusals touched them.
  for (RawConn* h : {&h1, &h2, &h3, &h4}) EXPECT_NE(h->readUntil("held").find("200 OK"), std::string::npos);
  // The four connections may still be open, but they are idle now, so one of them can make room.
  RawConn after(port);
  EXPECT_NE(get(after).find("200 OK"), std::string::npos);
}

// A server whose "/hold" requests wait until released, with the notes it
// logs; the base of the limit tests below.
class HoldingServer {
 public:
  // Takes the limits from the caller but sets address, port and log itself. The log also wakes the
  // condition variable, which is how waitNote() learns of a new line.
  explicit HoldingServer(ServerOptions so) {
    so.address = "127.0.0.1";
    so.port = 0;
    so.log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      notes_.push_back(line);
      cv_.notify_all();
    };
    server_ = std::make_unique<Server>(so, [this](Request& req, Response& res) {
      if (req.path() == "/hold") {
        std::unique_lock lk(mu_);
        ++holding_;
        cv_.notify_all();
        cv_.wait_for(lk, 30s, [&] { return release_; });
        // Brings the count back down as handlers leave, so it states how many requests are held at
        // this moment.
        --holding_;
        lk.unlock();
        res.write("held");
        return;
      }
      res.write("ok");
    });
    // A fatal assertion returns from its function and cannot be used in a constructor, so a failed
    // listen is only recorded here.
    EXPECT_FALSE(server_->listen());
    server_->start();
  }
  ~HoldingServer() {
    // Held handlers have to be let go before the server is destroyed, since stopping it waits for
    // their threads; without this they would sit out their 30 seconds.
    releaseAll();
    server_.reset();
  }
  int port() const { return server_->boundPort(); }
  Server& server() { return *server_; }
  // Sends "/hold" and waits until that many requests are held.
  bool holdOn(RawConn& c, int n) {
    c.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    std::unique_lock lk(mu_);
    // Compares with the total over all connections, so tests must hold requests one at a time and
    // pass the next number.
    return cv_.wait_for(lk, 10s, [&] { return holding_ == n; });
  }
  void releaseAll() {
    {
      std::lock_guard lk(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> notes() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  // Waits until a note holding `text` has come; returns every note.
  std::vector<std::string> waitNote(const std::string& text) {
    std::unique_lock lk(mu_);
    // The condition is checked before the first wait, so a note that has already come is found at
    // once. After ten seconds the notes are returned as they are, and the caller has to check
    // them.
    cv_.wait_for(lk, 10s, [&] {
      for (const auto& n : notes_)
        if (n.find(text) != std::string::npos) return true;
      return false;
    });
    return notes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool release_ = false;
  std::vector<std::string> notes_;
  // Declared last so that it is destroyed first: its threads use the mutex, the flags and the
  // notes above.
  std::unique_ptr<Server> server_;
};

// Sends a request that keeps the connection open unless extra says otherwise. The buffer is
// emptied first so that an earlier "ok" on the same connection is not taken for this reply.
std::string getOn(RawConn& c, const char* extra = "") {
  c.buffer().clear();
  c.send(std::string("GET / HTTP/1.1\r\nHost: x\r\n") + extra + "\r\n");
  return c.readUntil("\r\n\r\nok");
}

// Polls every 10 ms for at most ten seconds. The condition is asked once more at the end, so one
// that comes true just at the deadline still counts.
bool waitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return pred();
}

// Counts the notes that hold the text; a note holding it twice counts once.
size_t countWith(const std::vector<std::string>& notes, const std::string& text) {
  size_t n = 0;
  for (const auto& line : notes) n += line.find(text) != std::string::npos;
  return n;
}

// Callers from other machines hold at most their share per address and never
// the connections kept for this computer; over either, a new connection takes
// the place of an idle one of theirs, or is answered 503 (noted once a minute).
// Here 127.0.0.1 is this computer and 127.0.0.2..4 stand for three others.
TEST(ServerLimit, AddressShareAndLocalReserve) {
  // Six places in all, two per outside address, and two kept for this computer, which leaves 6 - 2
  // = 4 for outside callers together.
  ServerOptions so;
  so.maxConnections = 6;
  so.maxPerAddress = 2;
  so.localReserve = 2;
  so.isLocal = [](const std::string& ip) { return ip == "127.0.0.1"; };
  HoldingServer hs(so);
  const int port = hs.port();
  // Connects from the given source address and expects the connection to be accepted, answered
  // with 503 and closed.
  auto expect503 = [&](const char* from) {
    RawConn c(port, from);
    ASSERT_TRUE(c.ok());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.readAll(5s);
    EXPECT_TRUE(c.closedByPeer()) << from;
    EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << from << ": " << r;
  };

  // One address at its share: its idle keep-alive connection makes room for
  // its next one; with none idle, the next is refused.
  RawConn a1(port, "127.0.0.2"), a2(port, "127.0.0.2");
  ASSERT_TRUE(hs.holdOn(a1, 1));
  ASSERT_NE(getOn(a2).find("200 OK"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return hs.server().idleConnections() == 1; }));
  RawConn a3(port, "127.0.0.2");
  // The address already has a1 held and a2 idle, which is its share of two, so a3 gets in only by
  // taking the place of a2.
  ASSERT_TRUE(hs.holdOn(a3, 2));
  a2.readAll(5s);
  EXPECT_TRUE(a2.closedByPeer());
  // Now a1 and a3 are both inside a request, so the address has nothing idle to give up. The
  // second refusal is there to show that it adds no further note.
  expect503("127.0.0.2");
  expect503("127.0.0.2");
  // Other addresses are not held to that address's share.
  RawConn b1(port, "127.0.0.3"), b2(port, "127.0.0.3");
  ASSERT_TRUE(hs.holdOn(b1, 3));
  ASSERT_TRUE(hs.holdOn(b2, 4));
  // Four of six are all callers from outside may hold: the last two are this
  // computer's, whatever the address.
  expect503("127.0.0.4");
  RawConn l1(port, "127.0.0.1"), l2(port, "127.0.0.1");
  ASSERT_TRUE(hs.holdOn(l1, 5));
  ASSERT_TRUE(hs.holdOn(l2, 6));
  // With six requests held, even this computer's own caller is refused, since nothing is idle.
  expect503("127.0.0.1");

  // A refused client may have its 503 before the note is written.
  const std::string share = "at its limit of 2 connections from one address (127.0.0.2)";
  const std::string reserve = "full for callers from other machines (2 of 6 connections kept for this computer)";
  const std::string limit = "at its limit of 6 connections";
  for (const auto& text : {share, reserve, limit}) hs.waitNote(text);
  auto notes = hs.notes();
  EXPECT_EQ(notes.size(), 3u);
  EXPECT_EQ(countWith(notes, share), 1u);  // one for three
  EXPECT_EQ(countWith(notes, reserve), 1u);
  EXPECT_EQ(countWith(notes, limit), 1u);
  EXPECT_EQ(countWith(notes, "127.0.0.3"), 0u);

  hs.releaseAll();
  for (RawConn* h : {&a1, &a3, &b1, &b2, &l1, &l2}) EXPECT_NE(h->readUntil("held").find("200 OK"), std::string::npos);
  // Shares are given back as connections end: two of one address again,
  // neither taking the other's place.
  a1.close();
  a3.close();
  // Six connections less a1 and a3. The other four are open but idle, since their clients have not
  // closed them.
  ASSERT_TRUE(waitFor([&] { return hs.server().openConnections() == 4; }));
  RawConn x1(port, "127.0.0.2"), x2(port, "127.0.0.2");
  EXPECT_NE(getOn(x1).find("200 OK"), std::string::npos);
  EXPECT_NE(getOn(x2).find("200 OK"), std::string::npos);
  // The connection x1 still answers after x2 has been served, so x2 did not take its place. With
  // b1, b2, l1 and l2 still open, the share, the outside total and the overall limit are all
  // exactly full.
  EXPECT_NE(getOn(x1).find("200 OK"), std::string::npos);
  EXPECT_EQ(hs.notes().size(), 3u);
}

// A request whose body stops coming, or whose reply the client stops
// reading, is ended after the no-progress time: the handler learns it, the
// connection closes, and one line names the request (without its query).
TEST(ServerNoProgress, StalledBodiesAndRepliesEndTheirRequest) {
  const std::string big = (std::filesystem::temp_directory_path() / ("vs-stall-" + std::to_string(::getpid()))).string();
  {
    std::ofstream f(big, std::ios::binary);
  }
  // Far more than socket buffers hold, so sending it to a client that does not read is bound to
  // stall.
  std::filesystem::resize_file(big, 256ull << 20);  // sparse: no disk
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> notes, outcomes;
  ServerOptions so;
  so.address = "127.0.0.1";
  so.port = 0;
  so.noProgressTimeout = 400ms;
  so.bodyLimit = [](const std::string&) { return uint64_t{1} << 20; };
  so.log = [&](const std::string& line) {
    std::lock_guard lk(mu);
    notes.push_back(line);
    cv.notify_all();
  };
  // One handler plays three parts by path: reading a body, writing pieces from memory, and sending
  // a file. Each records how its call ended, which shows that the stall reached the handler and
  // did not merely close the socket.
  Server server(so, [&](Request& req, Response& res) {
    std::string outcome;
    if (req.path() == "/body") {
      std::string body;
      req.readAll(body, 1 << 20);
      outcome = req.bodyError();
      // The error is also sent as the reply, so a client that still reads can be checked against
      // the same text.
      res.write(outcome);
    } else if (req.path() == "/write") {
      std::string piece(1 << 20, 'w');
      int n = 0;
      while (n < 256 && res.write(piece)) ++n;
      outcome = "wrote " + std::to_string(n) + " MiB";
    } else {
      int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
      // 256 << 20 is 268435456, which still fits an int.
      res.setHeader("Content-Length", std::to_string(256 << 20));
      bool ok = res.sendFile(fd, 0, 256 << 20);
      ::close(fd);
      outcome = ok ? "sent" : "send failed";
    }
    std::lock_guard lk(mu);
    outcomes.push_back(outcome);
    cv.notify_all();
  });
  ASSERT_FALSE(server.listen());
  server.start();

  struct Case {
    std::string request;
    bool readsReply;  // false: reads the head only, then nothing
    std::string outcome, note;
  };
  // The star stands for the client's port, which differs from run to run. With a Content-Length
  // the note gives 4 of 1000 bytes; a chunked body has no announced total, so just the 4 are
  // given. Two requests carry a key in their query, which must not reach the log.
  const Case cases[] = {
      {"POST /body?key=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabcd", true,
       "stalled: no body byte for 400 ms",
       "POST /body from 127.0.0.1:*, its body made no progress for 400 ms (4 of 1000 bytes came)"},
      {"POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", true,
       "stalled: no body byte for 400 ms", "POST /body from 127.0.0.1:*, its body made no progress for 400 ms (4 bytes came)"},
      {"GET /write HTTP/1.1\r\nHost: x\r\n\r\n", false, "wrote ", "GET /write from 127.0.0.1:*, its reply made no progress for 400 ms"},
      {"GET /file?key=secret HTTP/1.1\r\nHost: x\r\n\r\n", false, "send failed",
       "GET /file from 127.0.0.1:*, its reply made no progress for 400 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    {
      // Locked because the connection thread of the case before may still be at work.
      std::lock_guard lk(mu);
      notes.clear();
      outcomes.clear();
    }
    RawConn conn(server.boundPort());
    ASSERT_TRUE(conn.send(c.request));
    // Reads just past the head, which proves that the reply has begun, and then stops so that the
    // socket buffers fill.
    if (!c.readsReply) conn.readUntil("\r\n\r\n");
    std::unique_lock lk(mu);
    // The outcome comes from the handler and the note from the server, so the test waits for both
    // and assumes no order.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !outcomes.empty() && !notes.empty(); }));
    // Matches the beginning only, because how many MiB went out before the stall depends on the
    // socket buffers.
    EXPECT_EQ(outcomes[0].rfind(c.outcome, 0), 0u) << outcomes[0];
    // All 256 pieces going through would mean that the write never stalled.
    EXPECT_NE(outcomes[0], "wrote 256 MiB");
    ASSERT_EQ(notes.size(), 1u);
    const std::string& note = notes[0];
    const size_t star = c.note.find('*');
    // The note is compared in two pieces around the star: the part before the port has to open the
    // line, and the part after it may stand further on.
    EXPECT_EQ(note.rfind("HTTP request ended: " + c.note.substr(0, star), 0), 0u) << note;
    EXPECT_NE(note.find(c.note.substr(star + 1)), std::string::npos) << note;
    EXPECT_EQ(note.find("secret"), std::string::npos) << note;
    // Released before reading on, since the server's log function and the handler both take this
    // lock.
    lk.unlock();
    // For the cases that stopped reading, this takes in what was still buffered and then sees the
    // close.
    std::string reply = conn.readAll(10s);
    EXPECT_TRUE(conn.closedByPeer());
    if (c.readsReply) {
      EXPECT_NE(reply.find(c.outcome), std::string::npos) << reply;
    }
  }
  std::filesystem::remove(big);
}

// A reply given before the request body was read (a refused or failed
// upload) reaches a client that is still sending: the connection is not
// reset under it.
TEST_F(ServerTest, ReplyBeforeTheBodyReachesAClientStillSending) {
  RawConn c(port_);
  std::string head = "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\n\r\n";
  ASSERT_TRUE(c.send(head));
  std::string chunk(65536, 'x');
  bool sentAll = true;
  // 128 pieces of 65536 bytes are the announced 8388608. The loop stops at the first failed send,
  // which is how a reset connection would show.
  for (int i = 0; i < 128 && sentAll; ++i) sentAll = c.send(chunk);
  EXPECT_TRUE(sentAll);
  std::string r = c.readAll(10s);
  // The handler reports the excess in its JSON, so the status is 200 although the body was
  // refused.
  EXPECT_EQ(statusOf(r), 200) << r.substr(0, 200);
  EXPECT_NE(r.find("request body too large"), std::string::npos) << r.substr(0, 300);
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Guards, ClientAddresses) {
  struct Case {
    std::string remote, ip;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", true},   {"[::1]:5000", "::1", true},
      {"[::ffff:127.0.0.1]:80", "127.0.0.1", true}, {"[::ffff:192.168.1.5]:80", "192.168.1.5", false},
      {"127.8.9.10:1", "127.8.9.10", true},     {"192.168.77.2:8899", "192.168.77.2", false},
      {"[fe80::1]:1", "fe80::1", false},         {"garbage", "garbage", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientIPFromAddr(c.remote), c.ip) << c.remote;
    EXPECT_EQ(isLoopbackIP(clientIPFromAddr(c.remote)), c.loopback) << c.remote;
  }
  EXPECT_TRUE(isLoopbackIP("localhost"));
}

// Gives the key under which connections of one caller are counted. An IPv4 address stands for
// itself, while an IPv6 address is cut to its first 64 bits, because one host can use many
// addresses within them. 2001:db8:1:2::1 and 2001:db8:1:2:aaaa:bbbb:cccc:dddd therefore share a
// key, and 2001:db8:1:3::1 has another. A zone such as %lan0 is dropped, and text that does not
// parse is its own group.
TEST(Guards, AddressGroupsForPerAddressLimits) {
  struct Case {
    std::string ip, group;
  };
  const Case cases[] = {
      {"192.168.77.2", "192.168.77.2"},
      {"::ffff:192.168.77.2", "192.168.77.2"},             // an IPv4 client on a dual-stack socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},            // the same host's other address
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%lan0", "fe80::/64"},
      {"::1", "::/64"},
      {"garbage", "garbage"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(addressGroup(c.ip), c.group) << c.ip;
}

// Calls the router directly with made-up requests, because the remote address could not be chosen
// freely over a real socket. A GET from another machine gets 403 and not 405, so it does not even
// learn which method the route takes.
TEST(Guards, LocalOnlyComesBeforeTheMethodCheck) {
  Router r;
  r.add({"/api/ui/show", Method::Post, true, 0, [](Request&, Response& s) { writeJSON(s, json{{"ok", true}}); }});
  struct Case {
    std::string method, remote;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "192.168.77.2:4000", 403, R"({"error":"local_only","ok":false})"},
      {"POST", "192.168.77.2:4000", 403, R"({"error":"local_only","ok":false})"},
      {"GET", "[::ffff:127.0.0.1]:4000", 405, R"({"error":"method_not_allowed","ok":false})"},
      {"POST", "127.0.0.1:4000", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    TestRequest q(c.method, "/api/ui/show", {{"Host", "127.0.0.1:8899"}}, c.remote);
    vs::testing::TestResponse s;
    r.serve(q, s);
    EXPECT_EQ(s.status(), c.status) << c.method << " " << c.remote;
    EXPECT_EQ(s.body(), c.body);
  }
}

// A ".." above the root is dropped, so /a/../../b gives /b. A final slash is kept, but a final "."
// leaves none: /a/b/ stays as it is, while /a/. becomes /a. An empty path becomes the root.
TEST(Paths, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"}, {"/a/b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"//x//y", "/x/y"},
      {"/a/..", "/"}, {"/a/b/..", "/a"}, {"", "/"}, {"/..", "/"}, {"/a/.", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(JSON, MarshalSortsKeysAndSurvivesBadUTF8) {
  EXPECT_EQ(jsonMarshal(json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, instead of
  // making the whole call fail.
  EXPECT_EQ(jsonMarshal(json{{"s", std::string("\xff")}}), "{\"s\":\"\xEF\xBF\xBD\"}");
}

}  // namespace

// When accepting fails for good (here: the listener shut down under the
// server), serving ends and the error is reported once; close() reports none.
TEST(ServerLife, AcceptFailureIsReportedCloseIsNot) {
  // The error callback runs on a server thread, so the list is locked. Both servers below share
  // the list, which is declared first and so outlives them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  ServerOptions so;
  so.address = "127.0.0.1";
  so.port = 0;
  so.onServeError = [&](const std::string& e) {
    std::lock_guard lk(mu);
    errors.push_back(e);
    cv.notify_all();
  };
  // Finds the server's listening socket among this process's own descriptors, starting after the
  // three standard ones, and returns -1 when none has the port.
  auto listenerOf = [](int port) {
    for (int fd = 3; fd < 4096; ++fd) {
      int on = 0;
      socklen_t len = sizeof on;
      sockaddr_storage ss{};
      socklen_t slen = sizeof ss;
      // Skips numbers that are closed or not sockets, for which the call fails, and sockets that
      // are not listening, such as connections.
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || !on) continue;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) != 0 || ss.ss_family != AF_INET) continue;
      // The port is stored in network byte order and has to be converted before it is compared.
      if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) return fd;
    }
    return -1;
  };

  Server failing(so, [](Request&, Response& res) { writeJSON(res, json{{"ok", true}}); });
  ASSERT_FALSE(failing.listen());
  failing.start();
  int fd = listenerOf(failing.boundPort());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !errors.empty(); }));
    // Comparing whole lists demands exactly one report. Accepting on a socket that was shut down
    // fails with EINVAL on Linux, whose text is "Invalid argument".
    EXPECT_EQ(errors, std::vector<std::string>{"accept: Invalid argument"});
  }
  // Closing after serving has already ended must work and must not report again.
  failing.close();

  Server closed(so, [](Request&, Response& res) { writeJSON(res, json{{"ok", true}}); });
  ASSERT_FALSE(closed.listen());
  closed.start();
  closed.close();
  std::lock_guard lk(mu);
  // Still the one error of the first server, so the ordinary close of the second added none.
  EXPECT_EQ(errors.size(), 1u);
}

// Stopping the server ends every connection it serves (a body half sent, a
// keep-alive connection between requests, a head not finished, and in the
// first rounds an event stream, which notices within its one-second look)
// and joins their threads; round after round, nothing is left behind.
TEST(ServerLifecycleTest, StopJoinsEveryConnectionAndLeavesNothing) {
  using vs::testing::backTo;
  using vs::testing::fdCount;
  using vs::testing::threadCount;
  using vs::testing::waitFor;
  // Taken before the first round, so each round is measured against the same starting point and a
  // slow leak cannot hide.
  const int threads = threadCount(), fds = fdCount();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Set when the upload handler is entered, so the stop is known to hit a body that is being
    // read. It and the router are declared before the server, which uses both.
    std::atomic<bool> reading{false};
    Router router;
    router.add({"/upload", Method::PostOnly, false, 1 << 20, [&](Request& req, Response& res) {
                  reading = true;
                  echoBody(req, res);
                }});
    router.add({"/", Method::Any, false, 0, [](Request&, Response& s) { writeJSON(s, json{{"ok", true}}); }});
    router.add({"/events", Method::Any, false, 0, handleUIEvents});
    ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    // Long enough that only the stop can end these connections in time.
    o.headerTimeout = o.idleTimeout = o.noProgressTimeout = 60s;
    auto server = std::make_unique<Server>(o, nullptr);
    ASSERT_FALSE(server->listen());
    server->setHandler([&](Request& q, Response& s) { router.serve(q, s); },
                       [&](const std::string& p) { return router.bodyLimitFor(p); });
    server->start();
    const int port = server->boundPort();
    RawConn upload(port), idle(port), events(port), head(port);
    // Ten of 1000 bytes: the handler stays inside its read, waiting for the rest.
    upload.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n0123456789");
    idle.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const bool withEvents = round < 3;
    if (withEvents) events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    else events.close();
    head.send("GET / HTTP/1.1\r\n");  // a head not finished
    const size_t open = withEvents ? 4 : 3;
    // Waits until each connection has reached its intended state. Just one is idle, the one whose
    // request was answered; the unfinished head counts as open but not as idle.
    ASSERT_TRUE(waitFor([&] { return reading && server->openConnections() == open && server->idleConnections() == 1; }));
    std::atomic<bool> stopped{false};
    // The stop runs on a thread of its own so that the test can put a time limit on it.
    std::thread stopper([&] {
      server.reset();
      stopped = true;
    });
    const bool inTime = waitFor([&] { return stopped.load(); });
    if (!inTime) {  // let the test end instead of hanging
      // Closing the client ends makes the server's pending reads return, so a stop that hangs on
      // them can finish and be joined.
      for (RawConn* c : {&upload, &idle, &events, &head}) c->close();
    }
    stopper.join();
    ASSERT_TRUE(inTime) << "the stop waited for a connection";
    // The client sockets belong to this same process, so they have to be closed before the
    // descriptors are counted.
    for (RawConn* c : {&upload, &idle, &events, &head}) c->close();
    ASSERT_TRUE(backTo(threads, fds)) << threadCount() << " threads, " << fdCount() << " descriptors";
  }
}
