// Installing a downloaded, verified update: the new executable goes in place
// of the running one by one rename (the old one kept beside it until the new
// one has come up), then the process becomes the new version.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace vs {

// The system calls of the switch; tests make one fail, or every one from
// some call on (a process that died there). Empty members are the system's.
struct SwitchCalls {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  std::function<int(const char* from, const char* to)> link;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path)> unlink;
};

// Puts `package` at `executable` with one rename: copied to executable +
// ".new" beside it (so on the same file system), made 0755 and synced; the
// executable kept as executable + ".old" (a second link to it); then the
// ".new" renamed over the executable and the folder synced. Wherever it
// stops, even with the process gone, the executable's path holds the old or
// the new program, whole and executable. A failure before the switch undoes
// what it made; after a switch the ".old" stays until the new program has
// come up (cleanupOldUpdates) or it is put back (restoreKeptExecutable).
Error replaceExecutable(const std::string& package, const std::string& executable, const SwitchCalls& calls = {});

// Puts the ".old" that replaceExecutable kept back at `executable` (one rename).
Error restoreKeptExecutable(const std::string& executable, const SwitchCalls& calls = {});

// Replaces the process image with `executable`, passing this process's own
// arguments and environment plus VELTOSEND_AFTER_UPDATE=1. Returns only when
// that failed.
Error execSelfUnix(const std::string& executable);

// replaceExecutable, then `beforeRestart` (withdraw the advertisement, stop
// the beacon, close the server so the port is free), then execSelfUnix; when
// the exec fails the new executable is started as a child with the same
// arguments and the process exits 0. When that fails too the old executable
// is put back. Returns only on failure.
Error applyUnixBinaryUpdate(const std::string& package, const std::string& executable,
                            const std::function<void()>& beforeRestart);

// The running executable, or "无法定位当前程序路径" when it can't be told;
// then applyUnixBinaryUpdate (bundle archives exist only on another system).
Error applyDownloadedUpdate(const std::string& package, const std::string& executable, bool archive,
                            const std::function<void()>& beforeRestart);

}  // namespace vs
