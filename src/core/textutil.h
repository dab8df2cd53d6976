// Small text helpers shared by the core: white-space trimming and cutting by
// code points, both UTF-8 aware.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vs::text {

// Removes white space (ASCII and the Unicode space characters, such as the
// ideographic space U+3000) from both ends.
std::string trimSpace(std::string_view s);
// Number of code points; a byte that starts no valid sequence counts as one.
std::size_t codePointCount(std::string_view s);
// The first n code points of s (all of s when it is shorter).
std::string firstCodePoints(std::string_view s, std::size_t n);

}  // namespace vs::text
