/*
 * Finds devices by probing addresses on worker threads and hands each answer to the registry.
 * browseLoop alternates a full scan with an mDNS browse, while a second thread runs keepAliveLoop
 * over the entries already known. triggerRescan does one scan and one browse side by side on
 * demand. Closing stopping_ ends both loops and keeps scan workers from taking further addresses;
 * each function joins the threads it started before it returns.
 */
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

void Discovery::scanOnce() {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> targets = scanTargets();
  // Returning here leaves the scan figures as they were.
  if (targets.empty()) return;
  // A pool of at most 32 workers takes the addresses in order: the same as one
  // task per address behind 32 slots, without 254 threads waiting.
  std::atomic<size_t> next{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> answered{0};
  int workers = std::min<int>(kScanConcurrency, static_cast<int>(targets.size()));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (;;) {
        // Each worker draws a distinct index and stops at its first one past the end: 253 targets
        // and 32 workers leave next at 285.
        size_t i = next++;
        if (i >= targets.size() || stopping_.closed()) return;
        int now = ++inFlight;
        {
          // A rescan can overlap the periodic scan, so the shared maximum needs the lock. inFlight
          // is local, so the figure is the peak within a single scan.
          std::lock_guard lk(scanMu_);
          scanStats_.maxInFlight = std::max(scanStats_.maxInFlight, now);
        }
        ProbeResult p = peers_.probe(targets[i]);
        --inFlight;
        if (!p.ok) continue;
        ++answered;
        peers_.remember(targets[i], p.name, p.kind, p.os, true, p.key);
        if (diagnostics_) diagnostics_->probeAnswered(targets[i], p.kind);
      }
    });
  }
  // The workers use this function's locals by reference, so they must finish before it returns;
  // answered is also final only after this.
  for (auto& t : pool) t.join();
  if (diagnostics_) diagnostics_->scanFinished(static_cast<int>(targets.size()), answered);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::lock_guard lk(scanMu_);
  scanStats_.scans++;
  scanStats_.lastScanMs = ms.count();
  scanStats_.lastScanProbes = static_cast<int>(targets.size());
}

void Discovery::keepAliveLoop() {
  while (!stopping_.wait(timing_.keepAlive)) {
    std::vector<std::thread> probes;
    for (const std::string& ip : peers_.keepAliveCandidates()) {
      probes.emplace_back([this, ip] {
        ProbeResult p = peers_.probe(ip);
        // A silent device is not removed here; its time just stops advancing until listDevices
        // expires it.
        if (!p.ok) return;
        peers_.remember(ip, p.name, p.kind, p.os, true, p.key);
        if (diagnostics_) diagnostics_->probeAnswered(ip, p.kind);
      });
    }
    // Joining before the next wait keeps rounds from overlapping.
    for (auto& t : probes) t.join();
  }
}

void Discovery::browseLoop() {
  if (stopping_.wait(timing_.browseStart)) return;
  std::thread keepAlive([this] { keepAliveLoop(); });
  for (unsigned long long passes = 1;; ++passes) {
    scanOnce();
    if (stopping_.closed()) break;
    mdnsBrowseOnce();
    // The pauses after passes 1 to 3 are short; from the fourth on they are long.
    if (stopping_.wait(passes <= 3 ? timing_.browseShortPause : timing_.browseLongPause)) break;
  }
  // Both ways out of the loop follow from stopping_ being closed, which ends keepAliveLoop too, so
  // this join does not hang.
  keepAlive.join();
}

void Discovery::triggerRescan() {
  bool expected = false;
  // Only one rescan runs at a time; a request arriving during it returns at once.
  if (!rescanning_.compare_exchange_strong(expected, true)) return;
  struct Clear {
    std::atomic<bool>& flag;
    // Destroyed after the scan is joined and the change announced, so the next rescan cannot start
    // earlier.
    ~Clear() { flag = false; }
  } clear{rescanning_};
  {
    std::lock_guard lk(scanMu_);
    scanStats_.rescans++;
  }
  beacon_.send();
  std::thread scan([this] { scanOnce(); });
  mdnsBrowseOnce();
  scan.join();
  announceChange();
}

ScanStats Discovery::scanStats() const {
  std::lock_guard lk(scanMu_);
  return scanStats_;
}

}  // namespace vs
