// The route table of the program's one HTTP server: the peer API and the UI
// API, each a table of rows beside its handlers (webui/peer_api.h,
// webui/ui_api.h).
#pragma once
#include <string>

#include "core/http/router.h"
#include "core/lifecycle.h"
#include "webui/services.h"

namespace vs {

http::Router buildMux(WebServices& services);

// The routes the TLS listener serves: other desktops' pushes ("/upload") and
// the status record ("/api/status"), by the cleaned path; anything else is
// for the plain server only.
bool tlsRoute(const std::string& path);
// The TLS listener's application: `app` for its routes, "404 page not found"
// for any other path, whose body limit is 0.
HttpApp tlsListenerApp(HttpApp app);

}  // namespace vs
