#include "core/identity.h"

#include <mutex>

#include "core/config.h"
#include "core/deploy.h"
#include "platform/platform.h"

extern const unsigned char iconPNG[];
extern const std::size_t iconPNGSize;

namespace vs {

namespace {
std::mutex gIPMu;
std::function<std::string()> gLocalIP;
std::string gCachedIP;
std::chrono::steady_clock::time_point gCachedAt;
}  // namespace

std::string_view iconBytes() { return {reinterpret_cast<const char*>(iconPNG), iconPNGSize}; }

std::string computerName() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] { name = platform::resolveComputerName(); });
  return name;
}

void setLocalIPProvider(std::function<std::string()> provider) {
  std::lock_guard lk(gIPMu);
  gLocalIP = std::move(provider);
  gCachedIP.clear();
}

std::string selfIP() {
  // Enumerating interfaces costs a netlink round trip; the status record is
  // asked for constantly, so the answer is kept for a second.
  auto now = std::chrono::steady_clock::now();
  std::function<std::string()> p;
  {
    std::lock_guard lk(gIPMu);
    if (!gCachedIP.empty() && now - gCachedAt < std::chrono::seconds(1)) return gCachedIP;
    p = gLocalIP;
  }
  std::string ip = p ? p() : std::string();
  if (ip.empty()) ip = "127.0.0.1";
  std::lock_guard lk(gIPMu);
  gCachedIP = ip;
  gCachedAt = now;
  return ip;
}

std::string localURL() { return "http://" + selfIP() + ":" + std::to_string(kPort); }

json statusMap() {
  return json{{"ok", true},         {"service", "VeltoSend"},     {"version", kVersion},
              {"name", computerName()}, {"os", platform::kOSName}, {"kind", "desktop"},
              {"ip", selfIP()},    {"port", kPort},              {"recv_dir", recvDir()},
              {"topc_dir", shareDir()}};
}

}  // namespace vs
