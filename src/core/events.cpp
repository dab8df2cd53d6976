/*
 * Wakes open event streams through small bounded queues of tokens that carry no data. A change put
 * through notify reaches each subscribed queue, and a reader sleeping in take then wakes. The
 * broker and each queue have their own mutex.
 */
#include "core/events.h"

#include "core/notice.h"

namespace vs {

bool TokenQueue::tryPut() {
  {
    std::lock_guard lk(mu_);
    if (closed_ || count_ >= capacity_) return false;
    ++count_;
  }
  cv_.notify_one();
  return true;
}

bool TokenQueue::take(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return count_ > 0 || closed_; })) return false;
  // Closed and drained. Tokens put before close can still be taken, since the count decides here,
  // not closed_.
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool TokenQueue::tryTake() {
  std::lock_guard lk(mu_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

void TokenQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

int TokenQueue::size() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool TokenQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::shared_ptr<TokenQueue> UIEventBroker::subscribe() {
  auto q = std::make_shared<TokenQueue>(4);
  std::lock_guard lk(mu_);
  subs_.insert(q);
  return q;
}

void UIEventBroker::unsubscribe(const std::shared_ptr<TokenQueue>& q) {
  {
    std::lock_guard lk(mu_);
    subs_.erase(q);
  }
  q->close();
}

void UIEventBroker::notify() {
  // Queue locks are taken inside the broker's lock, so queue code must not call back into the
  // broker. A full queue already holds a wake-up, so the dropped token loses nothing.
  std::lock_guard lk(mu_);
  for (const auto& q : subs_) q->tryPut();
}

size_t UIEventBroker::subscriberCount() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

UIEventBroker& uiEventBroker() {
  if (UIEventBroker* b = BrokerInstallation::current()) return *b;
  static UIEventBroker fallback;
  return fallback;
}

void notifyUIEvent() { uiEventBroker().notify(); }

void announceChange() {
  notifyUIEvent();
  noticeSystem().desktop().refresh();
}

}  // namespace vs
