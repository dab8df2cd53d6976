// The share area ("ToPhone" in the receive directory) and the listings that
// phones and the UI read.
//
// Offers: the listing row FileInfo and its JSON encoding (members in a fixed
// order, empty optional members left out); FolderListings (one folder, the
// four type folders, the storage they use); ShareArea (the share listing with
// pull labels, who pulled which item, waiting for a change, placing an item);
// the share signature; and opening a share item by the name a phone asks for.
// The storage walk and volume figures live in store/disk.h.
//
// Listings reflect every change at the next call. A folder's listing is
// reused while the kernel reports no change inside it (store/listing_cache.h);
// what is derived from a file's content (its sniffed type and the preview of a
// small text) is remembered per file and reused while the file's identity,
// size and times are unchanged. So large folders list quickly.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/bytestream.h"


namespace vs {

// One row of a listing.
struct FileInfo {
  std::string name;                 // "name": the file name, no folder
  int64_t size = 0;                 // "size": bytes
  int64_t mtime = 0;                // "mtime": whole seconds since the Unix epoch
  std::string type;                 // "type": left out when empty
  std::string preview;              // "preview": left out when empty
  std::vector<std::string> pulled;  // "pulled": left out when empty
};

using Listing = std::vector<FileInfo>;

// Text previews are read for text files with 0 < size < this.
inline constexpr int64_t kPreviewLimit = 16384;

// {"name":..,"size":..,"mtime":..[,"type":..][,"preview":..][,"pulled":[..]]}
// Invalid UTF-8 in texts is written as U+FFFD.
std::string encodeFileInfo(const FileInfo& f);
// "[row,row,...]"; the empty listing is "[]".
std::string encodeListing(const Listing& l);
// Appends the JSON string literal of s (quoted, escaped) to out.
void appendJSONString(std::string& out, std::string_view s);

// name#mtime; for every row, in order. The empty listing gives "".
std::string shareSigFrom(const Listing& l);

// A share item open for reading; the descriptor closes with the object.
struct ShareItem {
  int fd = -1;
  std::string name;  // the name in the share folder
  std::string path;
  uint64_t size = 0;
  std::time_t mtime = 0;
  ShareItem() = default;
  ShareItem(ShareItem&& o) noexcept;
  ShareItem& operator=(ShareItem&&) = delete;
  ~ShareItem();
};
// Opens the regular file a phone asks for by `requested` (one name, decoded
// once, never again): an item that exists exactly under that name is served
// as it is (a name placed by hand may hold characters safeName replaces),
// otherwise the item under safeName(requested). Nothing for names outside
// the folder, folders, FIFOs and missing items.
std::optional<ShareItem> openShareItem(std::string_view requested);

class ListingCache;
class StorageUse;

// The folders as listings, and the storage they use. What is derived from a
// file's content (its sniffed type, a small text's preview) is remembered per
// file; the encoded received listing is kept while none of its folders
// changed. Start-up makes one for the program; tests make their own.
class FolderListings {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `storageClock` ages the storage figure (the steady clock by default).
  explicit FolderListings(Clock storageClock = {});
  ~FolderListings();
  FolderListings(const FolderListings&) = delete;
  FolderListings& operator=(const FolderListings&) = delete;

  // The listing of one folder, newest first; empty when the folder can't be
  // read. Folders, junk names and unreadable entries are skipped.
  Listing listFiles(const std::string& folder);
  // The four type folders of `root` together, each row typed by its folder.
  Listing listReceivedAt(const std::string& root);
  Listing listReceived();  // listReceivedAt(recvDir())
  // encodeListing(listReceived()), kept while none of the type folders changed.
  std::shared_ptr<const std::string> encodeReceived();
  // The same text with where each of its rows ends (the offset just past its
  // closing brace), so that two versions compare row by row without parsing.
  // A changed folder encodes only its own rows again.
  struct EncodedRows {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::vector<uint32_t>> ends;
  };
  EncodedRows encodeReceivedRows();

  // The bytes below `folder`, remembered for 30 seconds (store/disk.h).
  uint64_t usedBytes(const std::string& folder);
  // Called after the program adds or removes files in the receive directory.
  void filesChanged();

  ListingCache& cache();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The share area's listing and its signature.
struct ShareSnapshot {
  Listing listing;
  std::string sig;
};

// The share area as phones see it: the listing with the pull labels this
// process has seen, the long poll for a change, and what a finished pull
// does. Start-up makes one and hands it to the web controllers; tests make
// their own.
class ShareArea {
 public:
  using AliasLookup = std::function<std::string(const std::string& ip)>;
  // Pull labels: "<alias> · <ip>", or "鸿蒙手机 · <ip>" when the address has no
  // alias. The lookup defaults to the configured device alias of the address.
  explicit ShareArea(FolderListings& listings, AliasLookup aliasLookup = {});
  ShareArea(const ShareArea&) = delete;
  ShareArea& operator=(const ShareArea&) = delete;

  // The share folder's listing with pull labels.
  Listing listShareAt(const std::string& shareDir) const;
  Listing listShare() const;  // listShareAt(shareDir())

  std::string pullLabel(const std::string& ip) const;
  // Records a pull (nothing when name or ip is empty); each label once per item.
  void noteFilePull(const std::string& name, const std::string& ip);
  // A copy of the item's labels in the order of the first pulls.
  std::vector<std::string> pulledBy(const std::string& name) const;
  // Drops the item's labels.
  void forgetPulls(const std::string& name);

  // The share area as it is once its signature differs from `since` (at once
  // when `since` is empty or already differs), or at the deadline. Between
  // looks it waits one interval through `callerGone`, which returns true when
  // the caller has left: nothing is returned then.
  std::optional<ShareSnapshot> waitShareChange(const std::string& since,
                                               const std::function<bool(std::chrono::milliseconds)>& callerGone) const;
  // The wait's timing (25 s and 300 ms; tests shorten them).
  void setWaitShareTiming(std::chrono::milliseconds deadline, std::chrono::milliseconds interval);

  // A whole download of the item by `ip` finished: notes the pull and, with
  // auto clean-up on, removes the item and its labels.
  void completeSharePull(const ShareItem& item, const std::string& ip);

  // Streams an item into the share area under a free name close to `name`
  // (see store/share_place.h); *stored gets the name it was placed under.
  Error putStream(ByteStream& in, const std::string& name, std::string* stored = nullptr);

  FolderListings& listings() const { return listings_; }

 private:
  FolderListings& listings_;
  const AliasLookup aliasLookup_;
  mutable std::mutex mu_;  // guards the two below, held only to read or change them
  std::map<std::string, std::vector<std::string>> filePulls_;
  std::chrono::milliseconds waitDeadline_{25000}, waitInterval_{300};
};

}  // namespace vs
