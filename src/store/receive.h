// Receiving one item into the receive directory: the pipeline behind
// "/upload" and items fetched from the relay.
//
// The item streams into a staging file under "<recv>/.tmp" while its SHA-256
// digest is computed; content that was already received (and is still on
// disk) is answered as a duplicate and discarded. Otherwise the item is named
// and typed, moved into its type folder under a time-stamped name, offered to
// phones in the share area when a phone sent it, announced (a text is copied
// to the clipboard), and recorded as the last received item (store/records.h).
//
// Receiving, hashing and writing overlap, and an item never sits in memory
// as a whole. A body whose length is declared up front (a request with a
// Content-Length) gets its whole length reserved in the staging file once its
// first bytes are there and before the rest is read, so a full disk is
// answered at once; it then moves from the socket into the file's pages
// without passing through a buffer of ours (spliced through a pipe), and a
// hashing task digests the file from the page cache a mapped window at a
// time behind it. Any other body (chunked, or on a file system that cannot
// reserve space) is read into a small ring of 64 KiB buffers and hashed as
// it arrives while a second task writes the buffers to the staging file. The
// staging file, the buffers and the task are taken only once the first byte
// has come, and given back when the item ends. Every function is safe from
// any thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/bytestream.h"
#include "store/records.h"

namespace vs {

// Items are read, hashed and written in chunks of at most this size.
inline constexpr std::size_t kUploadChunk = 64 * 1024;
// The first read of an item, made before anything else is taken for it.
inline constexpr std::size_t kUploadFirstRead = 4 * 1024;
// The leading bytes kept for sniffing, and the leading bytes kept as text.
// Free names an upload tries in its type folder before it gives up (others
// may take each one first).
inline constexpr int kPlaceAttempts = 2000;
inline constexpr std::size_t kUploadHeadBytes = 64;
inline constexpr std::size_t kUploadTextBytes = 64 * 1024;
// How much of a larger text item is read back from the stored file for the
// clipboard, the notice and the last received item (the file stays whole).
inline constexpr std::size_t kTextReadBackLimit = 16 * 1024 * 1024;
// A stored text as the program reads it back: at most kTextReadBackLimit
// bytes, cut at a whole character; empty when it cannot be read. Items may be
// gigabytes; only this much is read.
std::string readTextPrefix(const std::string& path);

// What became of one item streamed into the receive directory.
struct UploadResult {
  enum class Outcome { Stored, Duplicate, Failed };
  Outcome outcome = Outcome::Failed;
  std::string saved;  // the stored name; for a duplicate, that of the copy already there
  std::string path;   // where it was stored (Stored)
  std::string type;   // its type folder (Stored)
  // Why it failed (Failed); paths under the receive folder are named
  // relative to it, since the reason goes to the sender.
  std::string error;
  bool ok() const { return outcome != Outcome::Failed; }
};

// Streams one item into the receive directory. `direction` is "phone", "lan",
// "wan" or anything else (counted as "lan"). What it remembers (duplicates,
// the last item, the clipboard note) goes to `records`, which also raises
// the item's ReceivedItem once it is stored.
UploadResult saveUploadStream(ReceiveRecords& records, ByteStream& in, const std::string& name,
                              const std::string& direction);

// The name and type an item is stored under, before the time stamp: the
// requested name made safe (a phone's name cleaned first), typed by its
// extension, else by its leading bytes `head`; an image without an extension
// gets ".jpg".
struct ItemNaming {
  std::string name;
  std::string type;
};
ItemNaming nameReceivedItem(const std::string& requested, bool fromPhone, std::string_view head);

// The most disk space the uploads under way may hold reserved together (each
// its whole declared length, for as long as it runs): a client that
// announces a large body and then sends nothing (or a byte now and then,
// within the stall limit) holds its reservation, so this bounds what a few
// such clients can take. An upload
// past the budget is received without a reservation (a full disk is then
// found as the body is written, as for a body of unknown length).
inline constexpr uint64_t kMaxReservedUploadBytes = 8ull * 1024 * 1024 * 1024;
// The space held reserved by uploads under way.
uint64_t reservedUploadBytes();

// How a staging file's space is reserved for a body of declared length
// (fallocate(2) of the whole length): 0 or the errno. Tests put their own in
// place (an empty function puts the system's back).
using ReserveSpaceFn = std::function<int(int fd, uint64_t len)>;
void setReserveSpaceSeam(ReserveSpaceFn fn);

// Removes every "up_*.part" in "<recv>/.tmp" and every ".up_*.part" in the
// share folder last modified before this process started (leftovers of an
// interrupted run). Call only once this instance owns the port.
// cleanStaleStagingIn takes the folder, the cut-off and the name prefix.
void cleanStaleStaging();
int cleanStaleStagingIn(const std::string& stagingDir, std::chrono::system_clock::time_point before,
                        std::string_view prefix = "up_");

}  // namespace vs
