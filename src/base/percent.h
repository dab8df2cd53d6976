// Percent-coding. The encoders differ only in which bytes they leave as they
// stand; each is named for where its output goes, and callers must keep
// using the one whose output the other side expects.
#pragma once
#include <string>
#include <string_view>

namespace vs::text {

// Percent-decoding; false on a malformed escape ("%" not followed by two hex
// digits). plusIsSpace decodes "+" as a space, as in query components.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace = false);

// Every encoder writes upper-case hex digits and leaves the unreserved
// characters (A-Z a-z 0-9 - . _ ~) as they stand.

// A URL path: also keeps "/", the sub-delimiters (! $ & ' ( ) * + , ; =),
// ":" and "@".
std::string escapePath(std::string_view path);
// The path of a file:// URI: also keeps "/", nothing else.
std::string escapeFilePath(std::string_view path);
// One URL component (a name inside a path): only the unreserved characters
// are kept; a space becomes "%20".
std::string escapeComponent(std::string_view s);
// A query value in form encoding: only the unreserved characters are kept; a
// space becomes "+".
std::string queryEscape(std::string_view s);

}  // namespace vs::text
