// Discovery's loops belong to it: start() begins them, stop() wakes and joins
// every one (the beacon run, the watch, the browse and keep-alive loops, the
// rescans) and nothing starts again afterwards. No traffic: interfaces come
// from a fake list, beacons go to a sink, the beacon opens no listeners and
// probes are faked.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/config.h"
#include "discovery/discovery.h"
#include "discovery/netif.h"
#include "discovery/peers.h"
#include "support/fake_ifaces.h"
#include "support/proc_counts.h"
#include "support/temp_home.h"

using namespace vs;
using namespace std::chrono_literals;
using vs::testing::backTo;
using vs::testing::fdCount;
using vs::testing::TempHome;
using vs::testing::threadCount;
using vs::testing::waitFor;

namespace {

struct Seen {
  std::atomic<int> restarts{0}, browses{0}, stops{0}, probes{0}, beacons{0};
};

class DiscoveryLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    setIfaceProvider([] { return vs::testing::fakeIfaces(); });
  }
  void TearDown() override {
    setIfaceProvider({});
    resetConfigForTesting();
  }

  // Every loop as short as it goes, so that a stop finds them all busy.
  DiscoveryOptions fastOptions() {
    DiscoveryOptions o;
    o.timing.beaconInterval = 2ms;
    o.timing.netWatch = 2ms;
    o.timing.browseStart = 1ms;
    o.timing.browseShortPause = 2ms;
    o.timing.browseLongPause = 2ms;
    o.timing.keepAlive = 2ms;
    o.beaconListeners = false;
    auto seen = seen_;
    o.beaconSink = [seen](const BeaconSend&) { ++seen->beacons; };
    return o;
  }
  MDNSHooks hooks() {
    auto seen = seen_;
    return {[seen] { ++seen->restarts; }, [seen] { ++seen->browses; }, [seen] { ++seen->stops; }};
  }
  PeerRegistryOptions fakeProbes() {
    PeerRegistryOptions o;
    auto seen = seen_;
    o.probe = [seen](const std::string& ip) {
      ++seen->probes;
      // The keep-alive candidate answers; the scan finds nobody else.
      if (ip == "192.168.50.20") return ProbeResult{"Desk", "desktop", "Linux", true};
      return ProbeResult{};
    };
    return o;
  }

  TempHome home_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(DiscoveryLifecycleTest, StartAndStopLeaveNoThreadOrDescriptor) {
  const int threads = threadCount(), fds = fdCount();
  PeerRegistry peers(fakeProbes());
  peers.remember("192.168.50.20", "Desk", "desktop", "Linux", true);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    {
      Discovery discovery(peers, hooks(), fastOptions());
      const int browses = seen_->browses, beacons = seen_->beacons;
      discovery.start();
      discovery.start();  // a second start adds nothing
      EXPECT_TRUE(discovery.beacon().stats().active);
      // Every loop has run at least once before the stop.
      ASSERT_TRUE(waitFor([&] { return seen_->browses > browses && seen_->beacons > beacons; }));
      discovery.requestRescan();
      discovery.stop();
      BeaconStats b = discovery.beacon().stats();
      EXPECT_FALSE(b.active);
      EXPECT_EQ((std::pair{b.senders, b.listeners}), (std::pair{0, 0}));
      discovery.stop();  // idempotent
    }
    ASSERT_TRUE(backTo(threads, fds)) << threadCount() << " threads, " << fdCount() << " descriptors";
  }
  EXPECT_EQ(seen_->stops, 50);  // the advertisement withdrawn once per run
  EXPECT_GT(seen_->probes, 0);
}

TEST_F(DiscoveryLifecycleTest, NetworkChangeRestartsOnlyUntilStop) {
  const int threads = threadCount();
  PeerRegistry peers(fakeProbes());
  Discovery discovery(peers, hooks(), fastOptions());
  discovery.start();
  const unsigned long long gen = discovery.beacon().stats().generation;
  const int restarts = seen_->restarts;

  // While running, a new address restarts the beacon and the advertisement
  // and rescans.
  auto moved = vs::testing::fakeIfaces();
  moved[1].addrs[0].ip = {192, 168, 50, 11};
  setIfaceProvider([moved] { return moved; });
  ASSERT_TRUE(waitFor([&] {
    return discovery.beacon().stats().generation > gen && seen_->restarts > restarts &&
           discovery.scanStats().rescans > 0;
  })) << discovery.beacon().stats().generation << " " << seen_->restarts << " " << discovery.scanStats().rescans;

  discovery.stop();
  const unsigned long long stoppedGen = discovery.beacon().stats().generation;
  const int stoppedRestarts = seen_->restarts;
  ASSERT_TRUE(backTo(threads, fdCount()));
  // After the stop, a change starts nothing: no beacon run, no advertisement,
  // no rescan, and a later start() is refused too.
  setIfaceProvider([] { return vs::testing::fakeIfaces(); });
  const unsigned long long rescans = discovery.scanStats().rescans;
  discovery.requestRescan();
  discovery.start();
  EXPECT_FALSE(waitFor([&] {
    return discovery.beacon().stats().active || discovery.beacon().stats().generation != stoppedGen ||
           seen_->restarts != stoppedRestarts || discovery.scanStats().rescans != rescans;
  }, 300ms));
  EXPECT_EQ(threadCount(), threads);
}

}  // namespace
