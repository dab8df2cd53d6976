// The relay address as typed into the settings: the check, the trimmed form,
// and the base that relay calls go to.
#include "relay/relay_address.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/deploy.h"
#include "relay/client.h"
#include "support/temp_home.h"

using namespace vs;
using vs::testing::TempHome;

namespace {

const std::string kNoScheme = "中继地址无效：需以 https:// 或 http:// 开头";
const std::string kNoHost = "中继地址无效：缺少主机名";
const std::string kBadHost = "中继地址无效：主机名不正确";
const std::string kBadPort = "中继地址无效：端口应为 1–65535";
const std::string kUserInfo = "中继地址无效：不能包含用户名或密码";
const std::string kQuery = "中继地址无效：不能包含 ? 或 # 之后的部分";
const std::string kBadChar = "中继地址无效：不能包含空格、中文或其他特殊字符";

TEST(RelayAddress, CheckAcceptsBaseURLsAndNamesWhatIsWrongWithTheRest) {
  struct Case {
    std::string address, error;  // error "" : accepted
  } cases[] = {
      {"", ""},  // the built-in default
      {"https://relay.example.org", ""},
      {"http://192.168.77.3:8787", ""},
      {"HTTPS://Relay.Example.ORG:443", ""},
      {"https://relay.example.org/veltosend/relay", ""},
      {"https://[::1]:8443", ""},
      {"https://[2001:db8::7]", ""},
      {"https://relay-1.example.org/p%41th", ""},
      {"http://localhost:65535", ""},
      {"relay.example.org", kNoScheme},
      {"ftp://relay.example.org", kNoScheme},
      {"https:/relay.example.org", kNoScheme},
      {"https://", kNoHost},
      {"https://:8443", kNoHost},
      {"https:///v1", kNoHost},
      {"https://user:secret@relay.example.org", kUserInfo},
      {"https://relay.example.org:0", kBadPort},
      {"https://relay.example.org:65536", kBadPort},
      {"https://relay.example.org:", kBadPort},
      {"https://relay.example.org:80a", kBadPort},
      {"https://relay..example.org", kBadHost},
      {"https://-relay.example.org", kBadHost},
      {"https://relay_1.example.org", kBadHost},
      {"https://[::1", kBadHost},
      {"https://[not-an-address]:80", kBadHost},
      {"https://[::1]8443", kBadHost},
      {"https://relay.example.org?x=1", kQuery},
      {"https://relay.example.org/v1?x=1", kQuery},
      {"https://relay.example.org#top", kQuery},
      {"https://relay.example.org/a b", kBadChar},
      {"https://中继.example", kBadChar},
      {"https://relay.example.org/\x7f", kBadChar},
      {"https://relay.example.org/<x>", kBadChar},
      {"https://relay.example.org/%zz", kBadChar},
      {"https://relay.example.org/%4", kBadChar},
  };
  for (const auto& c : cases) EXPECT_EQ(checkRelayAddress(c.address).message(), c.error) << c.address;
}

TEST(RelayAddress, TrimmedOfSpacesAndTrailingSlashes) {
  EXPECT_EQ(trimRelayAddress("  https://relay.example.org//  "), "https://relay.example.org");
  EXPECT_EQ(trimRelayAddress("\u3000https://relay.example.org/base/\u3000"), "https://relay.example.org/base");
  EXPECT_EQ(trimRelayAddress(" / "), "");
  EXPECT_EQ(trimRelayAddress("https://relay.example.org/a b"), "https://relay.example.org/a b");
}

// The relay client's base: the stored address without trailing slashes, or
// the deployment default when nothing (or the old plain-HTTP default) is
// stored; the client reads it from the configuration.
TEST(RelayAddress, BaseFallsBackToTheDeploymentDefault) {
  TempHome home;
  resetConfigForTesting();
  DeploySettings saved = deploySettings();
  DeploySettings d = saved;
  d.relayURL = "https://relay.default.example/";
  d.legacyRelayURL = "http://relay.default.example";
  setDeploySettings(d);
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"", "https://relay.default.example"},
      {"http://relay.default.example", "https://relay.default.example"},
      {"http://relay.default.example/", "https://relay.default.example"},
      {"http://relay.default.example//", "https://relay.default.example"},
      {"https://relay.default.example", "https://relay.default.example"},
      {"https://mine.example/relay//", "https://mine.example/relay"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    (void)updateConfig([&](AppConfig& cfg) { cfg.relayURL = c.stored; });
    EXPECT_EQ(relayBaseFor(c.stored, d), c.want) << c.stored;
    EXPECT_EQ(relayBase(), c.want) << c.stored;
  }
  setDeploySettings(saved);
  resetConfigForTesting();
}

}  // namespace
