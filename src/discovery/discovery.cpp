#include "discovery/discovery.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.h"
#include "discovery/beacon.h"
#include "discovery/peers.h"
#include "discovery/scan.h"

namespace vs {

namespace {

std::mutex gMu;  // guards the hooks and the timing
MDNSHooks gHooks;
DiscoveryTiming gTiming;
std::atomic<bool> gBrowseStarted{false};

std::function<void()> hook(std::function<void()> MDNSHooks::*which) {
  std::lock_guard lk(gMu);
  return gHooks.*which;
}

// A hook never takes discovery down with it.
void runHook(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (...) {
  }
}

bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

}  // namespace

void setMDNSHooks(MDNSHooks hooks) {
  std::lock_guard lk(gMu);
  gHooks = std::move(hooks);
}

void mdnsRestart() { runHook(hook(&MDNSHooks::restart)); }
void mdnsBrowseOnce() { runHook(hook(&MDNSHooks::browseOnce)); }
void mdnsStop() { runHook(hook(&MDNSHooks::stop)); }

DiscoveryTiming discoveryTiming() {
  std::lock_guard lk(gMu);
  return gTiming;
}

void setDiscoveryTiming(const DiscoveryTiming& t) {
  std::lock_guard lk(gMu);
  gTiming = t;
}

bool applyTestTiming(const char* text) {
  if (!text) return false;
  DiscoveryTiming t = discoveryTiming();
  std::optional<std::chrono::milliseconds> expiry;
  std::string s = text;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? s.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    std::string key = item.substr(0, eq), val = item.substr(eq + 1);
    char* end = nullptr;
    long long ms = std::strtoll(val.c_str(), &end, 10);
    if (val.empty() || *end != '\0' || ms <= 0) return false;
    std::chrono::milliseconds d(ms);
    if (key == "beacon") t.beaconInterval = d;
    else if (key == "netwatch") t.netWatch = d;
    else if (key == "browse_start") t.browseStart = d;
    else if (key == "browse_short") t.browseShortPause = d;
    else if (key == "browse_long") t.browseLongPause = d;
    else if (key == "keepalive") t.keepAlive = d;
    else if (key == "expiry") expiry = d;
    else return false;
  }
  setDiscoveryTiming(t);
  if (expiry) setPeerExpiry(*expiry);
  return true;
}

void startDiscovery() {
  static std::once_flag env;
  std::call_once(env, [] {
    if (const char* timing = std::getenv("VELTOSEND_TEST_TIMING")) {
      if (!applyTestTiming(timing)) std::fprintf(stderr, "VELTOSEND_TEST_TIMING ignored: %s\n", timing);
    }
    if (envIs("VELTOSEND_TEST_NO_BEACON", "1")) setBeaconListenersEnabled(false);
  });
  mdnsRestart();
  startMulticastBeacon();
  if (!gBrowseStarted.exchange(true)) std::thread(browseLANPeersLoop).detach();
}

void stopDiscovery() {
  mdnsStop();
  stopMulticastBeacon();
}

void addDiscoveryTestRoutes(http::Router& router) {
  if (!envIs("VELTOSEND_TEST_DEVICES_ROUTE", "1")) return;
  router.add({"/api/test/devices", http::Method::Get, true, 0, [](http::Request&, http::Response& res) {
                nlohmann::ordered_json out;
                out["devices"] = nlohmann::ordered_json::array();
                for (const lanDevice& d : listDevices()) out["devices"].push_back(deviceJSON(d));
                BeaconStats b = beaconStats();
                out["beacon"] = {{"active", b.active},   {"generation", b.generation}, {"senders", b.senders},
                                 {"listeners", b.listeners}, {"sockets", b.sockets},     {"sent", b.sent}};
                ScanStats s = scanStats();
                out["scan"] = {{"scans", s.scans},
                               {"last_ms", s.lastScanMs},
                               {"last_probes", s.lastScanProbes},
                               {"max_in_flight", s.maxInFlight},
                               {"rescans", s.rescans}};
                res.setHeader("Content-Type", "application/json; charset=utf-8");
                res.write(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
              }});
}

}  // namespace vs
