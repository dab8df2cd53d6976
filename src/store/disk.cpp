#include "store/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>

namespace vs {

namespace {

constexpr std::chrono::seconds kStorageCacheAge{30};

struct StorageCache {
  std::mutex mu;
  std::string folder;
  uint64_t total = 0;
  std::chrono::steady_clock::time_point at{};  // zero: no valid result
  uint64_t generation = 0;                      // bumped by every invalidation
  std::function<std::chrono::steady_clock::time_point()> clock;
};

StorageCache& storageCache() {
  static StorageCache c;
  return c;
}

std::chrono::steady_clock::time_point storageNow() {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lk(storageCache().mu);
    clock = storageCache().clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Adds up the folder open at dirfd (which it closes). Depth is bounded by the
// file system; every level holds one descriptor.
uint64_t sumFolder(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return 0;
  }
  uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += sumFolder(sub);
      continue;
    }
    if (st.st_size > 0) total += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

}  // namespace

uint64_t dirUsed(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return sumFolder(fd);
}

uint64_t dirUsedCached(const std::string& folder) {
  auto now = storageNow();
  auto& c = storageCache();
  uint64_t generation;
  {
    std::lock_guard lk(c.mu);
    if (c.folder == folder && c.at != std::chrono::steady_clock::time_point{} && now - c.at < kStorageCacheAge)
      return c.total;
    generation = c.generation;
  }
  uint64_t total = dirUsed(folder);
  now = storageNow();
  std::lock_guard lk(c.mu);
  // A walk that overlapped an invalidation may have missed the change: answer
  // it, but don't keep it.
  if (c.generation != generation) return total;
  c.folder = folder;
  c.total = total;
  c.at = now;
  if (c.at == std::chrono::steady_clock::time_point{}) c.at += std::chrono::nanoseconds(1);
  return total;
}

void invalidateStorageCache() {
  std::lock_guard lk(storageCache().mu);
  storageCache().at = {};
  ++storageCache().generation;
}

void setStorageClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lk(storageCache().mu);
  storageCache().clock = std::move(clock);
}

VolumeBytes volumeBytes(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return {};
  uint64_t bs = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  return {bs * static_cast<uint64_t>(sv.f_blocks), bs * static_cast<uint64_t>(sv.f_bavail)};
}

}  // namespace vs
