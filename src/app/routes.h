// The route table of the program's one HTTP server.
#pragma once
#include "core/http/router.h"

namespace vs {

// Every route with its methods, guards and body limit beside its handler.
http::Router buildMux();

}  // namespace vs
