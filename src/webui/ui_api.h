// The UI API: the local web UI's routes as one table of rows (pattern,
// methods, guards, body limit, handler) beside their handlers, which live in
// ui_api*.cpp; the two embedded pages, the state snapshot, the item routes and
// the command routes. Rows declare the guards; handlers never check them
// again.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/router.h"
#include "send/sendtarget.h"
#include "webui/services.h"
#include "webui/ui_state.h"

namespace vs {

// The UI routes, in their fixed order, each with its methods and guards;
// the routes act on `services`, which outlive the table.
std::vector<http::Route> uiRoutes(WebServices& services);

// The pages compiled into the program.
std::string_view mainPageHTML();
std::string_view detailPageHTML();

// The state snapshot the main page renders (a JSON object), and the same
// as its keys' values.
std::string uiStateJSON(bool isLocal, const WebServices& services);
StateParts uiStateParts(bool isLocal, const WebServices& services);

// An absolute, cleaned path of a plain file inside one of the program's own
// folders, or "" when the request must be refused.
std::string resolveUIPath(const std::string& side, const std::string& name, const std::string& type);
// Deletes one item; true when it was deleted.
bool deleteUIItem(ShareArea& share, const std::string& side, const std::string& name, const std::string& type);

// The dialogs behind the pick routes (the desktop's pickers; none without a
// window), waiting at most the pick timeout for an answer.
std::string waitFolderPick(platform::Desktop& desktop);
int waitShareFiles(SendService& send, platform::Desktop& desktop, bool imagesOnly);
void setPickTimeout(std::chrono::milliseconds timeout);  // 300 s

}  // namespace vs
