/*
 * Swaps a new program file into the place of the running one and restarts the process from it.
 * Control runs from applyDownloadedUpdate through applyUnixBinaryUpdate to replaceExecutable, then
 * execSelfUnix, with posix_spawn as the fallback when the exec returns. Both ways of restarting
 * build their argument and environment lists from the same helpers, so the new program sees the
 * same input either way.
 */
#include "update/install.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "store/fileops.h"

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

Error replaceExecutable(const std::string& package, const std::string& executable, const RenameFunc& renameIn) {
  auto rename = renameIn ? renameIn : RenameFunc([](const char* a, const char* b) { return ::rename(a, b); });
  const std::string fresh = executable + ".new", old = executable + ".bak";
  ::unlink(fresh.c_str());
  ::unlink(old.c_str());
  if (Error e = copyFile(package, fresh)) {
    ::unlink(fresh.c_str());
    return e;
  }
  // copyFile creates its target without execute permission.
  if (::chmod(fresh.c_str(), 0755) != 0) {
    // The error is built before unlink, which may overwrite errno.
    Error e = Error::fromErrno(errno, "chmod", fresh);
    ::unlink(fresh.c_str());
    return e;
  }
  if (rename(executable.c_str(), old.c_str()) != 0) {
    Error e = Error::fromErrno(errno, "rename", executable);
    ::unlink(fresh.c_str());
    return e;
  }
  if (rename(fresh.c_str(), executable.c_str()) != 0) {
    // The rollback calls ::rename directly, so a failing renameIn can't block it.
    Error e = Error::fromErrno(errno, "rename", fresh);
    ::rename(old.c_str(), executable.c_str());
    ::unlink(fresh.c_str());
    return e;
  }
  ::unlink(old.c_str());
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
  // Runs only after a successful swap, so a failed one leaves the services up.
  if (beforeRestart) beforeRestart();
  Error execErr = execSelfUnix(executable);
  std::fprintf(stderr, "[维托速递] 重启失败, 改为启动新进程: %s\n", execErr.message().c_str());
  std::vector<std::string> args = ownArguments();
  if (args.empty()) args.push_back(executable);
  args[0] = executable;
  std::vector<std::string> env = environmentAfterUpdate();
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return Error::fromErrno(rc, "spawn", executable);
  // Leaves without running atexit handlers or static destructors.
  std::_Exit(0);
}

Error applyDownloadedUpdate(const std::string& package, const std::string& executable, bool,
                            const std::function<void()>& beforeRestart) {
  // An empty path would turn the work files into ".new" and ".bak" in the current directory.
  if (executable.empty()) return Error("无法定位当前程序路径");
  return applyUnixBinaryUpdate(package, executable, beforeRestart);
}

}  // namespace vs
