// UI refresh events: the broker that wakes every open event stream, and
// the one announcement of a change the user can see.
#pragma once
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/installation.h"

namespace vs {

// A bounded queue of empty tokens. Puts never block: a full queue drops the
// new token. Used as a wake-up signal.
class TokenQueue {
 public:
  explicit TokenQueue(int capacity) : capacity_(capacity) {}
  bool tryPut();  // false when full or closed
  // Waits up to `timeout` for a token; true when one was taken.
  bool take(std::chrono::milliseconds timeout);
  bool tryTake();
  void close();
  int size() const;
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int capacity_;
  int count_ = 0;
  bool closed_ = false;
};

class UIEventBroker {
 public:
  std::shared_ptr<TokenQueue> subscribe();
  void unsubscribe(const std::shared_ptr<TokenQueue>& q);
  void notify();
  size_t subscriberCount() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<TokenQueue>> subs_;
};

// The broker the page's event streams subscribe to: the one the program
// made and installed for its life, else one of the process's own.
UIEventBroker& uiEventBroker();
// Installs a broker as uiEventBroker() while it lives.
using BrokerInstallation = Installation<UIEventBroker>;
// Wakes every open event stream; never blocks.
void notifyUIEvent();
// Announces a change the user can see: wakes every open event stream of the
// page (notifyUIEvent) and the desktop's window (the refresh of the
// desktop of noticeSystem()). The one call for every change.
void announceChange();

}  // namespace vs
