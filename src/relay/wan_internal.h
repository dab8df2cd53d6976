// Helpers shared by the relay's own files.
#pragma once
#include <string>

#include "core/http/http.h"
#include "core/json.h"

namespace vs::wanint {

// The server's plain-text error: the message and a line feed.
void plainError(http::Response& res, int status, const std::string& text);

// Reply members, "" / false when absent or of another type.
std::string jstr(const json& j, const char* key);
bool jbool(const json& j, const char* key);

}  // namespace vs::wanint
