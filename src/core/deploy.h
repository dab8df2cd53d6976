// Deployment values: the services this build talks to. Defaults come from the
// CMake cache; tests point them at local servers.
#pragma once
#include <string>

namespace vs {

struct DeploySettings {
  std::string relayURL;           // HTTPS default relay base URL, no trailing slash
  std::string legacyRelayURL;     // the plain-HTTP form older versions stored
  std::string updateManifestURL;  // version.json
  std::string updateHost;
  std::string downloadHost;
  std::string domain;
  // Extra CA certificates (PEM) trusted for these services, "" for the
  // system's store alone: a self-hosted update server with its own CA.
  std::string caFile;
  // The Ed25519 public key (64 hex digits) update manifests must be signed
  // with; "" refuses every manifest.
  std::string updatePublicKey;
};

// A copy: tests may replace the record while requests read it.
DeploySettings deploySettings();
void setDeploySettings(const DeploySettings& s);  // for tests

constexpr const char* kVersion = VELTOSEND_VERSION;  // "4.0.1"
constexpr int kPort = 8899;

}  // namespace vs
