/*
 * Starts and stops LAN discovery and restarts it when the local network changes. start() may be
 * called again: the advertisement and beacon start anew, while the exchanged flags keep the two
 * endless loops single. The watcher runs on its own detached thread and drives the same hooks and
 * beacon.
 */
#include "discovery/discovery.h"

#include <cstdio>
#include <string>
#include <thread>

#include "discovery/netif.h"

namespace vs {

namespace {

// A hook never takes discovery down with it.
void runHook(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

Discovery::Discovery(PeerRegistry& peers, MDNSHooks mdns, DiscoveryOptions options)
    : peers_(peers),
      mdns_(std::move(mdns)),
      timing_(options.timing),
      diagnostics_(options.diagnostics),
      beacon_(peers, {options.timing.beaconInterval, options.beaconListeners, std::move(options.beaconSink),
                      options.diagnostics}) {}

void Discovery::mdnsRestart() { runHook(mdns_.restart); }
void Discovery::mdnsBrowseOnce() { runHook(mdns_.browseOnce); }
void Discovery::mdnsStop() { runHook(mdns_.stop); }

void Discovery::start() {
  if (diagnostics_) diagnostics_->discoveryStarted();
  mdnsRestart();
  beacon_.start();
  if (!watchStarted_.exchange(true)) std::thread([this] { watchNetworkChanges(); }).detach();
  if (!browseStarted_.exchange(true)) std::thread([this] { browseLoop(); }).detach();
}

void Discovery::stop() {
  mdnsStop();
  beacon_.stop();
}

void Discovery::watchNetworkChanges() {
  std::string sig = localNetSignature();
  for (;;) {
    std::this_thread::sleep_for(timing_.netWatch);
    std::string now = localNetSignature();
    if (now == sig) continue;
    std::printf("[维托速递] 检测到网卡变更，重启局域网发现:%s\n", now.c_str());
    // The beacon stops before it starts again, so its new run begins on the changed network.
    beacon_.stop();
    mdnsRestart();
    beacon_.start();
    // The rescan gets its own thread, so the watcher returns to polling without waiting for it.
    std::thread([this] { triggerRescan(); }).detach();
    sig = now;
  }
}

}  // namespace vs
