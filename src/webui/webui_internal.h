// Shared by the UI route files; not for other subsystems.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/http/http.h"
#include "core/http/router.h"
#include "core/json.h"
#include "send/sendtarget.h"
#include "webui/ui_api.h"

namespace vs {

// The body limits of the UI rows, each used by its row and by the handler
// that reads the body.
inline constexpr uint64_t kJSONBodyLimit = 16 * http::KiB;        // the JSON commands
inline constexpr uint64_t kDeleteBodyLimit = 64 * http::KiB;      // "/api/ui/delete"
inline constexpr uint64_t kOpenFolderBodyLimit = 1 * http::KiB;   // "/api/ui/open-folder"
inline constexpr uint64_t kHandOverBodyLimit = 1 * http::MiB;     // "/api/ui/send-files"
inline constexpr uint64_t kShareTextBodyLimit = 4 * http::GiB;    // "/api/ui/share-text"
// The text "/api/ui/share-text" keeps; a longer body is cut there and the
// rest read and dropped (up to kShareTextBodyLimit).
inline constexpr std::size_t kShareTextLimit = 4 * 1024 * 1024;

// A row's handler that needs one of the services.
template <class Service, class F>
http::Handler withService(Service& service, F f) {
  return [&service, f](http::Request& req, http::Response& res) { f(service, req, res); };
}

// A JSON request body read through `limit`; missing, too long or malformed
// bodies give an empty object (every field then keeps its zero value).
json readJSONBody(http::Request& req, uint64_t limit = kJSONBodyLimit);
std::string jsonString(const json& obj, const char* key);
std::optional<bool> jsonBool(const json& obj, const char* key);


// A change the configuration file did not take: it is in effect until the
// next start only. `what` names it ("设置", "备注名", …); the text
// (`what` + "未能保存: " + the reason) goes to the hint and is returned for
// the reply's "error", which the page shows in its banner.
std::string reportNotSaved(const std::string& what, const Error& err);
// Writes {"ok": false, "not_saved": true, "error": reportNotSaved(what, err)}
// with `extra`'s keys.
void writeNotSaved(http::Response& res, const std::string& what, const Error& err, json extra = json::object());

// Snapshot parts owned by the sending and relay subsystems.
std::string pairStateJSON(RelayClient& relay);

// The file picker, waited for at most the pick time-out.
std::vector<std::string> waitPickedFiles(platform::Desktop& desktop, bool imagesOnly);

// Command routes.
void handleQR(http::Request&, http::Response&);
void handlePairQR(RelayClient&, http::Request&, http::Response&);
void handlePairStart(RelayClient&, http::Request&, http::Response&);
void handlePairJoin(RelayClient&, http::Request&, http::Response&);
void handleRelayDrop(RelayClient&, http::Request&, http::Response&);
void handleUnpair(WebServices&, http::Request&, http::Response&);
void handleRelayURL(http::Request&, http::Response&);
void handleRescan(Discovery&, http::Request&, http::Response&);
void handleDiagnostics(DiscoveryDiagnostics&, http::Request&, http::Response&);
void handleSendTarget(SendService&, http::Request&, http::Response&);
void handleShareText(SendService&, http::Request&, http::Response&);
void handleAutostart(http::Request&, http::Response&);
void handleCheckUpdate(const UpdateHooks& updates, http::Request&, http::Response&);
void handleSettingsOpen(http::Request&, http::Response&);
// The page on this computer is drawn, in the theme it names ({"dark": bool}).
void handlePageShown(platform::Desktop&, http::Request&, http::Response&);
void handlePickRecvDir(platform::Desktop&, http::Request&, http::Response&);
void handlePickShare(WebServices&, http::Request&, http::Response&);
void handlePickImages(WebServices&, http::Request&, http::Response&);
void handlePrefs(http::Request&, http::Response&);
void handleAlias(http::Request&, http::Response&);
void handleTrustKey(Discovery& discovery, http::Request&, http::Response&);

// LAN page access. The page rows admit every caller unless the page is
// loopback-only; the other rows admit loopback, and LAN browsers as the mode
// says (approved ones only, by default).
http::Admission lanPageAdmission();
http::Admission lanUIAdmission(BrowserAccess& access);
void handleAdmittedEvents(BrowserAccess&, http::Request&, http::Response&);
std::string accessStateJSON(bool isLocal, BrowserAccess& access);
void handleAccessAsk(WebServices&, http::Request&, http::Response&);
void handleAccessDecide(BrowserAccess&, http::Request&, http::Response&);
void handleAccessRemove(BrowserAccess&, http::Request&, http::Response&);
void handleAccessMode(http::Request&, http::Response&);

}  // namespace vs
