/*
 * Works on strings either byte by byte, where ASCII rules are enough, or code point by code point
 * through the UTF-8 decoder, where a trim or cut must not split a sequence. An invalid byte counts
 * as one code point of its own both in counting and in cutting, so a position found by prefixBytes
 * agrees with codePointCount. cleanLabel chains several steps: it filters code points first, then
 * trims, counts and cuts with the other functions.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace vs::text {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimAsciiSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isAsciiSpace(s[b])) ++b;
  while (e > b && isAsciiSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string trimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n;
    if (!isUnicodeSpace(decodeRune(s, begin, n))) break;
    begin += n;
  }
  // Walk forward so that multi-byte sequences are decoded from their start;
  // remember where the last non-space code point ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n;
    char32_t cp = decodeRune(s, i, n);
    i += n;
    if (!isUnicodeSpace(cp)) end = i;
  }
  // For text that is nothing but white space, begin has reached s.size(), the second loop never
  // runs and the result is empty.
  return std::string(s.substr(begin, end - begin));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte from 0x80 up could be a negative char and index before the table;
    // 0xAF gives 10 and 15, so "af".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Byte length of the first n code points of s.
std::size_t prefixBytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t w;
    decodeRune(s, i, w);
    i += w;
  }
  return i;
}

}  // namespace

std::size_t codePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t w;
    decodeRune(s, i, w);
    i += w;
  }
  return count;
}

std::string firstCodePoints(std::string_view s, std::size_t n) { return std::string(s.substr(0, prefixBytes(s, n))); }

std::string clipCodePoints(std::string_view s, std::size_t n, std::string_view marker) {
  std::string t = trimUnicodeSpace(s);
  std::size_t cut = prefixBytes(t, n);
  // A cut at the end means n code points or fewer, so no marker. The marker comes on top of n:
  // "abcdef" with n = 4 and "…" gives "abcd…", five code points.
  if (cut >= t.size()) return t;
  t.resize(cut);
  t += marker;
  return t;
}

std::string_view wholeSequences(std::string_view s) {
  if (s.empty()) return s;
  std::size_t k = s.size() - 1;  // the lead byte of the last sequence
  // Steps back over continuation bytes (10xxxxxx), three at most, as a sequence has at most four
  // bytes. For 61 E4 BD, k goes from 2 to 1; E4 needs three bytes, 1 + 3 > 3, and only 61 is
  // returned.
  for (int back = 0; k > 0 && back < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; ++back) --k;
  unsigned char lead = static_cast<unsigned char>(s[k]);
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (k + need > s.size()) return s.substr(0, k);
  return s;
}

std::string_view cutAtBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  return wholeSequences(s.substr(0, maxBytes));
}

bool isHiddenCodePoint(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x180E:
    case 0x200B: case 0x200E: case 0x200F: case 0xFEFF: case 0x110BD: case 0x110CD: case 0xE0001:
      return true;
    default:
      break;
  }
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x0890 && c <= 0x0891) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0020 && c <= 0xE007F);
}

std::string cleanLabel(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool lastSpace = true;  // no space at the start
  bool lastInvalid = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      ++i;
      if (lastInvalid) continue;
      lastInvalid = true;
      cp = 0xFFFD;
    } else {
      i += n;
      lastInvalid = false;
      // Breaks and tabs part words: they become a space; other hidden code
      // points go.
      if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85 || cp == 0x2028 ||
          cp == 0x2029)
        cp = ' ';
      else if (isHiddenCodePoint(cp))
        continue;
    }
    const bool space = isUnicodeSpace(cp);
    // The first white space character of a run stays as it is, U+3000 included. Hidden code points
    // were skipped without touching lastSpace, so spaces on both sides of one still count as a
    // single run.
    if (space && lastSpace) continue;
    lastSpace = space;
    appendRune(out, cp);
  }
  out = trimUnicodeSpace(out);
  // With 65 code points, 63 are kept and the ellipsis makes 64; the second trim removes a space
  // the cut may have left at the end.
  if (codePointCount(out) <= kLabelMaxCodePoints) return out;
  // Room for the ellipsis: one code point fewer.
  return trimUnicodeSpace(firstCodePoints(out, kLabelMaxCodePoints - 1)) + "…";
}

bool parseU64(std::string_view s, uint64_t& out) {
  // 19 digits are at most 9999999999999999999, which fits in 64 bits, so v cannot overflow.
  // Leading zeros count towards the limit, and out is written only on success.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace vs::text
