#include "core/identity.h"

#include <atomic>
#include <mutex>

#include "core/config.h"
#include "core/deploy.h"
#include "core/devicekey.h"
#include "platform/platform.h"

extern const unsigned char iconPNG[];
extern const std::size_t iconPNGSize;

namespace vs {

namespace {
std::mutex gIPMu;
std::function<std::string()> gLocalIP;
std::chrono::milliseconds gIPMaxAge{1000};
std::string gCachedIP;
std::chrono::steady_clock::time_point gCachedAt;
bool gIPRefreshing = false;
uint64_t gIPGeneration = 0;  // a new provider makes answers of the old one void
}  // namespace

std::string_view iconBytes() { return {reinterpret_cast<const char*>(iconPNG), iconPNGSize}; }

std::string computerName() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] { name = platform::resolveComputerName(); });
  return name;
}

void setLocalIPProvider(std::function<std::string()> provider, std::chrono::milliseconds maxAge) {
  std::lock_guard lk(gIPMu);
  gLocalIP = std::move(provider);
  gIPMaxAge = maxAge;
  gCachedIP.clear();
  gIPRefreshing = false;
  ++gIPGeneration;
}

std::string selfIP() {
  // Enumerating interfaces costs a netlink round trip, and the status record
  // is asked for constantly, by many connections at once: the answer is kept,
  // and when it is due again only one caller renews it instead of every
  // connection that asks in that moment.
  auto now = std::chrono::steady_clock::now();
  std::function<std::string()> p;
  uint64_t generation;
  {
    std::lock_guard lk(gIPMu);
    if (!gCachedIP.empty() && (gIPRefreshing || now - gCachedAt < gIPMaxAge)) return gCachedIP;
    p = gLocalIP;
    generation = gIPGeneration;
    gIPRefreshing = !gCachedIP.empty();  // with nothing kept, every caller asks
  }
  std::string ip = p ? p() : std::string();
  if (ip.empty()) ip = "127.0.0.1";
  std::lock_guard lk(gIPMu);
  if (generation == gIPGeneration) {
    gCachedIP = ip;
    gCachedAt = now;
    gIPRefreshing = false;
  }
  return ip;
}

std::string localURL() { return "http://" + selfIP() + ":" + std::to_string(kPort); }

namespace {
std::atomic<int> gTlsPort{0};
}  // namespace

void setServingTlsPort(int port) { gTlsPort = port; }
int servingTlsPort() { return gTlsPort; }

json statusMap() {
  json j{{"ok", true},         {"service", "VeltoSend"},     {"version", kVersion},
         {"name", computerName()}, {"os", platform::kOSName}, {"kind", "desktop"},
         {"ip", selfIP()},    {"port", kPort},              {"recv_dir", recvDir()},
         {"topc_dir", shareDir()}};
  if (auto keys = programDeviceKeys()) {
    j["device_key"] = keys->publicKeyString();
    if (int port = servingTlsPort()) j["tls_port"] = port;
  }
  return j;
}

}  // namespace vs
