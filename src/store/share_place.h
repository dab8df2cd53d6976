// Placing items in the share area ("ToPhone"): a name is claimed atomically
// (a hard link, or a no-replace rename of a finished temporary file), so an
// existing share item is never written to or replaced, phones never list a
// half-written item, and a name another writer took meanwhile moves on to the
// next free one.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/bytestream.h"
#include "store/fileops.h"

namespace vs {

// Temporary files in the share folder begin with this prefix.
inline constexpr std::string_view kShareTempPrefix = kMoveTempPrefix;
inline constexpr std::size_t kShareCopyChunk = 256 * 1024;

// Puts a stored file into the share area under uniqueShareName(name): a hard
// link, or a copy when linking fails. linkIntoShareAt takes the share folder.
// `stored` receives the name used.
Error linkIntoShare(const std::string& storedPath, const std::string& name);
Error linkIntoShareAt(const std::string& shareDir, const std::string& storedPath, const std::string& name,
                      std::string* stored = nullptr);
// Stores a stream in the share area under uniqueShareName(name): written to a
// hidden temporary file first, then claimed as above. On failure nothing is
// left behind.
Error saveShareStream(ByteStream& in, const std::string& name, std::string* stored);
Error saveShareStreamAt(const std::string& shareDir, ByteStream& in, const std::string& name, std::string* stored);

}  // namespace vs
