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

void startDiscovery() {
  mdnsRestart();
  startMulticastBeacon();
  if (!gBrowseStarted.exchange(true)) std::thread(browseLANPeersLoop).detach();
}

void stopDiscovery() {
  mdnsStop();
  stopMulticastBeacon();
}

}  // namespace vs
