// Receiving uploads: the "/upload" route and saveUploadStream behind it.
//
// An upload streams into a staging file under "<recv>/.tmp" while its SHA-256
// digest is computed; content that was already received (and is still on
// disk) is answered as a duplicate and discarded. Otherwise the item is typed,
// named with a time stamp, moved into its type folder, linked into the share
// area when a phone sent it, copied to the clipboard when it is text,
// announced, and recorded as the last received item.
//
// Receiving, hashing and writing overlap: the calling thread reads the body
// into a small ring of 64 KiB buffers and hashes each as it arrives while a
// second task writes them to the staging file, so a body never sits in
// memory as a whole.
//
// State (the duplicate table, the last received item, the clipboard note)
// lives in memory only, each behind its own mutex, never held across file
// operations or notices. Every function is safe from any thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/http/http.h"
#include "core/json.h"

namespace vs {

// The largest body "/upload" accepts: 4 GiB.
inline constexpr uint64_t kUploadBodyLimit = 4ull * 1024 * 1024 * 1024;
// Bodies are read, hashed and written in chunks of at most this size.
inline constexpr std::size_t kUploadChunk = 64 * 1024;
// The leading bytes kept for sniffing, and the leading bytes kept as text.
inline constexpr std::size_t kUploadHeadBytes = 64;
inline constexpr std::size_t kUploadTextBytes = 64 * 1024;
// How much of a larger text upload is read back from the stored file for the
// clipboard, the notice and the last received item (the file stays whole).
inline constexpr std::size_t kTextReadBackLimit = 16 * 1024 * 1024;
// The duplicate table keeps at most this many digests; past that it drops the
// oldest until kUploadSeenKeep remain.
inline constexpr std::size_t kUploadSeenMax = 2000;
inline constexpr std::size_t kUploadSeenKeep = 1500;

// A source of body bytes.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to n bytes: the count, 0 at the end, -1 on error (see error()).
  virtual long long read(char* buf, std::size_t n) = 0;
  virtual std::string error() const = 0;
};

// The body of an HTTP request.
class RequestBodyStream final : public ByteStream {
 public:
  explicit RequestBodyStream(http::Request& req) : req_(req) {}
  long long read(char* buf, std::size_t n) override { return req_.readBody(buf, n); }
  std::string error() const override { return req_.bodyError(); }

 private:
  http::Request& req_;
};

// Bytes held in memory (items fetched whole, tests).
class StringByteStream final : public ByteStream {
 public:
  explicit StringByteStream(std::string data) : data_(std::move(data)) {}
  long long read(char* buf, std::size_t n) override;
  std::string error() const override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The "/upload" handler (POST only; the route guards the method).
void handleUpload(http::Request& req, http::Response& res);
// The item name a request asks for, as the upload routes read it: the
// "X-Filename" header, else the "name" query parameter (also when the header
// equals a non-empty `placeholder`); percent-decoded as a query component when
// it holds "%", the text kept as sent when that fails or gives nothing.
std::string requestedItemName(const http::Request& req, std::string_view placeholder = {});
// The name an upload is stored under before safeName: "X-Filename", else the
// "name" query parameter (also when the header is "file.bin"), percent-decoded
// as a query component when it contains "%", else "file_HHMMSS.bin".
std::string uploadRequestName(const http::Request& req);

// Streams one item into the receive directory. `direction` is "phone", "lan",
// "wan" or anything else (counted as "lan"). Returns the reply object:
//   stored:    {"ok":true,"path":...,"saved":...,"type":...}
//   duplicate: {"dup":true,"ok":true,"saved":...}
//   failure:   {"error":...,"ok":false}
json saveUploadStream(ByteStream& in, const std::string& name, const std::string& direction);

// "手机" for "phone", "公网" for "wan", "电脑" otherwise.
std::string uploadSourceLabel(std::string_view direction);

// The duplicate table: lower-case hex SHA-256 digest -> where that content was
// stored.
struct UploadSeenEntry {
  std::string name;
  std::string path;
};
void markUploadSeen(const std::string& digest, const std::string& name, const std::string& path);
std::optional<UploadSeenEntry> lookupUploadSeen(const std::string& digest);
std::size_t uploadSeenCount();

// Puts a stored file into the share area under uniqueShareName(name): a hard
// link, or a copy when linking fails. linkIntoShareAt takes the share folder.
// A name is claimed atomically (link, or a no-replace rename of a finished
// copy): an existing share item is never written to or replaced, and a name
// another writer took meanwhile moves on to the next free one. `stored`
// receives the name used.
Error linkIntoShare(const std::string& storedPath, const std::string& name);
Error linkIntoShareAt(const std::string& shareDir, const std::string& storedPath, const std::string& name,
                      std::string* stored = nullptr);
// Stores a stream in the share area under uniqueShareName(name): written to a
// hidden temporary file first, then claimed as above, so phones never list a
// half-written item. On failure nothing is left behind.
Error saveShareStream(ByteStream& in, const std::string& name, std::string* stored);
Error saveShareStreamAt(const std::string& shareDir, ByteStream& in, const std::string& name, std::string* stored);
// Temporary files in the share folder begin with this prefix.
inline constexpr std::string_view kShareTempPrefix = ".up_";
inline constexpr std::size_t kShareCopyChunk = 256 * 1024;

// Rename, falling back to copy-then-delete (for another volume). When the
// copy fails, its partial target is removed and the source stays.
Error moveFile(const std::string& from, const std::string& to);
// Copies the bytes into a created (or truncated) target, mode 0666 before the
// file-creation mask. Returns the first error among opening, creating and
// copying, else the target's close error. A failed copy may leave a partial
// target; callers remove it.
Error copyFile(const std::string& from, const std::string& to);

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

// Removes every "up_*.part" in "<recv>/.tmp" and every ".up_*.part" in the
// share folder last modified before this process started (leftovers of an
// interrupted run). Call only once this instance owns the port.
// cleanStaleStagingIn takes the folder, the cut-off and the name prefix.
void cleanStaleStaging();
int cleanStaleStagingIn(const std::string& stagingDir, std::chrono::system_clock::time_point before,
                        std::string_view prefix = "up_");

// Run after every stored upload (the storage-use figures cache their sum).
void setUploadStoredHook(std::function<void()> hook);

// Empties the duplicate table, the last received item and the clipboard note.
void resetUploadStateForTesting();

}  // namespace vs
