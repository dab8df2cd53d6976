#include "core/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vs {
namespace {

using namespace std::chrono_literals;

// A provider whose answer the test sets, and which can be held inside a call.
struct GatedProvider {
  std::mutex mu;
  std::condition_variable cv;
  std::string answer;
  bool held = false;
  int inside = 0;
  std::atomic<int> calls{0};

  std::function<std::string()> fn() {
    return [this] {
      ++calls;
      std::unique_lock lk(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lk, [&] { return !held; });
      --inside;
      return answer;
    };
  }
  void set(std::string a) {
    std::lock_guard lk(mu);
    answer = std::move(a);
  }
  void hold(bool h) {
    std::lock_guard lk(mu);
    held = h;
    cv.notify_all();
  }
  bool waitInside() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return inside > 0; });
  }
};

class SelfIPTest : public ::testing::Test {
 protected:
  void TearDown() override { setLocalIPProvider({}); }
};

// While one caller renews a due answer, every other caller gets the kept one
// at once instead of asking the provider as well; then the new answer holds.
TEST_F(SelfIPTest, OneCallerRenewsWhileTheOthersUseTheKeptAnswer) {
  GatedProvider p;
  p.set("192.168.1.10");
  setLocalIPProvider(p.fn(), 0ms);  // every answer is due at once
  EXPECT_EQ(selfIP(), "192.168.1.10");
  EXPECT_EQ(p.calls, 1);

  p.set("192.168.1.11");
  p.hold(true);
  std::string renewed;
  std::thread renewer([&] { renewed = selfIP(); });
  ASSERT_TRUE(p.waitInside());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(selfIP(), "192.168.1.10");
  EXPECT_EQ(p.calls, 2);
  p.hold(false);
  renewer.join();
  EXPECT_EQ(renewed, "192.168.1.11");
  EXPECT_EQ(selfIP(), "192.168.1.11");
}

// A provider installed while the old one is still being asked wins: the old
// provider's late answer is not kept.
TEST_F(SelfIPTest, ANewProviderVoidsAnAnswerStillOnItsWay) {
  GatedProvider old;
  old.set("10.0.0.1");
  setLocalIPProvider(old.fn(), 0ms);
  EXPECT_EQ(selfIP(), "10.0.0.1");
  old.hold(true);
  std::thread late([] { (void)selfIP(); });
  ASSERT_TRUE(old.waitInside());
  setLocalIPProvider([] { return std::string("10.0.0.2"); }, 1h);
  EXPECT_EQ(selfIP(), "10.0.0.2");
  old.hold(false);
  late.join();
  EXPECT_EQ(selfIP(), "10.0.0.2");
  // Without a provider, or with one that knows nothing: loopback.
  setLocalIPProvider({});
  EXPECT_EQ(selfIP(), "127.0.0.1");
  setLocalIPProvider([] { return std::string(); });
  EXPECT_EQ(selfIP(), "127.0.0.1");
}

}  // namespace
}  // namespace vs
