// Plain POSIX file helpers.
#pragma once
#include <cstddef>
#include <string>

#include "base/error.h"

namespace vs::files {

// Creates the folder and any missing parents (mkdir -p) with `mode` as the
// umask leaves it; an existing folder is fine and keeps its mode. The error
// names the first folder that could not be made.
Error makeDirs(const std::string& path, unsigned mode);
// makeDirs, but every folder it creates gets exactly `mode`, whatever the
// umask (for folders that must stay private or readable as asked).
Error makeDirsExactMode(const std::string& path, unsigned mode);
// Replaces the file at `path` with `data` so that readers see either the old
// or the whole new content: a temporary file in the same folder, created with
// `mode`, written, flushed to disk and renamed over `path`.
Error writeFileAtomic(const std::string& path, const std::string& data, unsigned mode);
// Removes the temporary files writeFileAtomic left beside `path` when the
// process writing them died, those last changed before `before` (nanoseconds
// since the epoch, read from CLOCK_REALTIME_COARSE, the clock file times come
// from, so that a save started after `before` is never taken for a dead one
// and one killed a moment before is not kept). Returns how many went.
int removeStaleAtomicTemps(const std::string& path, long long before);
// Reads the whole file into `out`. False on an open or read error.
bool readWholeFile(const std::string& path, std::string& out);
// Reads at most `limit` leading bytes of the file into `out` (never more, so
// a huge file costs no more memory than the limit). False on an open or read
// error.
bool readFilePrefix(const std::string& path, std::size_t limit, std::string& out);
// The folder that holds `path` ("/" for a top-level item, "." for a bare
// name); trailing slashes are ignored.
std::string parentDir(const std::string& path);

}  // namespace vs::files
