#include "store/receive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "core/config.h"
#include "core/digest.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "store/fileops.h"
#include "store/naming.h"
#include "store/records.h"
#include "store/share_place.h"

namespace vs {
namespace {

// When this process started (taken while static objects are built, before
// main): staging files older than this belong to an earlier run.
const std::chrono::system_clock::time_point gProcessStart = std::chrono::system_clock::now();

// Opens a new "up_<random>.part" in dir, for reading too (it is hashed from
// its mapped pages); -1 with err set on failure.
int createStagingFile(const std::string& dir, std::string& path, Error& err) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = dir + "/up_" + std::to_string(rng() % 10000000000ull) + ".part";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno == EEXIST) continue;
    err = Error::fromErrno(errno, "open", path);
    return -1;
  }
  err = Error("open " + dir + "/up_*.part: too many staging files");
  return -1;
}

bool isExistingFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}


// What the receiving pipeline leaves behind.
struct Received {
  Error err;
  std::string digest;
  std::string head;  // the first kUploadHeadBytes bytes
  std::string text;  // the first kUploadTextBytes bytes
  uint64_t total = 0;

  // Keeps what the head and text take of the next n bytes of the body.
  void keepStart(const char* p, std::size_t n) {
    if (head.size() < kUploadHeadBytes) head.append(p, std::min(n, kUploadHeadBytes - head.size()));
    if (text.size() < kUploadTextBytes) text.append(p, std::min(n, kUploadTextBytes - text.size()));
  }
};

// Streams `in` into fd. The calling thread reads each 64 KiB slot of a small
// ring and hashes it while the data is still in cache; a write task drains
// the ring into the file in order. Either side sleeps only when the ring is
// empty or full, and is woken only once a few slots are ready again, so a
// steady stream costs few wake-ups. The first error stops both. A slot's
// buffer is taken the first time it is filled (a small item takes one), and
// `first` (the bytes read before the pipeline began; `ended`: all of them)
// goes first.
class ReceivePipeline {
 public:
  static constexpr uint64_t kSlots = 16;
  static constexpr uint64_t kWakeBatch = 4;

  ReceivePipeline(ByteStream& in, int fd, std::string path, std::string_view first, bool ended)
      : in_(in), fd_(fd), path_(std::move(path)), first_(first), firstEnded_(ended) {}

  Received run() {
    Received r;
    Sha256 md;
    r.head.reserve(kUploadHeadBytes);
    std::thread writer([this] { drain(); });
    produce(r, md);
    writer.join();
    {
      std::lock_guard lk(mu_);
      if (!r.err && err_) r.err = err_;
    }
    if (r.err) return r;
    if ((r.err = md.finish(r.digest))) return r;
    return r;
  }

 private:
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
  void produce(Received& r, Sha256& md) {
    for (;;) {
      Slot* s;
      {
        std::unique_lock lk(mu_);
        if (!err_ && produced_ - written_ == kSlots) {
          readerWaiting_ = true;
          readerCv_.wait(lk, [&] { return err_ || produced_ - written_ <= kSlots - kWakeBatch; });
          readerWaiting_ = false;
        }
        if (err_) return;
        s = &slots_[produced_ % kSlots];
      }
      if (!s->data) s->data = std::make_unique_for_overwrite<char[]>(kUploadChunk);
      // Fill the slot; the stream may hand out less than asked for.
      std::size_t len = first_.size();
      bool end = firstEnded_;
      if (len > 0) std::memcpy(s->data.get(), first_.data(), len);
      first_ = {};
      firstEnded_ = false;
      Error err;
      while (!end && len < kUploadChunk) {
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
      if (!err) err = md.update(s->data.get(), len);
      s->len = len;
      if (!err) {
        r.keepStart(s->data.get(), len);
        r.total += len;
      }
      std::lock_guard lk(mu_);
      if (err) {
        failLocked(std::move(err));
        return;
      }
      if (len > 0) ++produced_;
      if (end) eof_ = true;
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
        if (written_ == produced_) return;  // end of stream, all written
        s = &slots_[written_ % kSlots];
      }
      Error e = writeAll(fd_, s->data.get(), s->len, path_);
      std::lock_guard lk(mu_);
      if (e) {
        failLocked(std::move(e));
        return;
      }
      ++written_;
      if (readerWaiting_ && produced_ - written_ <= kSlots - kWakeBatch) readerCv_.notify_one();
    }
  }

  ByteStream& in_;
  int fd_;
  std::string path_;
  std::string_view first_;
  bool firstEnded_;
  std::array<Slot, kSlots> slots_;
  std::mutex mu_;
  std::condition_variable readerCv_, writerCv_;
  uint64_t produced_ = 0, written_ = 0;
  bool eof_ = false;
  bool readerWaiting_ = false, writerWaiting_ = false;
  Error err_;
};

// ------------------------------------------------ a body of declared length

std::mutex gReserveSeamMu;
ReserveSpaceFn gReserveSeam;
std::atomic<uint64_t> gReservedBytes{0};

// A share of kMaxReservedUploadBytes, taken if it fits and given back when
// the upload is over.
class ReservationBudget {
 public:
  explicit ReservationBudget(uint64_t len) {
    uint64_t held = gReservedBytes.load();
    while (held + len <= kMaxReservedUploadBytes && len <= kMaxReservedUploadBytes) {
      if (gReservedBytes.compare_exchange_weak(held, held + len)) {
        len_ = len;
        return;
      }
    }
  }
  ~ReservationBudget() {
    if (len_) gReservedBytes -= len_;
  }
  ReservationBudget(const ReservationBudget&) = delete;
  ReservationBudget& operator=(const ReservationBudget&) = delete;
  bool granted() const { return len_ > 0; }

 private:
  uint64_t len_ = 0;
};

// fallocate(2) of [0, len), through the seam when tests set one: 0 or errno.
int reserveSpace(int fd, uint64_t len) {
  ReserveSpaceFn seam;
  {
    std::lock_guard lk(gReserveSeamMu);
    seam = gReserveSeam;
  }
  if (seam) return seam(fd, len);
  for (;;) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(len)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Whether fallocate's errno means the file system cannot reserve space at
// all (the item then goes the ring's way), not that the space is missing.
bool reserveUnsupported(int err) { return err == EOPNOTSUPP || err == ENOSYS; }

// Receives a body of declared length into its staging file, whose space is
// reserved already, without passing it through a buffer of ours: the
// calling thread moves the bytes into the file's pages (spliced from the
// socket through a pipe where the stream can, else read into a small buffer
// and written), and a hashing task digests the file from the page cache
// behind it, a mapped window at a time, so receiving and hashing overlap.
// The receiver stays at most kLead bytes ahead, so what it wrote is still in
// memory when it is hashed. The first error stops both.
class DirectReceive {
 public:
  static constexpr std::size_t kWindow = 2 * 1024 * 1024;  // a multiple of the page size
  static constexpr uint64_t kLead = 16 * kWindow;
  static constexpr std::size_t kPipeBytes = 1024 * 1024;

  DirectReceive(ByteStream& in, int fd, std::string path, uint64_t length, std::string_view first)
      : in_(in), fd_(fd), path_(std::move(path)), length_(length), first_(first) {}

  Received run() {
    Received r;
    Sha256 md;
    r.head.reserve(kUploadHeadBytes);
    std::thread hasher([&] { hash(r, md); });
    Error e = receive();
    {
      std::lock_guard lk(mu_);
      if (e) failLocked(std::move(e));
    }
    hasher.join();
    if (err_) {
      r.err = err_;
      return r;
    }
    if ((r.err = md.finish(r.digest))) return r;
    r.total = length_;
    return r;
  }

 private:
  void failLocked(Error e) {
    if (!err_) err_ = std::move(e);
    cv_.notify_all();
  }

  Error readFailure() const {
    std::string e = in_.error();
    return Error(e.empty() ? "read error" : e);
  }

  // Publishes that [0, at) is in the file; waits while the hasher is more
  // than kLead behind. False once either side failed.
  bool advance(uint64_t at) {
    std::unique_lock lk(mu_);
    const bool wake = at == length_ || at / kWindow != received_ / kWindow;
    received_ = at;
    if (wake) cv_.notify_all();
    cv_.wait(lk, [&] { return err_ || received_ - hashed_ <= kLead; });
    return !err_;
  }

  // The calling thread: every byte of the body into the file, in order.
  Error receive() {
    uint64_t off = 0;
    if (!first_.empty()) {
      if (Error e = writeAt(first_.data(), first_.size(), off)) return e;
      off += first_.size();
      if (!advance(off)) return {};
    }
    int pipeFds[2] = {-1, -1};
    bool spliceable = true;
    std::unique_ptr<char[]> buf;
    Error e;
    while (off < length_) {
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length_ - off, kPipeBytes));
      long long k = kNoDirectMove;
      if (spliceable) {
        if (pipeFds[0] < 0) {
          if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            spliceable = false;
            continue;
          }
          (void)::fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
        }
        k = in_.readToPipe(pipeFds[1], std::min(want, pipeRoom(pipeFds[1])));
        if (k > 0) {
          if ((e = drainPipe(pipeFds[0], static_cast<std::size_t>(k), off))) break;
        }
      }
      if (k == kNoDirectMove) {
        if (!buf) buf = std::make_unique_for_overwrite<char[]>(kUploadChunk);
        k = in_.read(buf.get(), std::min(want, kUploadChunk));
        if (k > 0 && (e = writeAt(buf.get(), static_cast<std::size_t>(k), off))) break;
      }
      if (k < 0) {
        e = readFailure();
        break;
      }
      if (k == 0) {
        e = Error("unexpected EOF");
        break;
      }
      off += static_cast<uint64_t>(k);
      if (!advance(off)) break;
    }
    if (pipeFds[0] >= 0) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    if (!e && off == length_) {
      // The stream ends where it said it would.
      char probe;
      long long k = in_.read(&probe, 1);
      if (k < 0) e = readFailure();
      else if (k > 0) e = Error("the body is longer than its declared length");
    }
    return e;
  }

  // What the pipe takes at once.
  static std::size_t pipeRoom(int pipeFd) {
    int sz = ::fcntl(pipeFd, F_GETPIPE_SZ);
    return sz > 0 ? static_cast<std::size_t>(sz) : 65536;
  }

  Error writeAt(const char* p, std::size_t n, uint64_t off) {
    while (n > 0) {
      ssize_t k = ::pwrite(fd_, p, n, static_cast<off_t>(off));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Error::fromErrno(errno, "write", path_);
      if (k == 0) return Error::fromErrno(EIO, "write", path_);
      p += k;
      n -= static_cast<std::size_t>(k);
      off += static_cast<uint64_t>(k);
    }
    return {};
  }

  // The n bytes in the pipe into the file at off.
  Error drainPipe(int pipeRead, std::size_t n, uint64_t off) {
    loff_t at = static_cast<loff_t>(off);
    while (n > 0) {
      ssize_t k = ::splice(pipeRead, nullptr, fd_, &at, n, SPLICE_F_MOVE);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Error::fromErrno(errno, "write", path_);
      if (k == 0) return Error::fromErrno(EIO, "write", path_);
      n -= static_cast<std::size_t>(k);
    }
    return {};
  }

  // The hashing task: each window once it is whole in the file (the last
  // one once the body is), mapped from the page cache and digested.
  void hash(Received& r, Sha256& md) {
    uint64_t at = 0;
    while (at < length_) {
      const uint64_t end = std::min<uint64_t>(at + kWindow, length_);
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return err_ || received_ >= end; });
        if (err_) return;
      }
      const std::size_t n = static_cast<std::size_t>(end - at);
      void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(at));
      Error e;
      if (p == MAP_FAILED) {
        e = Error::fromErrno(errno, "mmap", path_);
      } else {
        const char* c = static_cast<const char*>(p);
        r.keepStart(c, n);
        e = md.update(c, n);
        ::munmap(p, n);
      }
      std::lock_guard lk(mu_);
      if (e) {
        failLocked(std::move(e));
        return;
      }
      hashed_ = at = end;
      cv_.notify_all();
    }
  }

  ByteStream& in_;
  int fd_;
  std::string path_;
  const uint64_t length_;
  std::string_view first_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t received_ = 0, hashed_ = 0;
  Error err_;
};

// The failure. Its reason goes to the network, so paths under the receive
// folder are named relative to it; the log keeps the whole message.
UploadResult failure(const std::string& root, const std::string& text) {
  if (!text.starts_with(kStalledPrefix)) {  // a stalled body was noted where it was ended
    std::printf("[VeltoSend] 接收失败: %s\n", text.c_str());
    std::fflush(stdout);
  }
  std::string shown = text;
  const std::string prefix = root + "/";
  for (std::size_t at; !root.empty() && (at = shown.find(prefix)) != std::string::npos;) shown.erase(at, prefix.size());
  UploadResult r;
  r.outcome = UploadResult::Outcome::Failed;
  r.error = std::move(shown);
  return r;
}


// ---------------------------------------------------------------- the steps

// A staged body: its staging file (closed) and what the pipeline learned.
struct Staged {
  std::string path;
  Received got;
};

// Streams the body into a new staging file under "<recv>/.tmp", hashing it on
// the way. Nothing is taken before the first body byte is there (no file, no
// ring, no writing task): a body that never comes costs the wait alone. On
// failure the staging file is gone.
Error stageAndHash(ByteStream& in, const std::string& root, Staged& out) {
  char first[kUploadFirstRead];
  long long k = in.read(first, sizeof first);
  if (k < 0) {
    std::string e = in.error();
    return Error(e.empty() ? "read error" : e);
  }
  const std::string stagingDir = root + "/" + kStagingFolder;
  (void)files::makeDirs(stagingDir, 0755);  // a failure shows in the open
  Error err;
  int fd = createStagingFile(stagingDir, out.path, err);
  if (fd < 0) return err;
  const std::string_view head(first, static_cast<std::size_t>(k));
  const std::optional<uint64_t> length = in.declaredLength();
  int reserved = ENOSYS;
  std::optional<ReservationBudget> budget;
  if (k > 0 && length && *length > static_cast<uint64_t>(k)) budget.emplace(*length);
  if (budget && budget->granted()) {
    // The whole length is reserved before the rest of the body is read: a
    // full disk is answered now, not once the body has come.
    reserved = reserveSpace(fd, *length);
    if (reserved != 0 && !reserveUnsupported(reserved)) {
      Error full = Error::fromErrno(reserved, "write", out.path);
      ::close(fd);
      ::unlink(out.path.c_str());
      return full;
    }
  }
  if (reserved == 0)
    out.got = DirectReceive(in, fd, out.path, *length, head).run();
  else
    out.got = ReceivePipeline(in, fd, out.path, head, k == 0).run();
  if (::close(fd) != 0 && !out.got.err) out.got.err = Error::fromErrno(errno, "close", out.path);
  if (out.got.err) {
    ::unlink(out.path.c_str());
    return out.got.err;
  }
  return {};
}

// The earlier copy of this content, when it is still on disk.
std::optional<UploadSeenEntry> storedDuplicate(const ReceiveRecords& records, const std::string& digest) {
  std::optional<UploadSeenEntry> seen = records.lookupUploadSeen(digest);
  if (seen && !seen->path.empty() && isExistingFile(seen->path)) return seen;
  return std::nullopt;
}

struct Placed {
  std::string name;
  std::string path;
};

// Moves the staging file into its type folder under a free, time-stamped
// name. Two uploads of the same name in the same second may be offered the
// same free name: the move never replaces (on any file system), the loser
// asks again.
Error placeInTypeFolder(const std::string& root, const std::string& staging, const ItemNaming& item, Placed& out) {
  const std::string typeDir = root + "/" + item.type;
  (void)files::makeDirs(typeDir, 0755);  // a failure shows in the move
  Error err;
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    out.name = uniqueRecvName(typeDir, item.name);
    out.path = typeDir + "/" + out.name;
    err = moveFileNoReplace(staging, out.path);
    if (!err) return {};
    if (err.sysErrno() != EEXIST) break;
  }
  ::unlink(staging.c_str());
  return err;
}

// Content is remembered only once it is stored.
void rememberStored(ReceiveRecords& records, const std::string& digest, const Placed& placed) {
  records.markUploadSeen(digest, placed.name, placed.path);
  records.noteStored();
}

// What a phone sent is offered back to phones in the share area.
void offerToShare(const Placed& placed) {
  if (Error e = linkIntoShare(placed.path, placed.name)) {
    std::printf("[VeltoSend] 放入共享区失败: %s\n", e.message().c_str());
    std::fflush(stdout);
  }
}

// The text of a text item as the clipboard, the notice and the last received
// record get it: the received head when that is all of it, else read back
// from the stored file up to kTextReadBackLimit (cut at a whole character).
std::string receivedText(Received& got, const Placed& placed) {
  if (got.total <= kUploadTextBytes) return std::move(got.text);
  return readTextPrefix(placed.path);
}

// Tells the user: a text is copied to the clipboard (when clip sync is on);
// the item is reported, a text with its preview. Returns the text of a text
// item.
std::string announce(ReceiveRecords& records, const std::string& direction, const std::string& type, const Placed& placed,
                     Received& got) {
  ReceivedItem item{direction, type, placed.name, {}};
  if (type != kTypeText) {
    records.reportReceived(item);
    return {};
  }
  std::string content = receivedText(got, placed);
  item.preview = text::clipCodePoints(content, 100, "...");
  if (clipSyncEnabled()) {
    copyToClipboardLater(content);
    records.noteClipSync(content);
  }
  records.reportReceived(item);
  return content;
}

}  // namespace

ItemNaming nameReceivedItem(const std::string& requested, bool fromPhone, std::string_view head) {
  ItemNaming item;
  item.name = safeName(fromPhone ? cleanPhoneName(requested) : requested);
  item.type = classify(item.name);
  if (item.type == kTypeFile) {
    std::string sniffed = sniffBytes(head);
    if (!sniffed.empty()) item.type = sniffed;
  }
  if (nameExt(item.name).empty() && item.type == kTypeImage) item.name += ".jpg";
  return item;
}

UploadResult saveUploadStream(ReceiveRecords& records, ByteStream& in, const std::string& name, const std::string& direction) {
  const std::string root = recvDir();
  Staged staged;
  if (Error e = stageAndHash(in, root, staged)) return failure(root, e.message());
  if (auto seen = storedDuplicate(records, staged.got.digest)) {
    ::unlink(staged.path.c_str());
    UploadResult r;
    r.outcome = UploadResult::Outcome::Duplicate;
    r.saved = seen->name;
    return r;
  }
  const bool fromPhone = direction == "phone";
  const ItemNaming item = nameReceivedItem(name, fromPhone, staged.got.head);
  Placed placed;
  if (Error e = placeInTypeFolder(root, staged.path, item, placed)) return failure(root, e.message());
  rememberStored(records, staged.got.digest, placed);
  if (fromPhone) offerToShare(placed);
  std::string content = announce(records, direction, item.type, placed, staged.got);
  records.setLastReceived(placed.path, placed.name, item.type, content);
  UploadResult r;
  r.outcome = UploadResult::Outcome::Stored;
  r.saved = placed.name;
  r.path = placed.path;
  r.type = item.type;
  return r;
}

std::string readTextPrefix(const std::string& path) {
  std::string out;
  if (!files::readFilePrefix(path, kTextReadBackLimit + 1, out)) return {};
  if (out.size() > kTextReadBackLimit) out = std::string(text::cutAtBytes(out, kTextReadBackLimit));
  return out;
}

// ---------------------------------------------------------------- leftovers

uint64_t reservedUploadBytes() { return gReservedBytes.load(); }

void setReserveSpaceSeam(ReserveSpaceFn fn) {
  std::lock_guard lk(gReserveSeamMu);
  gReserveSeam = std::move(fn);
}

void cleanStaleStaging() {
  cleanStaleStagingIn(recvDir() + "/" + kStagingFolder, gProcessStart);
  cleanStaleStagingIn(shareDir(), gProcessStart, kShareTempPrefix);
  for (const char* type : {kTypeImage, kTypeVideo, kTypeText, kTypeFile})
    cleanStaleStagingIn(recvDir() + "/" + type, gProcessStart, kMoveTempPrefix);
}

int cleanStaleStagingIn(const std::string& stagingDir, std::chrono::system_clock::time_point before,
                        std::string_view prefix) {
  DIR* d = ::opendir(stagingDir.c_str());
  if (!d) return 0;
  const auto cut = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() < prefix.size() + 5 || n.substr(0, prefix.size()) != prefix || n.substr(n.size() - 5) != ".part")
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (mtime >= cut) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace vs
