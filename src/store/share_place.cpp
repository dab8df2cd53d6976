#include "store/share_place.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <random>

#include "base/files.h"
#include "core/config.h"
#include "store/fileops.h"
#include "store/naming.h"

namespace vs {

Error linkIntoShare(const std::string& storedPath, const std::string& name) {
  return linkIntoShareAt(shareDir(), storedPath, name);
}

Error saveShareStream(ByteStream& in, const std::string& name, std::string* stored) {
  return saveShareStreamAt(shareDir(), in, name, stored);
}

namespace {

constexpr int kShareClaimAttempts = 2000;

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
    do rc = place(target);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      if (stored) *stored = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) return Error::fromErrno(errno, "link", target);
  }
  return Error::fromErrno(EEXIST, "link", shareDir + "/" + name);
}

// A hidden file in the share folder for bytes on their way in; the listings
// skip dot files and leftovers are swept at start-up.
int createShareTemp(const std::string& shareDir, std::string& path, Error& err) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = shareDir + "/" + std::string(kShareTempPrefix) + std::to_string(rng() % 10000000000ull) + ".part";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno == EEXIST) continue;
    err = Error::fromErrno(errno, "open", path);
    return -1;
  }
  err = Error("open " + shareDir + "/" + std::string(kShareTempPrefix) + "*.part: too many temporary files");
  return -1;
}

Error publishShareTemp(const std::string& shareDir, const std::string& tmp, const std::string& name,
                       std::string* stored) {
  Error e = claimShareName(shareDir, name, [&](const std::string& target) { return renameNoReplace(tmp, target); },
                           stored);
  if (e) ::unlink(tmp.c_str());
  return e;
}

}  // namespace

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
  if (Error e = copyFile(storedPath, tmp)) {
    ::unlink(tmp.c_str());
    return e;
  }
  return publishShareTemp(shareDir, tmp, name, stored);
}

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
  if (::close(fd) != 0 && !err) err = Error::fromErrno(errno, "close", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return publishShareTemp(shareDir, tmp, name, stored);
}

}  // namespace vs
