#include "update/install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace vs {

namespace {

constexpr const char* kAfterUpdate = "VELTOSEND_AFTER_UPDATE=1";

// This process's arguments as the kernel recorded them.
std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  std::string raw;
  if (!files::readWholeFile("/proc/self/cmdline", raw)) return args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Each NUL ends one argument: "app\0-p\0" gives substr(0, 3) = "app" and substr(4, 2) = "-p".
    // Adjacent NULs give an empty argument, which is kept so later ones hold their position.
    if (raw[i] != '\0') continue;
    args.push_back(raw.substr(start, i - start));
    start = i + 1;
  }
  if (start < raw.size()) args.push_back(raw.substr(start));
  return args;
}

// The environment with VELTOSEND_AFTER_UPDATE=1 in place of any earlier value.
std::vector<std::string> environmentAfterUpdate() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // 23 is the length of the name including "=", so a longer name that merely starts the same is
    // kept.
    if (std::strncmp(*e, "VELTOSEND_AFTER_UPDATE=", 23) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back(kAfterUpdate);
  return env;
}

// The result borrows the strings' buffers: v must outlive it and stay unchanged. The closing
// nullptr is the terminator execve and posix_spawn require.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// The members of `calls`, the system's where one is empty.
struct Calls {
  explicit Calls(const SwitchCalls& c) : c_(c) {}
  int open(const char* p, int flags, mode_t mode) const { return c_.open ? c_.open(p, flags, mode) : ::open(p, flags, mode); }
  ssize_t write(int fd, const void* d, size_t n) const { return c_.write ? c_.write(fd, d, n) : ::write(fd, d, n); }
  int fchmod(int fd, mode_t m) const { return c_.fchmod ? c_.fchmod(fd, m) : ::fchmod(fd, m); }
  int fsync(int fd) const { return c_.fsync ? c_.fsync(fd) : ::fsync(fd); }
  int close(int fd) const { return c_.close ? c_.close(fd) : ::close(fd); }
  int link(const char* a, const char* b) const { return c_.link ? c_.link(a, b) : ::link(a, b); }
  int rename(const char* a, const char* b) const { return c_.rename ? c_.rename(a, b) : ::rename(a, b); }
  int unlink(const char* p) const { return c_.unlink ? c_.unlink(p) : ::unlink(p); }
  const SwitchCalls& c_;
};

// Copies the package into a new file `fresh` (never one that is there, nor
// through a link), 0755 and on disk once this returns.
Error writeFresh(const Calls& sys, const std::string& package, const std::string& fresh) {
  int in = sys.open(package.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return Error::fromErrno(errno, "open", package);
  int out = sys.open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    Error e = Error::fromErrno(errno, "open", fresh);
    sys.close(in);
    return e;
  }
  Error err;
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::fromErrno(errno, "read", package);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = sys.write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = Error::fromErrno(w < 0 ? errno : EIO, "write", fresh);
        break;
      }
      done += w;
    }
    if (err) break;
  }
  sys.close(in);
  if (!err && sys.fchmod(out, 0755) != 0) err = Error::fromErrno(errno, "chmod", fresh);
  if (!err && sys.fsync(out) != 0) err = Error::fromErrno(errno, "fsync", fresh);
  if (sys.close(out) != 0 && !err) err = Error::fromErrno(errno, "close", fresh);
  return err;
}

// The folder's entries on disk, so that a crash after the switch does not
// bring the old name back. Its failure changes nothing that was done.
void syncFolder(const Calls& sys, const std::string& executable) {
  std::string dir = std::filesystem::path(executable).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  sys.fsync(fd);
  sys.close(fd);
}

}  // namespace

Error replaceExecutable(const std::string& package, const std::string& executable, const SwitchCalls& calls) {
  const Calls sys(calls);
  const std::string fresh = executable + ".new", kept = executable + ".old";
  // What a crashed run left.
  sys.unlink(fresh.c_str());
  sys.unlink(kept.c_str());
  if (Error e = writeFresh(sys, package, fresh)) {
    sys.unlink(fresh.c_str());
    return e;
  }
  if (sys.link(executable.c_str(), kept.c_str()) != 0) {
    Error e = Error::fromErrno(errno, "link", executable);
    sys.unlink(fresh.c_str());
    return e;
  }
  // The switch: the executable's path names the old file until this
  // returns and the new one after.
  if (sys.rename(fresh.c_str(), executable.c_str()) != 0) {
    Error e = Error::fromErrno(errno, "rename", fresh);
    sys.unlink(fresh.c_str());
    sys.unlink(kept.c_str());
    return e;
  }
  syncFolder(sys, executable);
  return {};
}

Error restoreKeptExecutable(const std::string& executable, const SwitchCalls& calls) {
  const Calls sys(calls);
  const std::string kept = executable + ".old";
  if (sys.rename(kept.c_str(), executable.c_str()) != 0) return Error::fromErrno(errno, "rename", kept);
  syncFolder(sys, executable);
  return {};
}

Error execSelfUnix(const std::string& executable) {
  std::vector<std::string> args = ownArguments();
  if (args.empty()) args.push_back(executable);
  std::vector<std::string> env = environmentAfterUpdate();
  auto argv = pointers(args);
  auto envp = pointers(env);
  // The new image inherits the calling thread's signal mask: it starts with
  // none blocked, as a fresh start would.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(executable.c_str(), argv.data(), envp.data());
  return Error::fromErrno(errno, "exec", executable);
}

Error applyUnixBinaryUpdate(const std::string& package, const std::string& executable,
                            const std::function<void()>& beforeRestart) {
  if (Error e = replaceExecutable(package, executable)) return e;
  if (beforeRestart) beforeRestart();
  Error execErr = execSelfUnix(executable);
  std::fprintf(stderr, "[VeltoSend] 重启失败, 改为启动新进程: %s\n", execErr.message().c_str());
  std::vector<std::string> args = ownArguments();
  if (args.empty()) args.push_back(executable);
  args[0] = executable;
  std::vector<std::string> env = environmentAfterUpdate();
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) {
    // The new program does not start here at all: the old one goes back.
    Error e = Error::fromErrno(rc, "spawn", executable);
    if (Error r = restoreKeptExecutable(executable))
      std::fprintf(stderr, "[VeltoSend] 无法恢复旧版本: %s\n", r.message().c_str());
    return e;
  }
  std::_Exit(0);
}

Error applyDownloadedUpdate(const std::string& package, const std::string& executable, bool,
                            const std::function<void()>& beforeRestart) {
  // An empty path would turn the work files into ".new" and ".bak" in the current directory.
  if (executable.empty()) return Error("无法定位当前程序路径");
  return applyUnixBinaryUpdate(package, executable, beforeRestart);
}

}  // namespace vs
