/*
 * Wraps a handler in one that first passes the client's address to discovery, then calls the
 * wrapped handler with the same request and response.
 */
#include "webui/middleware.h"

#include <utility>

#include "core/http/router.h"

namespace vs {

bool isNotedPath(const std::string& path) {
  return path == "/api/status" || path == "/api/files" || path == "/upload" || path.rfind("/topc/", 0) == 0;
}

http::Handler peerMiddleware(PeerRegistry& peers, http::Handler next) {
  // The registry is held by reference and must outlive the handler.
  return [&peers, next = std::move(next)](http::Request& req, http::Response& res) {
    if (isNotedPath(req.path())) peers.note(http::clientIP(req));
    next(req, res);
  };
}

http::Handler diagnosticsMiddleware(DiscoveryDiagnostics& diagnostics, http::Handler next) {
  return [&diagnostics, next = std::move(next)](http::Request& req, http::Response& res) {
    diagnostics.incoming(http::clientIP(req));
    next(req, res);
  };
}

}  // namespace vs
