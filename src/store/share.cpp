#include "store/share.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "core/config.h"
#include "core/events.h"
#include "store/disk.h"
#include "store/listing_cache.h"
#include "store/naming.h"
#include "store/share_place.h"

namespace vs {

namespace {

// ---- per-file content cache -------------------------------------------------

// What listing derives from a file's bytes, valid while the file keeps its
// identity (device and inode: every name of a hard-linked file shares it),
// size and times.
struct ContentFacts {
  int64_t size = 0;
  struct timespec mtim {};
  struct timespec ctim {};
  std::string sniffed;  // sniffPath answer (for files typed "file" by name)
  std::string preview;
};

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  size_t operator()(const FileKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(k.dev));
  }
};

constexpr size_t kFactsCacheMax = 200000;

struct FactsCache {
  std::mutex mu;
  std::unordered_map<FileKey, ContentFacts, FileKeyHash> byFile;
};

bool sameFile(const ContentFacts& f, const struct stat& st) {
  return f.size == st.st_size && f.mtim.tv_sec == st.st_mtim.tv_sec && f.mtim.tv_nsec == st.st_mtim.tv_nsec &&
         f.ctim.tv_sec == st.st_ctim.tv_sec && f.ctim.tv_nsec == st.st_ctim.tv_nsec;
}

// The whole content of a small file; "" on a read error.
std::string readPreview(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  char buf[kPreviewLimit];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= static_cast<size_t>(kPreviewLimit)) break;  // grew since stat
  }
  ::close(fd);
  return out;
}

std::string sniffAt(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  char head[16];
  ssize_t n;
  do n = ::read(fd, head, sizeof head);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return sniffBytes(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
}

struct Pending {
  size_t row;
  struct stat st;
  bool wantSniff, wantPreview;
};

// The folder's own modification and change times; false when unreadable.
bool folderTime(const std::string& dir, struct timespec& mt, struct timespec& ct) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  mt = st.st_mtim;
  ct = st.st_ctim;
  return true;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// ---- encoding ---------------------------------------------------------------

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0, run = 0;  // s[run, i) is copied as it stands
  auto flush = [&] {
    if (i > run) out.append(s.data() + run, i - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t w = text::utf8SeqLen(s, i);
      if (w != 0) {
        i += w;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

// With `type` set, that text stands in for the row's own type.
static void appendFileInfo(std::string& out, const FileInfo& f, const std::string* type = nullptr) {
  if (!type) type = &f.type;
  out += "{\"name\":";
  appendJSONString(out, f.name);
  out += ",\"size\":";
  out += std::to_string(f.size);
  out += ",\"mtime\":";
  out += std::to_string(f.mtime);
  if (!type->empty()) {
    out += ",\"type\":";
    appendJSONString(out, *type);
  }
  if (!f.preview.empty()) {
    out += ",\"preview\":";
    appendJSONString(out, f.preview);
  }
  if (!f.pulled.empty()) {
    out += ",\"pulled\":[";
    for (size_t i = 0; i < f.pulled.size(); ++i) {
      if (i) out.push_back(',');
      appendJSONString(out, f.pulled[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::string encodeFileInfo(const FileInfo& f) {
  std::string out;
  appendFileInfo(out, f);
  return out;
}

std::string encodeListing(const Listing& l) {
  std::string out;
  out.reserve(l.size() * 96 + 2);
  out.push_back('[');
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out.push_back(',');
    appendFileInfo(out, l[i]);
  }
  out.push_back(']');
  return out;
}

// ---- listings ---------------------------------------------------------------

// The row for one entry of an open folder; false when it isn't listed (gone,
// a folder, or junk). Entries whose type depends on their bytes, or that
// carry a preview, are noted in `pending`.
static bool readEntry(int dfd, const char* name, Listing& rows, std::vector<Pending>& pending) {
  std::string_view n = name;
  if (isJunkName(n)) return false;
  struct stat st {};
  if (::fstatat(dfd, name, &st, 0) != 0 || S_ISDIR(st.st_mode)) return false;
  FileInfo f;
  f.name = n;
  f.size = st.st_size;
  f.mtime = st.st_mtim.tv_sec;
  f.type = classify(n);
  bool wantSniff = f.type == kTypeFile;
  bool wantPreview = f.type == kTypeText && f.size > 0 && f.size < kPreviewLimit;
  if (wantSniff || wantPreview) pending.push_back({rows.size(), st, wantSniff, wantPreview});
  rows.push_back(std::move(f));
  return true;
}

// Fills in sniffed types and previews: reused for unchanged files, read for
// the rest outside the lock.
static void resolveContentFacts(FactsCache& cache, int dfd, Listing& rows, const std::vector<Pending>& pending) {
  if (pending.empty()) return;
  std::vector<size_t> misses;
  {
    std::lock_guard lk(cache.mu);
    for (size_t i = 0; i < pending.size(); ++i) {
      auto it = cache.byFile.find({pending[i].st.st_dev, pending[i].st.st_ino});
      if (it == cache.byFile.end() || !sameFile(it->second, pending[i].st)) {
        misses.push_back(i);
        continue;
      }
      FileInfo& f = rows[pending[i].row];
      if (pending[i].wantSniff && !it->second.sniffed.empty()) f.type = it->second.sniffed;
      if (pending[i].wantPreview) f.preview = it->second.preview;
    }
  }
  std::vector<ContentFacts> learned;
  learned.reserve(misses.size());
  for (size_t i : misses) {
    const Pending& p = pending[i];
    FileInfo& f = rows[p.row];
    ContentFacts facts;
    facts.size = p.st.st_size;
    facts.mtim = p.st.st_mtim;
    facts.ctim = p.st.st_ctim;
    if (p.wantSniff) {
      facts.sniffed = sniffAt(dfd, f.name.c_str());
      if (!facts.sniffed.empty()) f.type = facts.sniffed;
    }
    if (p.wantPreview) {
      facts.preview = readPreview(dfd, f.name.c_str());
      f.preview = facts.preview;
    }
    learned.push_back(std::move(facts));
  }
  if (misses.empty()) return;
  std::lock_guard lk(cache.mu);
  if (cache.byFile.size() + misses.size() > kFactsCacheMax) cache.byFile.clear();
  for (size_t k = 0; k < misses.size(); ++k) {
    const struct stat& st = pending[misses[k]].st;
    cache.byFile[{st.st_dev, st.st_ino}] = std::move(learned[k]);
  }
}

// Newest first; equal times in name order. Rows move once.
static Listing newestFirst(Listing rows) {
  std::vector<uint32_t> order(rows.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (rows[a].mtime != rows[b].mtime) return rows[a].mtime > rows[b].mtime;
    return rows[a].name < rows[b].name;
  });
  Listing out;
  out.reserve(rows.size());
  for (uint32_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

// Reads one folder whole.
static Listing readFolder(FactsCache& facts, const std::string& folder) {
  Listing rows;
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return rows;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return rows;
  }
  std::vector<Pending> pending;
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR) continue;  // "." and ".." too
    readEntry(dfd, e->d_name, rows, pending);
  }
  resolveContentFacts(facts, dfd, rows, pending);
  ::closedir(d);
  return newestFirst(std::move(rows));
}

// A folder's earlier listing with the named entries looked at again: after a
// new upload only that file is read, not the whole history beside it.
static Listing updateFolder(FactsCache& facts, const std::string& folder, const Listing& before,
                            const std::vector<std::string>& changed) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return {};
  Listing rows = unchangedEntries(before, changed);
  std::vector<Pending> pending;
  for (const std::string& name : changed) readEntry(dfd, name.c_str(), rows, pending);
  resolveContentFacts(facts, dfd, rows, pending);
  ::close(dfd);
  return newestFirst(std::move(rows));
}

namespace {

// Merges the (newest-first) parts newest first; equal times keep type order.
// Calls emit(part, row) for each row.
template <typename Emit>
void mergeReceived(const std::array<std::shared_ptr<const Listing>, 4>& parts, Emit emit) {
  std::array<size_t, 4> at{};
  for (;;) {
    int best = -1;
    for (int i = 0; i < 4; ++i) {
      if (at[i] >= parts[i]->size()) continue;
      if (best < 0 || (*parts[i])[at[i]].mtime > (*parts[best])[at[best]].mtime) best = i;
    }
    if (best < 0) return;
    emit(best, at[best]++);
  }
}

// One type folder's rows encoded back to back; row i is
// text[starts[i], starts[i + 1]).
struct EncodedPart {
  std::shared_ptr<const Listing> source;
  std::string text;
  std::vector<uint32_t> starts;
};

std::shared_ptr<const EncodedPart> encodePart(std::shared_ptr<const Listing> rows, const std::string& type) {
  auto part = std::make_shared<EncodedPart>();
  part->text.reserve(rows->size() * 120);
  part->starts.reserve(rows->size() + 1);
  for (const FileInfo& f : *rows) {
    part->starts.push_back(static_cast<uint32_t>(part->text.size()));
    appendFileInfo(part->text, f, &type);
  }
  part->starts.push_back(static_cast<uint32_t>(part->text.size()));
  part->source = std::move(rows);
  return part;
}

// The encoded received listing, kept while none of its parts changed; each
// part's rows are kept encoded apart, so a new upload encodes one folder.
struct ReceivedText {
  std::mutex mu;
  std::array<std::shared_ptr<const EncodedPart>, 4> encoded;
  FolderListings::EncodedRows rows;
};

}  // namespace

struct FolderListings::State {
  explicit State(Clock clock) : storage(cache, std::move(clock)) {}
  ListingCache cache;
  StorageUse storage;
  FactsCache facts;
  ReceivedText received;

  std::shared_ptr<const Listing> folder(const std::string& path) {
    return cache.folderListing(
        path, [this](const std::string& f) { return readFolder(facts, f); },
        [this](const std::string& f, const Listing& before, const std::vector<std::string>& changed) {
          return updateFolder(facts, f, before, changed);
        });
  }

  // The four type folders' listings, in type order.
  std::array<std::shared_ptr<const Listing>, 4> receivedParts(const std::string& root) {
    std::array<std::shared_ptr<const Listing>, 4> parts;
    auto dirs = typeDirsAt(root);
    const auto& types = contentTypes();
    for (size_t i = 0; i < parts.size(); ++i) parts[i] = folder(dirs[types[i]]);
    return parts;
  }
};

FolderListings::FolderListings(Clock storageClock) : s_(std::make_unique<State>(std::move(storageClock))) {}
FolderListings::~FolderListings() = default;

ListingCache& FolderListings::cache() { return s_->cache; }

Listing FolderListings::listFiles(const std::string& folder) { return *s_->folder(folder); }

uint64_t FolderListings::usedBytes(const std::string& folder) { return s_->storage.usedBytes(folder); }

void FolderListings::filesChanged() { s_->storage.invalidate(); }

Listing FolderListings::listReceivedAt(const std::string& root) {
  Listing all;
  auto parts = s_->receivedParts(root);
  size_t n = 0;
  for (const auto& p : parts) n += p->size();
  all.reserve(n);
  const auto& types = contentTypes();
  mergeReceived(parts, [&](int part, size_t row) {
    all.push_back((*parts[part])[row]);
    all.back().type = types[part];
  });
  return all;
}

std::shared_ptr<const std::string> FolderListings::encodeReceived() { return encodeReceivedRows().text; }

FolderListings::EncodedRows FolderListings::encodeReceivedRows() {
  auto parts = s_->receivedParts(recvDir());
  auto& r = s_->received;
  std::array<std::shared_ptr<const EncodedPart>, 4> encoded;
  {
    std::lock_guard lk(r.mu);
    bool same = r.rows.text != nullptr;
    for (size_t i = 0; i < parts.size(); ++i) same = same && r.encoded[i] && r.encoded[i]->source == parts[i];
    if (same) return r.rows;
    encoded = r.encoded;
  }
  // Only the folders that changed are encoded again, outside the lock.
  const auto& types = contentTypes();
  size_t bytes = 2, n = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!encoded[i] || encoded[i]->source != parts[i]) encoded[i] = encodePart(parts[i], types[i]);
    bytes += encoded[i]->text.size() + parts[i]->size();
    n += parts[i]->size();
  }
  auto text = std::make_shared<std::string>();
  auto ends = std::make_shared<std::vector<uint32_t>>();
  text->reserve(bytes);
  ends->reserve(n);
  text->push_back('[');
  mergeReceived(parts, [&](int part, size_t row) {
    if (text->size() > 1) text->push_back(',');
    const EncodedPart& e = *encoded[part];
    text->append(e.text, e.starts[row], e.starts[row + 1] - e.starts[row]);
    ends->push_back(static_cast<uint32_t>(text->size()));
  });
  text->push_back(']');
  EncodedRows out{std::move(text), std::move(ends)};
  std::lock_guard lk(r.mu);
  r.encoded = encoded;
  r.rows = out;
  return out;
}

Listing FolderListings::listReceived() { return listReceivedAt(recvDir()); }

ShareArea::ShareArea(FolderListings& listings, AliasLookup aliasLookup)
    : listings_(listings), aliasLookup_(std::move(aliasLookup)) {}

Listing ShareArea::listShareAt(const std::string& shareDir) const {
  Listing l = listings_.listFiles(shareDir);
  std::lock_guard lk(mu_);
  for (auto& f : l) {
    auto it = filePulls_.find(f.name);
    if (it != filePulls_.end()) f.pulled = it->second;
  }
  return l;
}

Listing ShareArea::listShare() const { return listShareAt(shareDir()); }

std::string shareSigFrom(const Listing& l) {
  std::string sig;
  for (const auto& f : l) {
    sig += f.name;
    sig.push_back('#');
    sig += std::to_string(f.mtime);
    sig.push_back(';');
  }
  return sig;
}

// ---- pulls ------------------------------------------------------------------

std::string ShareArea::pullLabel(const std::string& ip) const {
  std::string alias = aliasLookup_ ? aliasLookup_(ip) : deviceAlias(ip);
  if (alias.empty()) alias = "鸿蒙手机";
  return alias + " · " + ip;
}

void ShareArea::noteFilePull(const std::string& name, const std::string& ip) {
  if (name.empty() || ip.empty()) return;
  std::string label = pullLabel(ip);  // reads the configuration: outside the lock
  std::lock_guard lk(mu_);
  auto& labels = filePulls_[name];
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
}

std::vector<std::string> ShareArea::pulledBy(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = filePulls_.find(name);
  return it == filePulls_.end() ? std::vector<std::string>{} : it->second;
}

void ShareArea::forgetPulls(const std::string& name) {
  std::lock_guard lk(mu_);
  filePulls_.erase(name);
}

// ---- routes -------------------------------------------------------------------

void ShareArea::setWaitShareTiming(std::chrono::milliseconds deadline, std::chrono::milliseconds interval) {
  std::lock_guard lk(mu_);
  waitDeadline_ = deadline;
  waitInterval_ = interval;
}

std::optional<ShareSnapshot> ShareArea::waitShareChange(
    const std::string& since, const std::function<bool(std::chrono::milliseconds)>& callerGone) const {
  std::chrono::milliseconds limit, interval;
  {
    std::lock_guard lk(mu_);
    limit = waitDeadline_;
    interval = waitInterval_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string dir = shareDir();

  // The folder's time is read before the listing, so a change that lands
  // while the folder is being listed still counts as a change.
  struct timespec mt {}, ct {};
  if (!folderTime(dir, mt, ct)) mt = ct = {};
  ShareSnapshot snap;
  snap.listing = listings_.listFiles(dir);
  snap.sig = shareSigFrom(snap.listing);

  while (!since.empty() && since == snap.sig && std::chrono::steady_clock::now() < deadline) {
    // Sleep one interval, watching the caller: one that left gets no answer,
    // and its thread is free within one interval.
    const auto tick = std::chrono::steady_clock::now() + interval;
    if (callerGone(interval)) return std::nullopt;
    std::this_thread::sleep_until(tick);
    struct timespec nmt {}, nct {};
    if (!folderTime(dir, nmt, nct)) break;
    if (sameTime(nmt, mt) && sameTime(nct, ct)) continue;
    mt = nmt;
    ct = nct;
    snap.listing = listings_.listFiles(dir);
    snap.sig = shareSigFrom(snap.listing);
  }
  return snap;
}

namespace {

// A listed item of the share folder named exactly `name`: one path element,
// not "." or "..", not hidden (temporary files begin with a dot).
bool existsInShareAsIs(const std::string& share, std::string_view name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string_view::npos) return false;
  struct stat st {};
  return ::lstat((share + "/" + std::string(name)).c_str(), &st) == 0;
}

}  // namespace

ShareItem::ShareItem(ShareItem&& o) noexcept
    : fd(std::exchange(o.fd, -1)), name(std::move(o.name)), path(std::move(o.path)), size(o.size), mtime(o.mtime) {}

ShareItem::~ShareItem() {
  if (fd >= 0) ::close(fd);
}

std::optional<ShareItem> openShareItem(std::string_view requested) {
  namespace fs = std::filesystem;
  const std::string share = fs::path(shareDir()).lexically_normal().string();
  // safeName turns every "/" into "_", drops control characters (NUL among
  // them) and turns dot-only names into a fresh "file_<seconds>" name.
  ShareItem item;
  item.name = existsInShareAsIs(share, requested) ? std::string(requested) : safeName(requested);

  std::string shareSlash = share;
  if (shareSlash.empty() || shareSlash.back() != '/') shareSlash.push_back('/');
  item.path = (fs::path(share) / item.name).lexically_normal().string();
  if (item.path.size() <= shareSlash.size() || item.path.compare(0, shareSlash.size(), shareSlash) != 0 ||
      item.path.find('/', shareSlash.size()) != std::string::npos)
    return std::nullopt;

  // O_NONBLOCK: opening a FIFO someone left here must not hang the caller.
  item.fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (item.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(item.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  item.size = static_cast<uint64_t>(st.st_size);
  item.mtime = st.st_mtime;
  return item;
}

void ShareArea::completeSharePull(const ShareItem& item, const std::string& ip) {
  noteFilePull(item.name, ip);
  if (autoCleanupEnabled()) {
    ::unlink(item.path.c_str());
    forgetPulls(item.name);
    listings_.filesChanged();
    announceChange();
  }
}

Error ShareArea::putStream(ByteStream& in, const std::string& name, std::string* stored) {
  Error err = saveShareStream(in, name, stored);
  if (!err) listings_.filesChanged();
  return err;
}

}  // namespace vs
