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

Discovery::~Discovery() { stop(); }

// Under the run lock, so that a stop cannot slip in between: nothing starts
// once stop() has begun. The lock only orders starting and stopping; nothing
// else waits on it.
void Discovery::start() {
  std::lock_guard lk(runMu_);
  if (stopped_) return;
  started_ = true;
  if (diagnostics_) diagnostics_->discoveryStarted();
  mdnsRestart();
  beacon_.start();
  // The addresses now, so that a change from here on is seen.
  if (!watch_.joinable()) watch_ = std::thread([this, sig = localNetSignature()] { watchNetworkChanges(sig); });
  if (!browse_.joinable()) browse_ = std::thread([this] { browseLoop(); });
}

void Discovery::stop() {
  std::lock_guard stopping(stopMu_);
  std::thread watch, browse;
  bool started;
  {
    std::lock_guard lk(runMu_);
    if (stopped_) return;
    stopped_ = true;
    started = started_;
    stopping_.close();
    watch.swap(watch_);
    browse.swap(browse_);
  }
  // The reverse of start(): the browse loop (with its keep-alive), the watch,
  // the rescans, the beacon run, the advertisement.
  if (browse.joinable()) browse.join();
  if (watch.joinable()) watch.join();
  tasks_.close();
  beacon_.stop();
  if (started) mdnsStop();
}

void Discovery::requestRescan() {
  tasks_.run([this] { triggerRescan(); });
}

void Discovery::watchNetworkChanges(std::string sig) {
  while (!stopping_.wait(timing_.netWatch)) {
    std::string now = localNetSignature();
    if (now == sig) continue;
    {
      std::lock_guard lk(runMu_);
      if (stopped_) return;
      std::printf("[VeltoSend] 检测到网卡变更，重启局域网发现:%s\n", now.c_str());
      beacon_.stop();
      mdnsRestart();
      beacon_.start();
    }
    requestRescan();
    sig = now;
  }
}

}  // namespace vs
