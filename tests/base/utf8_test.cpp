// The one UTF-8 decoder: which sequences are valid, and what the replacing
// and encoding forms do with them.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace vs;

namespace {

// Runs each input through three functions that must agree: the strict decoder and the length
// function give 0 for an invalid sequence, while decodeRune replaces it.
TEST(DecodeUTF8, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    std::size_t len;  // 0: invalid
    char32_t cp;
  } cases[] = {
      {"A", 1, U'A'},
      {std::string(1, '\0'), 1, 0},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"文", 3, 0x6587},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"😀", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xED\xBF\xBF", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},              // a stray continuation byte
      {"\xE6\x96", 0, 0},          // truncated
      {"\xE6" "A\x87", 0, 0},      // a broken continuation
  };
  for (const auto& c : cases) {
    // Some inputs hold a NUL or invalid bytes, so the trace prints them escaped.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    char32_t cp = 0;
    EXPECT_EQ(text::decodeUTF8(c.in, 0, cp), c.len);
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
    EXPECT_EQ(text::utf8SeqLen(c.in, 0), c.len);
    std::size_t width = 0;
    char32_t r = text::decodeRune(c.in, 0, width);
    // An invalid start still has width 1, so a loop that adds the width keeps moving. The
    // truncated "\xE6\x96" gives U+FFFD for its first byte alone, not for both.
    EXPECT_EQ(width, c.len ? c.len : 1u);
    EXPECT_EQ(r, c.len ? c.cp : char32_t{0xFFFD});
  }
}

TEST(DecodeUTF8, ReadsAtAnOffset) {
  // The characters start at offsets 0, 1, 4 and 5: 文 takes three bytes, the bad byte one. Each
  // width leads to the next offset.
  const std::string s = "a文\xFF😀";
  std::size_t w;
  EXPECT_EQ(text::decodeRune(s, 1, w), char32_t{0x6587});
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(text::decodeRune(s, 4, w), char32_t{0xFFFD});
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(text::decodeRune(s, 5, w), char32_t{0x1F600});
  EXPECT_EQ(w, 4u);
}

TEST(AppendRune, RoundTripsEveryLength) {
  // The values sit around the points where the length grows: 0x7F/0x80, 0x7FF/0x800, and 0x10000
  // as the first four-byte one.
  for (char32_t r : {char32_t{0}, char32_t{0x41}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                     char32_t{0x800}, char32_t{0x6587}, char32_t{0xFFFD}, char32_t{0x10000},
                     char32_t{0x1F600}, char32_t{0x10FFFF}}) {
    std::string s;
    text::appendRune(s, r);
    char32_t back = 0;
    // Comparing with the full size also rules out extra bytes after the sequence.
    ASSERT_EQ(text::decodeUTF8(s, 0, back), s.size()) << static_cast<unsigned long>(r);
    EXPECT_EQ(back, r);
  }
  std::string s;
  // A known character checks the encoder without the decoder, since matching mistakes in both
  // would survive the round trip.
  text::appendRune(s, 0x6587);
  EXPECT_EQ(s, "文");
}

}  // namespace
