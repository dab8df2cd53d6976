// The route table of the program's one HTTP server: the peer API and the UI
// API, each a table of rows beside its handlers (webui/peer_api.h,
// webui/ui_api.h).
#pragma once
#include "core/http/router.h"
#include "webui/services.h"

namespace vs {

http::Router buildMux(WebServices& services);

}  // namespace vs
