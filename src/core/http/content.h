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

// Everything this server sends from disk was put there by a user or a peer,
// so such content never runs as one of our pages: every reply carries
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox" (no
// script runs; a document gets an opaque origin). It goes out inline only
// when its bytes and its name both say it is a passive type (PNG, JPEG, GIF,
// WebP, BMP; audio and video); SVG, HTML, XML and everything else go out as
// attachments. Its type follows the bytes wherever the name contradicts them.
struct ContentOptions {
  std::string contentType;   // the type the name claims; empty: by extension
  std::string downloadName;  // the attachment's file name; empty: the served name
  bool attachment = false;   // always an attachment, whatever the type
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
void serveDir(Request& req, Response& res, const std::string& root, const std::string& rel,
              const ContentOptions& fileOpts = {});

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

// The headers every reply with content from outside carries.
void setForeignContentHeaders(Response& res);

// A Content-Disposition value for `name` (RFC 6266): "attachment" or
// "inline", a quoted ASCII fallback name, and the exact name as
// filename*=UTF-8''... when the fallback had to differ from it.
std::string contentDisposition(std::string_view kind, std::string_view name);

// Whether a media type is one a browser shows without running anything:
// the common image formats, audio and video.
bool isPassiveType(std::string_view type);

// Escapes text for HTML.
std::string htmlEscape(std::string_view s);

}  // namespace vs::http
