// Owned background work: a set of threads that belongs to one object, each
// running one task, and a stop signal that wakes a loop's wait.
//
// TaskGroup: run() starts a task on a thread of its own and keeps it. A task
// that ends joins the thread of the task that ended before it (which has
// nothing left to do but exit), so finished threads give their stacks back
// at once and nobody waits on a thread still at work; close()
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
#include <set>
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
  // closed or when no thread could be started. The thread is made outside
  // the lock, so that tasks ending meanwhile never wait for a thread to be
  // created.
  bool run(std::function<void()> task) {
    std::vector<std::thread> done;
    uint64_t id = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (!finished_.empty()) done.swap(finished_);
      id = next_++;
      ++running_;
      ++starting_;
    }
    for (auto& t : done) t.join();
    std::thread thread;
    try {
      thread = std::thread([this, id, task = std::move(task)] {
        try {
          task();
        } catch (...) {
        }
        finish(id);
      });
    } catch (...) {
      std::lock_guard lk(mu_);
      --running_;
      --starting_;
      idle_.notify_all();
      return false;
    }
    std::lock_guard lk(mu_);
    // A task that ended before its thread was filed here hands it straight
    // to the finished ones.
    if (endedEarly_.erase(id)) finished_.push_back(std::move(thread));
    else threads_.emplace(id, std::move(thread));
    --starting_;
    idle_.notify_all();
    return true;
  }

  // Refuses new tasks and waits for every running one.
  void close() {
    std::vector<std::thread> done;
    {
      std::unique_lock lk(mu_);
      closed_ = true;
      idle_.wait(lk, [&] { return running_ == 0 && starting_ == 0; });
      done.swap(finished_);
      if (last_.joinable()) done.push_back(std::move(last_));
    }
    for (auto& t : done) t.join();
  }

  // Tasks that have not finished yet.
  size_t running() const {
    std::lock_guard lk(mu_);
    return running_;
  }

 private:
  void finish(uint64_t id) {
    std::thread previous;
    {
      std::lock_guard lk(mu_);
      auto node = threads_.extract(id);
      if (node.empty()) {
        endedEarly_.insert(id);
      } else {
        previous = std::move(last_);
        last_ = std::move(node.mapped());
      }
      --running_;
      // Notified under the lock: close() may go on once nothing runs, so
      // nothing here touches the group after unlocking. close() still waits
      // for this thread: it joins last_, which is this thread or one that
      // joins it.
      idle_.notify_all();
    }
    if (previous.joinable()) previous.join();
  }

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  uint64_t next_ = 0;
  size_t running_ = 0;   // tasks started and not ended
  size_t starting_ = 0;  // threads being made, not yet filed
  std::map<uint64_t, std::thread> threads_;
  std::set<uint64_t> endedEarly_;      // ended before their thread was filed
  std::vector<std::thread> finished_;  // ended before being filed; joined by run() and close()
  std::thread last_;                   // the task that ended last; joined by the next to end
};

}  // namespace vs
