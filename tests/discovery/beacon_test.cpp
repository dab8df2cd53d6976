// The beacon, the scan and the rescan, without any traffic: interfaces come
// from a fake list, sends go to a sink, probes to a fake.
#include "discovery/beacon.h"
#include "lab/labhooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/config.h"
#include "core/identity.h"
#include "core/events.h"
#include "discovery/discovery.h"
#include "discovery/peers.h"
#include "discovery/scan.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"

using namespace vs;
using namespace std::chrono_literals;
using vs::testing::TempHome;
using vs::testing::waitFor;

namespace {

IfaceAddr v4(IPv4 ip, int prefix) {
  IfaceAddr a;
  a.ip.assign(ip.begin(), ip.end());
  a.mask.assign(4, 0);
  // Sets the mask bits one by one from the top: prefix 10 fills byte 0 and puts 0x80 and 0x40 into
  // byte 1, giving 255.192.0.0. The prefix must not exceed 32, or the index leaves the four bytes.
  for (int i = 0; i < prefix; ++i) a.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return a;
}

// The defaults describe an ordinary LAN card that is up, with multicast and broadcast. The
// loopback flag is not set here, so loopback() adds it itself.
NetIface iface(const std::string& name, std::vector<IfaceAddr> addrs, bool multicast = true, bool up = true) {
  NetIface i;
  i.name = name;
  i.up = up;
  i.multicast = multicast;
  i.broadcast = true;
  i.addrs = std::move(addrs);
  return i;
}

NetIface loopback() {
  NetIface lo = iface("lo", {v4({127, 0, 0, 1}, 8)});
  lo.loopback = true;
  return lo;
}

void setIfaces(std::vector<NetIface> list) {
  // The lambda owns its copy of the list and returns a fresh one per call, so the caller's vector
  // may go away. The provider stays in force until the next call replaces it, beyond the end of
  // the test if nobody clears it.
  setIfaceProvider([list] { return list; });
}

void setDeviceIDForTest(const std::string& id) {
  (void)updateConfig([&](AppConfig& c) { c.deviceID = id; });
}

// No test here may reach the network: a probe that is not faked fails the test.
PeerRegistryOptions noProbes() {
  PeerRegistryOptions o;
  o.probe = [](const std::string& ip) {
    // ADD_FAILURE marks the test as failed but does not stop it, so the probe still has to return,
    // and an empty result lets the caller carry on.
    ADD_FAILURE() << "unexpected probe of " << ip;
    return ProbeResult{};
  };
  return o;
}

PeerRegistryOptions probes(ProbeFunc f) {
  PeerRegistryOptions o;
  o.probe = std::move(f);
  return o;
}

class BeaconTest : public ::testing::Test {
 protected:
  // The members are constructed before this runs, so discovery_ already exists when the fake
  // interfaces and the id are set.
  void SetUp() override {
    resetConfigForTesting();
    setIfaces({loopback(), iface("lan0", {v4({192, 168, 50, 10}, 24)})});
    setDeviceIDForTest("dev-self-0001");
  }
  void TearDown() override {
    // An empty provider takes the fake list away again, so that the next test does not inherit it.
    setIfaceProvider({});
    resetConfigForTesting();
  }
  // Discovery options whose beacons go to the test's list.
  DiscoveryOptions sinkOptions() const {
    DiscoveryOptions o;
    // The sink holds its own reference to the list instead of the fixture's this pointer, so the
    // list lives as long as any Discovery that may still write to it.
    auto sends = sends_;
    o.beaconSink = [sends](const BeaconSend& s) {
      std::lock_guard lk(sends->mu);
      sends->list.push_back(s);
    };
    return o;
  }
  std::vector<BeaconSend> takeSends() {
    std::lock_guard lk(sends_->mu);
    // The exchange leaves an empty list behind, so each call returns only the beacons sent since
    // the one before.
    return std::exchange(sends_->list, {});
  }
  static bool known(const PeerRegistry& peers, const std::string& ip, LanPeer* out = nullptr) {
    LanPeer p;
    bool k = peers.lookup(ip, p);
    // Written even when the lookup fails, so the caller never reads a peer left over from an
    // earlier case.
    if (out) *out = p;
    return k;
  }

  struct Sends {
    std::mutex mu;
    std::vector<BeaconSend> list;
  };
  TempHome home_;
  // Has to be declared above discovery_, whose initializer calls sinkOptions() and copies this
  // pointer. The other way round, the sink would be given a pointer that is not yet constructed.
  std::shared_ptr<Sends> sends_ = std::make_shared<Sends>();
  PeerRegistry peers_{noProbes()};
  Discovery discovery_{peers_, {}, sinkOptions()};
};

TEST_F(BeaconTest, SelfBeaconIsCompactJSONInKeyOrder) {
  auto b = selfBeacon();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, R"({"service":"VeltoSend","proto":1,"id":"dev-self-0001","name":")" + computerName() +
                    R"(","os":"Linux","kind":"desktop","port":8899})");
  // The id is read from the configuration at each call, so the change shows at once. An empty id
  // is still sent as a field and not left out.
  setDeviceIDForTest("");
  EXPECT_NE(selfBeacon()->find(R"("id":"",)"), std::string::npos);
}

TEST_F(BeaconTest, HandleBeaconPacketDropsBadInput) {
  const std::string sender = "192.168.50.20";
  auto padded = [](std::string s, size_t to) {
    // The spaces go in just before the closing brace, so the text stays valid JSON and ends up
    // exactly `to` bytes long. The input must not be longer than that, as the unsigned difference
    // would wrap. The cases use it to show that 4096 bytes are accepted and 4097 are not.
    s.insert(s.size() - 1, std::string(to - s.size(), ' '));
    return s;
  };
  struct Case {
    std::string data, from;
    bool kept;
    std::string kind, name, os;
  };
  // The protocol must be the integer 1: "1" and 1.0 are both refused. So is 18446744073709551617,
  // which is 2^64 + 1 and would turn into 1 if it were cut to 64 bits. A missing or null kind
  // reads as a desktop, and unknown fields are ignored even when nested.
  const Case cases[] = {
      {R"({"service":"VeltoSend","proto":1,"id":"x","name":"Studio","os":"Linux","kind":"desktop","port":8899})",
       sender, true, "desktop", "Studio", "Linux"},
      {R"({"service":"VeltoSend","proto":1,"name":"NoKind"})", sender, true, "desktop", "NoKind", ""},
      {R"({"service":"VeltoSend","proto":1,"name":"P","kind":"phone","os":"android","extra":{"a":[1]},"port":"x1"})",
       sender, false, "", "", ""},  // a known key of the wrong type fails the decoding
      {R"({"service":"VeltoSend","proto":1,"name":"P","kind":"phone","os":"android","extra":{"a":[1]}})", sender,
       true, "phone", "P", "android"},
      {R"({"service":"VeltoSend","proto":1,"name":null,"kind":null})", sender, true, "desktop", "", ""},
      {R"({"service":"VeltoSen","proto":1})", sender, false, "", "", ""},
      {R"({"service":"VeltoSendX","proto":1})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend ","proto":1})", sender, false, "", "", ""},
      {R"({"service":"veltosend","proto":1})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend","proto":2})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend","proto":0})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend","proto":-1})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend","proto":18446744073709551617})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend","proto":"1"})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend","proto":1.0})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend"})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend","proto":1,"name":7})", sender, false, "", "", ""},
      {R"({"service":"VeltoSend","proto":1,"name":"x")", sender, false, "", "", ""},
      {R"(["VeltoSend",1])", sender, false, "", "", ""},
      {"VeltoSend", sender, false, "", "", ""},
      {std::string("{\"service\":\"VeltoSend\",\"proto\":1,\"name\":\"\xff\"}"), sender, false, "", "", ""},
      {padded(R"({"service":"VeltoSend","proto":1,"name":"Big"})", 4096), sender, true, "desktop", "Big", ""},
      // What a device says about itself is cleaned for showing.
      {R"({"service":"VeltoSend","proto":1,"name":"Studio\u202E<img src=x>\u2066","os":"Li\u200Bnux"})", sender,
       true, "desktop", "Studio<img src=x>", "Linux"},
      {padded(R"({"service":"VeltoSend","proto":1,"name":"Big"})", 4097), sender, false, "", "", ""},
      // Its own id coming back: dropped whatever the sender.
      {R"({"service":"VeltoSend","proto":1,"id":"dev-self-0001","name":"Me"})", sender, false, "", "", ""},
      // Its own address, with or without an id: dropped by the merge.
      {R"({"service":"VeltoSend","proto":1,"id":"","name":"Me"})", "192.168.50.10", false, "", "", ""},
      {R"({"service":"VeltoSend","proto":1,"name":"Lo"})", "127.0.0.1", false, "", "", ""},
      {R"({"service":"VeltoSend","proto":1,"name":"NoSender"})", "", false, "", "", ""},
      {"", sender, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 120));
    // Most cases share one sender address, so each gets its own registry. Otherwise a peer kept by
    // an earlier case would make a refused beacon look accepted.
    PeerRegistry peers(noProbes());
    BeaconPacket got = handleBeaconPacket(peers, c.data, c.from);
    LanPeer p;
    bool kept = known(peers, c.from, &p);
    EXPECT_EQ(kept, c.kept);
    // The diagnostics tell our own beacon coming back from another device's.
    if (c.data.find("dev-self-0001") != std::string::npos) {
      EXPECT_EQ(got, BeaconPacket::Own);
    } else if (c.kept) {
      EXPECT_EQ(got, BeaconPacket::Peer);
    } else if (c.from == sender) {
      // Limited to the ordinary sender. For beacons from this computer's own address, loopback or
      // no address, only the registry is checked, because there it is the merge that refuses them.
      EXPECT_EQ(got, BeaconPacket::Dropped);
    }
    if (kept && c.kept) {
      // Every kept beacon makes its sender pushable, a phone as well as a desktop.
      EXPECT_EQ((std::tuple{p.kind, p.name, p.os, p.pushable}), (std::tuple{c.kind, c.name, c.os, true}));
    }
  }
  // The diagnostics show the name the device list shows.
  PeerRegistry peers(noProbes());
  std::string heard;
  handleBeaconPacket(peers, R"({"service":"VeltoSend","proto":1,"name":"a\u202Eb\n c"})", sender, &heard);
  // The direction mark disappears, and the line break and the space after it come out as a single
  // space.
  EXPECT_EQ(heard, "ab c");
}

TEST_F(BeaconTest, FuzzHandleBeaconPacket) {
  const std::string seed = R"({"service":"VeltoSend","proto":1,"id":"dev-x","name":"Studio","os":"Linux","kind":"desktop","port":8899})";
  const std::string alphabet = "{}[]\":,01 \\\x00\xff\xc3\xa9" "abcdeknoprstuvxyzVSLT-.eE+";
  const std::vector<std::string> senders = {"192.168.50.20", "192.168.50.10", "127.0.0.1", "fd00::9", "", "x"};
  // The fixed seed makes a failure repeatable with the same standard library. Another library may
  // map the same generator output to other picks.
  std::mt19937 rng(20240611);
  // Returns 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest value. That is why
  // the mutation loop below also stops once the text is empty.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int kept = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string d;
    // One input in ten is pure noise of up to 4999 bytes, which also crosses the 4096-byte limit.
    // The rest start from a valid beacon, because noise alone would hardly get past the JSON
    // parser.
    if (iter % 10 == 0) {
      d.resize(pick(5000));
      for (char& c : d) c = static_cast<char>(pick(256));
    } else {
      d = seed;
      // Between one and four changes are made: replace a character, insert one, erase up to four,
      // or cut the text off. A cut at position 0 empties it and ends the loop early.
      for (int m = 1 + static_cast<int>(pick(4)); m > 0 && !d.empty(); --m) {
        size_t at = pick(d.size());
        switch (pick(4)) {
          case 0: d[at] = alphabet[pick(alphabet.size())]; break;
          case 1: d.insert(at, 1, alphabet[pick(alphabet.size())]); break;
          case 2: d.erase(at, 1 + pick(4)); break;
          default: d.resize(at); break;
        }
      }
    }
    const std::string& from = senders[pick(senders.size())];
    // With a new registry each round, any peer found afterwards can only come from this datagram.
    PeerRegistry peers(noProbes());
    handleBeaconPacket(peers, d, from);
    for (const std::string& ip : senders) {
      LanPeer p;
      if (!peers.lookup(ip, p)) continue;
      ++kept;
      // Only the datagram's sender, a foreign LAN address, can be recorded, and
      // only by a beacon that names the service.
      ASSERT_EQ(ip, from);
      ASSERT_TRUE(ip == "192.168.50.20" || ip == "fd00::9" || ip == "x") << ip;
      ASSERT_NE(d.find("VeltoSend"), std::string::npos) << d;
      ASSERT_TRUE(p.kind == "phone" || p.kind == "desktop") << p.kind;
      ASSERT_TRUE(p.pushable);
    }
  }
  EXPECT_GT(kept, 0);  // some mutations leave a valid beacon
}

TEST_F(BeaconTest, SendBeaconPathsFollowTheInterfaces) {
  // The link-local address comes first on purpose: the private one behind it has to be picked.
  NetIface lan0 = iface("lan0", {v4({169, 254, 3, 4}, 16), v4({192, 168, 50, 10}, 24)});
  IfaceAddr bare;
  bare.ip = {10, 9, 9, 9};  // no mask: not used for multicast
  NetIface wlan1 = iface("wlan1", {bare, v4({10, 1, 2, 3}, 16)}, /*multicast=*/false);
  NetIface docker = iface("docker0", {v4({172, 17, 0, 1}, 16)});
  NetIface down = iface("eth2", {v4({192, 168, 60, 1}, 24)}, true, /*up=*/false);
  NetIface pub = iface("eth3", {v4({100, 64, 0, 5}, 10)});
  setIfaces({loopback(), lan0, wlan1, docker, down, pub});

  auto m = multicastIfaces();
  // wlan1 is listed although its multicast flag is off, so the flag only takes effect later, when
  // send() chooses the paths. docker0 has a private address and is still left out, eth2 is down,
  // and the address of eth3 is not a private one.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "lan0");
  EXPECT_EQ(ipString(*ifacePrivateV4(m[0])), "192.168.50.10");
  EXPECT_EQ(m[1].name, "wlan1");
  EXPECT_EQ(ipString(*ifacePrivateV4(m[1])), "10.1.2.3");

  discovery_.beacon().send();
  auto sends = takeSends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].path, BeaconSend::Group);  // wlan1 has no multicast flag
  EXPECT_EQ(sends[0].iface, "lan0");
  EXPECT_EQ(ipString(sends[0].local), "192.168.50.10");
  EXPECT_EQ(ipString(sends[0].to), "239.255.42.99");
  EXPECT_EQ(sends[1].path, BeaconSend::Broadcast);
  EXPECT_EQ(ipString(sends[1].to), "192.168.50.255");
  EXPECT_EQ(sends[2].path, BeaconSend::Broadcast);
  EXPECT_EQ(ipString(sends[2].to), "10.1.255.255");
  for (const auto& s : sends) EXPECT_EQ(s.payload, *selfBeacon());

  // No private interface: the group through the default route, no broadcast.
  setIfaces({loopback(), iface("utun3", {v4({192, 168, 99, 2}, 24)}), pub});
  discovery_.beacon().send();
  sends = takeSends();
  // utun3 has a private address too, yet it does not count as a LAN interface, so nothing remains
  // to broadcast on.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].path, BeaconSend::DefaultRoute);
  EXPECT_EQ(ipString(sends[0].to), "239.255.42.99");
}

TEST_F(BeaconTest, ScanCoversEveryPrefixButOwnAddresses) {
  setIfaces({loopback(), iface("eth1", {v4({10, 0, 0, 5}, 8)}), iface("lan0", {v4({192, 168, 1, 23}, 24)}),
             iface("lan1", {v4({192, 168, 1, 40}, 24)})});
  auto targets = scanTargets();
  // Two blocks of 254 hosts less three own addresses make 505. eth1 is a /8, but only the 254
  // addresses around its own are taken. lan0 and lan1 share a prefix, which is scanned once.
  ASSERT_EQ(targets.size(), 254u * 2 - 3);
  EXPECT_EQ(targets.front(), "192.168.1.1");
  // Up to here index i stands for host i + 1. Leaving out .23 shifts the rest by one and leaving
  // out .40 by another, so the first block fills indexes 0 to 251. It comes first although eth1 is
  // listed before it.
  EXPECT_EQ(targets[21], "192.168.1.22");
  EXPECT_EQ(targets[22], "192.168.1.24");  // 192.168.1.23 is this computer
  EXPECT_EQ(targets[251], "192.168.1.254");
  EXPECT_EQ(targets[252], "10.0.0.1");
  EXPECT_EQ(targets.back(), "10.0.0.254");
  std::set<std::string> unique(targets.begin(), targets.end());
  EXPECT_EQ(unique.size(), targets.size());
  for (const char* own : {"192.168.1.23", "192.168.1.40", "10.0.0.5"}) EXPECT_EQ(unique.count(own), 0u) << own;

  // Every target is probed once, never more than 32 at a time, and a server
  // that answers is remembered as pushable.
  struct Probes {
    std::mutex mu;
    std::map<std::string, int> calls;
    std::atomic<int> inFlight{0}, maxInFlight{0};
  };
  // Shared with the probe function, which runs on several threads at once and keeps its own
  // reference to the counters.
  auto pr = std::make_shared<Probes>();
  PeerRegistry peers(probes([pr](const std::string& ip) {
    int now = ++pr->inFlight;
    int seen = pr->maxInFlight;
    // Raises the maximum without a lock. When another thread got in first, the exchange fails and
    // reloads seen, and the loop ends as soon as the stored value is no longer smaller.
    while (now > seen && !pr->maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Hold each probe until the slots fill up (or briefly, near the end).
    waitFor([&] { return pr->inFlight >= kScanConcurrency; }, 20ms);
    {
      std::lock_guard lk(pr->mu);
      pr->calls[ip]++;
    }
    --pr->inFlight;
    if (ip == "10.0.0.77") return ProbeResult{"Studio", "desktop", "Linux", true};
    return ProbeResult{};
  }));
  Discovery discovery(peers, {}, sinkOptions());
  discovery.scanOnce();
  // Equality checks both directions: the limit is never exceeded, and the scan really uses all its
  // slots.
  EXPECT_EQ(pr->maxInFlight, kScanConcurrency);
  std::lock_guard lk(pr->mu);
  EXPECT_EQ(pr->calls.size(), targets.size());
  for (const auto& [ip, n] : pr->calls) EXPECT_EQ(n, 1) << ip;
  LanPeer p;
  ASSERT_TRUE(peers.lookup("10.0.0.77", p));
  EXPECT_EQ((std::tuple{p.kind, p.name, p.pushable}), (std::tuple{std::string("desktop"), std::string("Studio"), true}));
  EXPECT_EQ(peers.listDevices().size(), 2u);
  ScanStats s = discovery.scanStats();
  EXPECT_EQ(s.scans, 1u);
  EXPECT_EQ(s.lastScanProbes, static_cast<int>(targets.size()));

  // No LAN address: nothing to scan.
  setIfaces({loopback()});
  EXPECT_TRUE(scanTargets().empty());
  discovery.scanOnce();
  // A scan without targets is not counted, so the number stays at the one from before.
  EXPECT_EQ(discovery.scanStats().scans, 1u);
}

TEST_F(BeaconTest, RescanRequestsMergeIntoTheRunningOne) {
  // The probes wait for open, which keeps the first rescan running for as long as the test needs.
  // The two counters then show how often the work was really done.
  struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> probes{0}, browses{0};
  };
  auto g = std::make_shared<Gate>();
  PeerRegistry peers(probes([g](const std::string&) {
    ++g->probes;
    while (!g->open) std::this_thread::sleep_for(1ms);
    return ProbeResult{};
  }));
  Discovery discovery(peers, {nullptr, [g] { ++g->browses; }, nullptr}, sinkOptions());
  vs::testing::AttachedDesktop desktop;

  std::thread first([&discovery] { discovery.triggerRescan(); });
  // The later requests can only merge into a rescan that is under way, so the test waits until the
  // first probe has started.
  ASSERT_TRUE(waitFor([&] { return g->probes > 0; }));
  discovery.triggerRescan();  // returns at once: merged into the running rescan
  discovery.triggerRescan();
  // Has to come before the join: the probes return only once the gate is open, and the first
  // thread is waiting for them.
  g->open = true;
  first.join();
  EXPECT_EQ(g->browses, 1);
  // One pass over the /24: 254 hosts less this computer's own .10. A request that was not merged
  // would have added another 253.
  EXPECT_EQ(g->probes, 253);
  EXPECT_EQ(discovery.scanStats().scans, 1u);
  // Merged requests are not counted as rescans of their own.
  EXPECT_EQ(discovery.scanStats().rescans, 1u);
  auto sends = takeSends();
  ASSERT_EQ(sends.size(), 2u);  // one beacon: the group on lan0 and one broadcast
  EXPECT_EQ(sends[0].path, BeaconSend::Group);
  EXPECT_TRUE(desktop->takeRefresh());

  // Once finished, the next request runs again.
  discovery.triggerRescan();
  // triggerRescan() works on the calling thread and the gate is still open, so the counts are
  // final when it returns.
  EXPECT_EQ(g->browses, 2);
  EXPECT_EQ(discovery.scanStats().rescans, 2u);
}

TEST_F(BeaconTest, KeepAliveProbesServersAndDesktopsOnly) {
  // The last argument is whether the device is pushable. The two phones differ in it and only the
  // pushable one qualifies. A desktop qualifies without it, and an entry of unknown kind does not.
  peers_.remember("192.168.50.30", "P", "phone", "", false);
  peers_.remember("192.168.50.31", "Q", "phone", "android", true);
  peers_.remember("192.168.50.32", "D", "desktop", "", false);
  peers_.remember("192.168.50.33", "", "", "", false);
  auto ips = peers_.keepAliveCandidates();
  // Sorted so that the comparison does not depend on the order in which the registry lists its
  // peers.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.50.31", "192.168.50.32"}));
}

TEST(DiscoveryTimingTest, TestTimingText) {
  ProgramOptions o;
  const char* text = "netwatch=300,keepalive=1000,browse_start=50,browse_short=70,browse_long=90,beacon=250";
  EXPECT_TRUE(lab::applyTimingText(text, o));
  // A reference into o, so the checks after each later call see the current values and not a copy
  // from this point.
  const DiscoveryTiming& t = o.discovery.timing;
  EXPECT_EQ(t.netWatch, 300ms);
  EXPECT_EQ(t.keepAlive, 1000ms);
  EXPECT_EQ(t.browseStart, 50ms);
  EXPECT_EQ(t.browseShortPause, 70ms);
  EXPECT_EQ(t.browseLongPause, 90ms);
  EXPECT_EQ(t.beaconInterval, 250ms);
  EXPECT_EQ(o.peers.expiry, kPeerExpiryDefault);
  // A bad text must change nothing at all. The last one starts with a valid expiry, so it passes
  // only if no value is stored before the whole text has been accepted. Zero, negative numbers and
  // a unit suffix are refused.
  for (const char* bad : {"netwatch", "netwatch=", "netwatch=-5", "netwatch=5s", "nope=5", "netwatch=0",
                          "expiry=4000,nope=5"}) {
    EXPECT_FALSE(lab::applyTimingText(bad, o)) << bad;
    EXPECT_EQ(t.netWatch, 300ms) << bad;
    EXPECT_EQ(o.peers.expiry, kPeerExpiryDefault) << bad;
  }
  EXPECT_TRUE(lab::applyTimingText("expiry=4000", o));
  EXPECT_EQ(o.peers.expiry, 4000ms);
  // A text changes only the keys it names, so the value from the first call is still there.
  EXPECT_EQ(t.netWatch, 300ms);
  // Fresh objects are used because t no longer holds the defaults, which are 15 and 20 seconds.
  EXPECT_EQ(DiscoveryTiming{}.netWatch, 15000ms);
  EXPECT_EQ(DiscoveryTiming{}.keepAlive, 20000ms);
}

}  // namespace
