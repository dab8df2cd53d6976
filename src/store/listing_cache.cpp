#include "store/listing_cache.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vs {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// More changed names than this since the last listing: read it all again.
constexpr size_t kMaxChangedNames = 2048;

struct Watched {
  int wd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t changes = 0;  // bumped by every event for the folder
  uint64_t listedAt = 0;
  std::shared_ptr<const Listing> listing;
  // Since `listing` was taken: the entries named by events, or whether some
  // change can't be pinned to a name (then the folder is read whole).
  std::unordered_set<std::string> changedNames;
  bool changedUnnamed = false;
};

}  // namespace

struct ListingCache::State {
  std::mutex mu;
  int fd = -1;
  bool unavailable = false;
  std::unordered_map<std::string, Watched> byPath;  // by view kind + "\n" + folder
  std::unordered_map<int, std::vector<std::string>> byWd;
};

namespace {

using State = ListingCache::State;

// File systems whose changes may come from elsewhere, unseen by inotify.
bool remoteFS(const std::string& folder) {
  struct statfs sf {};
  if (::statfs(folder.c_str(), &sf) != 0) return true;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x47504653UL:  // GPFS
    case 0x0BD00BD0UL:  // Lustre
      return true;
    default:
      return false;
  }
}

void dropWatchLocked(State& c, const std::string& path, Watched& w) {
  if (w.wd >= 0) {
    auto it = c.byWd.find(w.wd);
    if (it != c.byWd.end()) {
      auto& v = it->second;
      std::erase(v, path);
      if (v.empty()) {
        ::inotify_rm_watch(c.fd, w.wd);
        c.byWd.erase(it);
      }
    }
  }
  w.wd = -1;
  w.listing.reset();
  w.changedNames.clear();
  w.changedUnnamed = true;
  ++w.changes;
}

void noteChangeLocked(Watched& w, const inotify_event* ev) {
  ++w.changes;
  if (w.changedUnnamed) return;
  if (ev == nullptr || ev->len == 0 || w.changedNames.size() >= kMaxChangedNames) {
    w.changedUnnamed = true;
    w.changedNames.clear();
    return;
  }
  w.changedNames.emplace(ev->name);  // NUL-padded to ev->len
}

// Reads every queued event and marks the folders they concern as changed.
void drainLocked(State& c) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [path, w] : c.byPath) noteChangeLocked(w, nullptr);
        continue;
      }
      auto it = c.byWd.find(ev->wd);
      if (it == c.byWd.end()) continue;
      std::vector<std::string> paths = it->second;
      for (const auto& path : paths) {
        auto wit = c.byPath.find(path);
        if (wit == c.byPath.end()) continue;
        noteChangeLocked(wit->second, ev);
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) dropWatchLocked(c, path, wit->second);
      }
    }
  }
}

// Makes sure the folder is watched (as the object now at that path) for the
// view remembered under `key`. False when it can't be.
bool ensureWatchLocked(State& c, const std::string& key, const std::string& folder, const struct stat& st) {
  if (c.unavailable) return false;
  if (c.fd < 0) {
    c.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (c.fd < 0) {
      c.unavailable = true;
      return false;
    }
  }
  drainLocked(c);
  Watched& w = c.byPath[key];
  if (w.wd >= 0 && (w.dev != st.st_dev || w.ino != st.st_ino)) dropWatchLocked(c, key, w);  // replaced
  if (w.wd >= 0) return true;
  // The watch is in place before the folder is read, so a change during the
  // read is never lost.
  int wd = ::inotify_add_watch(c.fd, folder.c_str(), kWatchMask);
  if (wd < 0) {
    c.byPath.erase(key);
    return false;
  }
  w.wd = wd;
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  noteChangeLocked(w, nullptr);
  auto& paths = c.byWd[wd];
  if (std::find(paths.begin(), paths.end(), key) == paths.end()) paths.push_back(key);
  return true;
}

}  // namespace

ListingCache::ListingCache() : s_(std::make_unique<State>()) {}

ListingCache::~ListingCache() {
  if (s_->fd >= 0) ::close(s_->fd);
}

std::shared_ptr<const Listing> ListingCache::folderListing(const std::string& folder, const FolderRead& read,
                                                           const FolderUpdate& update) {
  return folderView("listing", folder, read, update);
}

std::shared_ptr<const Listing> ListingCache::folderView(const std::string& kind, const std::string& folder,
                                                        const FolderRead& read, const FolderUpdate& update) {
  const std::string key = kind + '\n' + folder;
  struct stat st {};
  bool cacheable = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !remoteFS(folder);
  State& c = *s_;
  uint64_t generation = 0;
  std::shared_ptr<const Listing> before;
  std::vector<std::string> changed;
  if (cacheable) {
    std::lock_guard lk(c.mu);
    cacheable = ensureWatchLocked(c, key, folder, st);
    if (cacheable) {
      const Watched& w = c.byPath[key];
      if (w.listing && w.listedAt == w.changes) return w.listing;
      generation = w.changes;
      if (update && w.listing && !w.changedUnnamed) {
        before = w.listing;
        changed.assign(w.changedNames.begin(), w.changedNames.end());
      }
    }
  }
  auto fresh = std::make_shared<const Listing>(before ? update(folder, *before, changed) : read(folder));
  if (cacheable) {
    std::lock_guard lk(c.mu);
    drainLocked(c);
    auto it = c.byPath.find(key);
    if (it != c.byPath.end() && it->second.wd >= 0 && it->second.changes == generation) {
      Watched& w = it->second;
      w.listing = fresh;
      w.listedAt = generation;
      w.changedNames.clear();
      w.changedUnnamed = false;
    }
  }
  return fresh;
}

Listing unchangedEntries(const Listing& before, const std::vector<std::string>& changed) {
  std::unordered_set<std::string_view> names(changed.begin(), changed.end());
  Listing rows;
  rows.reserve(before.size() + changed.size());
  for (const FileInfo& f : before)
    if (!names.count(f.name)) rows.push_back(f);
  return rows;
}

}  // namespace vs
