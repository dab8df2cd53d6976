/*
 * Walks UTF-8 text by code point for trimming, counting and cutting. decodeUTF8 is the strict
 * decoder; decodeAt wraps it so that an invalid byte counts as one code point, which keeps every
 * loop moving forward. wholeSequences and cutAtBytes work from the end and look only at lead and
 * continuation bits, without validating.
 */
#include "core/textutil.h"

#include <cstdint>

namespace vs::text {

// Needs i < s.size(), as the first byte is read unchecked; cp is written only on success. For E2
// 82 AC, v goes from 2 to 0x82 to 0x20AC, and the result is 3.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t v;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one code point at s[i]; returns its length in bytes (1 for a byte
// that starts no valid sequence, reported as U+FFFD).
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t n = decodeUTF8(s, i, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decodeAt(s, begin, cp);
    if (!isSpace(cp)) break;
    begin += n;
  }
  // Walk forward so that multi-byte sequences are decoded from their start;
  // remember where the last non-space code point ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t cp;
    std::size_t n = decodeAt(s, i, cp);
    i += n;
    if (!isSpace(cp)) end = i;
  }
  // For text that is all white space, begin has reached the end and end equals it, so the result
  // is empty.
  return std::string(s.substr(begin, end - begin));
}

std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    i += decodeAt(s, i, cp);
  }
  return count;
}

std::string firstCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp;
    i += decodeAt(s, i, cp);
  }
  return std::string(s.substr(0, i));
}

std::string_view wholeSequences(std::string_view s) {
  if (s.empty()) return s;
  std::size_t k = s.size() - 1;  // the lead byte of the last sequence
  // Steps back over at most three continuation bytes, the most a four-byte sequence can have.
  for (int back = 0; k > 0 && back < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; ++back) --k;
  unsigned char lead = static_cast<unsigned char>(s[k]);
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // For "a" E4 BD, k is 1 and need is 3; 1 + 3 exceeds the size 3, so only "a" remains.
  if (k + need > s.size()) return s.substr(0, k);
  return s;
}

std::string_view cutAtBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  return wholeSequences(s.substr(0, maxBytes));
}

}  // namespace vs::text
