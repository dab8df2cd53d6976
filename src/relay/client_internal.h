// Helpers shared by the relay's own files.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"

namespace vs::relayint {

// Reply members, "" / false when absent or of another type.
std::string jstr(const json& j, const char* key);
bool jbool(const json& j, const char* key);

// The reply to "/v1/pair/create": ok, the code and its lifetime in seconds,
// or the refusal's text. A lifetime that is not a number reads as 0; one
// outside 0..kMaxPairCodeLifetime is held to that range.
inline constexpr int64_t kMaxPairCodeLifetime = 24 * 3600;
struct PairCreateReply {
  bool ok = false;
  std::string code, error;
  int64_t expiresIn = 0;
};
PairCreateReply readPairCreateReply(const json& reply);

// The code of what the user typed: the text itself, or the "c" parameter of
// a pasted pairing link; white space trimmed.
std::string pairCodeFromInput(const std::string& input, std::string* fingerprint = nullptr);

}  // namespace vs::relayint
