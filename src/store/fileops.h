// File moves and copies shared by receiving and the share area.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vs {

// Hidden temporary files of a move or a share copy begin with this prefix;
// listings skip them and leftovers are swept at start-up.
inline constexpr std::string_view kMoveTempPrefix = ".up_";

// rename(2) that never replaces an existing entry: renameat2 with
// RENAME_NOREPLACE, or link + unlink on file systems without it (NFS and
// several FUSE file systems answer EINVAL). 0, or -1 with errno (EEXIST when
// the name is taken).
int renameNoReplace(const std::string& from, const std::string& to);
// Moves a file to `to` without ever replacing an entry there: a rename that
// never replaces, or for another volume a copy into a hidden temporary name
// beside `to` (claimed with O_EXCL), then moved the same way. The error of a
// taken name has sysErrno() EEXIST; on any error the source stays and nothing
// is left at the target.
Error moveFileNoReplace(const std::string& from, const std::string& to);
// Tests stand in for renameat2 (for a file system that lacks
// RENAME_NOREPLACE); empty restores the system call.
void setRenameat2ForTesting(std::function<int(const char* from, const char* to)> fn);
// Copies the bytes into a created (or truncated) target, mode 0666 before the
// file-creation mask. Returns the first error among opening, creating and
// copying, else the target's close error. A failed copy may leave a partial
// target; callers remove it.
Error copyFile(const std::string& from, const std::string& to);
// Writes all n bytes to fd, retrying short writes; `path` names the file in
// the error.
Error writeAll(int fd, const char* p, std::size_t n, const std::string& path);

}  // namespace vs
