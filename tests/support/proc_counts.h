// What the process holds right now: its threads and its open descriptors,
// for the tests that start and stop a service and check that nothing stays.
#pragma once
#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/temp_home.h"

namespace vs::testing {

inline int countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

// The first count starts and joins a thread: a sanitizer starts a thread of
// its own with the process's first one, and it must be there before any
// figure a test compares with.
inline int threadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  return countEntries("/proc/self/task");
}
inline int fdCount() { return countEntries("/proc/self/fd"); }

// Waits (with a deadline) until the thread and descriptor counts are back at
// the given figures; a thread that has been joined may linger in /proc for a
// moment.
inline bool backTo(int threads, int fds, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return waitFor([&] { return threadCount() <= threads && fdCount() <= fds; }, timeout);
}

}  // namespace vs::testing
