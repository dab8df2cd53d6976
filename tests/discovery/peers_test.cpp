/*
 * Checks how sightings and request addresses become registry entries, how those entries merge,
 * expire and are listed, and how a status reply is judged. The PeersTest cases feed the registry
 * through remember and note, move its clock with advance and take probe answers from FakeProbes. A
 * probe answers on a thread of its own, so its effects are awaited with waitFor and not read
 * straight after note. ProbeTest swaps the fakes for the real probe and a loopback HTTP server
 * whose next reply each test sets first.
 */
#include "discovery/peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "discovery/netif.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/fake_ifaces.h"
#include "support/fake_probes.h"

using namespace vs;
using namespace std::chrono_literals;
using vs::testing::TempHome;
using vs::testing::waitFor;

namespace {

// The address the registry must list as its own row and refuse as a peer.
constexpr const char* kSelf = "192.168.50.10";

using vs::testing::fakeIfaces;

using vs::testing::FakeProbes;

// Reading the change signal clears it, so a test that first builds up entries calls signalled()
// once to discard what they raised, and only then takes the step it wants to judge.
class PeersTest : public vs::testing::ProbedPeersFixture {
 protected:
  // Whether a change was signalled since the last call.
  bool signalled() { return desktop_->takeRefresh(); }
  // Notes the sender of a request, as the request middleware does.
  void noteRequest(const std::string& path, const std::string& remote) {
    // Going through clientIP reduces the remote text to a bare address, the key used for lookups:
    // "[fd00::7]:5000" is later found as "fd00::7".
    peers_->note(http::clientIP(request(path, remote)));
  }
  // A missing entry is recorded as a failure but does not stop the test; the caller then gets a
  // default-constructed LanPeer, so further mismatches may follow from the first one.
  LanPeer peer(const std::string& ip) {
    LanPeer p;
    EXPECT_TRUE(peers_->lookup(ip, p)) << ip;
    return p;
  }
};

// The arguments of one remember call after the address, in the same order.
struct Sighting {
  std::string name, kind, os;
  bool pushable;
};

// Each row replays its earlier sightings into an empty registry, adds one more, and compares the
// merged entry and the change signal. Only the pushable flag of the last sighting marks it as
// verified: with it a phone claim may turn a desktop into a phone and a phone's name may be
// replaced, without it both stay.
TEST_F(PeersTest, RememberPeerMergeRules) {
  struct Case {
    const char* what;
    std::vector<Sighting> before;
    Sighting now;
    // The expected texts run kind, name, os, while a Sighting runs name, kind, os. All are
    // strings, so a swapped pair in a new row still compiles.
    std::string kind, name, os;
    bool pushable, signals;
  };
  const Case cases[] = {
      {"first sighting without kind becomes a phone", {}, {"", "", "", false}, "phone", "", "", false, true},
      {"first sighting of a named phone", {}, {"Pixel", "phone", "android", false}, "phone", "Pixel", "android", false, true},
      {"unverified phone claim keeps a known desktop",
       {{"PC", "desktop", "Linux", true}}, {"Phone?", "phone", "", false}, "desktop", "PC", "Linux", true, false},
      {"verified phone claim turns a desktop into a phone",
       {{"PC", "desktop", "", true}}, {"Pixel", "phone", "android", true}, "phone", "Pixel", "android", true, true},
      {"a desktop's name always replaces the stored one",
       {{"Old", "phone", "", false}}, {"New", "desktop", "", false}, "desktop", "New", "", false, true},
      {"an unverified sighting never renames", {{"Old", "phone", "", false}}, {"New", "phone", "", false},
       "phone", "Old", "", false, false},
      {"a verified sighting renames", {{"Old", "phone", "", false}}, {"New", "phone", "", true},
       "phone", "New", "", true, true},
      {"an unverified name fills an empty one", {{"", "phone", "", false}}, {"Named", "", "", false},
       "phone", "Named", "", false, true},
      {"another kind leaves a stored kind alone", {{"PC", "desktop", "", true}}, {"", "tablet", "", false},
       "desktop", "PC", "", true, false},
      {"pushable alone signals nothing and is never cleared",
       {{"P", "phone", "", false}, {"", "phone", "", true}}, {"", "phone", "", false}, "phone", "P", "", true, false},
      {"a new os signals", {{"PC", "desktop", "Linux", true}}, {"", "desktop", "Windows", false},
       "desktop", "PC", "Windows", true, true},
      {"an empty os keeps the stored one", {{"PC", "desktop", "Linux", true}}, {"", "desktop", "", false},
       "desktop", "PC", "Linux", true, false},
      {"the same desktop again only refreshes", {{"PC", "desktop", "Linux", true}}, {"PC", "desktop", "Linux", true},
       "desktop", "PC", "Linux", true, false},
  };
  const std::string ip = "192.168.50.20";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows use the same address, so without a new registry the entry of one row would be
    // merged into the next.
    peers_ = std::make_unique<PeerRegistry>(options());
    for (const Sighting& s : c.before) peers_->remember(ip, s.name, s.kind, s.os, s.pushable);
    // Discards the signals of the earlier sightings; otherwise rows that expect none would see
    // those.
    signalled();
    // Moves the clock off the earlier sightings, so that the check of last against now() proves
    // the final sighting refreshed the entry even where it changed nothing else.
    advance(5s);
    peers_->remember(ip, c.now.name, c.now.kind, c.now.os, c.now.pushable);
    EXPECT_EQ(signalled(), c.signals);
    LanPeer p = peer(ip);
    EXPECT_EQ(p.ip, ip);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.os, c.os);
    EXPECT_EQ(p.pushable, c.pushable);
    EXPECT_EQ(p.last, now());
  }
}

TEST_F(PeersTest, LoopbackAndSelfAddressesNeverCreateEntries) {
  const std::pair<const char*, const char*> addrs[] = {
      {"", ""}, {"127.0.0.1", "127.0.0.1:4000"}, {"127.3.2.1", "127.3.2.1:4000"},
      {"localhost", "localhost:4000"}, {"::1", "[::1]:4000"}, {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:4000"},
      {kSelf, "192.168.50.10:4000"}};
  for (const auto& [ip, remote] : addrs) {
    // A named, pushable desktop is the strongest sighting there is, so a refusal here can only be
    // due to the address.
    peers_->remember(ip, "x", "desktop", "Linux", true);
    noteRequest("/upload", remote);
    LanPeer p;
    EXPECT_FALSE(peers_->lookup(ip, p)) << ip;
  }
  EXPECT_FALSE(signalled());
  // The one row left is the computer itself, which is listed without ever being remembered.
  EXPECT_EQ(peers_->listDevices().size(), 1u);
  settleProbes();
  EXPECT_EQ(probes_->totalCalls(), 1);
}

// Walks the clock around the window: the note at 0 s probes, the one at 29 s does not, the one at
// 31 s does again. The remote port differs each time, which shows that the window belongs to the
// address and not to the connection.
TEST_F(PeersTest, NotePeerProbesOncePer30Seconds) {
  const std::string ip = "192.168.50.21";
  noteRequest("/upload", ip + ":50001");
  // A device without a server of its own: a phone that cannot receive pushes.
  ASSERT_TRUE(waitFor([&] {
    LanPeer p;
    return peers_->lookup(ip, p);
  }));
  // The entry appearing means the probe has finished, so the count can be read without a further
  // wait.
  EXPECT_EQ(probes_->callsFor(ip), 1);
  LanPeer p = peer(ip);
  EXPECT_EQ(p.kind, "phone");
  EXPECT_EQ(p.name, "");
  EXPECT_FALSE(p.pushable);
  // Row 0 is the computer itself, so the first peer is at index 1. The stored name stays empty;
  // the fallback text is put in only when the row is made.
  auto row = peers_->listDevices().at(1);
  EXPECT_EQ(row.name, "手机");
  EXPECT_FALSE(row.pushable);

  advance(29s);
  noteRequest("/upload", ip + ":50002");  // within the window: only Last moves
  EXPECT_EQ(peer(ip).last, now());
  // A probe that must not happen gives no condition to wait for, so the probes are settled before
  // the count is read.
  settleProbes();
  EXPECT_EQ(probes_->callsFor(ip), 1);
  advance(2s);  // 31 s after the first note
  noteRequest("/upload", ip + ":50003");
  ASSERT_TRUE(waitFor([&] { return probes_->callsFor(ip) == 2; }));
}

// Covers a probe that succeeds, one that fails for a desktop already known, and one over IPv6.
// Only addresses entered in answers reply with something; the others count as devices without a
// server.
TEST_F(PeersTest, NotePeerOutcomes) {
  // A server that answers becomes a pushable entry with what it reported.
  probes_->answers["192.168.50.22"] = {"Mate", "phone", "harmonyos", true};
  noteRequest("/api/files", "192.168.50.22:1");
  // Waiting for pushable and not just for the entry makes sure the probe's answer has been applied
  // before the name is read.
  ASSERT_TRUE(waitFor([&] {
    LanPeer p;
    return peers_->lookup("192.168.50.22", p) && p.pushable;
  }));
  EXPECT_EQ(peer("192.168.50.22").name, "Mate");

  // A known desktop that stops answering stays a desktop with what it had.
  peers_->remember("192.168.50.23", "PC", "desktop", "Linux", true);
  // Separates the note from the remember above, so last can equal now() only through the note or
  // its probe.
  advance(1s);
  noteRequest("/api/status", "192.168.50.23:1");
  // The call count alone could be reached before the outcome is in the entry, hence the second
  // condition on last.
  ASSERT_TRUE(waitFor([&] { return probes_->callsFor("192.168.50.23") == 1 && peer("192.168.50.23").last == now(); }));
  LanPeer d = peer("192.168.50.23");
  EXPECT_EQ((std::tuple{d.kind, d.name, d.os, d.pushable}), (std::tuple{std::string("desktop"), std::string("PC"),
                                                                         std::string("Linux"), true}));

  // A request over IPv6 is noted and probed under its IPv6 text.
  noteRequest("/upload", "[fd00::7]:5000");
  ASSERT_TRUE(waitFor([&] {
    LanPeer p;
    return peers_->lookup("fd00::7", p);
  }));
  EXPECT_EQ(probes_->callsFor("fd00::7"), 1);
}

// The limit is inclusive: an entry of exactly 150 s is kept and one of 151 s is dropped. The row
// counts include the computer's own row, so 3 means both peers and 2 means one.
TEST_F(PeersTest, ListDevicesExpiresAfter150Seconds) {
  peers_->remember("192.168.50.40", "PC", "desktop", "Linux", true);
  advance(100s);
  peers_->remember("192.168.50.41", "", "phone", "", false);
  advance(50s);  // the first is exactly 150 s old: still listed
  auto rows = peers_->listDevices();
  ASSERT_EQ(rows.size(), 3u);
  advance(1s);  // 151 s
  rows = peers_->listDevices();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ip, "192.168.50.41");
  LanPeer p;
  // Expired entries are gone for lookup as well, not merely left out of the list.
  EXPECT_FALSE(peers_->lookup("192.168.50.40", p));
  // Seen again, it comes back as a new sighting.
  signalled();
  // Were the old entry still stored, this identical sighting would signal nothing, as the last row
  // of the merge table shows; the signal proves a new entry.
  peers_->remember("192.168.50.40", "PC", "desktop", "Linux", true);
  EXPECT_TRUE(signalled());
  // The clock is now at 252 s. The phone, last seen at 100 s, is 152 s old and drops out, while
  // the desktop seen again at 151 s is only 101 s old.
  advance(101s);
  rows = peers_->listDevices();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ip, "192.168.50.40");
}

// The same inclusive limit with a shorter period: listed at 10 s, gone at 11 s. The registry is a
// local one but is built from the fixture's options, so advance moves its clock too.
TEST_F(PeersTest, ExpiryIsAnOption) {
  PeerRegistryOptions o = options();
  o.expiry = 10s;
  PeerRegistry peers(o);
  peers.remember("192.168.50.42", "PC", "desktop", "Linux", true);
  advance(10s);
  EXPECT_EQ(peers.listDevices().size(), 2u);
  advance(1s);
  EXPECT_EQ(peers.listDevices().size(), 1u);
}

// Comparing whole JSON texts also fixes the key order and which keys are left out: an empty os and
// a false pushable disappear, while self and online are written even when false.
TEST_F(PeersTest, DeviceRowsSelfFirstAndRelayRowsLast) {
  peers_->remember("192.168.50.50", "Pixel", "phone", "android", true);
  peers_->remember("192.168.50.51", "", "desktop", "", false);
  // Three relay rows cover the cases of a name shared with a LAN peer, a name of its own, and the
  // name of this computer.
  peers_->setRelayRowsProvider([] {
    LanDevice a{"Pixel", "wan:dev-a", "phone", "android", false, false, "wan", true, "dev-a", "bond-a"};
    LanDevice b{"Tablet", "wan:dev-b", "phone", "", false, false, "wan", false, "dev-b", "bond-b"};
    LanDevice c{computerName(), "wan:dev-c", "desktop", "", false, false, "wan", true, "dev-c", "bond-c"};
    return std::vector<LanDevice>{a, b, c};
  });
  auto rows = peers_->listDevices();
  // The computer, two LAN peers and two of the three relay rows: the relay row named like a LAN
  // peer is dropped.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(deviceJSON(rows[0]).dump(),
            R"({"name":")" + computerName() +
                R"(","ip":"192.168.50.10","kind":"desktop","os":"Linux","pushable":true,"self":true,"path":"lan","online":true})");
  std::map<std::string, std::string> lan;
  // The order of the LAN rows among themselves is not part of the check, so they are looked up by
  // address.
  for (int i : {1, 2}) lan[rows[i].ip] = deviceJSON(rows[i]).dump();
  EXPECT_EQ(lan["192.168.50.50"],
            R"({"name":"Pixel","ip":"192.168.50.50","kind":"phone","os":"android","pushable":true,"self":false,"path":"lan","online":true})");
  // Any row without a name or alias displays "手机".
  EXPECT_EQ(lan["192.168.50.51"],
            R"({"name":"手机","ip":"192.168.50.51","kind":"desktop","self":false,"path":"lan","online":true})");
  // The relay "Pixel" is listed once, as the LAN row; the self name does not hide a relay row.
  EXPECT_EQ(deviceJSON(rows[3]).dump(),
            R"({"name":"Tablet","ip":"wan:dev-b","kind":"phone","self":false,"path":"wan","online":false,"device_id":"dev-b","bond_id":"bond-b"})");
  EXPECT_EQ(rows[4].ip, "wan:dev-c");
}

// Fixes the order of precedence. For the computer itself the "self" alias comes first, then an
// alias on its address, then its own name; for a peer the alias on its address, then the reported
// name, then the fallback. The last row shows that "self" never applies to a peer.
TEST_F(PeersTest, DisplayNamesFollowAliases) {
  struct Case {
    std::map<std::string, std::string> aliases;
    std::string ip;
    bool self;
    std::string name, want;
  };
  const Case cases[] = {
      {{}, kSelf, true, "", computerName()},
      {{{"self", "书房"}}, kSelf, true, "", "书房"},
      {{{kSelf, "按地址"}}, kSelf, true, "", "按地址"},
      {{{"self", "书房"}, {kSelf, "按地址"}}, kSelf, true, "", "书房"},
      {{}, "192.168.50.60", false, "Pixel", "Pixel"},
      {{}, "192.168.50.60", false, "", "手机"},
      {{{"192.168.50.60", "客厅"}}, "192.168.50.60", false, "Pixel", "客厅"},
      {{{"192.168.50.61", "别的"}}, "192.168.50.60", false, "Pixel", "Pixel"},
      {{{"self", "书房"}}, "192.168.50.60", false, "", "手机"},
  };
  for (const Case& c : cases) {
    // Aliases live in the shared configuration, so those of the previous row would otherwise still
    // count.
    resetConfigForTesting();
    for (const auto& [k, v] : c.aliases) setDeviceAlias(k, v);
    EXPECT_EQ(deviceDisplayName(c.ip, c.self, c.name), c.want) << c.ip << " self=" << c.self;
  }
  // The alias of a peer beats the name it reports in the device list.
  resetConfigForTesting();
  setDeviceAlias("192.168.50.62", "客厅电视");
  peers_->remember("192.168.50.62", "TV", "desktop", "", true);
  EXPECT_EQ(peers_->listDevices().at(1).name, "客厅电视");
}

// Whichever way a device's name comes in (a sighting of any discovery path,
// a status reply, an alias typed in or edited into the file), the device
// list shows it cleaned: nothing in it reorders or hides the text around it.
TEST_F(PeersTest, NamesAreCleanedOnEveryWayIn) {
  // Mixes direction controls, a line break, a control character and more text than a label may
  // hold. Markup is plain text here and stays.
  const std::string disguised = "Pixel\u202E<b>9</b>\u2066\n\x01" + std::string(80, 'z');
  // The break and the control character together leave one space. "Pixel<b>9</b> " is 14
  // characters, 49 letters make 63, and the ellipsis brings the label to 64.
  const std::string clean = "Pixel<b>9</b> " + std::string(49, 'z') + "…";
  ASSERT_EQ(text::cleanLabel(disguised), clean);

  peers_->remember("192.168.50.60", disguised, "phone", "An\u200Bdroid\u202E", true);
  EXPECT_EQ(peer("192.168.50.60").name, clean);
  // The os text is cleaned like the name: the zero-width space inside it and the direction mark at
  // its end are gone.
  EXPECT_EQ(peer("192.168.50.60").os, "Android");

  // Calls the parser directly, so the cleaning seen here is its own and not the registry's.
  ProbeResult r = parseStatusReply(json{{"ok", true}, {"service", "VeltoSend"}, {"name", disguised}}.dump());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.name, clean);
  r = parseStatusReply(json{{"ok", true}, {"service", "VeltoSend"}, {"name", "\u202E\u200B"}, {"kind", "phone"}}.dump());
  EXPECT_EQ(r.name, "手机") << "a name of hidden characters alone is no name";

  // The fake probe hands over a raw name without going through the parser, so here the registry
  // itself has to clean it.
  probes_->answers["192.168.50.61"] = ProbeResult{disguised, "phone", "android", true};
  noteRequest("/upload", "192.168.50.61:1");
  // The probe's answer is applied after the probe returns, on the probe's
  // own thread: wait for the entry itself.
  ASSERT_TRUE(waitFor([&] {
    LanPeer p;
    return peers_->lookup("192.168.50.61", p) && p.pushable;
  }));
  EXPECT_EQ(peer("192.168.50.61").name, clean);

  setDeviceAlias("192.168.50.62", "客厅\u202E电视\t");
  // The alias is already clean when read back, so cleaning happens when it is stored.
  EXPECT_EQ(deviceAlias("192.168.50.62"), "客厅电视");
  (void)updateConfig([&](AppConfig& c) { (*c.deviceAliases)["192.168.50.63"] = disguised; });
  // Writing through updateConfig goes around setDeviceAlias, so the raw text is in the
  // configuration and must be cleaned when displayed.
  EXPECT_EQ(deviceDisplayName("192.168.50.63", false, "x"), clean) << "an alias edited into the file";
  EXPECT_EQ(deviceDisplayName("192.168.50.64", false, disguised), clean);
  for (const auto& d : peers_->listDevices()) {
    if (!d.self) {
      // Cleaning a clean label changes nothing, so equality shows that the listed name needed no
      // more of it.
      EXPECT_EQ(text::cleanLabel(d.name), d.name) << d.ip;
    }
  }
}

// The real HTTP probe against a small server on the loopback address.
class ProbeTest : public ::testing::Test {
 protected:
  // server_ is declared before the mutex and the reply fields and would be destroyed after them.
  // Closing it here shuts it down while what its handler reads still exists. The pointer is empty
  // where a test has already dropped the server.
  void TearDown() override {
    if (server_) server_->close();
  }
  // Returns false when the address cannot be bound, which lets the IPv6 test skip. Port 0 has the
  // system pick a free port, and the number actually bound is kept for probe(), so serve() has to
  // come first.
  bool serve(const std::string& address) {
    http::ServerOptions o;
    o.address = address;
    o.port = 0;
    server_ = std::make_unique<http::Server>(o, nullptr);
    if (server_->listen()) return false;
    server_->setHandler(
        [this](http::Request& q, http::Response& res) {
          std::string body;
          int status;
          std::chrono::milliseconds delay;
          {
            // The reply is copied under the lock and the delay slept outside it. In the slow case
            // the probe gives up while the handler still sleeps; the test can then set the next
            // reply without waiting, and the late handler still sends its own copy.
            std::lock_guard lk(mu_);
            body = body_;
            status = status_;
            delay = delay_;
            path_ = q.path();
          }
          std::this_thread::sleep_for(delay);
          res.setStatus(status);
          res.write(body);
        },
        nullptr);
    server_->start();
    port_ = server_->boundPort();
    return true;
  }
  // The probe of a registry whose probe port is the test server's.
  ProbeResult probe(const std::string& ip) const {
    // A new registry each time, and probe is called on it directly, so the pause between probes of
    // a noted address plays no part.
    PeerRegistryOptions o;
    o.probePort = port_;
    return PeerRegistry(o).probe(ip);
  }
  // Must be called before the probe it is meant for; status and delay go back to 200 and none
  // unless given.
  void reply(std::string body, int status = 200, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    status_ = status;
    delay_ = delay;
  }

  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  // Guards the reply fields and path_, which the test thread and the server's handler both use.
  std::mutex mu_;
  std::string body_, path_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
};

// A reply counts only with a boolean true ok and the exact, case-sensitive service name. A null
// field is treated as absent, but a name of the wrong type fails the probe. Without a usable kind,
// HarmonyOS and iOS give a phone, Windows or no os a desktop, and that kind also chooses the
// fallback name.
TEST_F(ProbeTest, StatusRepliesDecideTheProbe) {
  ASSERT_TRUE(serve("127.0.0.1"));
  struct Case {
    std::string body;
    int status;
    std::chrono::milliseconds delay;
    bool ok;
    std::string name, kind, os;
  };
  // Well-formed and with the right service name, so its size is all that can make the probe fail.
  const std::string big = R"({"ok":true,"service":"VeltoSend","name":")" + std::string(200000, 'x') + R"("})";
  const Case cases[] = {
      {R"({"ok":true,"service":"VeltoSend","name":"Studio","os":"Linux","kind":"desktop","port":8899})", 200, 0ms,
       true, "Studio", "desktop", "Linux"},
      // The HTTP status is not looked at.
      {R"({"ok":true,"service":"VeltoSend","name":"S","kind":"desktop"})", 500, 0ms, true, "S", "desktop", ""},
      {R"({"ok":false,"service":"VeltoSend","kind":"desktop"})", 200, 0ms, false, "", "", ""},
      {R"({"ok":true,"service":"VeltoSend2","kind":"desktop"})", 200, 0ms, false, "", "", ""},
      {R"({"ok":true,"service":"veltosend","kind":"desktop"})", 200, 0ms, false, "", "", ""},
      {R"({"service":"VeltoSend","kind":"desktop"})", 200, 0ms, false, "", "", ""},
      {R"({"ok":"true","service":"VeltoSend"})", 200, 0ms, false, "", "", ""},
      {R"({"ok":true,"service":"VeltoSend","name":5})", 200, 0ms, false, "", "", ""},
      {R"(["ok",true])", 200, 0ms, false, "", "", ""},
      {"<html>not json</html>", 200, 0ms, false, "", "", ""},
      {"", 200, 0ms, false, "", "", ""},
      {big, 200, 0ms, false, "", "", ""},
      // Slower than the 650 ms time-out: a failed probe.
      {R"({"ok":true,"service":"VeltoSend","kind":"desktop"})", 200, 1000ms, false, "", "", ""},
      // Kind trimmed and lower-cased; unknown kinds inferred from the os.
      {R"({"ok":true,"service":"VeltoSend","name":" Pixel ","kind":"Phone ","os":" Android "})", 200, 0ms, true,
       "Pixel", "phone", "Android"},
      {R"({"ok":true,"service":"VeltoSend","os":"HarmonyOS"})", 200, 0ms, true, "手机", "phone", "HarmonyOS"},
      {R"({"ok":true,"service":"VeltoSend","os":"iOS","kind":"tablet"})", 200, 0ms, true, "手机", "phone", "iOS"},
      {R"({"ok":true,"service":"VeltoSend","os":"Windows"})", 200, 0ms, true, "电脑", "desktop", "Windows"},
      {R"({"ok":true,"service":"VeltoSend","name":"  ","kind":null,"os":null,"extra":[1,2]})", 200, 0ms, true,
       "电脑", "desktop", ""},
  };
  for (const Case& c : cases) {
    // Cut short so that a failure in the oversized case does not print its whole body.
    SCOPED_TRACE(c.body.substr(0, 100));
    reply(c.body, c.status, c.delay);
    ProbeResult r = probe("127.0.0.1");
    EXPECT_EQ(r.ok, c.ok);
    // For failed probes the expected texts are only fillers and are not compared.
    if (c.ok) {
      EXPECT_EQ((std::tuple{r.name, r.kind, r.os}), (std::tuple{c.name, c.kind, c.os}));
    }
  }
  std::lock_guard lk(mu_);
  // The handler keeps the path of the latest request, which shows where the probe asks.
  EXPECT_EQ(path_, "/api/status");
}

TEST_F(ProbeTest, NothingListeningIsAFailedProbe) {
  ASSERT_TRUE(serve("127.0.0.1"));
  // Starting and then closing a server yields a port number that was just in use and now has no
  // listener, so the probe cannot connect.
  server_->close();
  server_.reset();
  EXPECT_FALSE(probe("127.0.0.1").ok);
}

// In a URL a bare ::1 followed by a port would be ambiguous, so the probe has to write the address
// in brackets to reach this server at all.
TEST_F(ProbeTest, IPv6AddressesGoInBrackets) {
  if (!serve("::1")) GTEST_SKIP() << "no IPv6 loopback here";
  reply(R"({"ok":true,"service":"VeltoSend","name":"v6","kind":"desktop"})");
  ProbeResult r = probe("::1");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.name, "v6");
}

}  // namespace
