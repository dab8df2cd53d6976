// The UI routes of LAN page access: the admissions the UI rows declare, a
// LAN browser's request to be let in, and the user's answers on this
// computer.
#include "base/text.h"
#include "core/event_stream.h"
#include "core/events.h"
#include "discovery/discovery.h"
#include "webui/webui_internal.h"

namespace vs {

using http::Request;
using http::Response;

namespace {

// Turns on the address clientIP reports, so a page opened on this computer under its LAN address
// counts as a LAN caller unless that address is loopback.
bool isLocalCaller(const Request& req) { return http::isLoopbackIP(http::clientIP(req)); }

// Whether a caller may use the UI routes now; `error` says why not.
bool uiAdmitted(BrowserAccess& access, const Request& req, const char** error) {
  if (isLocalCaller(req)) return true;
  // Read afresh on each call, so a new mode applies to the next request. Only Approve goes on to
  // the browser's own admission below; `error` is left untouched when the caller is let in.
  switch (pageAccess()) {
    case PageAccess::Open: return true;
    case PageAccess::Off: *error = "local_only"; return false;
    case PageAccess::Approve: break;
  }
  if (access.admits(req)) return true;
  *error = "approval_required";
  return false;
}

// A short name for the device a browser runs on: the name it has in the
// device list when it is a known peer, else its system by the User-Agent.
// Either way it is cleaned for showing (text::cleanLabel).
std::string browserLabel(Discovery& discovery, const Request& req) {
  const std::string ip = http::clientIP(req);
  for (const auto& d : discovery.peers().listDevices()) {
    // A peer whose cleaned name is empty doesn't end the search; the loop goes on, and the
    // User-Agent decides if no other entry with this address has a name.
    if (d.self || d.ip != ip) continue;
    std::string name = text::cleanLabel(d.name);
    if (!name.empty()) return name;
  }
  const std::string ua = req.header("User-Agent");
  // The order of these tests matters: Android browsers also send "Linux", so "Android" has to be
  // tried first. Only the fixed labels are returned, so no text of the header itself reaches the
  // user.
  auto has = [&](const char* s) { return ua.find(s) != std::string::npos; };
  if (has("iPhone")) return "iPhone 浏览器";
  if (has("iPad")) return "iPad 浏览器";
  if (has("Android")) return "Android 浏览器";
  if (has("Windows")) return "Windows 浏览器";
  if (has("Macintosh")) return "Mac 浏览器";
  if (has("CrOS")) return "ChromeOS 浏览器";
  if (has("Linux")) return "Linux 浏览器";
  return "未知设备的浏览器";
}

}  // namespace

// Guards pages, not data: in Approve mode it lets every browser through, because one that isn't
// admitted yet needs a page to ask from. Only Off leaves the decision to requireLocal.
http::Admission lanPageAdmission() {
  return [](Request& req, Response& res) {
    if (pageAccess() != PageAccess::Off) return true;
    return http::requireLocal(req, res);
  };
}

// The returned function keeps a reference to `access`, which must outlive it. A refusal is a 403
// whose error, "local_only" or "approval_required", tells the page whether asking can help.
http::Admission lanUIAdmission(BrowserAccess& access) {
  return [&access](Request& req, Response& res) {
    const char* error = "";
    if (uiAdmitted(access, req, &error)) return true;
    writeJSONError(res, 403, error);
    return false;
  };
}

void handleAdmittedEvents(BrowserAccess& access, Request& req, Response& res) {
  const char* error = "";
  // Admission is handed over as a test to repeat, not checked once, so a stream opened while
  // access was allowed can end after it is withdrawn. The reason in `error` is not sent.
  handleUIEventsWhile(req, res, [&] { return uiAdmitted(access, req, &error); });
}

std::string accessStateJSON(bool isLocal, BrowserAccess& access) {
  nlohmann::ordered_json pending = nlohmann::ordered_json::array();
  nlohmann::ordered_json browsers = nlohmann::ordered_json::array();
  // A caller that isn't local gets both lists empty and only the mode, so codes, addresses and
  // labels of other browsers stay on this computer.
  if (isLocal) {
    for (const auto& p : access.pending())
      pending.push_back({{"address", p.address}, {"code", p.code}, {"expires_in", p.expiresIn}, {"id", p.id},
                         {"label", p.label}});
    for (const auto& b : approvedBrowsers())
      browsers.push_back({{"address", b.address}, {"approved_at", b.approvedAt}, {"id", b.id},
                          {"label", text::cleanLabel(b.label)}, {"last_used", b.lastUsed}});
  }
  nlohmann::ordered_json j = {{"browsers", browsers}, {"mode", pageAccessName(pageAccess())}, {"pending", pending}};
  // The replace handler turns invalid UTF-8 into a replacement character; the default one would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The checks run from the cheapest answer to the costliest: a local caller, an open mode or a
// browser already admitted is answered at once, and ask() is reached only by the rest.
void handleAccessAsk(WebServices& services, Request& req, Response& res) {
  if (isLocalCaller(req)) {
    writeJSON(res, json{{"ok", true}, {"status", "local"}});
    return;
  }
  if (pageAccess() == PageAccess::Open) {
    writeJSON(res, json{{"ok", true}, {"status", "open"}});
    return;
  }
  if (services.access.admits(req)) {
    writeJSON(res, json{{"ok", true}, {"status", "approved"}});
    return;
  }
  AskOutcome out = services.access.ask(http::clientIP(req), browserLabel(services.discovery, req),
                                       requestCookie(req, kAskCookie));
  // Each cookie needs a Set-Cookie header of its own, hence addHeader.
  for (const auto& c : out.setCookies) res.addHeader("Set-Cookie", c);
  res.setHeader("Cache-Control", "no-store");
  // Only "pending" and "approved" count as ok. Any other status is repeated as "error", so
  // {"status": "x"} comes back with "ok": false and "error": "x".
  json reply{{"ok", out.status == "pending" || out.status == "approved"}, {"status", out.status}};
  if (!out.code.empty()) reply["code"] = out.code;
  if (out.retryIn > 0) reply["retry_in"] = out.retryIn;
  if (!reply["ok"].get<bool>()) reply["error"] = out.status;
  writeJSON(res, reply);
}

void handleAccessDecide(BrowserAccess& access, Request& req, Response& res) {
  json body = readJSONBody(req);
  // A missing "allow" counts as a refusal, so an incomplete body can't let a browser in.
  bool ok = access.decide(jsonString(body, "id"), jsonBool(body, "allow").value_or(false));
  writeJSON(res, json{{"ok", ok}});
}

void handleAccessRemove(BrowserAccess& access, Request& req, Response& res) {
  json body = readJSONBody(req);
  writeJSON(res, json{{"ok", access.remove(jsonString(body, "id"))}});
}

void handleAccessMode(Request& req, Response& res) {
  json body = readJSONBody(req);
  std::string mode = jsonString(body, "mode");
  // Checked before parsing, so an unknown word is reported and the current mode stays.
  if (mode != "approve" && mode != "open" && mode != "off") {
    writeJSON(res, json{{"ok", false}, {"error", "unknown_mode"}});
    return;
  }
  // The error is held until the change has been announced; a failed save still answers with the
  // mode.
  Error err = setPageAccess(parsePageAccess(mode));
  // Streams of browsers that lose access recheck when they wake.
  announceChange();
  if (err) {
    writeNotSaved(res, "访问设置", err, json{{"mode", mode}});
    return;
  }
  writeJSON(res, json{{"ok", true}, {"mode", mode}});
}

}  // namespace vs
