// What receiving remembers, in memory only: the duplicate table (content
// digest -> where it was stored), the most recently received item and the
// last text put on the clipboard. Each record sits behind its own mutex,
// never held across file operations or notices; every function is safe
// from any thread.
#pragma once
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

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
void markUploadSeen(const std::string& digest, const std::string& name, const std::string& path);
std::optional<UploadSeenEntry> lookupUploadSeen(const std::string& digest);
std::size_t uploadSeenCount();

// The most recently received item. body is kept only for type "text".
struct LastRecvInfo {
  std::string path;
  std::string name;
  std::string type;
  std::string body;
};
// Stores the item, then raises the UI refresh events.
void setLastReceived(const std::string& path, const std::string& name, const std::string& type,
                     const std::string& body);
LastRecvInfo getLastReceived();

// The last text this program put on the clipboard: its clipPreview and when
// (Unix seconds; 0 before the first).
struct ClipNote {
  std::string preview;
  std::time_t time = 0;
};
void noteClipSync(const std::string& text);
ClipNote lastClipNote();

// Empties the duplicate table, the last received item and the clipboard note.
void resetUploadStateForTesting();

}  // namespace vs
