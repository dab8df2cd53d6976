/*
 * Takes an uploaded body from request to stored file and tells the rest of the program about it.
 * handleUpload settles the limit and the name, then saveUploadStream streams the body into a
 * staging file while hashing it, drops content it already has, moves new content into a type
 * folder, and only then runs the hook, the share link and the notices. Remembered digests, the
 * last received item, the clipboard note and the hook are process-wide, each behind its own mutex.
 * Helpers further down place items in the share folder through temporary names and sweep leftovers
 * of earlier runs.
 */
#include "store/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "base/files.h"
#include "base/percent.h"
#include "base/text.h"
#include "core/config.h"
#include "core/events.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "store/naming.h"

namespace vs {
namespace {

// When this process started (taken while static objects are built, before
// main): staging files older than this belong to an earlier run.
const std::chrono::system_clock::time_point gProcessStart = std::chrono::system_clock::now();

// ---------------------------------------------------------------- state

struct UploadSeenTable {
  std::mutex mu;  // uploadSeenLock
  // Holds the same digests as `order`: both change together under mu, so trimming from the front
  // of `order` finds its entry here.
  std::unordered_map<std::string, UploadSeenEntry> seen;
  std::deque<std::string> order;  // digests in the order first added
};

// A function-local static is built on first use, and C++ makes that safe between threads, so
// start-up order doesn't matter. The other records below follow the same pattern.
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

struct StoredHook {
  std::mutex mu;
  std::function<void()> fn;
};

StoredHook& storedHook() {
  static StoredHook h;
  return h;
}

// Copies the hook under the lock and calls the copy after releasing it. A hook that is slow, or
// that calls setUploadStoredHook itself, therefore can't block or deadlock on this mutex.
void runStoredHook() {
  std::function<void()> fn;
  {
    std::lock_guard lk(storedHook().mu);
    fn = storedHook().fn;
  }
  if (fn) fn();
}

// ---------------------------------------------------------------- text

std::string nowHHMMSS() {
  // Drops the first nine characters of the stamp. localStamp must return at least nine, or substr
  // throws std::out_of_range.
  return localStamp(std::chrono::system_clock::now()).substr(9);
}

// ---------------------------------------------------------------- files

Error sysErr(int err, std::string_view op, std::string_view path) { return Error::fromErrno(err, op, path); }

// Writes the whole range or reports an error; write(2) may take fewer bytes than offered, so the
// loop advances by what was taken. With n == 0 nothing is written and the result is success.
Error writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return sysErr(errno, "write", path);
    }
    // No progress without an errno: reported as EIO, since retrying could loop forever.
    if (k == 0) return sysErr(EIO, "write", path);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

// Opens a new "up_<random>.part" in dir; -1 with err set on failure.
int createStagingFile(const std::string& dir, std::string& path, Error& err) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // Up to ten random digits. O_EXCL below makes the open fail if the name exists, so two uploads
    // never share a staging file; a clash just draws another number.
    path = dir + "/up_" + std::to_string(rng() % 10000000000ull) + ".part";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno == EEXIST) continue;
    err = sysErr(errno, "open", path);
    return -1;
  }
  err = Error("open " + dir + "/up_*.part: too many staging files");
  return -1;
}

// Follows symbolic links and accepts whatever isn't a folder. A failing stat counts as missing,
// which makes the caller store the upload afresh.
bool isExistingFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Two digits per byte, high half first: 0xa7 becomes "a7". A SHA-256 digest of 32 bytes gives 64
// characters, the key of the table of seen uploads.
std::string toHex(const unsigned char* p, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 15];
  }
  return s;
}


// ---------------------------------------------------------------- receiving

// What the receiving pipeline leaves behind.
struct Received {
  Error err;
  std::string digest;
  std::string head;  // the first kUploadHeadBytes bytes
  std::string text;  // the first kUploadTextBytes bytes
  uint64_t total = 0;
};

// Streams `in` into fd. The calling thread reads each 64 KiB slot of a small
// ring and hashes it while the data is still in cache; a write task drains
// the ring into the file in order. Either side sleeps only when the ring is
// empty or full, and is woken only once a few slots are ready again, so a
// steady stream costs few wake-ups. The first error stops both.
class ReceivePipeline {
 public:
  static constexpr uint64_t kSlots = 16;
  static constexpr uint64_t kWakeBatch = 4;

  ReceivePipeline(ByteStream& in, int fd, std::string path) : in_(in), fd_(fd), path_(std::move(path)) {
    for (auto& s : slots_) s.data = std::make_unique<char[]>(kUploadChunk);
  }

  // Starts the writer, reads on the calling thread and joins before looking at the result, so the
  // file is completely written or an error is set when this returns. The descriptor stays open and
  // belongs to the caller. On failure the digest is left empty.
  Received run() {
    Received r;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Checked before the thread starts, so this early return leaves no thread unjoined.
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      r.err = Error("sha256: cannot start the digest");
      return r;
    }
    r.head.reserve(kUploadHeadBytes);
    std::thread writer([this] { drain(); });
    produce(r, md.get());
    writer.join();
    {
      std::lock_guard lk(mu_);
      // Errors of both sides arrive through err_; produce() doesn't fill r.err itself.
      if (!r.err && err_) r.err = err_;
    }
    if (r.err) return r;
    unsigned char dig[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md.get(), dig, &n) != 1) {
      r.err = Error("sha256: final failed");
      return r;
    }
    r.digest = toHex(dig, n);
    return r;
  }

 private:
  // A slot belongs to the reader until produced_ passes it and to the writer until written_ passes
  // it. That is why its data is touched without holding mu_.
  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t len = 0;
  };

  // Records the first error and wakes both sides. Caller holds mu_.
  void failLocked(Error e) {
    if (!err_) err_ = std::move(e);
    writerCv_.notify_one();
    readerCv_.notify_one();
  }

  // Reading and hashing (calling thread).
  void produce(Received& r, EVP_MD_CTX* md) {
    for (;;) {
      Slot* s;
      {
        std::unique_lock lk(mu_);
        // With all 16 slots filled the reader sleeps until at most 12 are. For example, with
        // produced_ 16 and written_ 0 it resumes once written_ reaches 4, and then has four slots
        // to fill before it may sleep again.
        if (!err_ && produced_ - written_ == kSlots) {
          readerWaiting_ = true;
          readerCv_.wait(lk, [&] { return err_ || produced_ - written_ <= kSlots - kWakeBatch; });
          readerWaiting_ = false;
        }
        if (err_) return;
        s = &slots_[produced_ % kSlots];
      }
      // Fill the slot; the stream may hand out less than asked for.
      std::size_t len = 0;
      bool end = false;
      Error err;
      // Fills the slot completely unless the stream ends or fails, so only the last slot can be
      // short. With 64 KiB slots, 100 KiB becomes slots of 64 and 36 KiB. A stream of exactly 128
      // KiB fills two and needs a third round, which reads nothing and just marks the end.
      while (len < kUploadChunk) {
        long long k = in_.read(s->data.get() + len, kUploadChunk - len);
        if (k < 0) {
          std::string e = in_.error();
          err = Error(e.empty() ? "read error" : e);
          break;
        }
        if (k == 0) {
          end = true;
          break;
        }
        len += static_cast<std::size_t>(k);
      }
      // Hashed before the slot is published: afterwards the writer may finish with it and the slot
      // be reused. Bytes read ahead of a read error are neither hashed nor written.
      if (!err && len > 0 && EVP_DigestUpdate(md, s->data.get(), len) != 1) err = Error("sha256: update failed");
      s->len = len;
      if (!err) {
        // Head and text may span several slots; each append takes only what is still lacking to
        // its limit.
        if (r.head.size() < kUploadHeadBytes)
          r.head.append(s->data.get(), std::min(len, kUploadHeadBytes - r.head.size()));
        if (r.text.size() < kUploadTextBytes)
          r.text.append(s->data.get(), std::min(len, kUploadTextBytes - r.text.size()));
        r.total += len;
      }
      std::lock_guard lk(mu_);
      if (err) {
        failLocked(std::move(err));
        return;
      }
      // An empty last round publishes no slot. An empty stream thus produces none at all and ends
      // with the digest of empty content.
      if (len > 0) ++produced_;
      if (end) eof_ = true;
      // The end wakes the writer even with fewer than four slots ready; otherwise the last few
      // would never be written and join() would hang. The waiting flags are read and set under
      // mu_, so no wake-up is lost.
      if (writerWaiting_ && (end || produced_ - written_ >= kWakeBatch)) writerCv_.notify_one();
      if (end) return;
    }
  }

  // Writing (its own task): every produced slot, in order.
  void drain() {
    for (;;) {
      const Slot* s;
      {
        std::unique_lock lk(mu_);
        if (!err_ && written_ == produced_ && !eof_) {
          writerWaiting_ = true;
          writerCv_.wait(lk, [&] { return err_ || eof_ || produced_ - written_ >= kWakeBatch; });
          writerWaiting_ = false;
        }
        if (err_) return;
        // The wait above lets an empty ring through only at the end of the stream, so equal counts
        // mean completion here.
        if (written_ == produced_) return;  // end of stream, all written
        s = &slots_[written_ % kSlots];
      }
      // Written without the lock, so that the reader can go on filling other slots during a slow
      // write.
      Error e = writeAll(fd_, s->data.get(), s->len, path_);
      std::lock_guard lk(mu_);
      if (e) {
        failLocked(std::move(e));
        return;
      }
      // Counted only after the write, because this hands the slot back to the reader for
      // overwriting.
      ++written_;
      if (readerWaiting_ && produced_ - written_ <= kSlots - kWakeBatch) readerCv_.notify_one();
    }
  }

  ByteStream& in_;
  int fd_;
  std::string path_;
  std::array<Slot, kSlots> slots_;
  std::mutex mu_;
  std::condition_variable readerCv_, writerCv_;
  // Running totals, not indexes: the slot is the total modulo kSlots, and produced_ - written_ is
  // the number of filled slots, from 0 to 16. Keeping totals tells a full ring from an empty one.
  uint64_t produced_ = 0, written_ = 0;
  bool eof_ = false;
  bool readerWaiting_ = false, writerWaiting_ = false;
  Error err_;
};

// The failure reply. It goes to the network, so paths under the receive
// folder are named relative to it; the log keeps the whole message.
json failure(const std::string& root, const std::string& text) {
  std::printf("[维托速递] 接收失败: %s\n", text.c_str());
  std::fflush(stdout);
  std::string shown = text;
  const std::string prefix = root + "/";
  // Cuts every occurrence, as a message may name two paths: with root "/data/in", "open
  // /data/in/a.txt" becomes "open a.txt". An empty root is skipped, since its prefix "/" would
  // strip all slashes.
  for (std::size_t at; !root.empty() && (at = shown.find(prefix)) != std::string::npos;) shown.erase(at, prefix.size());
  return json{{"ok", false}, {"error", shown}};
}

}  // namespace

// ---------------------------------------------------------------- streams

long long StringByteStream::read(char* buf, std::size_t n) {
  // At the end of the data k is 0, which readers of a ByteStream take as the end of the stream.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return static_cast<long long>(k);
}

// ---------------------------------------------------------------- route

std::string requestedItemName(const http::Request& req, std::string_view placeholder) {
  // The header wins over the query, unless it is empty or equals the placeholder a client sends
  // when it has no real name.
  std::string name = req.header("X-Filename");
  if (name.empty() || (!placeholder.empty() && name == placeholder)) name = req.query("name");
  if (name.find('%') != std::string::npos) {
    std::string decoded;
    // A name that can't be decoded, or decodes to nothing, is kept as it came.
    if (text::percentDecode(name, decoded, true) && !decoded.empty()) name = std::move(decoded);
  }
  return name;
}

// A header of "file.bin" counts as no name. If the query has none either, the result is "file_",
// the time and ".bin", so nameless uploads stay distinguishable.
std::string uploadRequestName(const http::Request& req) {
  std::string name = requestedItemName(req, "file.bin");
  if (name.empty()) name = "file_" + nowHHMMSS() + ".bin";
  return name;
}

void handleUpload(http::Request& req, http::Response& res) {
  if (req.method() != "POST") {
    writeJSONError(res, 405, "method_not_allowed");
    return;
  }
  // Only ever lowers the limit; a stricter one already set on the request stays.
  if (req.bodyLimit() > kUploadBodyLimit) req.setBodyLimit(kUploadBodyLimit);
  std::string name = safeName(uploadRequestName(req));
  RequestBodyStream body(req);
  // A failed save is also answered here, with "ok" false and the error in the JSON body.
  writeJSON(res, saveUploadStream(body, name, req.header("X-Direction")));
}

// Any other value, including a missing direction, counts as a computer.
std::string uploadSourceLabel(std::string_view direction) {
  if (direction == "phone") return "手机";
  if (direction == "wan") return "公网";
  return "电脑";
}

// The staging file is removed on each failure and on a duplicate, and otherwise becomes the stored
// file. Failures before the move return early, without hook, notice or change to the last received
// item.
json saveUploadStream(ByteStream& in, const std::string& nameIn, const std::string& direction) {
  const std::string root = recvDir();
  const std::string stagingDir = root + "/" + kStagingFolder;
  // 1. The staging file.
  (void)files::makeDirs(stagingDir, 0755);
  std::string staging;
  Error err;
  int fd = createStagingFile(stagingDir, staging, err);
  if (fd < 0) return failure(root, err.message());

  // 2. Receive, hash and write.
  Received got = ReceivePipeline(in, fd, staging).run();
  // A write error may show only at close, so its result counts too, but an earlier error is kept
  // as the cause.
  if (::close(fd) != 0 && !got.err) got.err = sysErr(errno, "close", staging);
  if (got.err) {
    ::unlink(staging.c_str());
    return failure(root, got.err.message());
  }

  // 3. Content already received and still on disk.
  std::optional<UploadSeenEntry> seen = lookupUploadSeen(got.digest);
  // The digest alone isn't enough: if the user has deleted the stored file, the content is saved
  // again and markUploadSeen points the digest at the new path. A duplicate runs no hook and sends
  // no notice.
  if (seen && !seen->path.empty() && isExistingFile(seen->path)) {
    ::unlink(staging.c_str());
    return json{{"dup", true}, {"ok", true}, {"saved", seen->name}};
  }

  // 4.-6. Name and type.
  const bool fromPhone = direction == "phone";
  std::string name = fromPhone ? cleanPhoneName(nameIn) : nameIn;
  name = safeName(name);
  std::string type = classify(name);
  // The name decides first; the content is looked at only when the name gives just the general
  // type. An image sent as "photo" is recognised by its first bytes and then gets ".jpg" below.
  if (type == kTypeFile) {
    std::string sniffed = sniffBytes(got.head);
    if (!sniffed.empty()) type = sniffed;
  }
  if (nameExt(name).empty() && type == kTypeImage) name += ".jpg";

  // 7. Into the type folder.
  const std::string typeDir = root + "/" + type;
  (void)files::makeDirs(typeDir, 0755);  // a failure shows in the move
  // Two uploads of the same name in the same second may be offered the same
  // free name: the rename never replaces, the loser asks again.
  std::string finalName, finalPath;
  for (int attempt = 0;; ++attempt) {
    finalName = uniqueRecvName(typeDir, name);
    finalPath = typeDir + "/" + finalName;
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    if (Error e = moveFile(staging, finalPath)) {
      ::unlink(staging.c_str());
      return failure(root, e.message());
    }
    break;
  }

  // 8. Stored: remember the content.
  markUploadSeen(got.digest, finalName, finalPath);
  runStoredHook();

  // 9. Offer it back to phones.
  if (fromPhone) {
    // The upload is already stored, so a failure here is logged and the reply still says ok.
    if (Error e = linkIntoShare(finalPath, finalName)) {
      std::printf("[维托速递] 放入共享区失败: %s\n", e.message().c_str());
      std::fflush(stdout);
    }
  }

  // 10.-12. Tell the user.
  const std::string label = uploadSourceLabel(direction);
  std::string content;
  if (type == kTypeText) {
    // Short texts are complete in memory. Longer ones are read back from the stored file up to a
    // limit, and a failed read leaves the content empty without failing the upload.
    if (got.total <= kUploadTextBytes) {
      content = std::move(got.text);
    } else {
      if (!files::readFilePrefix(finalPath, kTextReadBackLimit, content)) content.clear();
      // A read that stopped at the limit may have split a UTF-8 character, so an incomplete tail
      // is cut off.
      if (content.size() == kTextReadBackLimit) content.resize(text::wholeSequences(content).size());
    }
    std::string preview = text::clipCodePoints(content, 100, "...");
    if (clipSyncEnabled()) {
      // The detached thread owns a copy of the text, because this function may return before the
      // clipboard call ends. The sync is noted at once, without waiting for its outcome.
      std::thread([text = content] { copyToClipboard(text); }).detach();
      noteClipSync(content);
    }
    notify(label + "发来文字", preview);
  } else {
    notify(label + "发来" + typeLabel(type), finalName);
  }

  // 13.-14.
  setLastReceived(finalPath, finalName, type, content);
  return json{{"ok", true}, {"path", finalPath}, {"saved", finalName}, {"type", type}};
}

// ---------------------------------------------------------------- duplicates

void markUploadSeen(const std::string& digest, const std::string& name, const std::string& path) {
  auto& t = uploadSeen();
  std::lock_guard lk(t.mu);
  auto it = t.seen.find(digest);
  if (it == t.seen.end()) {
    t.order.push_back(digest);
    t.seen.emplace(digest, UploadSeenEntry{name, path});
  } else {
    // A known digest gets the new name and path but keeps its place in `order`, so it isn't listed
    // twice and its age still runs from the first upload.
    it->second = UploadSeenEntry{name, path};
  }
  // Trims in batches: passing kUploadSeenMax drops the oldest digests until kUploadSeenKeep
  // remain, so most insertions do no trimming.
  if (t.order.size() > kUploadSeenMax) {
    std::size_t drop = t.order.size() - kUploadSeenKeep;
    for (std::size_t i = 0; i < drop; ++i) {
      t.seen.erase(t.order.front());
      t.order.pop_front();
    }
  }
}

// Returns a copy, so the caller can check the disk without holding the lock.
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

// ---------------------------------------------------------------- files

Error linkIntoShare(const std::string& storedPath, const std::string& name) {
  return linkIntoShareAt(topcDir(), storedPath, name);
}

Error saveShareStream(ByteStream& in, const std::string& name, std::string* stored) {
  return saveShareStreamAt(topcDir(), in, name, stored);
}

namespace {

constexpr int kShareClaimAttempts = 2000;

// rename(2) that never replaces an existing entry: renameat2 with
// RENAME_NOREPLACE, or link + unlink on file systems without it. 0 or -1 with
// errno (EEXIST when the name is taken).
int renameNoReplace(const std::string& from, const std::string& to) {
  // Only EINVAL and ENOSYS mean that the flag isn't supported; other errors, EEXIST among them, go
  // to the caller. The link below fails with EEXIST on a taken name too, so both ways claim it in
  // one step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// Asks for a free share name and lets `place` create it. Another writer may
// take the same free name between the question and the creation; `place`
// fails with EEXIST then and the next free name is tried, so an entry that
// exists is never written to or replaced.
Error claimShareName(const std::string& shareDir, const std::string& name,
                     const std::function<int(const std::string&)>& place, std::string* stored) {
  for (int attempt = 0; attempt < kShareClaimAttempts; ++attempt) {
    std::string candidate = uniqueShareNameIn(shareDir, name);
    std::string target = shareDir + "/" + candidate;
    int rc;
    // An interrupted call is repeated for the same name and uses up no attempt. `place` must leave
    // errno set when it fails, as the choice below rests on it.
    do rc = place(target);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      if (stored) *stored = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) return sysErr(errno, "link", target);
  }
  return sysErr(EEXIST, "link", shareDir + "/" + name);
}

// A hidden file in the share folder for bytes on their way in; the listings
// skip dot files and leftovers are swept at start-up.
int createShareTemp(const std::string& shareDir, std::string& path, Error& err) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // Being in the share folder itself, the file is on the same file system as its final name, so
    // publishing needs no second copy.
    path = shareDir + "/" + std::string(kShareTempPrefix) + std::to_string(rng() % 10000000000ull) + ".part";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno == EEXIST) continue;
    err = sysErr(errno, "open", path);
    return -1;
  }
  err = Error("open " + shareDir + "/" + std::string(kShareTempPrefix) + "*.part: too many temporary files");
  return -1;
}

// Takes over tmp: it is renamed on success and deleted on failure, so callers don't clean up after
// this call.
Error publishShareTemp(const std::string& shareDir, const std::string& tmp, const std::string& name,
                       std::string* stored) {
  Error e = claimShareName(shareDir, name, [&](const std::string& target) { return renameNoReplace(tmp, target); },
                           stored);
  if (e) ::unlink(tmp.c_str());
  return e;
}

}  // namespace

// A hard link takes no extra space for the content and outlives the removal of the other name.
// Whatever error the link attempt gives, the copy is tried, and its error is the one reported.
Error linkIntoShareAt(const std::string& shareDir, const std::string& storedPath, const std::string& name,
                      std::string* stored) {
  if (Error e = files::makeDirs(shareDir, 0755)) return e;
  Error linked = claimShareName(
      shareDir, name, [&](const std::string& target) { return ::link(storedPath.c_str(), target.c_str()); }, stored);
  if (!linked) return {};
  // No hard link here (another volume, no link support): a copy, made under a
  // temporary name and then claimed like a link.
  std::string tmp;
  Error err;
  int fd = createShareTemp(shareDir, tmp, err);
  if (fd < 0) return err;
  ::close(fd);
  // The temporary file was created only to reserve its name; copyFile opens it again by path and
  // truncates it.
  if (Error e = copyFile(storedPath, tmp)) {
    ::unlink(tmp.c_str());
    return e;
  }
  return publishShareTemp(shareDir, tmp, name, stored);
}

// The item gets its visible name only after the stream has ended and close has succeeded, so a
// broken transfer never appears in a listing.
Error saveShareStreamAt(const std::string& shareDir, ByteStream& in, const std::string& name, std::string* stored) {
  if (Error e = files::makeDirs(shareDir, 0755)) return e;
  std::string tmp;
  Error err;
  int fd = createShareTemp(shareDir, tmp, err);
  if (fd < 0) return err;
  auto buf = std::make_unique<char[]>(kShareCopyChunk);
  for (;;) {
    long long k = in.read(buf.get(), kShareCopyChunk);
    if (k == 0) break;
    if (k < 0) {
      std::string e = in.error();
      err = Error(e.empty() ? "read error" : e);
      break;
    }
    if ((err = writeAll(fd, buf.get(), static_cast<std::size_t>(k), tmp))) break;
  }
  if (::close(fd) != 0 && !err) err = sysErr(errno, "close", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return publishShareTemp(shareDir, tmp, name, stored);
}

// An existing `to` is replaced, so the caller chooses a free name first. When rename fails, for
// instance between volumes, the content is copied, and `from` is deleted only after the copy
// succeeded.
Error moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  Error e = copyFile(from, to);
  if (e) {
    ::unlink(to.c_str());
    return e;
  }
  ::unlink(from.c_str());
  return {};
}

Error copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysErr(errno, "open", from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Error e = sysErr(errno, "open", to);
    ::close(in);
    return e;
  }
  Error err;
  // In-kernel copy where the file systems allow it, else through a buffer.
  bool fallback = false;
  for (;;) {
    // Null offsets make the kernel use and advance both file positions. If it gives up midway, the
    // fallback loop continues from there instead of starting over. Each call asks for up to 1 GiB,
    // and 0 means the end of the source.
    ssize_t k = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (k > 0) continue;
    if (k == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
      fallback = true;
    } else {
      err = sysErr(errno, "write", to);
    }
    break;
  }
  if (fallback) {
    auto buf = std::make_unique<char[]>(kUploadChunk);
    for (;;) {
      ssize_t k = ::read(in, buf.get(), kUploadChunk);
      if (k < 0) {
        if (errno == EINTR) continue;
        err = sysErr(errno, "read", from);
        break;
      }
      if (k == 0) break;
      if ((err = writeAll(out, buf.get(), static_cast<std::size_t>(k), to))) break;
    }
  }
  if (::close(out) != 0 && !err) err = sysErr(errno, "close", to);
  ::close(in);
  return err;
}

// ---------------------------------------------------------------- text

// ---------------------------------------------------------------- last item

void setLastReceived(const std::string& path, const std::string& name, const std::string& type,
                     const std::string& body) {
  {
    // The inner block releases the lock before the notifications, so a listener that calls
    // getLastReceived at once doesn't deadlock and sees the new item.
    auto& r = lastRecv();
    std::lock_guard lk(r.mu);
    // The body is kept for texts only; other types store an empty string.
    r.info = LastRecvInfo{path, name, type, type == kTypeText ? body : std::string()};
  }
  notifyUIEvent();
  nativeRefresh();
}

LastRecvInfo getLastReceived() {
  auto& r = lastRecv();
  std::lock_guard lk(r.mu);
  return r.info;
}

void noteClipSync(const std::string& text) {
  // The preview is made before locking, to keep the lock short.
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

// ---------------------------------------------------------------- leftovers

void cleanStaleStaging() {
  // Both folders use the process start as the limit, so uploads already running in this process
  // keep their temporary files.
  cleanStaleStagingIn(recvDir() + "/" + kStagingFolder, gProcessStart);
  cleanStaleStagingIn(topcDir(), gProcessStart, kShareTempPrefix);
}

// Removes regular files named prefix + ... + ".part" last modified before `before`, and returns
// how many went. A folder that can't be opened gives 0.
int cleanStaleStagingIn(const std::string& stagingDir, std::chrono::system_clock::time_point before,
                        std::string_view prefix) {
  DIR* d = ::opendir(stagingDir.c_str());
  if (!d) return 0;
  const auto cut = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The length test keeps prefix and suffix from overlapping: with ".up_" a name needs at least
    // 4 + 5 = 9 characters.
    if (n.size() < prefix.size() + 5 || n.substr(0, prefix.size()) != prefix || n.substr(n.size() - 5) != ".part")
      continue;
    struct stat st {};
    // Links aren't followed, so a symbolic link with a matching name is left alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Compared in nanoseconds, since whole seconds couldn't order a file and a process start
    // within the same second.
    long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (mtime >= cut) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// ---------------------------------------------------------------- hooks

void setUploadStoredHook(std::function<void()> hook) {
  // An empty function removes the hook. A call that has already copied the old one may still run
  // it after this returns.
  std::lock_guard lk(storedHook().mu);
  storedHook().fn = std::move(hook);
}

// Clears the records one after another, each under its own lock, so no two locks are held
// together. The stored hook stays set.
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
