/*
 * Encodes JSON values into reply bodies; both writers go through jsonMarshal, which catches
 * whatever dump throws, so a value that cannot be encoded still yields a well-formed body.
 */
#include "core/json.h"

namespace vs {

std::string jsonMarshal(const json& v) {
  try {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return R"({"ok":false})";
  }
}

void writeJSON(http::Response& res, const json& v) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.write(jsonMarshal(v));
}

void writeJSONError(http::Response& res, int status, const std::string& error) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setStatus(status);
  res.write(jsonMarshal(json{{"ok", false}, {"error", error}}));
}

}  // namespace vs
