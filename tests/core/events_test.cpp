/*
 * Checks a bounded token queue and the broker that puts tokens into the queue of each subscriber:
 * a put on a full queue is dropped, and a take can be met from another thread.
 */
#include "core/events.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vs;

TEST(TokenQueue, FullQueueDropsNewTokens) {
  TokenQueue q(1);
  EXPECT_TRUE(q.tryPut());
  EXPECT_FALSE(q.tryPut());
  EXPECT_EQ(q.size(), 1);
  EXPECT_TRUE(q.tryTake());
  EXPECT_FALSE(q.tryTake());
}

TEST(UIEventBroker, MergesBurstsToAtMostFourTokensPerSubscriber) {
  UIEventBroker b;
  auto a = b.subscribe();
  auto c = b.subscribe();
  for (int i = 0; i < 10; ++i) b.notify();
  EXPECT_EQ(a->size(), 4);
  EXPECT_EQ(c->size(), 4);
  b.unsubscribe(a);
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(b.subscriberCount(), 1u);
  // Empties the queue first, so a size of 0 after the next notify means no token was added.
  while (a->tryTake()) {}
  b.notify();  // a is gone from the set: untouched
  EXPECT_EQ(a->size(), 0);
}

TEST(UIEventBroker, NotifyWithoutSubscribersReturnsAtOnce) {
  UIEventBroker b;
  b.notify();
  EXPECT_EQ(b.subscriberCount(), 0u);
}

TEST(TokenQueue, TakeWakesOnPutFromAnotherThread) {
  TokenQueue q(4);
  std::thread t([&] { q.tryPut(); });
  // The put may run before or after the take begins to wait; both orders must succeed.
  EXPECT_TRUE(q.take(std::chrono::seconds(5)));
  t.join();
}
