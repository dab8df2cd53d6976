// How the native window words its list rows: pure text functions, kept apart
// from the widgets so they can be checked without a display.
#pragma once
#include <cstdint>
#include <string>

#include "store/share.h"

namespace vs::shell {

// A row that shows as a quoted text rather than by its name.
bool isRowText(const FileInfo& row);
// "MM-DD HH:MM" in local time; "" for 0 or less.
std::string fmtMtime(int64_t seconds);
// clipPreview of the whole file; "" when it cannot be read.
std::string textFilePreview(const std::string& path);
// One row of the share list (received false) or of the received list, with
// the folders the item's text file is looked up in.
std::string formatFileRow(const FileInfo& row, bool received, const std::string& recvDir, const std::string& shareDirPath);

}  // namespace vs::shell
