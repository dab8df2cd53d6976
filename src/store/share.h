// The share area ("ToPhone" in the receive directory) and the listings that
// phones and the UI read.
//
// Offers: the listing row FileInfo and its JSON encoding (members in a fixed
// order, empty optional members left out); listFiles of one folder,
// listReceived of the four type folders, listTopc of the share area with pull
// labels; the share signature; the table of who pulled which share item; and
// the handlers of the peer routes "/api/files", "/api/wait-share" and "/topc/".
// Storage figures (dirUsed, dirUsedCached, volumeBytes) live in store/disk.h.
//
// Listings reflect every change at the next call. A folder's listing is
// reused while the kernel reports no change inside it (store/listing_cache.h);
// what is derived from a file's content (its sniffed type and the preview of a
// small text) is remembered per file and reused while the file's identity,
// size and times are unchanged. So large folders list quickly.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"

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

// The listing of one folder, newest first; empty when the folder can't be
// read. Folders, junk names and unreadable entries are skipped.
Listing listFiles(const std::string& folder);
// The four type folders of `root` together, each row typed by its folder.
Listing listReceivedAt(const std::string& root);
Listing listReceived();  // listReceivedAt(recvDir())
// encodeListing(listReceived()), kept while none of the type folders changed.
std::shared_ptr<const std::string> encodeReceived();
// The share folder's listing with pull labels.
Listing listTopcAt(const std::string& shareDir);
Listing listTopc();  // listTopcAt(topcDir())

// name#mtime; for every row, in order. The empty listing gives "".
std::string shareSigFrom(const Listing& l);

// Pull labels: "<alias> · <ip>", or "鸿蒙手机 · <ip>" when the address has no
// alias. The alias lookup defaults to the configured device alias of the
// address; the device list can install its own lookup (an empty function
// restores the default).
void setPullAliasLookup(std::function<std::string(const std::string& ip)> lookup);
std::string pullLabel(const std::string& ip);
// Records a pull (nothing when name or ip is empty); each label once per item.
void noteFilePull(const std::string& name, const std::string& ip);
// A copy of the item's labels in the order of the first pulls.
std::vector<std::string> pulledBy(const std::string& name);
// Drops the item's labels.
void forgetPulls(const std::string& name);
// Drops every label and the per-file cache (tests).
void resetShareStateForTesting();

// Route handlers (no guards; any method).
void handleFiles(http::Request& req, http::Response& res);      // "/api/files"
void handleWaitShare(http::Request& req, http::Response& res);  // "/api/wait-share"
void handleTopc(http::Request& req, http::Response& res);       // "/topc/"

// The long poll's timing (25 s and 300 ms; tests shorten them).
void setWaitShareTiming(std::chrono::milliseconds deadline, std::chrono::milliseconds interval);

}  // namespace vs
