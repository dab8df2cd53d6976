// Small text helpers shared by the core: white-space trimming and cutting by
// code points, both UTF-8 aware.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vs::text {

// Removes white space (ASCII and the Unicode space characters, such as the
// ideographic space U+3000) from both ends.
// Decodes the code point at s[i]: its length in bytes, or 0 when no valid
// UTF-8 sequence starts there (overlong forms and surrogates are invalid).
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp);
// Unicode white space.
bool isSpace(char32_t c);
// White space trimmed from both ends (invalid bytes count as text).
std::string trimSpace(std::string_view s);
// Number of code points; a byte that starts no valid sequence counts as one.
std::size_t codePointCount(std::string_view s);
// The first n code points of s (all of s when it is shorter).
std::string firstCodePoints(std::string_view s, std::size_t n);
// The longest prefix of s that does not end inside a UTF-8 sequence (for text
// cut at a byte limit).
std::string_view wholeSequences(std::string_view s);
// The longest prefix of s of at most maxBytes bytes that ends on a whole
// UTF-8 sequence.
std::string_view cutAtBytes(std::string_view s, std::size_t maxBytes);

}  // namespace vs::text
