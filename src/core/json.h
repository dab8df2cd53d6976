// JSON replies: compact, with object keys in ascending order.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "core/http/http.h"

namespace vs {

using json = nlohmann::json;  // std::map objects: keys come out sorted

// The compact encoding; {"ok":false} when encoding fails. Invalid UTF-8 is
// replaced with U+FFFD.
std::string jsonMarshal(const json& v);
// Content-Type "application/json; charset=utf-8", status 200 unless set.
void writeJSON(http::Response& res, const json& v);
// Sets the status and writes {"ok":false,"error":code}.
void writeJSONError(http::Response& res, int status, const std::string& error);

}  // namespace vs
