// Range and conditional headers: parseRanges on its own, then whole replies
// of the content server for a small file. Every range lies inside the file,
// a 206 carries exactly the bytes its Content-Range names, and a reply's
// body is as long as its Content-Length.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../tests/support/test_request.h"
#include "../tests/support/test_response.h"
#include "core/http/content.h"
#include "fuzz_support.h"

using namespace vs;
using namespace vs::http;

namespace {

constexpr size_t kFileBytes = 4096;
constexpr std::time_t kMtime = 1714979289;  // Mon, 06 May 2024 07:08:09 GMT

// The descriptor is what the server reads, and `bytes` is the copy its answers are compared with.
// The letters repeat with a period of 26, so a slice that starts one byte off differs from the
// expected one.
struct File {
  int fd = -1;
  std::string bytes;
  File() {
    fd = ::memfd_create("fuzz-content", MFD_CLOEXEC);
    for (size_t i = 0; i < kFileBytes; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
};

// Takes digits only, so a sign, a space or a second dash left in a field stops the run.
uint64_t number(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// "bytes a-b/size" -> a, b.
void contentRange(const std::string& h, uint64_t size, uint64_t& a, uint64_t& b) {
  FUZZ_CHECK(h.starts_with("bytes "), "[%s]", h.c_str());
  size_t dash = h.find('-'), slash = h.find('/');
  FUZZ_CHECK(dash != std::string::npos && slash != std::string::npos && dash < slash, "[%s]", h.c_str());
  // For "bytes 0-99/4096" the dash is at 7 and the slash at 10: one character from 6 gives 0, two
  // characters from 8 give 99.
  a = number(std::string_view(h).substr(6, dash - 6));
  b = number(std::string_view(h).substr(dash + 1, slash - dash - 1));
  FUZZ_CHECK(number(std::string_view(h).substr(slash + 1)) == size, "[%s]", h.c_str());
  // `b` is the last byte itself, not one past it, hence `b < size`. With a size of 0 no pair
  // passes.
  FUZZ_CHECK(a <= b && b < size, "[%s]", h.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once and shared by all runs in the process, so a run must leave the descriptor's content
  // as it is.
  static const File file;
  FuzzedDataProvider in(data, size);
  // Often less than the descriptor really holds, so a read past the declared size would return
  // real letters and show up as a wrong body.
  const uint64_t fileSize = in.ConsumeIntegralInRange<uint64_t>(0, kFileBytes);
  const uint64_t anySize = in.ConsumeIntegral<uint64_t>();
  const std::string method = in.ConsumeBool() ? "GET" : (in.ConsumeBool() ? "HEAD" : "POST");
  std::string range = in.ConsumeRandomLengthString(64);
  std::string ifRange = in.ConsumeBool() ? in.ConsumeRandomLengthString(40) : "";
  std::string ims = in.ConsumeBool() ? in.ConsumeRandomLengthString(40) : "";
  std::string ius = in.ConsumeRemainingBytesAsString();

  // The parser alone, against any size.
  for (uint64_t sz : {fileSize, anySize}) {
    std::vector<ByteRange> ranges;
    if (!parseRanges(range, sz, ranges)) continue;
    for (const auto& r : ranges) {
      // Written as a subtraction because a sum could wrap: with size 2^64-1, start 10 and length
      // 2^64-5, start + length is 5 and would pass, while size - start is 2^64-11 and catches it.
      // Checking `start < sz` first keeps the subtraction itself from wrapping.
      FUZZ_CHECK(r.length > 0 && r.start < sz && r.length <= sz - r.start,
                 "[%s] size %llu -> start %llu length %llu", range.c_str(), (unsigned long long)sz,
                 (unsigned long long)r.start, (unsigned long long)r.length);
    }
  }

  // Dates: what the server prints, it reads back.
  for (const std::string& d : {ifRange, ims, ius}) {
    std::time_t t;
    // `t` has no value until the parse succeeds, so the parse has to come first in the condition.
    if (parseHTTPDate(d, t) && t >= 0 && t < 253402300800) {
      std::time_t back;
      FUZZ_CHECK(parseHTTPDate(httpDate(t), back) && back == t, "[%s]", d.c_str());
    }
  }

  // A whole reply.
  HeaderList headers;
  // An empty string adds no header, so a drawn but empty value runs the same as an absent one.
  if (!range.empty()) headers.emplace_back("Range", range);
  if (!ifRange.empty()) headers.emplace_back("If-Range", ifRange);
  if (!ims.empty()) headers.emplace_back("If-Modified-Since", ims);
  if (!ius.empty()) headers.emplace_back("If-Unmodified-Since", ius);
  testing::TestRequest req(method, "/f.txt", headers, "127.0.0.1:40000");
  vs::testing::TestResponse res;
  serveContent(req, res, "f.txt", kMtime, file.fd, fileSize);
  const std::string body = res.body();
  const int status = res.status();
  const std::string length = res.header("Content-Length");
  const std::string_view whole = std::string_view(file.bytes).substr(0, fileSize);
  switch (status) {
    case 200:
      FUZZ_CHECK(length == std::to_string(fileSize));
      // A response made outside a connection has no HEAD mode: its body is
      // checked for GET and POST only.
      if (method != "HEAD") FUZZ_CHECK(body == whole);
      break;
    case 206: {
      FUZZ_CHECK(method != "POST");
      // HEAD is left out here because its body is not checked; its length is still compared with
      // Content-Range below.
      if (method == "GET") FUZZ_CHECK(length == std::to_string(body.size()));
      std::string cr = res.header("Content-Range");
      // With several ranges each part names its own range inside the body, so the reply itself
      // must carry no Content-Range. The parts are not taken apart here.
      if (res.header("Content-Type").starts_with("multipart/byteranges")) {
        FUZZ_CHECK(cr.empty());
        break;
      }
      uint64_t a, b;
      contentRange(cr, fileSize, a, b);
      // Both ends count: 0-99 is 100 bytes.
      FUZZ_CHECK(length == std::to_string(b - a + 1));
      if (method == "GET") FUZZ_CHECK(body == whole.substr(a, b - a + 1));
      break;
    }
    case 304:
    case 412:
      FUZZ_CHECK(body.empty());
      break;
    case 416:
      FUZZ_CHECK(res.header("Content-Range") == "bytes */" + std::to_string(fileSize));
      break;
    default:
      FUZZ_CHECK(false, "status %d", status);
  }
  return 0;
}
