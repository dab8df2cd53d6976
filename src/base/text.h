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

// The most code points a device's name (or a browser's label) is shown with.
inline constexpr std::size_t kLabelMaxCodePoints = 64;
// Whether a code point is a control (C0, DEL, C1) or an invisible format
// character: the bidirectional marks, embeddings, overrides and isolates
// (U+200E, U+200F, U+061C, U+202A..U+202E, U+2066..U+2069), zero-width space,
// word joiner and invisible operators, the byte order mark, soft hyphen,
// interlinear annotations, tags and the other format characters. The
// zero-width joiner and non-joiner (emoji sequences, Persian and Indic
// scripts) are kept.
bool isHiddenCodePoint(char32_t c);
// A name that arrived from elsewhere (a device about itself, a browser, the
// relay, the settings), fit to be shown inside a line of other text: hidden
// code points removed, a line break or tab made a space, a run of white space
// made one, the ends trimmed, a run of invalid bytes made one U+FFFD, and cut
// on a character boundary to at most kLabelMaxCodePoints, ending in "…" when
// it was longer. Cleaning a clean label changes nothing.
std::string cleanLabel(std::string_view s);

// A whole decimal number of at most 19 digits, nothing around it.
bool parseU64(std::string_view s, uint64_t& out);

}  // namespace vs::text
