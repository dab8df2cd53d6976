/*
 * Keeps one process-wide record of service settings behind a mutex; reads and writes copy the
 * whole record, so a reader never sees one half replaced.
 */
#include "core/deploy.h"

#include <mutex>

namespace vs {
namespace {
std::mutex gMu;
// Values are positional, in the field order of DeploySettings; the literal "" is caFile.
DeploySettings gSettings{VELTOSEND_RELAY_URL,   VELTOSEND_LEGACY_RELAY_URL, VELTOSEND_UPDATE_MANIFEST_URL,
                         VELTOSEND_UPDATE_HOST, VELTOSEND_DOWNLOAD_HOST,    VELTOSEND_DOMAIN, "",
                         VELTOSEND_UPDATE_PUBLIC_KEY};
}  // namespace

DeploySettings deploySettings() {
  std::lock_guard lk(gMu);
  return gSettings;
}

void setDeploySettings(const DeploySettings& s) {
  std::lock_guard lk(gMu);
  gSettings = s;
}

}  // namespace vs
