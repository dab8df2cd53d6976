/*
 * Fills the route table from the peer and UI rows, and narrows a finished application to the paths
 * tlsRoute admits.
 */
#include "app/routes.h"

#include "webui/peer_api.h"
#include "webui/ui_api.h"

namespace vs {

http::Router buildMux(WebServices& services) {
  http::Router r;
  for (auto& route : peerRoutes(services)) r.add(std::move(route));
  for (auto& route : uiRoutes(services)) r.add(std::move(route));
  return r;
}

bool tlsRoute(const std::string& path) {
  const std::string p = http::cleanPath(path);
  return p == "/upload" || p == "/api/status";
}

HttpApp tlsListenerApp(HttpApp app) {
  return HttpApp{[handler = app.handler](http::Request& q, http::Response& s) {
                   // Tested before the wrapped handler, so a refused path never reaches the host
                   // check or the middleware startServing puts there.
                   if (!tlsRoute(q.path())) {
                     s.setStatus(404);
                     s.setHeader("Content-Type", "text/plain; charset=utf-8");
                     s.write("404 page not found\n");
                     return;
                   }
                   handler(q, s);
                 },
                 [limit = app.bodyLimit](const std::string& path) -> uint64_t {
                   // Same test as the handler's, so the two must change together.
                   return tlsRoute(path) ? limit(path) : 0;
                 }};
}

}  // namespace vs
