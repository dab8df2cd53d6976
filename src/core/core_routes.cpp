/*
 * Builds the status record and the address and name that go into it, and serves the icon, static
 * folders and an event stream. The address comes from an installed provider through a one-second
 * cache. handleUIEvents subscribes to the broker, sends a first refresh, then loops, sending a
 * frame when a token arrives and a ping when one is due, until the client has gone.
 */
#include "core/core_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/config.h"
#include "core/deploy.h"
#include "core/events.h"
#include "core/http/content.h"
#include "core/http/router.h"
#include "platform/platform.h"

extern const unsigned char iconPNG[];
extern const std::size_t iconPNGSize;

namespace vs {

namespace {
std::mutex gIPMu;
std::function<std::string()> gLocalIP;
std::string gCachedIP;
std::chrono::steady_clock::time_point gCachedAt;
std::atomic<long long> gPingMs{25000};
}  // namespace

std::string_view iconBytes() { return {reinterpret_cast<const char*>(iconPNG), iconPNGSize}; }

std::string computerName() {
  // Concurrent first callers wait for the one lookup; afterwards name is only read, so it needs no
  // lock.
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] { name = platform::resolveComputerName(); });
  return name;
}

void setLocalIPProvider(std::function<std::string()> provider) {
  std::lock_guard lk(gIPMu);
  gLocalIP = std::move(provider);
  // An empty cache counts as expired, so the next selfIP asks the new provider.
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
  // Asked outside the lock so that a slow provider does not block other callers; two may then ask
  // at once.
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
              {"topc_dir", topcDir()}};
}

http::Handler makeStaticHandler(std::string prefix, std::string dir) {
  ::mkdir(dir.c_str(), 0755);
  return [prefix = std::move(prefix), dir = std::move(dir)](http::Request& req, http::Response& res) {
    // The prefix must end in a slash: with /files/, size 7, the path /files/a.txt is cut at 6 and
    // gives /a.txt.
    std::string rel = req.path().substr(prefix.size() - 1);  // keeps the leading "/"
    http::serveDir(req, res, dir, rel);
  };
}

void setEventPingPeriod(std::chrono::milliseconds period) { gPingMs = period.count(); }

void handleUIEvents(http::Request&, http::Response& res) {
  static constexpr std::string_view kRefresh = "event: refresh\ndata: {}\n\n";
  static constexpr std::string_view kPing = ": ping\n\n";
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Connection", "keep-alive");
  auto q = uiEventBroker().subscribe();
  struct Unsub {
    std::shared_ptr<TokenQueue> q;
    ~Unsub() { uiEventBroker().unsubscribe(q); }
  } unsub{q};
  // Sent after subscribing, so a change in between leaves a token rather than being lost.
  res.write(kRefresh);
  res.flush();
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(gPingMs.load());
  auto nextPing = Clock::now() + period;
  for (;;) {
    auto untilPing = std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - Clock::now());
    // At most a second, so a departed client is noticed soon; 400 ms before a ping the wait is
    // 400, and an overdue ping gives 0.
    auto wait = std::clamp(untilPing, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
    if (q->take(wait)) {
      res.write(kRefresh);
      res.flush();
    }
    if (Clock::now() >= nextPing) {
      res.write(kPing);
      res.flush();
      nextPing += period;
    }
    if (res.clientGone()) return;
  }
}

}  // namespace vs
