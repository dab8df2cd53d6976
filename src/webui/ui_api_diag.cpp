// The discovery diagnostics route: what each path has seen and the findings.
#include "core/json.h"
#include "webui/webui_internal.h"

namespace vs {

// Reads the record only: it never starts a beacon, a scan or a browse pass.
void handleDiagnostics(DiscoveryDiagnostics& diagnostics, http::Request&, http::Response& res) {
  std::string body = diagnostics.toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Length", std::to_string(body.size()));
  res.write(body);
}

}  // namespace vs
