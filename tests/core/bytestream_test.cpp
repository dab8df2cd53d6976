#include "core/bytestream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/piece_stream.h"

using namespace vs;
using vs::testing::PieceStream;

namespace {

std::string content(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Reads `in` to its end or error in reads of `bufSize`.
long long drain(ByteStream& in, std::size_t bufSize, std::string& got) {
  std::vector<char> buf(bufSize);
  for (;;) {
    long long k = in.read(buf.data(), buf.size());
    if (k <= 0) return k;
    got.append(buf.data(), static_cast<std::size_t>(k));
  }
}

// Bytes without end, counted.
class Endless final : public ByteStream {
 public:
  long long read(char* buf, std::size_t n) override {
    std::memset(buf, 'e', n);
    handedOut += n;
    return static_cast<long long>(n);
  }
  std::string error() const override { return {}; }
  std::atomic<std::uint64_t> handedOut{0};
};

// Every read blocks until released.
class Gated final : public ByteStream {
 public:
  long long read(char* buf, std::size_t n) override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    buf[0] = 'g';
    returned = true;
    return n > 0 ? 1 : 0;
  }
  std::string error() const override { return {}; }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false, returned = false;
};

}  // namespace

TEST(PrefetchByteStream, HandsOutEveryByteInOrderThenTheEnd) {
  struct Case {
    std::size_t size, piece, readBuf;
  };
  const std::vector<Case> cases = {
      {0, 1000, 4096},
      {1, 1000, 4096},
      {kPrefetchBufferBytes, kPrefetchBufferBytes, kPrefetchBufferBytes},
      // More than all the buffers hold, in odd pieces and odd reads.
      {kPrefetchBuffers * kPrefetchBufferBytes * 2 + 77, 65553, 4093},
      {3 * kPrefetchBufferBytes + 5, 333, 1 << 20},
      {300000, 7, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("size " + std::to_string(tc.size) + " piece " + std::to_string(tc.piece));
    const std::string data = content(tc.size);
    PieceStream inner(data, tc.piece);
    PrefetchByteStream ahead(inner);
    std::string got;
    EXPECT_EQ(drain(ahead, tc.readBuf, got), 0);
    EXPECT_TRUE(got == data);
    char c;
    EXPECT_EQ(ahead.read(&c, 1), 0);  // the end stays the end
    EXPECT_EQ(ahead.error(), "");
  }
}

TEST(PrefetchByteStream, PassesTheErrorOnAfterTheBytesBeforeIt) {
  for (std::size_t failAfter : {std::size_t{0}, std::size_t{1}, 5 * kPrefetchBufferBytes + 3}) {
    SCOPED_TRACE("fails after " + std::to_string(failAfter));
    const std::string data = content(failAfter + 1000);
    PieceStream inner(data, 40000, failAfter);
    PrefetchByteStream ahead(inner);
    std::string got;
    EXPECT_EQ(drain(ahead, 8191, got), -1);
    EXPECT_EQ(ahead.error(), "unexpected EOF");
    EXPECT_TRUE(got == data.substr(0, failAfter));
    char c;
    EXPECT_EQ(ahead.read(&c, 1), -1);
    EXPECT_EQ(ahead.error(), "unexpected EOF");
  }
}

// A reader that stops early leaves no thread behind, and the inner stream is
// read no further than the buffers hold. Each stream's reads are counted on
// their own: how far the first one got before it was destroyed depends on
// when its thread ran.
TEST(PrefetchByteStream, StopsWhenTheReaderLeavesEarly) {
  Endless inner;
  {
    PrefetchByteStream untouched(inner);
  }
  const std::uint64_t readByTheFirst = inner.handedOut;
  EXPECT_LE(readByTheFirst, kPrefetchBuffers * kPrefetchBufferBytes);
  std::uint64_t taken = 0;
  {
    PrefetchByteStream ahead(inner);
    std::vector<char> buf(100000);
    for (int i = 0; i < 30; ++i) {
      long long k = ahead.read(buf.data(), buf.size());
      ASSERT_GT(k, 0);
      taken += static_cast<std::uint64_t>(k);
    }
  }
  const std::uint64_t afterwards = inner.handedOut - readByTheFirst;
  EXPECT_LE(afterwards, taken + (kPrefetchBuffers + 1) * kPrefetchBufferBytes);
}

// Destroyed while an inner read is in progress: the destructor returns only
// after that read did.
TEST(PrefetchByteStream, DestructionWaitsForAReadInProgress) {
  Gated inner;
  auto ahead = std::make_unique<PrefetchByteStream>(inner);
  {
    std::unique_lock lk(inner.mu);
    ASSERT_TRUE(inner.cv.wait_for(lk, std::chrono::seconds(30), [&] { return inner.entered; }));
  }
  bool returnedBeforeTheEnd = false;
  std::thread destroyer([&] {
    ahead.reset();
    std::lock_guard lk(inner.mu);
    returnedBeforeTheEnd = inner.returned;
  });
  {
    std::lock_guard lk(inner.mu);
    inner.open = true;
  }
  inner.cv.notify_all();
  destroyer.join();
  EXPECT_TRUE(returnedBeforeTheEnd);
}
