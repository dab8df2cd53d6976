/*
 * Runs parseRanges over a table of Range headers and file sizes, comparing its verdict and, on
 * success, the start and length pairs it yields.
 */
#include <gtest/gtest.h>

#include "core/http/content.h"

using namespace vs::http;

// Every range parseRanges answers holds at least one byte of the file; a
// header that names none is unsatisfiable (416).
TEST(ContentRanges, EveryRangeHoldsAByteOfTheFile) {
  // No header and a bad header stay distinct: an empty one succeeds with no ranges, while a
  // failure is told by ok. A suffix longer than the file is cut to it, so -300 of 20 bytes gives
  // start 0, length 20.
  struct Case {
    const char* header;
    uint64_t size;
    bool ok;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
  } cases[] = {
      {"", 20, true, {}},
      {"bytes=2-4", 20, true, {{2, 3}}},
      {"bytes=-3", 20, true, {{17, 3}}},
      {"bytes=-300", 20, true, {{0, 20}}},
      {"bytes=18-,0-0", 20, true, {{18, 2}, {0, 1}}},
      {"bytes=-0", 20, false, {}},
      {"bytes=-5", 0, false, {}},
      {"bytes=0-", 0, false, {}},
      {"bytes=-0,2-3", 20, true, {{2, 2}}},
      {"bytes=20-", 20, false, {}},
      {"bytes=5-2", 20, false, {}},
      {"bytes=99999999999999999999-", 20, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> out;
    ASSERT_EQ(parseRanges(c.header, c.size, out), c.ok) << c.header << " size " << c.size;
    if (!c.ok) continue;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& r : out) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, c.ranges) << c.header;
  }
}
