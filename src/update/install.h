// Installing a downloaded, verified update: the new executable goes in place
// of the running one (the old one kept beside it until the switch succeeded,
// and moved back when it fails), then the process becomes the new version.
#pragma once
#include <functional>
#include <string>

#include "base/error.h"

namespace vs {

// The rename the switch uses (tests make one fail).
using RenameFunc = std::function<int(const char* from, const char* to)>;

// Copies `package` to executable + ".new" (mode 0755), moves the executable
// to ".bak", the ".new" into its place, and deletes the ".bak". Every failing
// step undoes what it prepared; a failed final rename restores the old
// executable. Nothing is left beside the executable on any path.
Error replaceExecutable(const std::string& package, const std::string& executable, const RenameFunc& rename = {});

// Replaces the process image with `executable`, passing this process's own
// arguments and environment plus VELTOSEND_AFTER_UPDATE=1. Returns only when
// that failed.
Error execSelfUnix(const std::string& executable);

// replaceExecutable, then `beforeRestart` (withdraw the advertisement, stop
// the beacon, close the server so the port is free), then execSelfUnix; when
// the exec fails the new executable is started as a child with the same
// arguments and the process exits 0. Returns only on failure.
Error applyUnixBinaryUpdate(const std::string& package, const std::string& executable,
                            const std::function<void()>& beforeRestart);

// The running executable, or "无法定位当前程序路径" when it can't be told;
// then applyUnixBinaryUpdate (bundle archives exist only on another system).
Error applyDownloadedUpdate(const std::string& package, const std::string& executable, bool archive,
                            const std::function<void()>& beforeRestart);

}  // namespace vs
