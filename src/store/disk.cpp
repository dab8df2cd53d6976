#include "store/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "store/listing_cache.h"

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

// A folder's entries as the size walk sees them: every entry but "." and
// "..", with its own size (symbolic links aren't followed); folders are typed
// "dir" and counted by what is inside them.
bool sizeEntry(int dfd, const char* name, Listing& rows) {
  struct stat st {};
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  FileInfo f;
  f.name = name;
  if (S_ISDIR(st.st_mode)) f.type = "dir";
  else if (st.st_size > 0) f.size = st.st_size;
  rows.push_back(std::move(f));
  return true;
}

Listing readSizes(const std::string& folder, bool follow) {
  Listing rows;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return rows;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return rows;
  }
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    sizeEntry(::dirfd(d), n, rows);
  }
  ::closedir(d);
  return rows;
}

Listing updateSizes(const std::string& folder, const Listing& before, const std::vector<std::string>& changed) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  Listing rows = unchangedEntries(before, changed);
  for (const std::string& name : changed) sizeEntry(fd, name.c_str(), rows);
  ::close(fd);
  return rows;
}

// Adds up a folder tree. Each folder's entries are remembered while the
// kernel reports no change in it, so after an upload only the folders that
// changed are looked at again, and in them only the changed entries.
uint64_t treeSize(const std::string& folder, bool top) {
  auto rows = cachedFolderView(
      "sizes", folder, [top](const std::string& f) { return readSizes(f, top); }, updateSizes);
  uint64_t total = 0;
  for (const FileInfo& f : *rows) {
    if (f.type == "dir") total += treeSize(folder + "/" + f.name, false);
    else total += static_cast<uint64_t>(f.size);
  }
  return total;
}

}  // namespace

uint64_t dirUsed(const std::string& folder) { return treeSize(folder, true); }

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
