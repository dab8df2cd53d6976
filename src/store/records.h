// What receiving remembers, in memory only: the duplicate table (content
// digest -> where it was stored), the most recently received item and the
// last text put on the clipboard. Start-up makes one ReceiveRecords and hands
// it to the upload pipeline's callers; tests make their own. Each record sits
// behind its own mutex, never held across file operations or notices; every
// method is safe from any thread.
#pragma once
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vs {

// The duplicate table keeps at most this many digests; past that it drops the
// oldest until kUploadSeenKeep remain.
inline constexpr std::size_t kUploadSeenMax = 2000;
inline constexpr std::size_t kUploadSeenKeep = 1500;

// Lower-case hex SHA-256 digest -> where that content was stored.
struct UploadSeenEntry {
  std::string name;
  std::string path;
};
// The most recently received item. body is kept only for type "text".
struct LastRecvInfo {
  std::string path;
  std::string name;
  std::string type;
  std::string body;
};

// The last text this program put on the clipboard: its clipPreview and when
// (Unix seconds; 0 before the first).
struct ClipNote {
  std::string preview;
  std::time_t time = 0;
};

class FolderListings;

// An item was received and stored: the facts the user is told of.
struct ReceivedItem {
  std::string direction;  // as the upload gave it: "phone", "lan", "wan", ...
  std::string type;       // its type folder ("text", "image", ...)
  std::string name;       // the name it was stored under
  // A text item's preview: its first 100 code points, "..." after a longer one.
  std::string preview;
};

class ReceiveRecords {
 public:
  // `listings`, when given, learns of every stored item (its storage figure
  // is then walked again).
  explicit ReceiveRecords(FolderListings* listings = nullptr) : listings_(listings) {}
  ReceiveRecords(const ReceiveRecords&) = delete;
  ReceiveRecords& operator=(const ReceiveRecords&) = delete;

  void markUploadSeen(const std::string& digest, const std::string& name, const std::string& path);
  std::optional<UploadSeenEntry> lookupUploadSeen(const std::string& digest) const;
  std::size_t uploadSeenCount() const;

  // Stores the item, then announces the change.
  void setLastReceived(const std::string& path, const std::string& name, const std::string& type,
                       const std::string& body);
  LastRecvInfo getLastReceived() const;

  void noteClipSync(const std::string& text);
  ClipNote lastClipNote() const;

  // An item was placed in the receive directory.
  void noteStored();

  // Where a stored item is reported (start-up hands the presenter's); set
  // before items arrive. Called outside the records' locks.
  void setReceivedEvents(std::function<void(const ReceivedItem&)> events) { receivedEvents_ = std::move(events); }
  void reportReceived(const ReceivedItem& item) const {
    if (receivedEvents_) receivedEvents_(item);
  }

 private:
  FolderListings* const listings_;
  std::function<void(const ReceivedItem&)> receivedEvents_;
  mutable std::mutex seenMu_;
  std::unordered_map<std::string, UploadSeenEntry> seen_;
  std::deque<std::string> order_;  // digests in the order first added
  mutable std::mutex lastMu_;
  LastRecvInfo last_;
  mutable std::mutex clipMu_;
  ClipNote clip_;
};

}  // namespace vs
