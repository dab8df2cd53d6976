// Which Host a request may carry: the router's host check with this
// computer's names (its addresses, localhost, its mDNS name, the names the
// user added), for loopback and LAN callers, and how often the addresses are
// enumerated.
#include "discovery/hostnames.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/http/router.h"
#include "core/json.h"
#include "discovery/netif.h"
#include "support/test_request.h"
#include "support/test_response.h"

using namespace vs;
using vs::testing::TestRequest;

namespace {

constexpr const char* kLAN = "192.168.77.2:50000";
constexpr const char* kLoopback = "127.0.0.1:50000";
constexpr const char* kLoopback6 = "[::1]:50000";

struct Case {
  const char* remote;
  int version;
  const char* host;  // nullptr: no Host header at all
  bool allowed;
};

// Runs one request through requireSafeHost; true when it passed.
bool passes(const Case& c, const http::HostCheck& check) {
  http::HeaderList headers;
  if (c.host) headers.push_back({"Host", c.host});
  TestRequest q("GET", "/api/status", headers, c.remote, {}, c.version);
  vs::testing::TestResponse res;
  bool ok = http::requireSafeHost(q, res, check);
  if (!ok) {
    EXPECT_EQ(res.status(), 403);
    EXPECT_EQ(json::parse(res.body()), (json{{"ok", false}, {"error", "host_forbidden"}}));
  }
  return ok;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  uint8_t b[16];
  if (text.find(':') != std::string::npos) {
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), b), 1) << text;
    return {b, b + 16};
  }
  EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), b), 1) << text;
  return {b, b + 4};
}

class HostNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    // lo, a LAN interface with IPv4 and IPv6, and a container bridge: every
    // address is this computer's, whatever the interface.
    setIfaceProvider([] {
      auto iface = [](const char* name, bool loopback, std::vector<const char*> addrs) {
        NetIface i;
        i.name = name;
        i.up = true;
        i.loopback = loopback;
        for (const char* a : addrs) i.addrs.push_back({bytesOf(a), {}, {}});
        return i;
      };
      return std::vector<NetIface>{iface("lo", true, {"127.0.0.1", "::1"}),
                                   iface("lan0", false, {"192.168.77.1", "2001:db8::5", "fe80::1234"}),
                                   iface("docker0", false, {"172.17.0.1"})};
    });
    ASSERT_FALSE(setHostNames({"Desk.LAN.", "nas-pc", "10.1.2.3"}));
  }
  void TearDown() override {
    setIfaceProvider({});
    resetConfigForTesting();
  }
};

TEST_F(HostNamesTest, HostMustNameThisComputer) {
  HostNames::Sources sources;
  sources.mdnsHost = [] { return std::string("desk-2.local"); };
  HostNames names(std::move(sources));
  const http::HostCheck check = [&names](std::string_view h) { return names.namesThisComputer(h); };
  const Case cases[] = {
      // Its addresses, with any port or none.
      {kLAN, 11, "192.168.77.1", true},
      {kLAN, 11, "192.168.77.1:8899", true},
      {kLAN, 11, "192.168.77.1:1", true},
      {kLAN, 11, "172.17.0.1:8899", true},
      {kLAN, 11, "127.0.0.1:8899", true},
      {kLAN, 11, "[2001:db8::5]:8899", true},
      {kLAN, 11, "[2001:DB8::5]", true},
      {kLAN, 11, "2001:db8::5", true},
      {kLAN, 11, "[::ffff:192.168.77.1]:8899", true},
      {kLAN, 11, "[fe80::1234]:8899", true},
      {kLAN, 11, "[::1]:8899", true},
      // Addresses that are someone else's.
      {kLAN, 11, "192.168.77.9:8899", false},
      {kLAN, 11, "8.8.8.8", false},
      {kLAN, 11, "[2001:db8::6]:8899", false},
      // Its names.
      {kLAN, 11, "localhost:8899", true},
      {kLAN, 11, "LOCALHOST", true},
      {kLAN, 11, "desk-2.local:8899", true},
      {kLAN, 11, "Desk-2.Local.", true},
      {kLAN, 11, "desk.lan", true},
      {kLAN, 11, "nas-pc:8899", true},
      {kLAN, 11, "10.1.2.3:8899", true},  // an address the user added (a port forward, say)
      // Anything else, or malformed.
      {kLAN, 11, "evil.example:8899", false},
      {kLAN, 11, "evil.example", false},
      {kLAN, 11, "desk.local", false},  // not the name the daemon took
      {kLAN, 11, "desk.lan.evil.example", false},
      {kLAN, 11, "192.168.77.1.evil.example", false},
      {kLAN, 11, "192.168.77.1:99999", false},
      {kLAN, 11, "192.168.77.1:", false},
      {kLAN, 11, "192.168.77.1:88a", false},
      {kLAN, 11, "user@192.168.77.1", false},
      {kLAN, 11, "[2001:db8::5", false},
      {kLAN, 11, "[desk.lan]:8899", false},
      {kLAN, 11, "192.168.77.1, evil.example", false},
      {kLAN, 11, ":8899", false},
      // No Host: only HTTP/1.0 goes without one.
      {kLAN, 10, nullptr, true},
      {kLAN, 11, nullptr, false},
      {kLAN, 11, "", false},
      {kLAN, 10, "evil.example", false},
      // Loopback callers: any address, localhost and the names above; no
      // other DNS name.
      {kLoopback, 11, "10.9.9.9:8899", true},
      {kLoopback, 11, "[::1]:8899", true},
      {kLoopback, 11, "localhost:8899", true},
      {kLoopback, 11, nullptr, true},
      {kLoopback, 11, "desk.lan:8899", true},
      {kLoopback, 11, "desk-2.local", true},
      {kLoopback, 11, "evil.example:8899", false},
      {kLoopback6, 11, "rebind.example", false},
      {kLoopback6, 11, "[::1]:8899", true},
      {"[::ffff:127.0.0.1]:50000", 11, "evil.example", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(passes(c, check), c.allowed) << c.remote << " HTTP/" << c.version << " Host: "
                                           << (c.host ? c.host : "(none)");

  // A router without a check lets IP literals and localhost through for
  // every caller, and no other name.
  for (const Case& c : {Case{kLAN, 11, "10.9.9.9", true}, Case{kLAN, 11, "localhost", true},
                        Case{kLAN, 11, "desk.lan", false}, Case{kLAN, 11, nullptr, false}})
    EXPECT_EQ(passes(c, {}), c.allowed) << c.host;
}

TEST_F(HostNamesTest, AddressesAreEnumeratedOnceAndAgainForANewOne) {
  int enumerations = 0;
  std::vector<std::string> addresses = {"192.168.77.1"};
  auto now = HostNames::Clock::time_point{} + std::chrono::hours(1);
  HostNames::Sources sources;
  sources.addresses = [&] { ++enumerations; return addresses; };
  sources.mdnsHost = [] { return std::string("desk.local"); };
  sources.now = [&] { return now; };
  HostNames names(std::move(sources));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(names.namesThisComputer("192.168.77.1"));
  EXPECT_TRUE(names.namesThisComputer("desk.local"));
  EXPECT_FALSE(names.namesThisComputer("evil.example"));
  EXPECT_EQ(enumerations, 1);

  // The computer gets a new address: asked for within the recheck period,
  // nothing is enumerated (a flood of strange hosts costs nothing); after
  // it, the new address is found.
  addresses.push_back("192.168.88.7");
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(names.namesThisComputer("192.168.88.7"));
  EXPECT_EQ(enumerations, 1);
  now += kHostAddressRecheck;
  EXPECT_TRUE(names.namesThisComputer("192.168.88.7"));
  EXPECT_EQ(enumerations, 2);

  // A network change drops the kept set at once: an address gone is no
  // longer this computer's.
  addresses = {"192.168.88.7"};
  names.refresh();
  EXPECT_FALSE(names.namesThisComputer("192.168.77.1"));
  EXPECT_EQ(enumerations, 3);
  EXPECT_TRUE(names.namesThisComputer("192.168.88.7"));
  EXPECT_EQ(enumerations, 3);
}

TEST_F(HostNamesTest, AddedNamesAreNormalizedAndBounded) {
  struct Named {
    std::vector<std::string> given;
    std::vector<std::string> kept;  // empty with an error
    const char* error;              // part of the error; nullptr when none
  };
  const Named cases[] = {
      {{" Desk.LAN. ", "desk.lan", "", "NAS-PC", "[2001:DB8::7]", "10.1.2.3"},
       {"desk.lan", "nas-pc", "2001:db8::7", "10.1.2.3"}, nullptr},
      {{}, {}, nullptr},
      {{"desk.lan:8899"}, {}, "「desk.lan:8899」不是有效的主机名或 IP 地址"},
      {{"10.1.2.3:80"}, {}, "不是有效的主机名"},
      {{"[2001:db8::7]:80"}, {}, "不是有效的主机名"},
      {{"http://desk.lan"}, {}, "不是有效的主机名"},
      {{"desk lan"}, {}, "不是有效的主机名"},
      {{"-desk.lan"}, {}, "不是有效的主机名"},
      {{"desk..lan"}, {}, "不是有效的主机名"},
      {{"书房.lan"}, {}, "不是有效的主机名"},
      {{std::string(63, 'a') + ".lan"}, {std::string(63, 'a') + ".lan"}, nullptr},
      {{std::string(64, 'a') + ".lan"}, {}, "不是有效的主机名"},
  };
  for (const Named& c : cases) {
    std::vector<std::string> out;
    Error err = normalizeHostNames(c.given, out);
    if (c.error) {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(out, c.kept);
    }
  }

  // Length: a name of kMaxHostNameLength bytes is kept, one byte more is not.
  std::string longest;
  while (longest.size() + 64 <= kMaxHostNameLength) longest += std::string(63, 'b') + ".";
  longest += std::string(kMaxHostNameLength - longest.size(), 'c');
  ASSERT_EQ(longest.size(), kMaxHostNameLength);
  std::vector<std::string> out;
  EXPECT_FALSE(normalizeHostNames({longest}, out));
  EXPECT_TRUE(normalizeHostNames({longest + "c"}, out));

  // Count: kMaxHostNames names are kept, one more is refused and the stored
  // names stay as they were.
  std::vector<std::string> many;
  for (size_t i = 0; i < kMaxHostNames; ++i) many.push_back("pc" + std::to_string(i) + ".lan");
  EXPECT_FALSE(setHostNames(many));
  EXPECT_EQ(configuredHostNames(), many);
  many.push_back("one-more.lan");
  EXPECT_EQ(setHostNames(many).message(), "主机名最多 " + std::to_string(kMaxHostNames) + " 个");
  many.pop_back();
  EXPECT_EQ(configuredHostNames(), many);

  // A file edited by hand keeps what it can of its names.
  AppConfig c = decodeConfig(R"({"host_names":["Desk.LAN","evil name",7,"desk.lan","[::1]"]})");
  EXPECT_EQ(c.hostNames, (std::vector<std::string>{"desk.lan", "::1"}));
}

}  // namespace
