// The status probes of a peer registry, answered in the process: each
// address answers as the test says, and the calls are counted.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "discovery/peers.h"

namespace vs::testing {

struct FakeProbes {
  std::mutex mu;
  std::map<std::string, ProbeResult> answers;  // missing: the probe fails
  std::map<std::string, int> calls;
  int total = 0;
  std::atomic<bool> hold{false};  // while set, probes wait (a slow peer)

  ProbeResult probe(const std::string& ip) {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lk(mu);
    calls[ip]++;
    total++;
    auto it = answers.find(ip);
    return it == answers.end() ? ProbeResult{} : it->second;
  }
  int callsFor(const std::string& ip) {
    std::lock_guard lk(mu);
    return calls[ip];
  }
  int totalCalls() {
    std::lock_guard lk(mu);
    return total;
  }
};

}  // namespace vs::testing
