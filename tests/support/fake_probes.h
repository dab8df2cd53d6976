// The status probes of a peer registry, answered in the process: each
// address answers as the test says, and the calls are counted.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <memory>

#include "core/config.h"
#include "discovery/netif.h"
#include "discovery/peers.h"
#include "support/fake_desktop.h"
#include "support/fake_ifaces.h"
#include "support/temp_home.h"
#include "support/test_request.h"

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

// A peer registry on a test clock whose probes are the fakes, with the
// interfaces faked and a recording desktop.
class ProbedPeersFixture : public ::testing::Test {
 protected:
  using TimePoint = std::chrono::steady_clock::time_point;
  void SetUp() override {
    resetConfigForTesting();
    setIfaceProvider(fakeIfaces);
    setLocalIPProvider([] { return localIP(); });
  }
  void TearDown() override {
    probes_->hold = false;
    peers_.reset();  // waits for the probes it started
    setIfaceProvider({});
    setLocalIPProvider({});
    resetConfigForTesting();
  }
  PeerRegistryOptions options() const {
    auto now = now_;
    auto probes = probes_;
    PeerRegistryOptions o;
    o.clock = [now] { return now->load(); };
    o.probe = [probes](const std::string& ip) { return probes->probe(ip); };
    return o;
  }
  void advance(std::chrono::milliseconds d) { now_->store(now_->load() + d); }
  TimePoint now() const { return now_->load(); }
  static TestRequest request(const std::string& path, const std::string& remote) {
    return TestRequest("GET", path, {}, remote);
  }
  // Notes a sentinel address and waits for its probe: the probes of earlier
  // notes, had any been started, were started before it. It says nothing of
  // when their answers are applied (each on its own thread): a test that
  // reads an answer waits for the entry instead.
  void settleProbes() {
    static int n = 200;
    std::string ip = "192.168.50." + std::to_string(n++);
    peers_->note(ip);
    ASSERT_TRUE(waitFor([&] { return probes_->callsFor(ip) == 1; }));
  }

  TempHome home_;
  AttachedDesktop desktop_;
  std::shared_ptr<std::atomic<TimePoint>> now_ =
      std::make_shared<std::atomic<TimePoint>>(TimePoint(std::chrono::seconds(1000)));
  std::shared_ptr<FakeProbes> probes_ = std::make_shared<FakeProbes>();
  std::unique_ptr<PeerRegistry> peers_ = std::make_unique<PeerRegistry>(options());
};

}  // namespace vs::testing
