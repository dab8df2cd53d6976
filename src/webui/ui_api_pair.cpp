// The UI routes of pairing over the relay, and the QR images.
#include "core/events.h"
#include "relay/wan.h"
#include "webui/webui_internal.h"

namespace vs {

using http::Request;
using http::Response;

std::string pairStateJSON() {
  return pairStatusSnapshot().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void handleQR(Request& req, Response& res) { writeQR(res, req); }

void handlePairQR(Request& req, Response& res) { writePairQR(res, req); }

void handlePairStart(Request&, Response& res) {
  PairHostResult r = startPairHost();
  if (!r.ok) {
    writeJSON(res, json{{"ok", false}, {"error", r.error}});
    return;
  }
  writeJSON(res, json{{"ok", true}, {"code", r.code}, {"expires_in", r.expiresIn}, {"qr", r.link}, {"relay", relayBase()}});
}

void handlePairJoin(Request& req, Response& res) {
  json body = readJSONBody(req);
  Error err = joinPairCode(jsonString(body, "code"));
  if (err) {
    writeJSON(res, json{{"ok", false}, {"error", err.message()}});
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

void handleUnpair(Request& req, Response& res) {
  json body = readJSONBody(req);
  unpairBond(jsonString(body, "bond_id"));
  announceChange();
  writeJSON(res, json{{"ok", true}});
}

}  // namespace vs
