#include <gtest/gtest.h>

#include <chrono>

#include "relay/client_internal.h"

using namespace vs;
using vs::relayint::kMaxPairCodeLifetime;

// The relay's "expires_in" becomes a time point: whatever number the reply
// holds, the lifetime stays within 0..kMaxPairCodeLifetime (a huge one would
// overflow the clock's arithmetic, a fractional one the conversion).
TEST(PairReply, TheCodesLifetimeIsHeldToItsRange) {
  struct Case {
    const char* reply;
    bool ok;
    int64_t expiresIn;
  } cases[] = {
      {R"({"ok":true,"code":"AB12","expires_in":300})", true, 300},
      {R"({"ok":true,"code":"AB12","expires_in":300.9})", true, 300},
      {R"({"ok":true,"code":"AB12"})", true, 0},
      {R"({"ok":true,"code":"AB12","expires_in":"300"})", true, 0},
      {R"({"ok":true,"code":"AB12","expires_in":-5})", true, 0},
      {R"({"ok":true,"code":"AB12","expires_in":9223372036854775807})", true, kMaxPairCodeLifetime},
      {R"({"ok":true,"code":"AB12","expires_in":18446744073709551615})", true, kMaxPairCodeLifetime},
      {R"({"ok":true,"code":"AB12","expires_in":1e300})", true, kMaxPairCodeLifetime},
      {R"({"ok":true,"code":"AB12","expires_in":-1e300})", true, 0},
      {R"({"ok":true,"code":"","expires_in":300})", false, 0},
      {R"({"ok":false,"error":"busy"})", false, 0},
      {R"([1])", false, 0},
  };
  for (const auto& c : cases) {
    relayint::PairCreateReply r = relayint::readPairCreateReply(json::parse(c.reply));
    EXPECT_EQ(r.ok, c.ok) << c.reply;
    EXPECT_EQ(r.expiresIn, c.expiresIn) << c.reply;
    (void)(std::chrono::steady_clock::now() + std::chrono::seconds(r.expiresIn));
  }
  EXPECT_EQ(relayint::readPairCreateReply(json::parse(R"({"ok":false,"error":"busy"})")).error, "busy");
}

TEST(PairReply, APastedLinkGivesItsCode) {
  EXPECT_EQ(relayint::pairCodeFromInput("  AB12  "), "AB12");
  EXPECT_EQ(relayint::pairCodeFromInput("veltosend://pair?c=%20CD34+&r=https%3A%2F%2Fr"), "CD34");
  EXPECT_EQ(relayint::pairCodeFromInput("veltosend://pair?r=x"), "veltosend://pair?r=x");
}
