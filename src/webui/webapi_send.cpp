// The UI routes that send: the send target, shared text, picked files, and
// the LAN rescan.
#include <filesystem>

#include "core/notice.h"
#include "core/textutil.h"
#include "discovery/scan.h"
#include "send/sendtarget.h"
#include "webui/webui_internal.h"

namespace vs {

using http::Request;
using http::Response;

std::string sendTargetStateJSON() { return sendTargetJSON(); }

void handleSendTarget(Request& req, Response& res) {
  // A missing or malformed body comes back as an empty object, so setSendTarget still runs, with
  // the values jsonString gives for absent keys.
  json body = readJSONBody(req);
  setSendTarget(jsonString(body, "ip"), jsonString(body, "name"), jsonString(body, "kind"));
  // The reply is read back from the stored target instead of echoing the request. With exceptions
  // turned off, bad text parses to a discarded value, which is no object, and the reply shrinks to
  // {"ok":true}.
  json target = json::parse(sendTargetJSON(), nullptr, false);
  if (!target.is_object()) target = json::object();
  target["ok"] = true;
  writeJSON(res, target);
}

void handleShareText(Request& req, Response& res) {
  std::string body;
  req.readAll(body, 4 * http::MiB);  // longer bodies are cut; a read error keeps what arrived
  std::string text = text::trimSpace(body);
  if (text.empty()) {
    writeJSON(res, json{{"ok", false}, {"error", "empty"}});
    return;
  }
  Error err = putShareText(text);
  if (err) {
    writeJSON(res, json{{"ok", false}, {"error", err.message()}});
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

void handleRescan(Request&, Response& res) {
  triggerRescan();
  setUIHint("正在重新扫描局域网设备...");
  writeJSON(res, json{{"ok", true}});
}

// Returns how many files were dispatched, not how many were picked. A failed file posts a hint and
// the loop goes on: three picks with one failure give 2.
int waitShareFiles(bool imagesOnly) {
  int count = 0;
  for (const auto& path : waitPickedFiles(imagesOnly)) {
    if (path.empty()) continue;
    Error err = dispatchShareFile(path, std::filesystem::path(path).filename().string());
    if (err) {
      setUIHint("发给手机失败: " + err.message());
    } else {
      ++count;
    }
  }
  if (count > 0) setUIHint("已发给手机");
  return count;
}

}  // namespace vs
