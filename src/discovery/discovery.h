// LAN discovery as a whole: the start-up entry point, the shutdown step, the
// hooks through which the mDNS module joins in, and the loop timings.
//
// startDiscovery() (re)starts the mDNS advertisement through its hook, starts
// the beacon run (listeners, sender and, once, the network-change watch) and,
// on the first call only, the browse loop (which starts the keep-alive loop).
// The mDNS module registers its functions with setMDNSHooks at start-up; until
// it does, the hooks do nothing and discovery runs on the beacon, the scan and
// the keep-alive alone.
#pragma once
#include <chrono>
#include <functional>

#include "core/http/router.h"

namespace vs {

struct MDNSHooks {
  std::function<void()> restart;     // (re)start the advertisement
  std::function<void()> browseOnce;  // one browse pass (about 2.5 s)
  std::function<void()> stop;        // withdraw the advertisement
};
void setMDNSHooks(MDNSHooks hooks);
// The hooks as the rest of discovery calls them; each is a no-op while unset.
void mdnsRestart();
void mdnsBrowseOnce();
void mdnsStop();

// Starts discovery once the HTTP server is up.
void startDiscovery();
// Withdraws the advertisement and ends the beacon run (shutdown, before an update).
void stopDiscovery();

// Loop periods. The defaults are the program's; only tests shorten them.
struct DiscoveryTiming {
  std::chrono::milliseconds beaconInterval{3000};
  std::chrono::milliseconds netWatch{15000};
  std::chrono::milliseconds browseStart{800};
  std::chrono::milliseconds browseShortPause{12000};  // after each of the first three passes
  std::chrono::milliseconds browseLongPause{60000};   // after every later pass
  std::chrono::milliseconds keepAlive{20000};
};
DiscoveryTiming discoveryTiming();
void setDiscoveryTiming(const DiscoveryTiming& t);

}  // namespace vs
