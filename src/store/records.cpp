#include "store/records.h"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/events.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "store/naming.h"

namespace vs {
namespace {

struct UploadSeenTable {
  std::mutex mu;
  std::unordered_map<std::string, UploadSeenEntry> seen;
  std::deque<std::string> order;  // digests in the order first added
};

UploadSeenTable& uploadSeen() {
  static UploadSeenTable t;
  return t;
}

struct LastRecvRecord {
  std::mutex mu;
  LastRecvInfo info;
};

LastRecvRecord& lastRecv() {
  static LastRecvRecord r;
  return r;
}

struct ClipNoteRecord {
  std::mutex mu;
  ClipNote note;
};

ClipNoteRecord& clipNote() {
  static ClipNoteRecord r;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- duplicates

void markUploadSeen(const std::string& digest, const std::string& name, const std::string& path) {
  auto& t = uploadSeen();
  std::lock_guard lk(t.mu);
  auto it = t.seen.find(digest);
  if (it == t.seen.end()) {
    t.order.push_back(digest);
    t.seen.emplace(digest, UploadSeenEntry{name, path});
  } else {
    it->second = UploadSeenEntry{name, path};
  }
  if (t.order.size() > kUploadSeenMax) {
    std::size_t drop = t.order.size() - kUploadSeenKeep;
    for (std::size_t i = 0; i < drop; ++i) {
      t.seen.erase(t.order.front());
      t.order.pop_front();
    }
  }
}

std::optional<UploadSeenEntry> lookupUploadSeen(const std::string& digest) {
  auto& t = uploadSeen();
  std::lock_guard lk(t.mu);
  auto it = t.seen.find(digest);
  if (it == t.seen.end()) return std::nullopt;
  return it->second;
}

std::size_t uploadSeenCount() {
  auto& t = uploadSeen();
  std::lock_guard lk(t.mu);
  return t.seen.size();
}

// ---------------------------------------------------------------- last item

void setLastReceived(const std::string& path, const std::string& name, const std::string& type,
                     const std::string& body) {
  {
    auto& r = lastRecv();
    std::lock_guard lk(r.mu);
    r.info = LastRecvInfo{path, name, type, type == kTypeText ? body : std::string()};
  }
  announceChange();
}

LastRecvInfo getLastReceived() {
  auto& r = lastRecv();
  std::lock_guard lk(r.mu);
  return r.info;
}

// ---------------------------------------------------------------- clipboard note

void noteClipSync(const std::string& text) {
  std::string preview = clipPreview(text);
  std::time_t now = std::time(nullptr);
  auto& r = clipNote();
  std::lock_guard lk(r.mu);
  r.note = ClipNote{std::move(preview), now};
}

ClipNote lastClipNote() {
  auto& r = clipNote();
  std::lock_guard lk(r.mu);
  return r.note;
}

void resetUploadStateForTesting() {
  {
    auto& t = uploadSeen();
    std::lock_guard lk(t.mu);
    t.seen.clear();
    t.order.clear();
  }
  {
    auto& r = lastRecv();
    std::lock_guard lk(r.mu);
    r.info = {};
  }
  {
    auto& r = clipNote();
    std::lock_guard lk(r.mu);
    r.note = {};
  }
}

}  // namespace vs
