// UTF-8 decoding and encoding: the one decoder every layer uses.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vs::text {

// Decodes the code point at s[i]: its length in bytes, or 0 when no valid
// UTF-8 sequence starts there (overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are invalid).
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp);
// Length of the valid sequence at s[i], or 0 when none starts there.
std::size_t utf8SeqLen(std::string_view s, std::size_t i);
// The code point at s[i] and its width in bytes; a byte that starts no valid
// sequence reads as U+FFFD with a width of one.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& width);
// Appends the UTF-8 form of `r`.
void appendRune(std::string& out, char32_t r);

}  // namespace vs::text
