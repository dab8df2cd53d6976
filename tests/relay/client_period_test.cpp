// The lab build's relay loop period.
#include <gtest/gtest.h>

#include "lab/labhooks.h"

using namespace std::chrono_literals;

// The value must be digits throughout and lie from 100 to 600000, both ends included. Anything
// else, such as "500ms", 99 or a number too large to hold, gives the default of 8000 ms.
TEST(RelayLoopPeriodTest, OverrideIsTakenOnlyWhenItIsASaneWholeNumber) {
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, 8000ms}, {"", 8000ms},       {"500", 500ms},     {"100", 100ms},   {"600000", 600000ms},
      {"99", 8000ms},    {"0", 8000ms},      {"-500", 8000ms},   {"600001", 8000ms}, {"500ms", 8000ms},
      {"abc", 8000ms},   {"99999999999999999999", 8000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vs::lab::relayPeriodFrom(c.value), c.want) << (c.value ? c.value : "(unset)");
}
