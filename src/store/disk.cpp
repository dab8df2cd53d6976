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
uint64_t treeSize(ListingCache& cache, const std::string& folder, bool top) {
  auto rows = cache.folderView(
      "sizes", folder, [top](const std::string& f) { return readSizes(f, top); }, updateSizes);
  uint64_t total = 0;
  for (const FileInfo& f : *rows) {
    if (f.type == "dir") total += treeSize(cache, folder + "/" + f.name, false);
    else total += static_cast<uint64_t>(f.size);
  }
  return total;
}

}  // namespace

uint64_t dirUsed(ListingCache& cache, const std::string& folder) { return treeSize(cache, folder, true); }

StorageUse::StorageUse(ListingCache& cache, Clock clock) : cache_(cache), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point StorageUse::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

uint64_t StorageUse::usedBytes(const std::string& folder) {
  auto t = now();
  uint64_t generation;
  {
    std::lock_guard lk(mu_);
    if (folder_ == folder && at_ != std::chrono::steady_clock::time_point{} && t - at_ < kStorageCacheAge)
      return total_;
    generation = generation_;
  }
  uint64_t total = dirUsed(cache_, folder);
  t = now();
  std::lock_guard lk(mu_);
  // A walk that overlapped an invalidation may have missed the change: answer
  // it, but don't keep it.
  if (generation_ != generation) return total;
  folder_ = folder;
  total_ = total;
  at_ = t;
  if (at_ == std::chrono::steady_clock::time_point{}) at_ += std::chrono::nanoseconds(1);
  return total;
}

void StorageUse::invalidate() {
  std::lock_guard lk(mu_);
  at_ = {};
  ++generation_;
}

VolumeBytes volumeBytes(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return {};
  uint64_t bs = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  return {bs * static_cast<uint64_t>(sv.f_blocks), bs * static_cast<uint64_t>(sv.f_bavail)};
}

}  // namespace vs
