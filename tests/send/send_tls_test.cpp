// The send service's choice for a LAN desktop: over TLS, pinned to the key
// it announced, once the user confirmed that key; refused while it is not
// confirmed or another key is remembered under its name; in plain when it
// announced none. Both peers are
// in-process servers on 127.0.0.1; nothing is probed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/text.h"
#include "core/config.h"
#include "core/devicekey.h"
#include "core/http/tls.h"
#include "discovery/netif.h"
#include "discovery/peers.h"
#include "send/peer_server.h"
#include "send/push.h"
#include "support/tls_keys.h"
#include "send/sendtarget.h"
#include "store/naming.h"
#include "support/fake_ifaces.h"
#include "support/temp_home.h"

using namespace vs;
using vs::testing::contextOf;
using vs::testing::newKeys;
using vs::test::PeerServer;
using vs::testing::TempHome;

namespace {

constexpr const char* kDesk = "192.168.50.20";

std::string signHex(const DeviceKeys& k) {
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(k.publicKey().sign.data()), 32));
}

class SendTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    setIfaceProvider(vs::testing::fakeIfaces);
    setupDirs();
    setProgramDeviceKeysForTesting(self_);
    ASSERT_TRUE(plain_.ok() && tls_.ok());
  }
  void TearDown() override {
    setProgramDeviceKeysForTesting(nullptr);
    setIfaceProvider({});
    resetConfigForTesting();
  }

  TempHome home_;
  std::shared_ptr<DeviceKeys> self_ = newKeys();
  std::shared_ptr<DeviceKeys> desk_ = newKeys();    // the desktop's keys, held by its TLS listener
  std::shared_ptr<DeviceKeys> before_ = newKeys();  // a key the desktop's name had before
  PeerServer plain_;
  PeerServer tls_{contextOf(*desk_)};
  FolderListings listings_;
  ShareArea share_{listings_};
};

TEST_F(SendTlsTest, AnnouncedKeyDecidesHowAndWhetherThePushGoes) {
  const std::string key = desk_->publicKeyString();
  const std::string old = before_->publicKeyString();
  enum class Goes { Tls, Plain, Refused };
  struct Case {
    const char* what;
    bool announces;
    std::map<std::string, std::string> remembered;  // lan_keys before: key -> name
    Goes goes;
    std::map<std::string, std::string> after;  // lan_keys after
    const char* refusal = "";
  } cases[] = {
      {"a key not confirmed yet", true, {}, Goes::Refused, {}, ": 尚未确认对方的设备指纹, 请在本机选择它时核对"},
      {"the key confirmed", true, {{key, "Desk"}}, Goes::Tls, {{key, "Desk"}}},
      {"another key confirmed under another name", true, {{old, "Laptop"}}, Goes::Refused, {{old, "Laptop"}},
       ": 尚未确认对方的设备指纹, 请在本机选择它时核对"},
      {"another key confirmed under its name", true, {{old, "Desk"}}, Goes::Refused, {{old, "Desk"}},
       ": 对方的设备密钥已变, 请先确认"},
      {"no key announced", false, {{old, "Desk"}}, Goes::Plain, {{old, "Desk"}}},
  };
  size_t tlsPushes = 0, plainPushes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(updateConfig([&](AppConfig& cfg) {
      cfg.lanKeys.emplace();
      for (const auto& [k, name] : c.remembered) (*cfg.lanKeys)[k] = LanKey{name, 1700000000};
    }));
    PeerRegistryOptions o;
    o.probe = [](const std::string& ip) {
      ADD_FAILURE() << "unexpected probe of " << ip;
      return ProbeResult{};
    };
    PeerRegistry peers(o);
    peers.remember(kDesk, "Desk", "desktop", "Linux", true,
                   c.announces ? PeerKey{key, tls_.port()} : PeerKey{});
    // Every push connects to 127.0.0.1: the plain server's port, or the
    // announced TLS port.
    PushEndpoint via;
    via.host = "127.0.0.1";
    via.port = plain_.port();
    SendService send(peers, share_, RelayDispatch{}, {}, via);
    send.setTarget(kDesk, "Desk", "desktop");

    Error err = send.dispatchBytes("a.txt", "hello over the LAN");
    if (c.goes == Goes::Refused) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), std::string("拒绝发送到 ") + kDesk + c.refusal);
    } else {
      ASSERT_FALSE(err) << err.message();
      tlsPushes += c.goes == Goes::Tls;
      plainPushes += c.goes == Goes::Plain;
    }
    auto viaTls = tls_.pushes();
    auto viaPlain = plain_.pushes();
    ASSERT_EQ(viaTls.size(), tlsPushes);
    ASSERT_EQ(viaPlain.size(), plainPushes);
    if (c.goes == Goes::Tls) {
      EXPECT_TRUE(viaTls.back().tls);
      EXPECT_EQ(viaTls.back().body, "hello over the LAN");
      EXPECT_EQ(viaTls.back().peerSignKey, signHex(*self_));
    } else if (c.goes == Goes::Plain) {
      EXPECT_FALSE(viaPlain.back().tls);
      EXPECT_EQ(viaPlain.back().body, "hello over the LAN");
    }
    std::map<std::string, std::string> after;
    AppConfig cfg = configSnapshot();
    if (cfg.lanKeys)
      for (const auto& [k, v] : *cfg.lanKeys) after[k] = v.name;
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
