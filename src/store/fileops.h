// File moves and copies shared by receiving and the share area.
#pragma once
#include <cstddef>
#include <string>

#include "base/error.h"

namespace vs {

// Rename, falling back to copy-then-delete (for another volume). When the
// copy fails, its partial target is removed and the source stays.
Error moveFile(const std::string& from, const std::string& to);
// Copies the bytes into a created (or truncated) target, mode 0666 before the
// file-creation mask. Returns the first error among opening, creating and
// copying, else the target's close error. A failed copy may leave a partial
// target; callers remove it.
Error copyFile(const std::string& from, const std::string& to);
// Writes all n bytes to fd, retrying short writes; `path` names the file in
// the error.
Error writeAll(int fd, const char* p, std::size_t n, const std::string& path);

}  // namespace vs
