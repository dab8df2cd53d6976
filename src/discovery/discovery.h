// LAN discovery as a whole: the object start-up creates around the peer
// registry, with the beacon, the scan, the browse and keep-alive loops, the
// network-change watch, the hooks through which the mDNS module joins in, and
// the loop timings.
//
// start() (re)starts the mDNS advertisement through its hook, starts the
// beacon run (listeners, sender and, once, the network-change watch) and, on
// the first call only, the browse loop (which starts the keep-alive loop).
// Start-up hands the mDNS module's functions over as MDNSHooks; without them
// the hooks do nothing and discovery runs on the beacon, the scan and the
// keep-alive alone.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "discovery/beacon.h"
#include "discovery/diagnostics.h"
#include "discovery/peers.h"
#include "discovery/scan.h"

namespace vs {

struct MDNSHooks {
  std::function<void()> restart;     // (re)start the advertisement
  std::function<void()> browseOnce;  // one browse pass (about 2.5 s)
  std::function<void()> stop;        // withdraw the advertisement
};

// Loop periods. The defaults are the program's; only tests shorten them.
struct DiscoveryTiming {
  std::chrono::milliseconds beaconInterval{3000};
  std::chrono::milliseconds netWatch{15000};
  std::chrono::milliseconds browseStart{800};
  std::chrono::milliseconds browseShortPause{12000};  // after each of the first three passes
  std::chrono::milliseconds browseLongPause{60000};   // after every later pass
  std::chrono::milliseconds keepAlive{20000};
};

// Discovery's settings. The defaults are the program's; the lab build and
// tests change them.
struct DiscoveryOptions {
  DiscoveryTiming timing;
  // Off (the lab's VELTOSEND_TEST_NO_BEACON): the beacon opens no listeners;
  // beacons are still sent.
  bool beaconListeners = true;
  // Test-only: beacons go to the sink instead of sockets (see BeaconSend).
  BeaconSink beaconSink;
  // The record of what the paths have seen (start-up's); null: none kept.
  // Outlives the Discovery.
  DiscoveryDiagnostics* diagnostics = nullptr;
};

// The discovery subsystem. Start-up makes one (lifetime: the process) and
// hands it to the web controllers; tests make their own and never start them.
// The registry must outlive it. The loops that start() begins run for the
// rest of the process on threads of their own that use the object: a started
// Discovery is never destroyed.
//
// State: the options (fixed at construction), the beacon (its own lock), the
// scan figures behind the scan lock (never held across a probe), and flags.
class Discovery {
 public:
  explicit Discovery(PeerRegistry& peers, MDNSHooks mdns = {}, DiscoveryOptions options = {});
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  PeerRegistry& peers() const { return peers_; }
  Beacon& beacon() { return beacon_; }
  const DiscoveryTiming& timing() const { return timing_; }

  // Starts discovery once the HTTP server is up.
  void start();
  // Withdraws the advertisement and ends the beacon run (shutdown, before an update).
  void stop();

  // One scan, at most 32 probes in flight; returns when all have finished.
  void scanOnce();
  // One beacon, then a scan and a browse pass side by side; a request while
  // one runs returns at once.
  void triggerRescan();
  ScanStats scanStats() const;

 private:
  // The hooks as discovery calls them; each is a no-op while unset, and a
  // hook that throws never takes discovery down with it.
  void mdnsRestart();
  void mdnsBrowseOnce();
  void mdnsStop();
  // Every keep-alive period: probes each pushable or desktop entry at once.
  void keepAliveLoop();
  // Waits, starts the keep-alive, then scans and browses forever (short pauses
  // after the first three passes, long ones after).
  void browseLoop();
  // Compares localNetSignature() every poll period and restarts discovery on
  // a change. Runs forever; started once by the first start().
  void watchNetworkChanges();

  PeerRegistry& peers_;
  const MDNSHooks mdns_;
  const DiscoveryTiming timing_;
  DiscoveryDiagnostics* const diagnostics_;
  Beacon beacon_;
  std::atomic<bool> watchStarted_{false};
  std::atomic<bool> browseStarted_{false};
  std::atomic<bool> rescanning_{false};
  mutable std::mutex scanMu_;  // the scan lock: guards scanStats_
  ScanStats scanStats_;
};

}  // namespace vs
