// The UI routes of pairing over the relay, the relay's address, and the QR
// images.
#include "core/config.h"
#include "core/events.h"
#include "core/notice.h"
#include "relay/relay_address.h"
#include "relay/client.h"
#include "send/sendtarget.h"
#include "webui/qr.h"
#include "webui/services.h"
#include "webui/webui_internal.h"

namespace vs {

using http::Request;
using http::Response;

std::string pairStateJSON(RelayClient& relay) {
  return relay.pairStatusSnapshot().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void handleQR(Request&, Response& res) { writeQR(res); }

void handlePairQR(RelayClient& relay, Request&, Response& res) { writePairQR(res, relay); }

void handlePairStart(RelayClient& relay, Request&, Response& res) {
  PairHostResult r = relay.startPairHost();
  if (!r.ok) {
    writeJSON(res, json{{"ok", false}, {"error", r.error}});
    return;
  }
  writeJSON(res, json{{"ok", true}, {"code", r.code}, {"expires_in", r.expiresIn}, {"qr", r.link}, {"relay", relayBase()}});
}

void handlePairJoin(RelayClient& relay, Request& req, Response& res) {
  json body = readJSONBody(req);
  Error err = relay.joinPairCode(jsonString(body, "code"));
  if (err) {
    writeJSON(res, json{{"ok", false}, {"error", err.message()}});
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

void handleUnpair(WebServices& services, Request& req, Response& res) {
  json body = readJSONBody(req);
  std::string bondID = jsonString(body, "bond_id");
  std::string peerID;
  for (const auto& b : listBonds())
    if (b.bondID == bondID) peerID = b.peerID;
  Error saved = services.relay.unpairBond(bondID);
  // Items for a device no longer paired could only fail: sending goes back
  // to the share area.
  if (!peerID.empty()) services.send.leaveTarget("wan:" + peerID);
  announceChange();
  if (saved) {
    writeNotSaved(res, "取消配对", saved);
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

// Deletes, at the relay, an item shown as a failed arrival ("接收失败：…").
void handleRelayDrop(RelayClient& relay, Request& req, Response& res) {
  json body = readJSONBody(req);
  if (Error err = relay.deleteFailedArrival(jsonString(body, "id"))) {
    writeJSON(res, json{{"ok", false}, {"error", err.message()}});
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

// Local callers only (its row says so): the device secret and every bond
// token go to this address, so nobody else on the LAN may change it.
void handleRelayURL(Request& req, Response& res) {
  json body = readJSONBody(req);
  auto it = body.find("relay_url");
  if (it == body.end() || !it->is_string()) {
    writeJSON(res, json{{"ok", false}, {"error", "中继地址无效"}});
    return;
  }
  std::string address = trimRelayAddress(it->get<std::string>());
  if (Error err = checkRelayAddress(address)) {
    writeJSON(res, json{{"ok", false}, {"error", err.message()}});
    return;
  }
  Error saved = updateConfig([&](AppConfig& c) { c.relayURL = address; });
  setUIHint(address.empty() ? "已恢复内置中继" : "中继地址已改为 " + address);
  announceChange();
  if (saved) {
    // The new address is in use all the same; only the file lags behind.
    writeJSON(res, json{{"ok", false}, {"error", "中继地址未能保存: " + saved.message()}});
    return;
  }
  writeJSON(res, json{{"ok", true}, {"relay_url", address}});
}

}  // namespace vs
