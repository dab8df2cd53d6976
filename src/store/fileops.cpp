/*
 * Moves and copies files by path, with an Error that is empty on success. A move tries rename
 * first and goes through copyFile only when that fails; copyFile lets the kernel transfer the
 * bytes and otherwise loops over read and writeAll. The source of a move is deleted only after the
 * copy, its close included, has succeeded.
 */
#include "store/fileops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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
    // No progress on a non-empty request would spin here for ever, so it ends as an I/O error.
    if (k == 0) return Error::fromErrno(EIO, "write", path);
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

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
    // Null offsets make the kernel advance both descriptors' own positions, so a fallback after
    // some chunks went through carries on at the first uncopied byte.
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
  if (::close(out) != 0 && !err) err = Error::fromErrno(errno, "close", to);
  ::close(in);
  return err;
}

}  // namespace vs
