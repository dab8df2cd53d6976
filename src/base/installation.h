// One object of a kind that the whole process reaches (the desktop port, the
// event broker): the program makes it and installs it for its life, tests
// install their own. Installations nest; the last one still alive is the
// one in force.
#pragma once
#include <atomic>

namespace vs {

template <class T>
class Installation {
 public:
  explicit Installation(T& object) : previous_(slot().exchange(&object)) {}
  ~Installation() { slot().store(previous_); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // The object in force, or nullptr when none is installed.
  static T* current() { return slot().load(); }

 private:
  static std::atomic<T*>& slot() {
    static std::atomic<T*> installed{nullptr};
    return installed;
  }
  T* previous_;
};

}  // namespace vs
