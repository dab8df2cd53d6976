// State shared by the relay's own files: the pair lock and what it guards
// besides the pairing state (the presence table).
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "core/http/http.h"
#include "core/json.h"

namespace vs::wanint {

// The pair lock: never held across a relay call or a configuration change.
std::mutex& pairLock();
// Peer device id -> last reported online state (under pairLock).
std::map<std::string, bool>& presenceTable();


// The server's plain-text error: the message and a line feed.
void plainError(http::Response& res, int status, const std::string& text);

// Reply members, "" / false when absent or of another type.
std::string jstr(const json& j, const char* key);
bool jbool(const json& j, const char* key);

}  // namespace vs::wanint
