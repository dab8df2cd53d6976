#include "discovery/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/events.h"
#include "discovery/beacon.h"
#include "discovery/discovery.h"
#include "discovery/netif.h"
#include "discovery/peers.h"

namespace vs {

namespace {

std::atomic<bool> gRescanning{false};

struct ScanState {
  std::mutex mu;
  ScanStats stats;
};

ScanState& scanState() {
  static ScanState s;
  return s;
}

}  // namespace

std::vector<std::string> scanTargets() {
  std::vector<std::string> out;
  for (const std::string& base : scanBases()) {
    for (int host = 1; host <= 254; ++host) {
      std::string ip = base + "." + std::to_string(host);
      if (isSelfIP(ip)) continue;
      out.push_back(std::move(ip));
    }
  }
  return out;
}

void scanLANPeersOnce() {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> targets = scanTargets();
  if (targets.empty()) return;
  // A pool of at most 32 workers takes the addresses in order: the same as one
  // task per address behind 32 slots, without 254 threads waiting.
  std::atomic<size_t> next{0};
  std::atomic<int> inFlight{0};
  int workers = std::min<int>(kScanConcurrency, static_cast<int>(targets.size()));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (;;) {
        size_t i = next++;
        if (i >= targets.size()) return;
        int now = ++inFlight;
        {
          std::lock_guard lk(scanState().mu);
          scanState().stats.maxInFlight = std::max(scanState().stats.maxInFlight, now);
        }
        ProbeResult p = probeVeltoSend(targets[i]);
        --inFlight;
        if (p.ok) rememberPeer(targets[i], p.name, p.kind, p.os, true);
      }
    });
  }
  for (auto& t : pool) t.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::lock_guard lk(scanState().mu);
  scanState().stats.scans++;
  scanState().stats.lastScanMs = ms.count();
  scanState().stats.lastScanProbes = static_cast<int>(targets.size());
}

void keepAliveKnownPeersLoop() {
  for (;;) {
    std::this_thread::sleep_for(discoveryTiming().keepAlive);
    std::vector<std::thread> probes;
    for (const std::string& ip : keepAliveCandidates()) {
      probes.emplace_back([ip] {
        ProbeResult p = probeVeltoSend(ip);
        if (p.ok) rememberPeer(ip, p.name, p.kind, p.os, true);
      });
    }
    for (auto& t : probes) t.join();
  }
}

void browseLANPeersLoop() {
  std::this_thread::sleep_for(discoveryTiming().browseStart);
  std::thread(keepAliveKnownPeersLoop).detach();
  for (unsigned long long passes = 1;; ++passes) {
    scanLANPeersOnce();
    mdnsBrowseOnce();
    DiscoveryTiming t = discoveryTiming();
    std::this_thread::sleep_for(passes <= 3 ? t.browseShortPause : t.browseLongPause);
  }
}

void triggerRescan() {
  bool expected = false;
  if (!gRescanning.compare_exchange_strong(expected, true)) return;
  struct Clear {
    ~Clear() { gRescanning = false; }
  } clear;
  {
    std::lock_guard lk(scanState().mu);
    scanState().stats.rescans++;
  }
  sendBeacon();
  std::thread scan(scanLANPeersOnce);
  mdnsBrowseOnce();
  scan.join();
  announceChange();
}

ScanStats scanStats() {
  std::lock_guard lk(scanState().mu);
  return scanState().stats;
}

void resetScanStatsForTesting() {
  std::lock_guard lk(scanState().mu);
  scanState().stats = ScanStats{};
}

}  // namespace vs
