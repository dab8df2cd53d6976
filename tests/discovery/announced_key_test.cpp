// The device key and TLS port a desktop announces, as each discovery path
// reads them: the status reply ("device_key", "tls_port"), the beacon (the
// same fields) and the mDNS TXT strings ("key=", "tls_port="). One table of
// announcements, read through all three: a key is taken only whole and valid
// with a port that is one, and never from a phone.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/devicekey.h"
#include "core/json.h"
#include "discovery/beacon.h"
#include "discovery/mdns.h"
#include "discovery/netif.h"
#include "discovery/peers.h"
#include "support/mdns_entries.h"
#include "support/temp_home.h"

using namespace vs;
using vs::testing::TempHome;

namespace vs {
void PrintTo(const PeerKey& k, std::ostream* os) { *os << "{\"" << k.deviceKey << "\", " << k.tlsPort << "}"; }
}  // namespace vs

namespace {

std::string newKeyString() {
  DeviceKeys k;
  EXPECT_FALSE(DeviceKeys::generate(k));
  return k.publicKeyString();
}

const std::string kKey = newKeyString();

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// One announcement: each field as the JSON value text it is sent as
// (nullopt: left out). The TXT string carries a JSON string's contents, or
// the text itself for any other value.
struct Announced {
  const char* what;
  std::optional<std::string> key, port;
  std::string kind;
  bool taken;  // the registry learns the key and port
  int port_taken = 0;
  // Where the TXT form reads otherwise: there every value is text.
  std::optional<bool> taken_in_txt = std::nullopt;
};

std::string quoted(const std::string& s) { return json(s).dump(); }

std::vector<Announced> announcements() {
  const std::string k = quoted(kKey);
  return {
      {"a desktop's key and port", k, "8900", "desktop", true, 8900},
      {"the highest port", k, "65535", "desktop", true, 65535},
      {"port 1", k, "1", "desktop", true, 1},
      // Malformed.
      {"no port", k, std::nullopt, "desktop", false},
      {"no key", std::nullopt, "8900", "desktop", false},
      {"the port as text (in a TXT string, what it always is)", k, "\"8900\"", "desktop", false, 8900, true},
      {"a fractional port", k, "8900.5", "desktop", false},
      {"a null port", k, "null", "desktop", false},
      {"the key as a number", "12345", "8900", "desktop", false},
      {"an empty key", "\"\"", "8900", "desktop", false},
      {"the key in upper case", quoted(upper(kKey)), "8900", "desktop", false},
      {"the key cut short", quoted(kKey.substr(0, kKey.size() - 1)), "8900", "desktop", false},
      {"the key without its dot", quoted(kKey.substr(0, 64) + kKey.substr(65)), "8900", "desktop", false},
      {"the key with a space after it", quoted(kKey + " "), "8900", "desktop", false},
      {"only the signing half", quoted(kKey.substr(0, 64)), "8900", "desktop", false},
      {"a non-hex digit", quoted("g" + kKey.substr(1)), "8900", "desktop", false},
      // Out of range.
      {"port 0", k, "0", "desktop", false},
      {"a negative port", k, "-8900", "desktop", false},
      {"port 65536", k, "65536", "desktop", false},
      {"a port past 64 bits", k, "18446744073709551616", "desktop", false},
      {"a port of 2^64 - 1", k, "18446744073709551615", "desktop", false},
      // A phone's key is not looked at.
      {"a phone", k, "8900", "phone", false},
  };
}

std::string txtValue(const std::string& jsonText) {
  json v = json::parse(jsonText, nullptr, false);
  return v.is_string() ? v.get<std::string>() : jsonText;
}

// The JSON object of a status reply or a beacon with these fields.
std::string withFields(std::string head, const Announced& a) {
  if (a.key) head += R"(,"device_key":)" + *a.key;
  if (a.port) head += R"(,"tls_port":)" + *a.port;
  return head + "}";
}

PeerKey expected(const Announced& a, bool txt = false) {
  const bool taken = txt && a.taken_in_txt ? *a.taken_in_txt : a.taken;
  return taken ? PeerKey{kKey, a.port_taken} : PeerKey{};
}

TEST(AnnouncedKey, StatusReply) {
  for (const Announced& a : announcements()) {
    SCOPED_TRACE(a.what);
    const std::string body =
        withFields(R"({"ok":true,"service":"VeltoSend","name":"Desk","os":"Linux","kind":")" + a.kind + "\"", a);
    ProbeResult r = parseStatusReply(body);
    ASSERT_TRUE(r.ok) << body;
    EXPECT_EQ(r.kind, a.kind);
    EXPECT_EQ(r.key, expected(a));
  }
}

// A phone told by its os alone is a phone too.
TEST(AnnouncedKey, StatusReplyOfAPhoneByItsOS) {
  ProbeResult r = parseStatusReply(R"({"ok":true,"service":"VeltoSend","os":"Android","device_key":)" +
                                   quoted(kKey) + R"(,"tls_port":8900})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.kind, "phone");
  EXPECT_EQ(r.key, PeerKey{});
}

class AnnouncedKeyBeacon : public ::testing::Test {
 protected:
  void SetUp() override { resetConfigForTesting(); }
  void TearDown() override { resetConfigForTesting(); }
  TempHome home_;
};

TEST_F(AnnouncedKeyBeacon, Beacon) {
  const std::string sender = "192.168.50.20";
  for (const Announced& a : announcements()) {
    SCOPED_TRACE(a.what);
    PeerRegistryOptions o;
    o.probe = [](const std::string& ip) {
      ADD_FAILURE() << "unexpected probe of " << ip;
      return ProbeResult{};
    };
    PeerRegistry peers(o);
    const std::string packet = withFields(
        R"({"service":"VeltoSend","proto":1,"id":"dev-other","name":"Desk","os":"Linux","kind":")" + a.kind +
            R"(","port":8899)",
        a);
    // A field of the key that is no key leaves the rest of the beacon good.
    ASSERT_EQ(handleBeaconPacket(peers, packet, sender), BeaconPacket::Peer) << packet;
    LanPeer p;
    ASSERT_TRUE(peers.lookup(sender, p));
    EXPECT_EQ(p.kind, a.kind);
    EXPECT_EQ(p.key, expected(a));
  }
}

// This computer is 192.168.1.20 on eth0; the entry comes from .7.
class AnnouncedKeyMDNS : public vs::testing::OnEth0 {};

TEST_F(AnnouncedKeyMDNS, TXT) {
  for (const Announced& a : announcements()) {
    SCOPED_TRACE(a.what);
    MDNSEntry e = entry({"VeltoSend", "name=Desk", "os=Linux"}, "desk.local.");
    if (a.kind == "phone") e.txt.push_back("kind=phone");
    if (a.key) e.txt.push_back("key=" + txtValue(*a.key));
    if (a.port) e.txt.push_back("tls_port=" + txtValue(*a.port));
    auto s = mdnsSighting(e);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind, a.kind);
    EXPECT_EQ(s->key, expected(a, true));
  }
}

// What only the TXT form can say: digits that are no port.
TEST_F(AnnouncedKeyMDNS, TXTPortDigits) {
  struct Case {
    std::string port;
    int taken;
  } cases[] = {
      {"8900", 8900}, {"08900", 8900}, {"00001", 1},   {"65535", 65535}, {"65536", 0}, {"99999", 0},
      {"100000", 0},  {"", 0},         {" 8900", 0},   {"8900 ", 0},     {"+8900", 0}, {"0x22c4", 0},
      {"８９００", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    MDNSEntry e;
    e.hostName = "desk.local";
    e.ipv4 = "192.168.1.7";
    e.txt = {"VeltoSend", "key=" + kKey, "tls_port=" + c.port};
    auto s = mdnsSighting(e);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key, (c.taken ? PeerKey{kKey, c.taken} : PeerKey{}));
  }
}

}  // namespace
