// Small text helpers: white-space trimming (ASCII for protocol text, Unicode
// for what people type), ASCII case, and cutting by code points or bytes
// without splitting a UTF-8 sequence.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vs::text {

// ASCII white space: space, \t, \n, \v, \f, \r.
bool isAsciiSpace(char c);
// Unicode white space (the ASCII set plus U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000).
bool isUnicodeSpace(char32_t c);
// ASCII white space trimmed from both ends; other bytes are left alone
// (header values, protocol fields).
std::string trimAsciiSpace(std::string_view s);
// Unicode white space trimmed from both ends, such as the ideographic space
// U+3000 (names and text people typed); invalid bytes count as text.
std::string trimUnicodeSpace(std::string_view s);
// ASCII letters changed to lower (upper) case; every other byte kept.
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
// Two lower-case hexadecimal digits per byte (digests, random tokens).
std::string hexLower(std::string_view bytes);
// Number of code points; a byte that starts no valid sequence counts as one.
std::size_t codePointCount(std::string_view s);
// The first n code points of s (all of s when it is shorter).
std::string firstCodePoints(std::string_view s, std::size_t n);
// The text with Unicode space trimmed, cut to n code points with `marker`
// appended when it was longer.
std::string clipCodePoints(std::string_view s, std::size_t n, std::string_view marker);
// The longest prefix of s that does not end inside a UTF-8 sequence (for text
// cut at a byte limit).
std::string_view wholeSequences(std::string_view s);
// The longest prefix of s of at most maxBytes bytes that ends on a whole
// UTF-8 sequence.
std::string_view cutAtBytes(std::string_view s, std::size_t maxBytes);

// A whole decimal number of at most 19 digits, nothing around it.
bool parseU64(std::string_view s, uint64_t& out);

}  // namespace vs::text
