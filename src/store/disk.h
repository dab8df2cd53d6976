// Storage use: the bytes below a folder (with a 30-second cache that the
// program's own writers invalidate) and the size and free space of a volume.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vs {

// Total size of everything below `folder` that isn't a folder. Unreadable
// entries are skipped; symbolic links count with their own size and aren't
// followed. 0 when the folder can't be read.
uint64_t dirUsed(const std::string& folder);

// dirUsed, remembered for 30 seconds per the last folder asked about. The walk
// runs without the cache lock held.
uint64_t dirUsedCached(const std::string& folder);

// Makes the next dirUsedCached walk the tree again. Called after the program
// adds or removes files in the receive directory.
void invalidateStorageCache();

// The clock behind the cache's age (tests); an empty function restores the
// steady clock.
void setStorageClock(std::function<std::chrono::steady_clock::time_point()> clock);

struct VolumeBytes {
  uint64_t total = 0;      // block size x total blocks
  uint64_t available = 0;  // block size x blocks available to unprivileged users
};
// Both 0 when the system can't tell.
VolumeBytes volumeBytes(const std::string& path);

}  // namespace vs
