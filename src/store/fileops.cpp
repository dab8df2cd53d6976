/*
 * Moves and copies files through raw descriptors, handing failures back as errno or as an Error
 * built from it. A move first tries a plain rename; only EXDEV sends it through copyFile into a
 * claimed temporary name, which is then renamed the same way. The source is unlinked last, so a
 * failure before that leaves it in place.
 */
#include "store/fileops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <random>

namespace vs {

namespace {
// The buffer of a copy the kernel cannot do by itself.
constexpr std::size_t kCopyChunk = 64 * 1024;
}  // namespace

Error writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write", path);
    }
    // Without this a write that makes no progress would loop forever, since n would never shrink.
    if (k == 0) return Error::fromErrno(EIO, "write", path);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

namespace {
std::mutex gRenameSeamMu;
std::function<int(const char*, const char*)> gRenameSeam;

int renameat2NoReplace(const char* from, const char* to) {
  std::function<int(const char*, const char*)> seam;
  {
    std::lock_guard lk(gRenameSeamMu);
    // Copied out so that the function runs without the lock and may itself call
    // setRenameat2ForTesting.
    seam = gRenameSeam;
  }
  if (seam) return seam(from, to);
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
}  // namespace

void setRenameat2ForTesting(std::function<int(const char*, const char*)> fn) {
  std::lock_guard lk(gRenameSeamMu);
  gRenameSeam = std::move(fn);
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2NoReplace(from.c_str(), to.c_str()) == 0) return 0;
  // Only these two errnos lead to the link fallback; others, such as EEXIST or EXDEV, reach the
  // caller unchanged.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link(2) fails with EEXIST where the name is taken: it never replaces.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

Error moveFileNoReplace(const std::string& from, const std::string& to) {
  if (renameNoReplace(from, to) == 0) return {};
  if (errno != EXDEV) return Error::fromErrno(errno, "rename", to);
  // Another volume: the bytes go to a name of our own beside the target
  // first, so that only a whole copy ever takes the target's name.
  const std::string dir = to.substr(0, to.rfind('/') + 1);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    // For "/a/b.txt" dir is "/a/"; with no slash, npos + 1 wraps to 0 and dir is empty, so the
    // name is relative like the target.
    temp = dir + std::string(kMoveTempPrefix) + std::to_string(rng() % 10000000000ull) + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Only a taken name is worth another draw, and the 1001st collision in a row gives up.
    if (errno != EEXIST || attempt >= 1000) return Error::fromErrno(errno, "open", temp);
  }
  // copyFile reopens the claimed name with O_TRUNC, so the empty file holds the name until the
  // bytes arrive.
  if (Error e = copyFile(from, temp)) {
    ::unlink(temp.c_str());
    return e;
  }
  if (renameNoReplace(temp, to) != 0) {
    // Taken before the unlink, which may overwrite errno.
    Error e = Error::fromErrno(errno, "rename", to);
    ::unlink(temp.c_str());
    return e;
  }
  ::unlink(from.c_str());
  return {};
}

Error copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::fromErrno(errno, "open", from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Error e = Error::fromErrno(errno, "open", to);
    ::close(in);
    return e;
  }
  Error err;
  // In-kernel copy where the file systems allow it, else through a buffer.
  bool fallback = false;
  for (;;) {
    // Null offsets make the call advance both descriptors' own positions, so the buffered loop
    // below carries on from where the kernel stopped.
    ssize_t k = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (k > 0) continue;
    if (k == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
      fallback = true;
    } else {
      err = Error::fromErrno(errno, "write", to);
    }
    break;
  }
  if (fallback) {
    auto buf = std::make_unique<char[]>(kCopyChunk);
    for (;;) {
      ssize_t k = ::read(in, buf.get(), kCopyChunk);
      if (k < 0) {
        if (errno == EINTR) continue;
        err = Error::fromErrno(errno, "read", from);
        break;
      }
      if (k == 0) break;
      if ((err = writeAll(out, buf.get(), static_cast<std::size_t>(k), to))) break;
    }
  }
  // A close error counts only when nothing failed earlier, so the first cause is the one reported.
  if (::close(out) != 0 && !err) err = Error::fromErrno(errno, "close", to);
  ::close(in);
  return err;
}

}  // namespace vs
