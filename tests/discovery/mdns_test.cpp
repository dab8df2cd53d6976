/*
 * Checks mDNS naming, the TXT record, the reading of discovered entries, and how advertising and
 * browsing behave with no daemon to talk to. The name and TXT tests compare plain function
 * results. The sighting tests build an entry by hand and pass it to mdnsSighting, whose answer
 * depends on this computer's own address, so they run on a fixture that fixes it. The advertiser
 * fixture builds on that one and also points the system bus at a missing socket. The lab test at
 * the end is the one that browses a real network and prints what it finds for a script.
 */
#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discovery/netif.h"
#include "support/mdns_entries.h"

using namespace vs;

namespace {

// The table pins a lossy mapping: letters are lowered, runs of spaces, dots, underscores and
// dashes become one dash, and other characters vanish. "Büro-PC 😀!" loses ü, the emoji and "!",
// and the dash left at the end goes too, giving "bro-pc". When nothing remains, as for
// "---...___", the IP with dashes for dots stands in.
TEST(MDNSInstanceName, DerivedFromTheComputerName) {
  struct Case {
    std::string computer, ip, want;
  } cases[] = {
      {"客厅的 MacBook Pro", "192.168.1.5", "veltosend-macbook-pro"},
      {"客厅的", "192.168.1.5", "veltosend-192-168-1-5"},
      {" My__Mac . ", "10.0.0.2", "veltosend-my-mac"},
      {"Ann's PC", "10.0.0.2", "veltosend-anns-pc"},
      {"A.B_C-D E", "10.0.0.2", "veltosend-a-b-c-d-e"},
      {"Büro-PC 😀!", "10.0.0.2", "veltosend-bro-pc"},
      {"---...___", "172.16.4.9", "veltosend-172-16-4-9"},
      {"", "127.0.0.1", "veltosend-127-0-0-1"},
      {"😀 Ünï", "10.0.0.2", "veltosend-n"},
      // 40 bytes after the prefix, even when that leaves a trailing "-".
      {std::string(39, 'a') + " b", "10.0.0.2", "veltosend-" + std::string(39, 'a') + "-"},
      {std::string(50, 'X'), "10.0.0.2", "veltosend-" + std::string(40, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(mdnsInstanceNameFor(c.computer, c.ip), c.want) << c.computer;
}

// Uses the real name of the machine running the test, so only the shape can be checked, not an
// exact value.
TEST(MDNSInstanceName, OnlyLowerCaseLettersDigitsAndDashesFollowThePrefix) {
  std::string name = mdnsInstanceName();
  // Must be an ASSERT: substr(10) below skips the ten bytes of "veltosend-" and throws if the name
  // is shorter than that.
  ASSERT_EQ(name.rfind("veltosend-", 0), 0u) << name;
  std::string rest = name.substr(10);
  EXPECT_FALSE(rest.empty());
  EXPECT_LE(rest.size(), 40u);
  for (char c : rest) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << name;
}

TEST(MDNSTXT, MarkerNameAndOSInOrder) {
  EXPECT_EQ(mdnsTXT("Ann's 客厅 PC"),
            (std::vector<std::string>{"VeltoSend", "name=Ann's 客厅 PC", "os=Linux"}));
}

// This computer is 192.168.1.20 on eth0.
class MDNSSightingTest : public vs::testing::OnEth0 {};

// Strings are applied in order, so the last usable value of a key wins. An unknown kind changes
// nothing, while an empty os overwrites; an empty name falls back to the host name less one
// trailing dot. The NUL case passes an explicit length of 8, since a plain literal would end at
// "a"; three bytes are left after "name=".
TEST_F(MDNSSightingTest, TXTStringsFollowTheRules) {
  struct Case {
    const char* what;
    MDNSEntry entry;
    MDNSSighting want;
  } cases[] = {
      {"our own advertisement of another desktop",
       entry({"VeltoSend", "name=Ann's PC", "os=Linux"}),
       {"192.168.1.7", "Ann's PC", "desktop", "Linux"}},
      {"a phone", entry({"kind=phone", "name=Pixel", "os=android"}), {"192.168.1.7", "Pixel", "phone", "android"}},
      {"kind tablet counts as desktop", entry({"kind=tablet", "name=Tab"}), {"192.168.1.7", "Tab", "desktop", ""}},
      {"kind is matched exactly",
       entry({"kind=phone ", "KIND=phone", "kind=", "kind=Phone", "Kind=phone"}),
       {"192.168.1.7", "desk.local", "desktop", ""}},
      {"later strings override earlier ones",
       entry({"name=first", "kind=phone", "os=ios", "name=second", "kind=desktop", "os=macOS"}),
       {"192.168.1.7", "second", "desktop", "macOS"}},
      {"a later unknown kind keeps the earlier one", entry({"kind=phone", "kind=watch"}),
       {"192.168.1.7", "desk.local", "phone", ""}},
      {"an empty os string clears the os", entry({"os=ios", "os="}), {"192.168.1.7", "desk.local", "desktop", ""}},
      {"keys are case-sensitive prefixes", entry({"Name=Bob", "OS=ios", "name=a=b", "os= Linux "}),
       {"192.168.1.7", "a=b", "desktop", " Linux "}},
      {"no name: the host name", entry({"VeltoSend"}, "desk.local"), {"192.168.1.7", "desk.local", "desktop", ""}},
      {"an empty name string: the host name", entry({"name=x", "name="}, "desk.local."),
       {"192.168.1.7", "desk.local", "desktop", ""}},
      {"only one trailing dot goes", entry({}, "desk.local.."), {"192.168.1.7", "desk.local.", "desktop", ""}},
      {"no TXT and no host name", entry({}, ""), {"192.168.1.7", "", "desktop", ""}},
      {"bytes that are no text pass through", entry({std::string("name=a\0b", 8), std::string("\xff\xfe", 2)}),
       {"192.168.1.7", std::string("a\0b", 3), "desktop", ""}},
  };
  for (const auto& c : cases) {
    auto got = mdnsSighting(c.entry);
    // Stops here on an empty optional, because the lines below dereference it.
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->ip, c.want.ip) << c.what;
    EXPECT_EQ(got->name, c.want.name) << c.what;
    EXPECT_EQ(got->kind, c.want.kind) << c.what;
    EXPECT_EQ(got->os, c.want.os) << c.what;
  }
}

TEST_F(MDNSSightingTest, EntriesWithoutAUsableAddressAreSkipped) {
  for (const char* ip : {"", "192.168.1.20", "127.0.0.1", "127.1.2.3"}) {
    EXPECT_FALSE(mdnsSighting(entry({"name=x"}, "x.local", ip)).has_value()) << ip;
  }
  // The control case: same entry, neighbouring address, so the refusals above come from the
  // address alone.
  EXPECT_TRUE(mdnsSighting(entry({"name=x"}, "x.local", "192.168.1.21")).has_value());
}

// Without a system bus (the unit tests never reach a real one) the
// advertiser logs the failure and keeps nothing registered; without a LAN
// address it only logs that it skips.
class MDNSAdvertiserTest : public MDNSSightingTest {
 protected:
  void SetUp() override {
    MDNSSightingTest::SetUp();
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    hadBus_ = old != nullptr;
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    if (old) oldBus_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/veltosend-test/system_bus_socket", 1);
  }
  void TearDown() override {
    // Stopped while the bus address still names the missing socket, before the environment is put
    // back.
    advertiser_.stop();
    if (hadBus_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", oldBus_.c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    MDNSSightingTest::TearDown();
  }

  MDNSAdvertiser advertiser_;

 private:
  // Tells a variable that was unset from one set to an empty string, so that TearDown restores
  // exactly what was there.
  bool hadBus_ = false;
  std::string oldBus_;
};

TEST_F(MDNSAdvertiserTest, NoLANAddressSkipsTheAdvertisement) {
  setIfaceProvider([] { return std::vector<NetIface>{}; });
  // The route probe has to come up empty as well as the interface list, so that neither source
  // offers an address.
  setRouteProbe([] { return std::optional<std::string>(); });
  ::testing::internal::CaptureStdout();
  advertiser_.start();
  std::string out = ::testing::internal::GetCapturedStdout();
  setRouteProbe(nullptr);
  EXPECT_EQ(out, "[VeltoSend] mDNS 跳过：拿不到本机 IP\n");
  EXPECT_EQ(advertiser_.registeredName(), "");
}

TEST_F(MDNSAdvertiserTest, WithoutTheDaemonEveryStartLogsTheFailureOnce) {
  // The second round starts again with no stop() between, so a failed start must leave the
  // advertiser able to try, and log, once more.
  for (int round = 0; round < 2; round++) {
    ::testing::internal::CaptureStdout();
    advertiser_.start();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[VeltoSend] dns-sd 启动失败: ", 0), 0u) << out;
    // The first newline is also the last byte, so exactly one line was printed. Empty output would
    // pass this check, as both sides wrap to npos; the prefix check above catches that.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_EQ(advertiser_.registeredName(), "");
  }
}

TEST_F(MDNSAdvertiserTest, BrowsingWithoutTheDaemonEndsWithAnError) {
  int entries = 0;
  Error err = browseMDNS(kMDNSServiceType, std::chrono::milliseconds(2500), [&](const MDNSEntry&) { entries++; });
  EXPECT_TRUE(err) << "a browse without a bus must fail";
  EXPECT_EQ(entries, 0);
}

}  // namespace

// Run by tests/lab/mdns_itest.py inside a lab host with its own bus and
// avahi-daemon (never in the root namespace, hence disabled): one browse pass
// over the real network, each entry and its sighting printed as a JSON line.
TEST(MDNSLab, DISABLED_BrowsePassInALabHost) {
  Error err = browseMDNS(kMDNSServiceType, std::chrono::milliseconds(2500), [](const MDNSEntry& e) {
    nlohmann::json j{{"instance", e.instance}, {"host", e.hostName}, {"ipv4", e.ipv4}, {"port", e.port},
                     {"txt", e.txt}, {"sighting", nullptr}};
    // An entry that mdnsSighting refuses keeps the null set above, so the reader still sees it.
    if (auto s = mdnsSighting(e)) j["sighting"] = {{"ip", s->ip}, {"name", s->name}, {"kind", s->kind}, {"os", s->os}};
    std::printf("MDNS-ENTRY %s\n", j.dump().c_str());
    // Stdout is block-buffered when piped; flushing hands over each line as its entry arrives.
    std::fflush(stdout);
  });
  EXPECT_FALSE(err) << err.message();
}
