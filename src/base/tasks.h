// Owned background work: a set of threads that belongs to one object, each
// running one task, and a stop signal that wakes a loop's wait.
//
// TaskGroup: run() starts a task on a thread of its own and keeps it; a
// finished task's thread is joined by the next run() or by close(). close()
// refuses new tasks and waits for the running ones (a task must therefore
// end in bounded time once its owner stops: it waits on its owner's
// StopSignal, not in a sleep). The destructor closes. A task must never close
// its own group.
//
// StopSignal: closed once, for good; wait(d) sleeps up to d and returns true
// as soon as the signal is closed.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vs {

class StopSignal {
 public:
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Waits up to `d`; true once the signal is closed.
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { close(); }

  // Starts the task on a thread of its own; false (the task not run) once
  // closed or when no thread could be started.
  bool run(std::function<void()> task) {
    std::vector<std::thread> done;
    bool started = false;
    {
      std::lock_guard lk(mu_);
      done.swap(finished_);
      if (!closed_) {
        const uint64_t id = next_++;
        try {
          // Inserted under the lock the task's end takes: it cannot hand its
          // thread over before the thread is in the map.
          threads_.emplace(id, std::thread([this, id, task = std::move(task)] {
                             try {
                               task();
                             } catch (...) {
                             }
                             finish(id);
                           }));
          started = true;
        } catch (...) {
        }
      }
    }
    for (auto& t : done) t.join();
    return started;
  }

  // Refuses new tasks and waits for every running one.
  void close() {
    std::vector<std::thread> done;
    {
      std::unique_lock lk(mu_);
      closed_ = true;
      idle_.wait(lk, [&] { return threads_.empty(); });
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  }

  // Tasks that have not finished yet.
  size_t running() const {
    std::lock_guard lk(mu_);
    return threads_.size();
  }

 private:
  void finish(uint64_t id) {
    std::lock_guard lk(mu_);
    auto node = threads_.extract(id);
    if (!node.empty()) finished_.push_back(std::move(node.mapped()));
    // Notified under the lock: close() may return and the group go once the
    // map is empty, so nothing here touches the group after unlocking.
    idle_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;  // ended tasks' threads, not joined yet
};

}  // namespace vs
