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

// A name from elsewhere is shown inside a line of other text: nothing in it
// may reorder, hide or break that line, and it has a bounded length.
TEST(CleanLabel, HiddenAndControlCharactersGoAndLengthIsBounded) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"小米手机 13", "小米手机 13"},                        // Chinese text kept intact
      {"王小明的 iPhone\u200D👩\u200D💻", "王小明的 iPhone\u200D👩\u200D💻"},  // joiners kept
      {"evil\u202E867717", "evil867717"},                 // right-to-left override
      {"\u202Aa\u202Bb\u202Cc\u202Dd\u202E", "abcd"},     // embeddings and overrides
      {"\u2066x\u2067y\u2068z\u2069", "xyz"},              // isolates
      {"\u200Ex\u200F\u061Cy", "xy"},                     // marks
      {"a\u200Bb\u2060c\uFEFFd\u00ADe\u2062f", "abcdef"},  // zero-width and invisible
      {"tag\U000E0041\U000E007F", "tag"},                 // tag characters
      {"a\x01" "b\x7F" "c\u0085d\u009Be", "abc de"},          // C0, DEL, C1 (NEL is a break)
      {std::string("nul\0x", 5), "nulx"},
      {" \t 名字\r\n第二行\u2028三 \u3000 ", "名字 第二行 三"},  // breaks become one space
      {"a\xFF\xFE" "b\xC0\xAF" "c\xE6\x96", "a\uFFFDb\uFFFDc\uFFFD"},  // invalid runs, overlong, truncated
      {"\u202E\u200B\t", ""},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::string(63, 'x') + "…"},
      {std::string(64, 'x') + "\u202E ", std::string(64, 'x')},  // what goes does not count
      {sixty + "   b" + std::string(10, 'c'), sixty + " bc…"},
      {sixty + "ab  " + std::string(10, 'c'), sixty + "ab…"},     // no space before the ellipsis
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = text::cleanLabel(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(text::codePointCount(got), text::kLabelMaxCodePoints);
    EXPECT_EQ(text::cleanLabel(got), got) << "cleaning again changes nothing";
  }
  // Long text of three-byte characters is cut between characters.
  std::string han;
  for (int i = 0; i < 100; ++i) han += "汉";
  std::string cut = text::cleanLabel(han);
  EXPECT_EQ(text::codePointCount(cut), text::kLabelMaxCodePoints);
  EXPECT_EQ(text::wholeSequences(cut), cut);
  EXPECT_EQ(cut.rfind("汉…"), cut.size() - std::string("汉…").size());
  for (char32_t c : {U'\u202E', U'\u2066', U'\u200B', U'\u061C', char32_t{0x1F}, char32_t{0x9F}})
    EXPECT_TRUE(text::isHiddenCodePoint(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'汉', U'\u200D', U'\u200C', U'\u3000', U'\uFFFD', U'…'})
    EXPECT_FALSE(text::isHiddenCodePoint(c)) << static_cast<unsigned>(c);
}

}  // namespace
