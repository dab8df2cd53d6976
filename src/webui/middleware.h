// The request middleware: what runs for every request before the route
// table, noting who called. Discovery keeps the records; these turn a
// request into the calls that feed them.
#pragma once
#include <string>

#include "core/http/http.h"
#include "discovery/diagnostics.h"
#include "discovery/peers.h"

namespace vs {

// The paths whose senders are noted as peers: "/api/status", "/api/files",
// "/upload", "/topc/...".
bool isNotedPath(const std::string& path);

// Wraps the route table: notes the senders of the peer routes in the
// registry (PeerRegistry::note), never delays them.
http::Handler peerMiddleware(PeerRegistry& peers, http::Handler next);

// Wraps the route table: tells the diagnostics of every caller, then serves.
http::Handler diagnosticsMiddleware(DiscoveryDiagnostics& diagnostics, http::Handler next);

}  // namespace vs
