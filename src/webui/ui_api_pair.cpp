// The UI routes of pairing over the relay, and the QR images.
#include "core/events.h"
#include "relay/wan.h"
#include "webui/webui_internal.h"

namespace vs {

using http::Request;
using http::Response;

std::string pairStateJSON(RelayClient& relay) {
  return relay.pairStatusSnapshot().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void handleQR(Request& req, Response& res) { writeQR(res, req); }

void handlePairQR(RelayClient& relay, Request& req, Response& res) { relay.writePairQR(res, req); }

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

void handleUnpair(RelayClient& relay, Request& req, Response& res) {
  json body = readJSONBody(req);
  relay.unpairBond(jsonString(body, "bond_id"));
  announceChange();
  writeJSON(res, json{{"ok", true}});
}

}  // namespace vs
