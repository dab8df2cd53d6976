// Direct push against an in-process peer on 127.0.0.1.
#include "send/push.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "core/http/http.h"
#include "send/peer_server.h"

using namespace vs;
using vs::test::ClosedPort;
using vs::test::PeerServer;
using vs::test::PieceStream;

namespace {

// Sends streams through pushToPeerStream() and compares what the in-process peer recorded, and
// which error came back, with what was sent. The fixture's push() keeps the caller's target
// address but overrides the endpoint, so the traffic stays on loopback while error messages still
// name the target. PushFailure separates a failed transport from a peer that answered with a
// refusal.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.ok()); }
  Error push(const std::string& ip, const std::string& name, ByteStream& in, long long size,
             PushFailure* failure = nullptr) {
    return pushToPeerStream(ip, name, in, size, failure, PushEndpoint{"127.0.0.1", peer_.port()});
  }
  PeerServer peer_;
};

// An IPv6 address needs brackets, or its colons would run into the port.
TEST(PushName, URLOfIPv4AndIPv6Peers) {
  EXPECT_EQ(pushURL("192.168.1.5"), "http://192.168.1.5:8899/upload");
  EXPECT_EQ(pushURL("fe80::1"), "http://[fe80::1]:8899/upload");
}

TEST_F(PushTest, DeclaredLengthBodyArrivesWithHeadersAndItsProgress) {
  const std::string data = vs::test::patternBytes(3 * 1024 * 1024 + 17);
  PieceStream in(data, 70000);
  std::vector<long long> told;
  EXPECT_FALSE(pushToPeerStream("192.168.1.5", "报告 final.pdf", in, static_cast<long long>(data.size()), nullptr,
                                PushEndpoint{"127.0.0.1", peer_.port()},
                                [&](long long sent) { told.push_back(sent); }));
  // The bytes sent, told as they grow, up to the whole body.
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(std::adjacent_find(told.begin(), told.end()), told.end());
  EXPECT_GT(told.front(), 0);
  EXPECT_EQ(told.back(), static_cast<long long>(data.size()));
  auto got = peer_.pushes();
  ASSERT_EQ(got.size(), 1u);
  const auto& p = got[0];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.path, "/upload");
  EXPECT_EQ(p.contentLength, std::optional<uint64_t>(data.size()));
  EXPECT_EQ(p.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(p.header("X-Filename"), "%E6%8A%A5%E5%91%8A%20final.pdf");
  EXPECT_EQ(p.header("X-Direction"), "lan");
  EXPECT_TRUE(p.bodyWhole);
  EXPECT_TRUE(p.body == data);
}

TEST_F(PushTest, UnknownSizeIsSentChunkedAndArrivesWhole) {
  for (std::size_t n : {std::size_t(0), std::size_t(5), std::size_t(2 * 1024 * 1024 + 3)}) {
    const std::string data = vs::test::patternBytes(n);
    PieceStream in(data, 4097);
    // A size of -1 means unknown, so no Content-Length is sent; even the empty body must arrive as
    // a complete chunked request.
    EXPECT_FALSE(push("192.168.1.5", "a.bin", in, -1)) << n;
    auto got = peer_.pushes();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().contentLength, std::nullopt) << n;
    EXPECT_TRUE(got.back().bodyWhole);
    EXPECT_EQ(got.back().body.size(), n);
    EXPECT_TRUE(got.back().body == data) << n;
  }
}

// The status, and for a 2xx the receiver's word whether it stored the item.
TEST_F(PushTest, ReplyDecidesTheOutcome) {
  const std::string page = "<html>" + std::string(10000, 'x') + "</html>";
  // An error text longer than the reply bytes kept still counts, cut whole.
  const std::string longError = std::string(4094, 'e') + "满满";
  const std::string longRefusal = R"({"ok":false,"error":")" + longError + "\"}";
  struct {
    int status;
    std::string body, error;
    bool notStored = false;
  } cases[] = {
      {200, R"({"ok":true})", ""},
      {200, R"({"ok":true,"saved":"a_20240506_070809.txt"})", ""},
      {200, R"({"ok":false,"error":"disk full"})", "对方未能保存: disk full", true},
      {201, R"({ "error" : "目录不可写", "ok" : false })", "对方未能保存: 目录不可写", true},
      {200, R"({"ok":false})", "对方未能保存", true},
      {200, R"({"ok":false,"error":17})", "对方未能保存", true},
      {200, longRefusal, "对方未能保存: " + longError.substr(0, 4094), true},
      {200, "saved", ""},
      {200, R"({"ok":false)", ""},
      {200, R"([{"ok":false}])", ""},
      {200, R"({"ok":"false","error":"x"})", ""},
      {200, R"({"error":"x"})", ""},
      {200, "", ""},
      {204, "", ""},
      {299, "", ""},
      {300, "moved", "对方返回 300: moved"},
      {413, page, "对方返回 413: " + page.substr(0, 4096)},
      {500, R"({"ok":false,"error":"disk full"})", R"(对方返回 500: {"ok":false,"error":"disk full"})"},
      {500, " spaced \n", "对方返回 500:  spaced \n"},
  };
  for (const auto& c : cases) {
    peer_.answer(c.status, c.body);
    StringByteStream in("payload");
    PushFailure f;
    Error err = push("192.168.1.5", "a.txt", in, 7, &f);
    EXPECT_EQ(err.message(), c.error) << c.status << " " << c.body.substr(0, 80);
    if (!c.error.empty()) {
      EXPECT_FALSE(f.transport);
      EXPECT_EQ(f.notStored, c.notStored);
      EXPECT_EQ(f.status, c.status);
      EXPECT_EQ(f.reply, c.body.substr(0, 4096));
    }
  }
}

TEST(PushFailures, ClosedPortIsConnectError) {
  ClosedPort closed;
  StringByteStream in("x");
  PushFailure f;
  Error err = pushToPeerStream("192.168.1.9", "a.txt", in, 1, &f, PushEndpoint{"127.0.0.1", closed.port()});
  ASSERT_TRUE(err);
  EXPECT_TRUE(f.transport);
  EXPECT_FALSE(f.cause.empty());
  // The error names the target and wraps the underlying error unchanged.
  EXPECT_EQ(err.message(), "连不上 192.168.1.9: " + f.cause);
}

TEST_F(PushTest, BrokenSourceStreamAbortsWithItsError) {
  PieceStream in(std::string(1 << 20, 'a'), 65536, 300000);
  PushFailure f;
  Error err = push("192.168.1.5", "a.bin", in, 1 << 20, &f);
  EXPECT_EQ(err.message(), "连不上 192.168.1.5: unexpected EOF");
  EXPECT_TRUE(f.transport);
  EXPECT_EQ(f.cause, "unexpected EOF");
  // The peer may have recorded nothing yet, which passes; a push it did record must be marked
  // incomplete.
  for (const auto& p : peer_.pushes()) EXPECT_FALSE(p.bodyWhole);
}

// A push ends when nothing moves for the stall window, and only then.
// Windows here are one second; curl judges the pace over the last five
// seconds, so a push that stops dead ends five to six seconds later.
constexpr std::chrono::milliseconds kWindow{1000};

struct Timed {
  Error err;
  PushFailure failure;
  std::chrono::duration<double> took{};
};

Timed timedPush(int port, const std::string& data) {
  PieceStream in(data, 1 << 20);
  Timed t;
  const auto start = std::chrono::steady_clock::now();
  t.err = pushToPeerStream("192.168.1.5", "big.bin", in, static_cast<long long>(data.size()), &t.failure,
                           PushEndpoint{"127.0.0.1", port, kWindow});
  t.took = std::chrono::steady_clock::now() - start;
  return t;
}

TEST(PushStall, AReceiverThatKeepsReadingKeepsThePushAlive) {
  // 2 MiB a second for 20 MiB: ten seconds, several times over the time a
  // stopped push lasts. The pace drains the sender's socket buffer (at most
  // 4 MiB) well within that time once the last byte is handed over.
  const std::string data = vs::test::patternBytes(20 << 20);
  vs::test::SlowPeer slow({.bytesPerSecond = 2 << 20});
  ASSERT_TRUE(slow.ok());
  Timed t = timedPush(slow.port(), data);
  EXPECT_FALSE(t.err) << t.err.message();
  EXPECT_GE(t.took.count(), 9.0);
  EXPECT_EQ(slow.wholeBodies(), 1);
}

TEST(PushStall, NothingMovingForTheWindowEndsThePush) {
  const std::string data = vs::test::patternBytes(16 << 20);
  vs::test::SlowPeer stops({.stopAfter = 1 << 20});
  vs::test::SlowPeer silent({.answer = false});
  vs::test::FullBacklog unanswered;
  ASSERT_TRUE(stops.ok() && silent.ok() && unanswered.ok());
  struct Case {
    const char* what;
    int port;
    double atMost;  // seconds
  };
  // A connection that never completes gets the window itself.
  const Case cases[] = {
      {"stops reading mid-body", stops.port(), 20},
      {"takes the body and never answers", silent.port(), 20},
      {"never completes the connection", unanswered.port(), 4},
  };
  // All at once: every case waits out the window.
  std::vector<std::future<Timed>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, timedPush, c.port, std::cref(data)));
  for (size_t i = 0; i < runs.size(); ++i) {
    Timed t = runs[i].get();
    ASSERT_TRUE(t.err) << cases[i].what;
    EXPECT_TRUE(t.failure.transport) << cases[i].what;
    EXPECT_EQ(t.err.message(), "连不上 192.168.1.5: " + t.failure.cause) << cases[i].what;
    EXPECT_GE(t.took.count(), 0.9) << cases[i].what;
    EXPECT_LT(t.took.count(), cases[i].atMost) << cases[i].what;
  }
  EXPECT_EQ(stops.bodyRead(), 1 << 20);
  EXPECT_EQ(silent.wholeBodies(), 1);
}

}  // namespace
