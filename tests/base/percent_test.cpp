// Percent-coding: the decoder, and the four encoders side by side (they
// differ on purpose in what they leave as it stands).
#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>

using namespace vs;

namespace {

// Hex digits may be in either case: "%E4%b8%ad" yields the bytes E4 B8 AD, which are 中. A '+'
// turns into a space only when the flag asks for it. An escape without two hex digits fails the
// whole input, even after good text as in "ab%".
TEST(PercentDecode, EscapesPlusAndMalformedInput) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    bool ok;
    std::string out;
  } cases[] = {
      {"a%2Fb+c", false, true, "a/b+c"},
      {"a+b", true, true, "a b"},
      {"%E4%b8%ad", false, true, "中"},
      {"100%25", false, true, "100%"},
      {"", false, true, ""},
      {"%4", false, false, ""},
      {"%g0", false, false, ""},
      {"ab%", false, false, ""},
      {"%0", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string d = "stale";
    EXPECT_EQ(text::percentDecode(c.in, d, c.plusIsSpace), c.ok);
    // After a failure the output is left unchecked, so callers can't count on its content.
    if (c.ok) {
      EXPECT_EQ(d, c.out);
    }
  }
}

TEST(PercentEncode, EachEncoderKeepsItsOwnSet) {
  // The columns get stricter from left to right. The first keeps '/' and delimiters such as '&'
  // and '+', the second keeps only '/' of these, and the third escapes '/' as well. The last
  // differs from the third just in writing a space as '+' instead of "%20".
  struct Case {
    std::string in, path, filePath, component, query;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"/a b/ü?#%", "/a%20b/%C3%BC%3F%23%25", "/a%20b/%C3%BC%3F%23%25", "%2Fa%20b%2F%C3%BC%3F%23%25",
       "%2Fa+b%2F%C3%BC%3F%23%25"},
      {"a+b&c=d/e", "a+b&c=d/e", "a%2Bb%26c%3Dd/e", "a%2Bb%26c%3Dd%2Fe", "a%2Bb%26c%3Dd%2Fe"},
      {"!$'()*,;:@", "!$'()*,;:@", "%21%24%27%28%29%2A%2C%3B%3A%40", "%21%24%27%28%29%2A%2C%3B%3A%40",
       "%21%24%27%28%29%2A%2C%3B%3A%40"},
      {"报告 final.pdf", "%E6%8A%A5%E5%91%8A%20final.pdf", "%E6%8A%A5%E5%91%8A%20final.pdf",
       "%E6%8A%A5%E5%91%8A%20final.pdf", "%E6%8A%A5%E5%91%8A+final.pdf"},
      {"a+b&c=d/e?f#g%h", "a+b&c=d/e%3Ff%23g%25h", "a%2Bb%26c%3Dd/e%3Ff%23g%25h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h",
       "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"中.txt", "%E4%B8%AD.txt", "%E4%B8%AD.txt", "%E4%B8%AD.txt", "%E4%B8%AD.txt"},
      {"my file.txt", "my%20file.txt", "my%20file.txt", "my%20file.txt", "my+file.txt"},
      {"\xff\x01", "%FF%01", "%FF%01", "%FF%01", "%FF%01"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::escapePath(c.in), c.path);
    EXPECT_EQ(text::escapeFilePath(c.in), c.filePath);
    EXPECT_EQ(text::escapeComponent(c.in), c.component);
    EXPECT_EQ(text::queryEscape(c.in), c.query);
  }
}

// What a receiver decodes (as a query component) is exactly what was sent.
TEST(PercentEncode, ComponentAndQueryDecodeBack) {
  // One decoder setting serves both forms because each escapes a real plus as "%2B". For " + " the
  // component form is "%20%2B%20" and the query form "+%2B+"; both decode to the same three
  // characters.
  for (const std::string in : {"报告 final.pdf", "a+b&c=d/e?f#g%h", "\xff\x01", "", "中.txt", " + "}) {
    std::string back;
    EXPECT_TRUE(text::percentDecode(text::escapeComponent(in), back, true));
    EXPECT_EQ(back, in);
    EXPECT_TRUE(text::percentDecode(text::queryEscape(in), back, true));
    EXPECT_EQ(back, in);
  }
}

}  // namespace
