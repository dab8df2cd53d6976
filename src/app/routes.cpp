/*
 * Moves the rows of both APIs into one router, peer routes first, and returns it.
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

}  // namespace vs
