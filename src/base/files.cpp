/*
 * Wraps POSIX calls for folders and small files, reporting failures as an Error or a bool. Saving
 * and cleaning up are two halves of one scheme: the writer fills a hidden temporary file beside
 * the target and renames it over the target, and the cleaner later recognises leftovers by that
 * same name pattern. Both take the folder and the prefix from the same two helpers, so a change to
 * the naming must reach both.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vs::files {
namespace {

// Existing folders keep their mode because chmod follows only a mkdir that succeeded.
Error makeDirsWith(const std::string& path, unsigned mode, bool exactMode) {
  if (path.empty()) return Error::fromErrno(ENOENT, "mkdir", path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno(ENOTDIR, "mkdir", path);
  }
  // Create each missing component from the top down.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    // Acts at each slash and at the end: "/a/b" yields "/a" and then "/a/b". The check for a
    // trailing slash below skips the empty components of "a//b" or "a/".
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) {
      if (exactMode) ::chmod(part.c_str(), static_cast<mode_t>(mode));
      continue;
    }
    // Saved first, since the stat below may overwrite errno. EEXIST is fine for a folder,
    // including one another process made meanwhile; for anything else it is reported as ENOTDIR.
    int err = errno;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error::fromErrno(err == EEXIST ? ENOTDIR : err, "mkdir", part);
  }
  return {};
}

}  // namespace

Error makeDirs(const std::string& path, unsigned mode) { return makeDirsWith(path, mode, false); }

Error makeDirsExactMode(const std::string& path, unsigned mode) { return makeDirsWith(path, mode, true); }

namespace {
// The temporary file beside `path`: "." + its name + "." + six characters.
std::string tempPrefix(const std::string& path) { return "." + path.substr(path.find_last_of('/') + 1) + "."; }
}  // namespace

Error writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  std::string dir = parentDir(path);
  // For "/etc/a.conf" this gives "/etc/.a.conf.XXXXXX". Staying in the target's folder keeps the
  // rename within one file system.
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/" + tempPrefix(path) + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  // Takes the error number by value, so close and unlink cannot change what is reported.
  auto fail = [&](int err, const char* op) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Error::fromErrno(err, op, path);
  };
  // mkostemp creates the file for its owner only; fchmod sets the requested mode without regard to
  // the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "chmod");
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error::fromErrno(err, "close", path);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error::fromErrno(err, "rename", path);
  }
  // Make the rename itself durable; a failure here changes nothing visible.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

int removeStaleAtomicTemps(const std::string& path, long long before) {
  std::string dir = parentDir(path);
  std::string prefix = tempPrefix(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The length must match too: for "config.json" the prefix has 13 characters, so only
    // 19-character names qualify.
    if (n.size() != prefix.size() + 6 || n.substr(0, prefix.size()) != prefix) continue;
    struct stat st {};
    // Not following links means a symbolic link fails the regular-file test and stays.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    long long changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (changed >= before) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// After a read error `out` still holds the bytes read so far, so callers must check the result.
bool readWholeFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool readFilePrefix(const std::string& path, std::size_t limit, std::string& out) {
  out.clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // A 10-byte file with a limit of 4096 needs only an 11-byte buffer; the strict comparison keeps
  // size + 1 within the caller's limit.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) < limit)
    limit = static_cast<std::size_t>(st.st_size) + 1;  // one more to see a file that grew
  out.resize(limit);
  std::size_t got = 0;
  bool ok = true;
  while (got < limit) {
    ssize_t k = ::read(fd, out.data() + got, limit - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  ::close(fd);
  out.resize(ok ? got : 0);
  return ok;
}

std::string parentDir(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // With trailing slashes gone, "/a/b/" gives "/a", "/a" gives "/" and "a" gives ".".
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace vs::files
