/*
 * Checks how the recorded facts about LAN discovery become findings, in three layers. The table
 * cases start from a healthy set of facts, spoil a few of them and compare the finding codes,
 * order included, with what deriveFindings returns. The interface tests check that
 * describeInterfaces gives one row per interface with the reason it was left out. The record tests
 * feed event reports to DiscoveryDiagnostics under a hand-moved clock and read the result back
 * through findings(), facts() and toJSON(). Ages in the facts are durations before now, and an
 * empty optional means it never happened.
 */
#include "discovery/diagnostics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

using namespace vs;
using namespace std::chrono_literals;

namespace {

// Default-constructed limits. The table below pins them from outside: five unanswered group
// beacons, and waits of one minute, tested with 59s on one side and 60s or 61s on the other.
DiagnosticsThresholds defaults() { return DiagnosticsThresholds{}; }

// A computer on a LAN where everything works: chosen interface, devices
// heard on every path, its own group beacons come back, the daemon has the
// name, other computers call in.
DiagnosticsFacts healthy() {
  // The baseline must yield no finding at all, which the first table case checks. A field added
  // here that trips a rule would therefore break nearly every other case too.
  DiagnosticsFacts f;
  // Well past the one-minute limit, so a case that removes signs of life is judged at once instead
  // of being excused as just started.
  f.running = 10min;
  f.interfaces = {{"lo", "127.0.0.1", false, false, "loopback"}, {"lan0", "192.168.1.20", true, true, ""}};
  f.mdns.daemon = DiagMDNS::Daemon::Reachable;
  f.mdns.registration = DiagMDNS::Registration::Registered;
  f.mdns.name = "veltosend-desk";
  f.mdns.lastBrowse = 20s;
  f.mdns.browseFound = 1;
  f.mdns.lastAnswer = 20s;
  f.beacon.groupIfaces = {"lan0"};
  f.beacon.broadcastListener = true;
  f.beacon.sent = 200;
  f.beacon.heard = 2s;
  f.beacon.ownHeard = 1s;
  f.scan.scans = 5;
  f.scan.last = 30s;
  f.scan.lastAnswer = 30s;
  f.incoming.last = 3s;
  f.incoming.probeAnswered = 4s;
  // Already older than the inbound wait, so in this baseline it is the recent incoming.last that
  // keeps inbound_blocked away.
  f.incoming.firstProbeAnswered = 9min;
  return f;
}

// Drops the texts but keeps the order, so comparing the result also checks how findings are
// ranked. The wording has its own test further down.
std::vector<std::string> codes(const std::vector<DiagFinding>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.code);
  return out;
}

// One row of the table: change is applied to a fresh healthy(), and expected lists the codes in
// the order they must come out. An empty list means no finding.
struct Case {
  const char* what;
  std::function<void(DiagnosticsFacts&)> change;
  std::vector<std::string> expected;
};

// Every sign of another device older than the quiet period.
void silent(DiagnosticsFacts& f) {
  // Old ages (61s, 70s) and empty optionals are mixed on purpose of coverage: both must count as
  // silence. ownHeard is left alone, since a beacon of our own coming back says nothing about
  // other devices.
  f.beacon.heard = 61s;
  f.mdns.lastAnswer.reset();
  f.scan.lastAnswer = 70s;
  f.incoming.last.reset();
  f.incoming.probeAnswered.reset();
  f.incoming.firstProbeAnswered.reset();
}

// Replaces the whole list, so the chosen lan0 of healthy() is gone.
void onlyLoopback(DiagnosticsFacts& f) { f.interfaces = {{"lo", "127.0.0.1", false, false, "loopback"}}; }

// d is how long ago the present run of failures began, not a point in time. The latest call is put
// at 1s, so the age of failingSince is what the cases vary.
void relayFailingFor(DiagnosticsFacts& f, std::chrono::milliseconds d) {
  f.relay.called = true;
  f.relay.address = "https://relay.example.org";
  f.relay.ok = false;
  f.relay.error = "Couldn't connect to server";
  f.relay.last = 1s;
  f.relay.failingSince = d;
}

// Computers answer our probes; nobody has called in since before that.
void callsBlocked(DiagnosticsFacts& f) {
  f.incoming.last.reset();
  // Both ages matter: the newest answer (2s) shows that computers are reachable now, and the
  // oldest (61s) that they have had over a minute to call in. The beacon heard in healthy() stays,
  // so nobody_heard does not join in.
  f.incoming.probeAnswered = 2s;
  f.incoming.firstProbeAnswered = 61s;
}

// Rows come in pairs around a limit where there is one. Across the table the order of codes is
// nobody_heard, multicast_blocked, inbound_blocked, mdns_unavailable, relay_unreachable.
const Case kCases[] = {
    {"all is well", [](DiagnosticsFacts&) {}, {}},
    {"all is well, relay answering", [](DiagnosticsFacts& f) { f.relay = {true, "https://r", 1s, true, "", {}}; }, {}},
    {"no beacon listeners: the own-multicast test has no say",
     [](DiagnosticsFacts& f) {
       // Without a group listener nothing could have come back, so even 100 unanswered beacons
       // must not be read as blocked multicast.
       f.beacon.groupIfaces.clear();
       f.beacon.ownHeard.reset();
       f.beacon.groupSentSinceOwnHeard = 100;
     },
     {}},
    {"only loopback", onlyLoopback, {"no_private_address"}},
    {"only a public or VPN address: no chosen interface",
     [](DiagnosticsFacts& f) {
       // tun0 is private yet not chosen, and the finding still appears: a private address on a
       // virtual interface does not count as a LAN address.
       f.interfaces = {{"eth0", "203.0.113.7", false, false, "public"}, {"tun0", "10.8.0.2", true, false, "virtual"}};
     },
     {"no_private_address"}},
    {"no LAN address hides the LAN symptoms it causes",
     [](DiagnosticsFacts& f) {
       // Taken alone, these changes would give nobody_heard, multicast_blocked and
       // mdns_unavailable. With no LAN address they are consequences, and only the cause is
       // reported.
       onlyLoopback(f);
       silent(f);
       f.mdns.daemon = DiagMDNS::Daemon::Unreachable;
       f.beacon.groupSentSinceOwnHeard = 50;
     },
     {"no_private_address"}},
    {"no LAN address and a failing relay",
     [](DiagnosticsFacts& f) {
       // The relay failure is not treated as a LAN symptom, so it is still reported beside the
       // missing address.
       onlyLoopback(f);
       relayFailingFor(f, 2min);
     },
     {"no_private_address", "relay_unreachable"}},
    {"no mDNS daemon",
     [](DiagnosticsFacts& f) {
       // Two failed mDNS facts must give one finding, not two.
       f.mdns.daemon = DiagMDNS::Daemon::Unreachable;
       f.mdns.registration = DiagMDNS::Registration::Failed;
     },
     {"mdns_unavailable"}},
    {"registration refused by a running daemon",
     [](DiagnosticsFacts& f) {
       // The daemon stays Reachable from healthy(), so the failed registration is enough by
       // itself.
       f.mdns.registration = DiagMDNS::Registration::Failed;
       f.mdns.error = "Not permitted";
     },
     {"mdns_unavailable"}},
    {"a renamed registration is fine", [](DiagnosticsFacts& f) { f.mdns.renamed = true; }, {}},
    {"four group beacons unanswered: not yet", [](DiagnosticsFacts& f) { f.beacon.groupSentSinceOwnHeard = 4; }, {}},
    {"five group beacons unanswered", [](DiagnosticsFacts& f) { f.beacon.groupSentSinceOwnHeard = 5; },
     {"multicast_blocked"}},
    {"own beacons never came back",
     [](DiagnosticsFacts& f) {
       // An empty ownHeard must behave like an old one; the count of 9 is what passes the limit of
       // 5.
       f.beacon.ownHeard.reset();
       f.beacon.groupSentSinceOwnHeard = 9;
     },
     {"multicast_blocked"}},
    {"nothing heard for a while", silent, {"nobody_heard"}},
    {"nothing ever heard, started long enough ago",
     [](DiagnosticsFacts& f) {
       // silent() leaves two old ages behind. Clearing them as well means no sign of a device was
       // ever seen, and the ten minutes of running decide.
       silent(f);
       f.beacon.heard.reset();
       f.scan.lastAnswer.reset();
     },
     {"nobody_heard"}},
    {"nothing heard yet, but only just started",
     [](DiagnosticsFacts& f) {
       // Same silence, but 59s of running is under the limit, so there has not been time enough to
       // hear anyone.
       silent(f);
       f.running = 59s;
     },
     {}},
    {"silent, but a phone just called in",
     [](DiagnosticsFacts& f) {
       // One fresh sign of another device is enough to cancel the silence, whichever path it came
       // by.
       silent(f);
       f.incoming.last = 5s;
     },
     {}},
    {"silent, but an mDNS answer came lately",
     [](DiagnosticsFacts& f) {
       silent(f);
       f.mdns.lastAnswer = 59s;
     },
     {}},
    {"computers answer, none calls in", callsBlocked, {"inbound_blocked"}},
    {"computers answer, the last call is old",
     [](DiagnosticsFacts& f) {
       callsBlocked(f);
       // Exactly 60s already counts as old, while the 59s of the next case still counts as a
       // recent call.
       f.incoming.last = 60s;
     },
     {"inbound_blocked"}},
    {"computers answer and one called lately",
     [](DiagnosticsFacts& f) {
       callsBlocked(f);
       f.incoming.last = 59s;
     },
     {}},
    {"the first answer is too recent to judge",
     [](DiagnosticsFacts& f) {
       callsBlocked(f);
       // Only 59s since the first answer: the other computer may simply not have had its turn to
       // call yet.
       f.incoming.firstProbeAnswered = 59s;
     },
     {}},
    {"answers stopped long ago: nothing to compare",
     [](DiagnosticsFacts& f) {
       callsBlocked(f);
       // The newest answer is itself older than a minute, so the absence of calls proves nothing
       // about inbound traffic.
       f.incoming.probeAnswered = 61s;
     },
     {}},
    {"relay failing, not yet for a minute", [](DiagnosticsFacts& f) { relayFailingFor(f, 59s); }, {}},
    {"relay failing for a minute", [](DiagnosticsFacts& f) { relayFailingFor(f, 60s); }, {"relay_unreachable"}},
    {"relay was failing, no bonds any more",
     [](DiagnosticsFacts& f) {
       // With called false the leftover failure of five minutes is ignored, as no relay is in use.
       relayFailingFor(f, 5min);
       f.relay.called = false;
     },
     {}},
    {"several at once, most telling first",
     [](DiagnosticsFacts& f) {
       // silent() also clears the answered probes, which is why inbound_blocked is missing from
       // this otherwise full list.
       silent(f);
       f.beacon.groupSentSinceOwnHeard = 7;
       f.mdns.daemon = DiagMDNS::Daemon::Unreachable;
       relayFailingFor(f, 90s);
     },
     {"nobody_heard", "multicast_blocked", "mdns_unavailable", "relay_unreachable"}},
    {"a firewall and blocked multicast, mDNS gone",
     [](DiagnosticsFacts& f) {
       // A beacon heard 2s ago remains, so nobody_heard stays out and inbound_blocked shows its
       // place between the multicast and mDNS findings.
       callsBlocked(f);
       f.beacon.groupSentSinceOwnHeard = 5;
       f.mdns.daemon = DiagMDNS::Daemon::Unreachable;
     },
     {"multicast_blocked", "inbound_blocked", "mdns_unavailable"}},
};

// Facts are rebuilt for each row, so no change leaks into the next, and a failing row prints its
// description while the rest still run.
TEST(DiagnosticsFindings, FactsToFindings) {
  for (const Case& c : kCases) {
    DiagnosticsFacts f = healthy();
    c.change(f);
    EXPECT_EQ(codes(deriveFindings(f, defaults())), c.expected) << c.what;
  }
}

TEST(DiagnosticsFindings, ThresholdsAreOptions) {
  // Limits far below the defaults, so that the same facts give findings here and none under
  // defaults(). A limit hard-coded in the rules would show up as a difference.
  DiagnosticsThresholds t;
  t.quiet = 2s;
  t.inboundWait = 3s;
  t.relayFailing = 1s;
  t.multicastMisses = 2;
  DiagnosticsFacts f = healthy();
  // 2.5s is past the quiet limit of 2s but far from the default minute. The other signs of devices
  // are cleared, or a recent one such as the probe answered 4s ago could blur what is tested.
  f.beacon.heard = 2500ms;
  f.mdns.lastAnswer.reset();
  f.scan.lastAnswer.reset();
  f.incoming.last.reset();
  f.incoming.probeAnswered.reset();
  f.incoming.firstProbeAnswered.reset();
  f.beacon.groupSentSinceOwnHeard = 2;
  relayFailingFor(f, 1s);
  EXPECT_EQ(codes(deriveFindings(f, t)), (std::vector<std::string>{"nobody_heard", "multicast_blocked", "relay_unreachable"}));
  // Under the defaults 2.5s of silence, two misses and one second of relay failure are all too
  // little.
  EXPECT_TRUE(deriveFindings(f, defaults()).empty());

  DiagnosticsFacts g = healthy();
  callsBlocked(g);
  // healthy() leaves this at 2s, right at the shortened quiet period; 1s keeps nobody_heard
  // clearly out.
  g.beacon.heard = 1s;
  g.incoming.probeAnswered = 1s;
  // Exactly the shortened inboundWait, so reaching the limit is enough and it need not be
  // exceeded.
  g.incoming.firstProbeAnswered = 3s;
  EXPECT_EQ(codes(deriveFindings(g, t)), std::vector<std::string>{"inbound_blocked"});
}

TEST(DiagnosticsFindings, TextsSayWhatAndWhatToTry) {
  DiagnosticsFacts f = healthy();
  callsBlocked(f);
  // Two names, to see that the text lists every group interface, joined by the Chinese enumeration
  // comma.
  f.beacon.groupIfaces = {"wlan0", "eth0"};
  f.beacon.groupSentSinceOwnHeard = 5;
  f.mdns.registration = DiagMDNS::Registration::Failed;
  f.mdns.error = "Not permitted";
  relayFailingFor(f, 2min);
  auto list = deriveFindings(f, defaults());
  // Must be fatal: the checks below index list[0] to list[3] and rely on this order.
  ASSERT_EQ(codes(list), (std::vector<std::string>{"multicast_blocked", "inbound_blocked", "mdns_unavailable",
                                                   "relay_unreachable"}));
  EXPECT_NE(list[0].text.find("wlan0、eth0"), std::string::npos) << list[0].text;
  // The inbound text has to name the port and protocol to open, and mention the firewall (防火墙).
  EXPECT_NE(list[1].text.find("TCP 8899"), std::string::npos) << list[1].text;
  EXPECT_NE(list[1].text.find("防火墙"), std::string::npos) << list[1].text;
  EXPECT_NE(list[2].text.find("Not permitted"), std::string::npos) << list[2].text;
  // Address and last error appear together, the error in full-width parentheses.
  EXPECT_NE(list[3].text.find("https://relay.example.org（Couldn't connect to server）"), std::string::npos)
      << list[3].text;

  DiagnosticsFacts g = healthy();
  // An unreachable daemon gets its own wording: it names avahi-daemon and adds that beacons and
  // scanning still work.
  g.mdns.daemon = DiagMDNS::Daemon::Unreachable;
  auto daemon = deriveFindings(g, defaults());
  ASSERT_EQ(daemon.size(), 1u);
  EXPECT_NE(daemon[0].text.find("avahi-daemon"), std::string::npos);
  EXPECT_NE(daemon[0].text.find("信标和扫描仍然有效"), std::string::npos);
}

// ---------------------------------------------------------------- interfaces

IfaceAddr v4(const char* ip) {
  IfaceAddr a;
  // inet_pton writes four bytes straight into the vector, so it needs its size beforehand. The /24
  // mask is the same for every address built here.
  a.ip.resize(4);
  ::inet_pton(AF_INET, ip, a.ip.data());
  a.mask = {255, 255, 255, 0};
  return a;
}

// Defaults describe a usable interface, so a call spells out up or loopback just where it differs.
NetIface iface(const char* name, std::vector<IfaceAddr> addrs, bool up = true, bool loopback = false) {
  NetIface i;
  i.name = name;
  i.up = up;
  i.loopback = loopback;
  i.multicast = true;
  i.addrs = std::move(addrs);
  return i;
}

TEST(DiagnosticsInterfaces, EachLeftOutWithItsReason) {
  std::vector<NetIface> list = {
      iface("lo", {v4("127.0.0.1")}, true, true),
      iface("docker0", {v4("172.17.0.1")}),
      iface("wlan0", {v4("192.168.5.9")}, false),
      iface("eth0", {v4("203.0.113.7")}),
      iface("eth1", {v4("169.254.3.4")}),
      iface("eth2", {}),
      iface("enp3s0", {v4("10.1.2.3")}),
      iface("wlp2s0", {v4("169.254.1.1"), v4("192.168.1.20")}),
  };
  // The caller names the chosen interface. enp3s0 is a perfectly usable LAN interface and is left
  // out only because wlp2s0 was named instead.
  auto rows = describeInterfaces(list, "wlp2s0");
  // Rows must match the input one to one and in order, since the loop below pairs them by index.
  ASSERT_EQ(rows.size(), list.size());
  struct Want {
    const char* name;
    const char* address;
    bool isPrivate, chosen;
    const char* leftOut;
  } want[] = {
      {"lo", "127.0.0.1", false, false, "loopback"},
      {"docker0", "172.17.0.1", true, false, "virtual"},
      {"wlan0", "192.168.5.9", true, false, "down"},
      {"eth0", "203.0.113.7", false, false, "public"},
      {"eth1", "169.254.3.4", false, false, "link_local"},
      {"eth2", "", false, false, "no_ipv4"},
      {"enp3s0", "10.1.2.3", true, false, "not_preferred"},
      {"wlp2s0", "192.168.1.20", true, true, ""},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].address, want[i].address);
    EXPECT_EQ(rows[i].isPrivate, want[i].isPrivate);
    EXPECT_EQ(rows[i].chosen, want[i].chosen);
    EXPECT_EQ(rows[i].leftOut, want[i].leftOut);
  }
  // An empty name means nothing was chosen, and no row may claim otherwise.
  for (const auto& r : describeInterfaces(list, "")) EXPECT_FALSE(r.chosen) << r.name;
}

// ---------------------------------------------------------------- the record

class DiagnosticsRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setIfaceProvider([] { return std::vector<NetIface>{iface("lan0", {v4("192.168.77.1")})}; });
  }
  void TearDown() override { setIfaceProvider({}); }

  // Time moves only when a test adds to this, so ages come out exact and nothing sleeps.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1h);
  DiagnosticsOptions options() {
    DiagnosticsOptions o;
    // Reads now_ on each call through this, so a recorder built from these options must not
    // outlive the fixture. In the tests it is a local of the test body.
    o.clock = [this] { return now_; };
    return o;
  }
};

TEST_F(DiagnosticsRecordTest, ReportsBecomeFindingsAsTimePasses) {
  DiscoveryDiagnostics d(options());
  d.discoveryStarted();
  d.beaconListenerOpened("", false);
  // Beacons sent before a group listener is open are not missed beacons.
  for (int i = 0; i < 10; ++i) d.beaconSent(1);
  d.beaconListenerOpened("lan0", true);
  // These four count, the ten sent before the group listener opened do not, and neither does the
  // next one, sent on no group path.
  for (int i = 0; i < 4; ++i) d.beaconSent(1);
  d.beaconSent(0);  // no group path at all
  d.relayPresence({true, "http://192.168.77.3:8787", "Connection refused"});
  // One step short on three limits at once: four misses, 59s of silence and 59s of relay failure.
  now_ += 59s;
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{});
  // The fifth counted beacon and the sixtieth second bring all three findings together.
  d.beaconSent(1);
  now_ += 1s;
  EXPECT_EQ(codes(d.findings()),
            (std::vector<std::string>{"nobody_heard", "multicast_blocked", "relay_unreachable"}));

  // Each of these three reports withdraws one finding: own multicast, another device heard, and a
  // relay call with an empty error, which means success.
  d.ownMulticastHeard();
  d.beaconHeard("192.168.77.2", "desk");
  d.relayPresence({true, "http://192.168.77.3:8787", ""});
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{});
  // A failure starts the minute again.
  d.relayPresence({true, "http://192.168.77.3:8787", "timed out"});
  now_ += 30s;
  // A repeated failure must not restart the count. The run began 30s ago, so after 30s more it
  // reaches the minute.
  d.relayPresence({true, "http://192.168.77.3:8787", "timed out"});
  // Refreshes the sign of life; at the last step it is only 30s old and nobody_heard stays quiet.
  d.beaconHeard("192.168.77.2", "desk");
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{});
  now_ += 30s;
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{"relay_unreachable"});
  // Once the listeners are closed, ten more beacons must not bring multicast_blocked back.
  d.beaconListenersClosed();
  for (int i = 0; i < 10; ++i) d.beaconSent(1);
  d.relayPresence({false, "", ""});  // unpaired: no calls any more
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{});
}

TEST_F(DiagnosticsRecordTest, IncomingCallsAgainstAnsweredProbes) {
  DiscoveryDiagnostics d(options());
  d.discoveryStarted();
  d.probeAnswered("192.168.77.9", "phone");  // phones may never call: no evidence
  d.probeAnswered("192.168.77.2", "desktop");
  // Calls from loopback in either family, or from our own address, prove nothing about the
  // firewall and must not be recorded as incoming.
  d.incoming("127.0.0.1");
  d.incoming("::1");
  d.incoming("192.168.77.1");  // this computer's own address
  now_ += 60s;
  // Makes the latest answer fresh while the first desktop answer stays 60s old, the combination
  // inbound_blocked needs.
  d.probeAnswered("192.168.77.2", "desktop");
  DiagnosticsFacts f = d.facts();
  EXPECT_FALSE(f.incoming.last.has_value());
  EXPECT_EQ(f.incoming.probeAnsweredBy, "192.168.77.2");
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{"inbound_blocked"});
  // One call from another computer clears the finding at once.
  d.incoming("192.168.77.2");
  f = d.facts();
  EXPECT_EQ(f.incoming.from, "192.168.77.2");
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{});
}

TEST_F(DiagnosticsRecordTest, MDNSStates) {
  // The clock stands still in this test, so no time limit is reached and the findings follow the
  // mDNS state alone.
  DiscoveryDiagnostics d(options());
  d.discoveryStarted();
  d.beaconHeard("192.168.77.2", "desk");
  // A browse that ends with an error is enough to mark the daemon unreachable, even before any
  // registration was reported.
  d.mdnsBrowsed(0, "Daemon not running");
  EXPECT_EQ(d.facts().mdns.daemon, DiagMDNS::Daemon::Unreachable);
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{"mdns_unavailable"});
  // A successful registration proves the daemon is there and undoes the failed browse. Being
  // renamed is recorded but is no finding.
  d.mdnsRegistered("veltosend-desk #2", true);
  DiagnosticsFacts f = d.facts();
  EXPECT_EQ(f.mdns.daemon, DiagMDNS::Daemon::Reachable);
  EXPECT_TRUE(f.mdns.renamed);
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{});
  d.mdnsFailed("Daemon connection failed", true);
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{"mdns_unavailable"});
  // A browse with an empty error clears the earlier failure without a new registration.
  d.mdnsBrowsed(2, "");
  f = d.facts();
  EXPECT_EQ(f.mdns.daemon, DiagMDNS::Daemon::Reachable);
  EXPECT_EQ(f.mdns.browseFound, 2);
  EXPECT_EQ(codes(d.findings()), std::vector<std::string>{});
}

TEST_F(DiagnosticsRecordTest, JSONKeysInOrderAndAgesInSeconds) {
  DiscoveryDiagnostics d(options());
  d.discoveryStarted();
  d.beaconListenerOpened("lan0", true);
  d.beaconHeard("192.168.77.2", "desk");
  now_ += 2500ms;
  auto j = d.toJSON();
  // The expected order is not alphabetical, so toJSON has to return a JSON type that keeps
  // insertion order; the default nlohmann object sorts its keys.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"findings", "interfaces", "mdns", "beacon", "scan", "incoming", "relay"}));
  EXPECT_EQ(j["interfaces"].dump(),
            R"([{"name":"lan0","address":"192.168.77.1","private":true,"chosen":true,"left_out":""}])");
  // 2500ms becomes 2: ages are cut to whole seconds, not rounded.
  EXPECT_EQ(j["beacon"]["heard_ago"].get<int>(), 2);
  EXPECT_EQ(j["beacon"]["heard_from"].get<std::string>(), "192.168.77.2");
  // The group listener is open and no own beacon came back, so the state reads missing. No beacon
  // was sent either, so there is still no finding.
  EXPECT_EQ(j["beacon"]["own_multicast"].get<std::string>(), "missing");
  // A scan that never ran gives null, which readers can tell from an age of 0.
  EXPECT_TRUE(j["scan"]["last_ago"].is_null());
  // No findings must be an empty array rather than null.
  EXPECT_TRUE(j["findings"].is_array());
  EXPECT_TRUE(j["findings"].empty());
}

}  // namespace
