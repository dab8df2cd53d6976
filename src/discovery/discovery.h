// LAN discovery as a whole: the object start-up creates around the peer
// registry, with the beacon, the scan, the browse and keep-alive loops, the
// network-change watch, the hooks through which the mDNS module joins in, and
// the loop timings.
//
// start() (re)starts the mDNS advertisement through its hook, starts the
// beacon run (listeners, sender and, once, the network-change watch) and, on
// the first call only, the browse loop (which runs the keep-alive loop).
// stop() ends all of it in the reverse order, for good: the loops are woken
// and joined, rescans in flight are waited for, and nothing (not the
// network-change watch either) starts the beacon or the advertisement again.
// Start-up hands the mDNS module's functions over as MDNSHooks; without them
// the hooks do nothing and discovery runs on the beacon, the scan and the
// keep-alive alone.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/tasks.h"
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

// The discovery subsystem. Start-up makes one and hands it to the web
// controllers; tests make their own. The registry must outlive it. The loops
// that start() begins run on threads the object owns until stop(), which the
// destructor calls.
//
// State: the options (fixed at construction), the beacon (its own lock), the
// scan figures behind the scan lock (never held across a probe), the loops'
// threads behind the run lock (held by start() and stop() only), and flags.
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
  // Ends the loops, the rescans, the beacon run and the advertisement, in the
  // reverse order of start(), and waits for them; for good (shutdown, before
  // an update). Idempotent.
  void stop();
  ~Discovery();

  // One scan, at most 32 probes in flight; returns when all have finished.
  void scanOnce();
  // One beacon, then a scan and a browse pass side by side; a request while
  // one runs returns at once.
  void triggerRescan();
  // The same on a task of this object's own; the caller does not wait.
  void requestRescan();
  ScanStats scanStats() const;

 private:
  // The hooks as discovery calls them; each is a no-op while unset, and a
  // hook that throws never takes discovery down with it.
  void mdnsRestart();
  void mdnsBrowseOnce();
  void mdnsStop();
  // Every keep-alive period: probes each pushable or desktop entry at once.
  void keepAliveLoop();
  // Waits, starts the keep-alive, then scans and browses until stop() (short
  // pauses after the first three passes, long ones after).
  void browseLoop();
  // Compares localNetSignature() with `sig` (then its last value) every poll
  // period and restarts discovery on a change. Runs until stop(); started
  // once by the first start().
  void watchNetworkChanges(std::string sig);

  PeerRegistry& peers_;
  const MDNSHooks mdns_;
  const DiscoveryTiming timing_;
  DiscoveryDiagnostics* const diagnostics_;
  Beacon beacon_;
  std::mutex stopMu_;    // held through a whole stop(): a second caller waits for the first
  std::mutex runMu_;     // the run lock: start(), the watch's restart, stop()'s first step
  bool started_ = false;  // under the run lock
  bool stopped_ = false;  // under the run lock
  StopSignal stopping_;   // closed by stop(): wakes every loop's wait
  std::thread watch_, browse_;
  TaskGroup tasks_;       // rescans requested without waiting
  std::atomic<bool> rescanning_{false};
  mutable std::mutex scanMu_;  // the scan lock: guards scanStats_
  ScanStats scanStats_;
};

}  // namespace vs
