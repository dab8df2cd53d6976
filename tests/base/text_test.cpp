// Text helpers: trimming, ASCII case and cutting without splitting a
// character.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace vs;

namespace {

// Protocol text is trimmed of ASCII space only; what people type is trimmed
// of Unicode space too. Both leave inner space and invalid bytes alone.
TEST(TrimSpace, AsciiAndUnicodeTable) {
  struct Case {
    std::string in, ascii, unicode;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b", "a b"},
      {"\u3000名字\u3000", "\u3000名字\u3000", "名字"},
      {"\u00A0x\u2009\u202F", "\u00A0x\u2009\u202F", "x"},
      {" \u3000 ", "\u3000", ""},
      {"  ", "", ""},
      {"\xFF ", "\xFF", "\xFF"},
      {" a\u3000b ", "a\u3000b", "a\u3000b"},
      {"\u200Bx", "\u200Bx", "\u200Bx"},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trimAsciiSpace(c.in), c.ascii);
    EXPECT_EQ(text::trimUnicodeSpace(c.in), c.unicode);
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Thumbs.DB", "thumbs.db", "THUMBS.DB"},
      {"Ünï 文件 @[`{", "Ünï 文件 @[`{", "ÜNï 文件 @[`{"},
      {"\xC3\x9C", "\xC3\x9C", "\xC3\x9C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::asciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::asciiUpper(c.in), c.upper) << c.in;
  }
}

TEST(HexLower, EveryByteAsTwoDigits) {
  EXPECT_EQ(text::hexLower(""), "");
  EXPECT_EQ(text::hexLower(std::string("\x00\x0f\x10\x7f\x80\xff", 6)), "000f107f80ff");
  EXPECT_EQ(text::hexLower("文"), "e69687");
}

TEST(CodePoints, CountAndFirst) {
  struct Case {
    std::string in;
    std::size_t count;
    std::size_t n;
    std::string first;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"文字😀x", 4, 3, "文字😀"},
      {"a\xFF" "b", 3, 2, "a\xFF"},     // an invalid byte counts as one
      {"\xE6\x96", 2, 1, "\xE6"},       // so does each byte of a truncated sequence
      {"文字", 2, 5, "文字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::codePointCount(c.in), c.count);
    EXPECT_EQ(text::firstCodePoints(c.in, c.n), c.first);
  }
}

// The preview of a received text ("..." after 100 code points) and of
// notices ("…" after 40) are both this cut.
TEST(ClipCodePoints, TrimsThenCutsWithMarker) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"  hello \n", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello!", 5, "hello..."},
      {"\u3000图片文字测试\u3000", 4, "图片文字..."},
      {"图片文字", 4, "图片文字"},
      {"", 3, ""},
      {"a\xFF" "bc", 2, "a\xFF..."},
  };
  for (const auto& c : cases) EXPECT_EQ(text::clipCodePoints(c.text, c.n, "..."), c.want) << c.text;
  EXPECT_EQ(text::clipCodePoints(" 😀😀😀 ", 2, "…"), "😀😀…");
}

TEST(CutAtBytes, NeverEndsInsideASequence) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a文", 3, "a"},          // 文 is three bytes
      {"a文", 4, "a文"},
      {"😀😀", 7, "😀"},
      {"😀", 0, ""},
      {"ab\x80", 3, "ab\x80"},   // a stray continuation byte is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::cutAtBytes(c.in, c.max), c.want);
    EXPECT_EQ(text::wholeSequences(c.want), c.want);
  }
  EXPECT_EQ(text::wholeSequences("x\xE6\x96"), "x");
  EXPECT_EQ(text::wholeSequences("x\xF0\x9F\x98"), "x");
  EXPECT_EQ(text::wholeSequences(""), "");
}

}  // namespace
