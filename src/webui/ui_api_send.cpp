// The UI routes that send: the send target, shared text, picked files, and
// the LAN rescan.
#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "core/config.h"
#include "core/devicekey.h"
#include "core/notice.h"
#include "discovery/discovery.h"
#include "send/sendtarget.h"
#include "webui/webui_internal.h"

namespace vs {

using http::Request;
using http::Response;

void handleSendTarget(SendService& send, Request& req, Response& res) {
  json body = readJSONBody(req);
  send.setTarget(jsonString(body, "ip"), jsonString(body, "name"), jsonString(body, "kind"));
  json target = json::parse(send.targetJSON(), nullptr, false);
  if (!target.is_object()) target = json::object();
  target["ok"] = true;
  writeJSON(res, target);
}

// The user compared a LAN desktop's fingerprint and confirms its key:
// pushes to it go ahead from now on. The fingerprint must be that of the key
// the desktop announces now (it may have changed since the page showed it).
void handleTrustKey(Discovery& discovery, Request& req, Response& res) {
  json body = readJSONBody(req);
  LanPeer peer;
  PublicDeviceKey key;
  if (!discovery.peers().lookup(jsonString(body, "ip"), peer) || !parseDeviceKey(peer.key.deviceKey, key)) {
    writeJSON(res, json{{"ok", false}, {"error", "该设备没有公布设备密钥"}});
    return;
  }
  if (humanFingerprint(key) != jsonString(body, "fingerprint")) {
    writeJSON(res, json{{"ok", false}, {"error", "对方的设备密钥已变，请重新核对"}});
    return;
  }
  if (Error saved = trustLanKey(peer.key.deviceKey, peer.name)) {
    announceChange();
    writeNotSaved(res, "设备指纹确认", saved);
    return;
  }
  announceChange();
  writeJSON(res, json{{"ok", true}});
}

void handleShareText(SendService& send, Request& req, Response& res) {
  // A longer body is cut at kShareTextLimit (at the last whole character) and
  // the rest is read and dropped, so the reply reaches the sender; a read
  // error keeps what arrived.
  std::string body;
  bool cut = false;
  char scratch[64 * 1024];
  for (;;) {
    std::size_t want = body.size() < kShareTextLimit ? std::min(sizeof scratch, kShareTextLimit - body.size())
                                                     : sizeof scratch;
    long long k = req.readBody(scratch, want);
    if (k <= 0) break;
    if (body.size() < kShareTextLimit) body.append(scratch, static_cast<std::size_t>(k));
    else cut = true;
  }
  if (cut) body.resize(text::wholeSequences(body).size());
  std::string text = text::trimUnicodeSpace(body);
  if (text.empty()) {
    writeJSON(res, json{{"ok", false}, {"error", "empty"}});
    return;
  }
  Error err = send.shareText(text);
  if (err) {
    writeJSON(res, json{{"ok", false}, {"error", err.message()}});
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

void handleRescan(Discovery& discovery, Request&, Response& res) {
  // The scan takes seconds; the reply does not wait for it. A request while
  // one runs merges into it (triggerRescan returns at once then).
  discovery.requestRescan();
  setUIHint("正在重新扫描局域网设备...");
  writeJSON(res, json{{"ok", true}});
}

int waitShareFiles(SendService& send, platform::Desktop& desktop, bool imagesOnly) {
  int count = 0;
  for (const auto& path : waitPickedFiles(desktop, imagesOnly)) {
    if (path.empty()) continue;
    Error err = send.dispatchFile(path, std::filesystem::path(path).filename().string());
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
