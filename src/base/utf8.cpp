/*
 * Decodes and encodes single code points. The strict decoder reports a bad sequence as length 0;
 * decodeRune turns that into a one-byte step, so that scanning loops cannot stall.
 */
#include "base/utf8.h"

#include <cstdint>

namespace vs::text {

// The caller must ensure i < s.size(), as the first byte is read unchecked. `cp` is set only on
// success.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t v;
  // The smallest value that needs this length; it exposes overlong forms, such as C0 80, which
  // decodes to 0 but needs at least 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Also rejects surrogates and values above the Unicode range.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
  char32_t cp;
  return decodeUTF8(s, i, cp);
}

char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  char32_t cp;
  width = decodeUTF8(s, i, cp);
  if (width == 0) {
    // A width of 1 tells an invalid byte from a genuine U+FFFD, whose width is 3.
    width = 1;
    return 0xFFFD;
  }
  return cp;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace vs::text
