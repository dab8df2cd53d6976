/*
 * Keeps three separate in-memory records that an upload fills in turn: its digest is looked up
 * first, marked once the file is in place, and the last item is replaced at the end. Getters
 * return copies, so callers hold nothing that a later update could change.
 */
#include "store/records.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/events.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "store/naming.h"
#include "store/share.h"

namespace vs {

// ---------------------------------------------------------------- duplicates

void ReceiveRecords::noteStored() {
  if (listings_) listings_->filesChanged();
}

void ReceiveRecords::markUploadSeen(const std::string& digest, const std::string& name, const std::string& path) {
  std::lock_guard lk(seenMu_);
  auto it = seen_.find(digest);
  if (it == seen_.end()) {
    // order_ gains a digest only together with its seen_ entry, so both hold the same set; marking
    // a digest again updates its place, not its age.
    order_.push_back(digest);
    seen_.emplace(digest, UploadSeenEntry{name, path});
  } else {
    it->second = UploadSeenEntry{name, path};
  }
  if (order_.size() > kUploadSeenMax) {
    // The 2001st digest gives 2001 - 1500 = 501 to drop, so trimming recurs only after 501 more
    // new digests.
    std::size_t drop = order_.size() - kUploadSeenKeep;
    for (std::size_t i = 0; i < drop; ++i) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
  }
}

std::optional<UploadSeenEntry> ReceiveRecords::lookupUploadSeen(const std::string& digest) const {
  std::lock_guard lk(seenMu_);
  auto it = seen_.find(digest);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

std::size_t ReceiveRecords::uploadSeenCount() const {
  std::lock_guard lk(seenMu_);
  return seen_.size();
}

// ---------------------------------------------------------------- last item

void ReceiveRecords::setLastReceived(const std::string& path, const std::string& name, const std::string& type,
                                     const std::string& body) {
  {
    std::lock_guard lk(lastMu_);
    last_ = LastRecvInfo{path, name, type, type == kTypeText ? body : std::string()};
  }
  // lastMu_ is already released here, so a reaction to the change can read the new item.
  announceChange();
}

LastRecvInfo ReceiveRecords::getLastReceived() const {
  std::lock_guard lk(lastMu_);
  return last_;
}

// ---------------------------------------------------------------- clipboard note

void ReceiveRecords::noteClipSync(const std::string& text) {
  // Built before locking, so clipMu_ covers only the assignment.
  std::string preview = clipPreview(text);
  std::time_t now = std::time(nullptr);
  std::lock_guard lk(clipMu_);
  clip_ = ClipNote{std::move(preview), now};
}

ClipNote ReceiveRecords::lastClipNote() const {
  std::lock_guard lk(clipMu_);
  return clip_;
}

}  // namespace vs
