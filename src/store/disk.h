// Storage use: the bytes below a folder (with a 30-second cache that the
// program's own writers invalidate) and the size and free space of a volume.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vs {

class ListingCache;

// Total size of everything below `folder` that isn't a folder. Unreadable
// entries are skipped; symbolic links count with their own size and aren't
// followed. 0 when the folder can't be read. Each folder's entries are
// remembered in `cache` between walks.
uint64_t dirUsed(ListingCache& cache, const std::string& folder);

// The storage figure the page shows: dirUsed, remembered for 30 seconds for
// the last folder asked about. The walk runs without the lock held.
class StorageUse {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` defaults to the steady clock (tests pass their own).
  explicit StorageUse(ListingCache& cache, Clock clock = {});
  StorageUse(const StorageUse&) = delete;
  StorageUse& operator=(const StorageUse&) = delete;

  uint64_t usedBytes(const std::string& folder);
  // Makes the next usedBytes walk the tree again. Called after the program
  // adds or removes files in the receive directory.
  void invalidate();

 private:
  std::chrono::steady_clock::time_point now() const;

  ListingCache& cache_;
  const Clock clock_;
  std::mutex mu_;
  std::string folder_;
  uint64_t total_ = 0;
  std::chrono::steady_clock::time_point at_{};  // zero: no valid result
  uint64_t generation_ = 0;                      // bumped by every invalidation
};

struct VolumeBytes {
  uint64_t total = 0;      // block size x total blocks
  uint64_t available = 0;  // block size x blocks available to unprivileged users
};
// Both 0 when the system can't tell.
VolumeBytes volumeBytes(const std::string& path);

}  // namespace vs
