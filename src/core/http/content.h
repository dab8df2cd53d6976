// The content server: files with byte ranges, conditional requests, HEAD,
// content types and folder listings. Bytes go out with sendfile(2).
#pragma once
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"

namespace vs::http {

struct ContentOptions {
  std::string contentType;  // empty: by extension, then by the first 512 bytes
  std::string disposition;  // a whole Content-Disposition value, or empty
};

// Serves an open regular file: Last-Modified and a strong ETag (unless the
// handler set one), the conditional headers in their standard order
// (If-Match and If-Unmodified-Since: 412; If-None-Match and
// If-Modified-Since: 304 on GET and HEAD, If-None-Match 412 otherwise),
// If-Range by tag or date, single and multiple ranges (206,
// multipart/byteranges), 416 for unsatisfiable ranges.
void serveContent(Request& req, Response& res, const std::string& name, std::time_t mtime, int fd, uint64_t size,
                  const ContentOptions& opts = {});

// Opens and serves one file by path; 404/403/500 replies as a file server
// gives them. A folder at that path is refused with 404.
void serveFilePath(Request& req, Response& res, const std::string& path, const ContentOptions& opts = {});

// Serves `rel` (a cleaned path, "/" for the top) below the folder `root`:
// files, folder listings, index.html, and the usual slash redirects.
void serveDir(Request& req, Response& res, const std::string& root, const std::string& rel);

// The media type for a file name by its extension ("" when unknown). The
// store installs its fuller table at start-up.
std::string mimeByName(const std::string& name);
void setMimeLookup(std::function<std::string(const std::string& name)> lookup);
// Media type from the first bytes of content.
std::string sniffContentType(std::string_view head);

// Parses a Range header against a size. Returns false for a malformed or
// unsatisfiable header (answer 416); an empty list means "send it whole".
struct ByteRange {
  uint64_t start, length;
};
bool parseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out);

// Escapes text for HTML.
std::string htmlEscape(std::string_view s);

// Static files from the folder below the route's prefix, fixed when the table
// is built (the folder is created then).
Handler makeStaticHandler(std::string prefix, std::string dir);

}  // namespace vs::http
