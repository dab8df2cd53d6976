#include "app/routes.h"

#include "webui/peer_api.h"
#include "webui/ui_api.h"

namespace vs {

http::Router buildMux(SendService& send) {
  http::Router r;
  for (auto& route : peerRoutes(send)) r.add(std::move(route));
  for (auto& route : uiRoutes(send)) r.add(std::move(route));
  return r;
}

}  // namespace vs
