/*
 * Converts between raw bytes and percent escapes. One encoding loop serves the four public
 * encoders, which pass it the test for bytes to keep and the choice for spaces. The decoder is
 * separate and must be told whether "+" means a space, to match the encoder used.
 */
#include "base/percent.h"

namespace vs::text {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Escapes every byte that `keep` rejects; a space becomes "+" when
// spaceAsPlus.
template <class Keep>
std::string encode(std::string_view s, Keep keep, bool spaceAsPlus) {
  // "%" passes none of the keep tests, so text already escaped is escaped again: "%20" becomes
  // "%2520".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so bytes from 0x80 up give table indexes of 0 to 15 rather than negative ones.
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// On failure `out` holds the part decoded before the bad escape.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here, while "%41" passes and gives 4 * 16 + 1 = 65,
      // "A".
      if (i + 2 >= in.size()) return false;
      int h = hexVal(in[i + 1]), l = hexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string escapePath(std::string_view path) {
  return encode(
      path,
      [](unsigned char c) {
        return isUnreserved(c) || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
               c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
      },
      false);
}

std::string escapeFilePath(std::string_view path) {
  return encode(path, [](unsigned char c) { return isUnreserved(c) || c == '/'; }, false);
}

std::string escapeComponent(std::string_view s) { return encode(s, isUnreserved, false); }

std::string queryEscape(std::string_view s) { return encode(s, isUnreserved, true); }

}  // namespace vs::text
