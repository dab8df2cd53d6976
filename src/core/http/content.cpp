/*
 * Serves files and folders from disk over HTTP, treating names and bytes as foreign content. A
 * path is opened and checked with fstat, then the open descriptor goes to serveContent, which
 * picks the type, settles the conditional headers and only then sends the whole file, one range or
 * a multipart body. Folders go out as their index.html or as a generated listing, after redirects
 * that fix the trailing slash. The helpers share the response: headers set early are taken back
 * when the reply turns into a 304, a 412 or an error.
 */
#include "base/percent.h"
#include "base/text.h"
#include "core/http/content.h"
#include "core/http/router.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vs::http {

namespace {

std::mutex gMimeMu;
// Guarded by gMimeMu. When set, it replaces the built-in table of mimeByName.
std::function<std::string(const std::string&)> gMimeLookup;

// Closes its descriptor at the end of the scope, which covers the early returns below; -1 means
// there is nothing to close. It must not be copied, since both copies would close the same
// descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void plainError(Response& res, int status, const std::string& text) {
  // These headers may already describe the file that was to be sent, and they would be wrong for
  // an error text. Content-Range is left alone because the 416 reply needs it.
  res.delHeader("Content-Disposition");
  res.delHeader("Last-Modified");
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setStatus(status);
  res.write(text + "\n");
}

// A 304 carries no body, so the headers that describe one go. ETag and Last-Modified stay, which
// lets the client refresh its stored copy.
void notModified(Response& res) {
  res.delHeader("Content-Type");
  res.delHeader("Content-Length");
  res.delHeader("Content-Disposition");
  res.setStatus(304);
}

void preconditionFailed(Response& res) {
  res.delHeader("Content-Disposition");
  res.setStatus(412);
}

// One entity tag of a request header list: its opaque part (quotes
// included) and whether it is weak.
struct EntityTag {
  // A view into the parsed string, not a copy: the header or etag string must outlive the tag.
  std::string_view opaque;
  bool weak = false;
};

// Every value of a header, comma-joined: a list may come split over lines.
std::string headerList(const Request& req, std::string_view name) {
  std::string out;
  for (const auto& [k, v] : req.headers()) {
    if (!iequals(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// Parses `"a", W/"b"` or `*`. A malformed element ends the list: the tags
// before it stay, so a broken header never matches more than it names.
std::vector<EntityTag> parseTags(std::string_view s, bool& any) {
  std::vector<EntityTag> tags;
  any = false;
  size_t i = 0;
  auto skipSpaceAndCommas = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
  };
  skipSpaceAndCommas();
  if (i < s.size() && s[i] == '*') {
    size_t j = i + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    // Only a lone star means any. In a list such as `*, "a"` the loop below stops at the star and
    // returns no tags.
    if (j == s.size()) {
      any = true;
      return tags;
    }
  }
  while (i < s.size()) {
    EntityTag t;
    if (s.compare(i, 2, "W/") == 0) {
      t.weak = true;
      i += 2;
    }
    if (i >= s.size() || s[i] != '"') break;
    size_t close = i + 1;
    while (close < s.size() && s[close] != '"') {
      unsigned char c = static_cast<unsigned char>(s[close]);
      if (c < 0x21 || c == 0x7f) break;  // etagc: no controls, spaces or quotes
      ++close;
    }
    if (close >= s.size() || s[close] != '"') break;
    t.opaque = s.substr(i, close - i + 1);
    tags.push_back(t);
    i = close + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Only a comma may follow a tag. For `"a" "b"` the first tag is already stored and the second
    // is never read.
    if (i < s.size() && s[i] != ',') break;
    skipSpaceAndCommas();
  }
  return tags;
}

// Takes the current tag as it stands, without checking its quotes. An empty etag gives an empty
// opaque part, which the callers rule out with their own etag.empty() test.
EntityTag splitTag(std::string_view etag) {
  EntityTag t;
  if (etag.substr(0, 2) == "W/") {
    t.weak = true;
    etag.remove_prefix(2);
  }
  t.opaque = etag;
  return t;
}

// Strong comparison (If-Match, If-Range): both strong and the same.
bool strongMatch(const EntityTag& a, const EntityTag& b) { return !a.weak && !b.weak && a.opaque == b.opaque; }
// Weak comparison (If-None-Match): the same opaque part.
bool weakMatch(const EntityTag& a, const EntityTag& b) { return a.opaque == b.opaque; }

// The conditional headers in the order that makes them agree (If-Match, then
// If-Unmodified-Since, then If-None-Match, then If-Modified-Since; Range with
// If-Range is the caller's). `etag` is the current representation's tag, empty
// when it has none. Returns false when the reply has been decided (304/412).
bool checkPreconditions(Request& req, Response& res, std::time_t mtime, const std::string& etag) {
  const bool getOrHead = req.method() == "GET" || req.method() == "HEAD";
  const EntityTag current = splitTag(etag);
  std::time_t t;
  std::string im = headerList(req, "If-Match");
  // An If-Match with any text switches If-Unmodified-Since off, even when its tags are malformed;
  // in that case nothing matches and the reply is 412.
  if (!text::trimAsciiSpace(im).empty()) {
    bool any = false;
    std::vector<EntityTag> tags = parseTags(im, any);
    bool match = any;
    for (const auto& tag : tags)
      if (!etag.empty() && strongMatch(tag, current)) match = true;
    if (!match) {
      preconditionFailed(res);
      return false;
    }
  } else {
    std::string ius = req.header("If-Unmodified-Since");
    // An mtime of zero or less means the time is unknown, so the date conditions are passed over.
    // A date that doesn't parse is ignored in the same way.
    if (!ius.empty() && mtime > 0 && parseHTTPDate(ius, t) && mtime > t) {
      preconditionFailed(res);
      return false;
    }
  }
  std::string inm = headerList(req, "If-None-Match");
  if (!text::trimAsciiSpace(inm).empty()) {
    bool any = false;
    std::vector<EntityTag> tags = parseTags(inm, any);
    bool match = any;
    for (const auto& tag : tags)
      if (!etag.empty() && weakMatch(tag, current)) match = true;
    if (match) {
      // For a read, a match means the client already has this content. For other methods the
      // header asks that no such representation exist, so a match refuses the request.
      if (getOrHead) notModified(res);
      else preconditionFailed(res);
      return false;
    }
  } else if (getOrHead) {
    std::string ims = req.header("If-Modified-Since");
    // Not later counts as unmodified: with an mtime of 1000, a header date of 1000 or 1001 gives
    // 304 and 999 sends the file.
    if (!ims.empty() && mtime > 0 && parseHTTPDate(ims, t) && mtime <= t) {
      notModified(res);
      return false;
    }
  }
  return true;
}

// Whether a Range may be honoured under the request's If-Range: a strong
// tag equal to the current one, or exactly the file's modification time.
bool ifRangeHolds(const Request& req, std::time_t mtime, const std::string& etag) {
  std::string ir = text::trimAsciiSpace(req.header("If-Range"));
  if (ir.empty()) return true;
  if (ir[0] == '"' || ir.rfind("W/", 0) == 0) {
    bool any = false;
    std::vector<EntityTag> tags = parseTags(ir, any);
    // If-Range holds one tag, not a list, and a weak tag never passes: W/"a" against "a" fails,
    // and serveContent then sends the whole file.
    return tags.size() == 1 && !etag.empty() && strongMatch(tags[0], splitTag(etag));
  }
  std::time_t t;
  return parseHTTPDate(ir, t) && mtime > 0 && t == mtime;
}

// A strong tag for an open file: it changes whenever the file is replaced
// (inode), grows or shrinks (size) or is written (time to the nanosecond).
std::string fileETag(int fd) {
  struct stat st {};
  // An empty result means there is no tag; serveContent then sets no ETag, and tag comparisons
  // fail.
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  char buf[96];
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // Three 64-bit numbers take at most 48 hex digits, so with quotes, dashes and the final zero the
  // text needs 53 of the 96 bytes.
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(ns));
  return buf;
}

std::string randomBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1)
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// The media type without parameters, in lower case.
std::string baseType(std::string_view t) {
  size_t semi = t.find(';');
  return text::asciiLower(text::trimAsciiSpace(t.substr(0, semi)));
}

bool isImageType(std::string_view base) { return base.rfind("image/", 0) == 0; }
bool isMediaType(std::string_view base) { return base.rfind("video/", 0) == 0 || base.rfind("audio/", 0) == 0; }

// Types whose bytes carry a signature strong enough to overrule a name.
bool hasStrongSignature(std::string_view base) {
  return isImageType(base) || isMediaType(base) || base == "application/pdf";
}

// How a file from outside goes out: its type and whether it may be shown inline.
struct ForeignType {
  std::string type;
  bool inlineOK = false;
};

ForeignType foreignType(int fd, const std::string& nameType) {
  char head[512];
  // pread leaves the file offset where it was. A failed read counts as no bytes, which
  // sniffContentType reports as plain text.
  ssize_t k = ::pread(fd, head, sizeof head, 0);
  const std::string bytesType = sniffContentType(std::string_view(head, k > 0 ? static_cast<size_t>(k) : 0));
  const std::string byName = baseType(nameType), byBytes = baseType(bytesType);
  ForeignType out;
  // Shown inline only when the name and the bytes agree on a passive kind.
  if (isPassiveType(byName) && isPassiveType(byBytes)) {
    if (isImageType(byName) && isImageType(byBytes)) {
      out.inlineOK = true;
      out.type = bytesType;  // the bytes name the image format exactly
    } else if (isMediaType(byName) && isMediaType(byBytes)) {
      out.inlineOK = true;
      out.type = nameType;  // containers say less than names do (MP4 or QuickTime, audio or video)
    }
  }
  if (!out.inlineOK) {
    // Strong bytes overrule the name, weak ones don't. A file named x.html that holds a PNG goes
    // out as image/png, while x.png holding HTML keeps image/png; both are sent as attachments
    // because name and bytes disagree.
    const bool contradicted = hasStrongSignature(byBytes) && byBytes != byName;
    out.type = contradicted || nameType.empty() ? bytesType : nameType;
  }
  return out;
}

}  // namespace

// nosniff holds the browser to the declared type, and the sandbox policy makes a document opened
// from here run without scripts and in an origin of its own. It has to be set on listings as well
// as files.
void setForeignContentHeaders(Response& res) {
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Security-Policy", "sandbox");
}

// Decides what foreignType may show inline, so a type added here must be one that cannot run
// script. SVG can, and image/svg+xml is therefore absent from the list.
bool isPassiveType(std::string_view type) {
  const std::string base = baseType(type);
  static constexpr std::string_view kImages[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"};
  for (std::string_view t : kImages)
    if (base == t) return true;
  return isMediaType(base);
}

// Builds a plain filename and, only when that had to differ from the real name, a filename* with
// the exact bytes. For "é.txt" (bytes C3 A9 for the first letter) the result holds
// filename="_.txt" and filename*=UTF-8''%C3%A9.txt. An empty name gives the kind alone.
std::string contentDisposition(std::string_view kind, std::string_view name) {
  // The fallback: printable ASCII, with no quote or backslash (a quoted
  // string's escapes are read differently by different clients); each
  // other character, a whole UTF-8 sequence at a time, becomes "_".
  std::string fallback;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      size_t j = 1;
      while (j < len && i + j < name.size() && (static_cast<unsigned char>(name[i + j]) & 0xC0) == 0x80) ++j;
      // Counts just the continuation bytes that are really there, so a cut-off sequence becomes
      // one "_" and does not swallow the plain character after it.
      len = j;
    }
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    fallback += plain ? static_cast<char>(c) : '_';
    i += len;
  }
  std::string out(kind);
  if (name.empty()) return out;
  out += "; filename=\"" + fallback + "\"";
  if (fallback == name) return out;
  // filename*: every byte outside RFC 8187's attr-char percent-encoded.
  static constexpr std::string_view kAttrChar = "!#$&+-.^_`|~";
  out += "; filename*=UTF-8''";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kAttrChar.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Escapes both kinds of quote as well, so the result fits inside an attribute value; dirList
// relies on that for href.
std::string htmlEscape(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&#34;"; break;
      case '\'': o += "&#39;"; break;
      default: o.push_back(c);
    }
  }
  return o;
}

void setMimeLookup(std::function<std::string(const std::string&)> lookup) {
  std::lock_guard lk(gMimeMu);
  gMimeLookup = std::move(lookup);
}

std::string mimeByName(const std::string& name) {
  {
    std::lock_guard lk(gMimeMu);
    // The lookup runs with gMimeMu held, so it must not call setMimeLookup or mimeByName. Its
    // answer is final: an empty one does not fall through to the table.
    if (gMimeLookup) return gMimeLookup(name);
  }
  // The last dot decides, in any letter case: "a.tar.ZIP" is looked up as ".zip". An empty result
  // leaves the choice to the file's bytes in foreignType.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = text::asciiLower(name.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},           {".zip", "application/zip"},
      {".mp4", "video/mp4"},                 {".mov", "video/quicktime"},
      {".xml", "text/xml; charset=utf-8"},   {".wasm", "application/wasm"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return {};
}

std::string sniffContentType(std::string_view b) {
  // Tests the fixed signatures first, then markup, then control bytes, so a binary format is
  // settled before the text rules see it.
  b = b.substr(0, std::min<size_t>(b.size(), 512));
  auto starts = [&](std::string_view p) { return b.size() >= p.size() && std::memcmp(b.data(), p.data(), p.size()) == 0; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  // In these containers a 4-byte box size comes first, so the mark sits at offset 4 and the brand
  // at 8. Unlisted brands count as MP4 video.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    std::string_view brand = b.substr(8, 4);
    if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
    if (brand == "qt  ") return "video/quicktime";
    return "video/mp4";
  }
  // BMP: "BM", the file size, two reserved words that are zero.
  if (b.size() >= 14 && starts("BM") && b.substr(6, 4) == std::string_view("\0\0\0\0", 4)) return "image/bmp";
  if (starts("\x1a\x45\xdf\xa3")) return "video/webm";
  if (starts("OggS")) return "audio/ogg";
  if (starts("fLaC")) return "audio/flac";
  if (starts("ID3")) return "audio/mpeg";
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WAVE") return "audio/wav";
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "AVI ") return "video/x-msvideo";
  size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  std::string_view s = b.substr(i);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<P", "<DIV"}) {
    // The byte after the tag must be a space or ">", so "<p>" counts as HTML but "<pre>" does not
    // match "<P". A tag that ends the data has no such byte and does not match.
    if (s.size() > tag.size() && iequals(s.substr(0, tag.size()), tag) &&
        (s[tag.size()] == ' ' || s[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (s.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // Tab, line feed, form feed, carriage return and escape are allowed in text, and so are bytes
  // from 0x80 up. One other control byte makes the data binary.
  for (unsigned char c : b)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// False means that the caller answers 416: the header is malformed, or none of its ranges touches
// the file. True with an empty list means no range was asked for, and the whole file goes out.
// Each range returned has at least one byte and lies inside the file.
bool parseRanges(std::string_view s, uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (s.empty()) return true;
  constexpr std::string_view b = "bytes=";
  if (s.substr(0, b.size()) != b) return false;
  bool noOverlap = false;
  std::string_view rest = s.substr(b.size());
  size_t i = 0;
  // The bound includes rest.size() so that the last element is handled too; i then moves one past
  // it and ends the loop. Empty elements, as in "0-1,,5-6", are skipped.
  while (i <= rest.size()) {
    size_t j = rest.find(',', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string ra = text::trimAsciiSpace(rest.substr(i, j - i));
    i = j + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string::npos) return false;
    std::string start = text::trimAsciiSpace(std::string_view(ra).substr(0, dash));
    std::string end = text::trimAsciiSpace(std::string_view(ra).substr(dash + 1));
    ByteRange r{};
    if (start.empty()) {
      uint64_t n;
      if (end.empty() || !text::parseU64(end, n)) return false;
      // A suffix of no bytes, or of an empty file, names no byte: left as
      // is, it would give an empty range whose last byte lies before its first.
      if (n == 0 || size == 0) {
        noOverlap = true;
        continue;
      }
      // For a file of 1000 bytes, "-200" gives start 800 and length 200, and "-5000" is cut to the
      // whole file.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      uint64_t st;
      if (!text::parseU64(start, st)) return false;
      // A range past the end is dropped, not refused, as long as another one remains: for 1000
      // bytes, "0-9,5000-" yields just the first ten.
      if (st >= size) {
        noOverlap = true;
        continue;
      }
      r.start = st;
      if (end.empty()) {
        r.length = size - st;
      } else {
        uint64_t e;
        if (!text::parseU64(end, e) || st > e) return false;
        // The end is inclusive and is cut to the last byte: with 1000 bytes, "900-2000" becomes
        // 900 to 999, length 100. size is above zero here because st is below it.
        if (e >= size) e = size - 1;
        r.length = e - st + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return false;
  return true;
}

// Reads from fd but does not close it; the caller keeps ownership. Headers that a 304 should carry
// have to be set before checkPreconditions, which may finish the reply.
void serveContent(Request& req, Response& res, const std::string& name, std::time_t mtime, int fd, uint64_t size,
                  const ContentOptions& opts) {
  setForeignContentHeaders(res);
  if (mtime > 0) res.setHeader("Last-Modified", httpDate(mtime));
  const ForeignType ft = foreignType(fd, opts.contentType.empty() ? mimeByName(name) : opts.contentType);
  if (ft.inlineOK && !opts.attachment)
    res.setHeader("Content-Disposition", "inline");
  else
    res.setHeader("Content-Disposition", contentDisposition("attachment", opts.downloadName.empty() ? name : opts.downloadName));
  // A tag set by the caller wins over the one made from the file's metadata, and the same value
  // then serves the preconditions and If-Range.
  std::string etag = res.header("ETag");
  if (etag.empty()) {
    etag = fileETag(fd);
    if (!etag.empty()) res.setHeader("ETag", etag);
  }
  if (!checkPreconditions(req, res, mtime, etag)) return;

  const std::string& ctype = ft.type;
  res.setHeader("Content-Type", ctype);

  std::string rangeHeader = req.header("Range");
  // The client's copy is stale: send it whole.
  if (!rangeHeader.empty() && !ifRangeHolds(req, mtime, etag)) rangeHeader.clear();
  if (req.method() != "GET" && req.method() != "HEAD") rangeHeader.clear();

  std::vector<ByteRange> ranges;
  if (!parseRanges(rangeHeader, size, ranges)) {
    res.setHeader("Content-Range", "bytes */" + std::to_string(size));
    plainError(res, 416, "invalid range: failed to overlap");
    return;
  }
  uint64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // Ranges that add up to more than the file must overlap, so sending it whole is cheaper. For
  // 1000 bytes, "0-,0-" sums to 2000 and gets a plain 200.
  if (sum > size) ranges.clear();

  res.setHeader("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    res.setHeader("Content-Length", std::to_string(size));
    res.setStatus(200);
    res.sendFile(fd, 0, size);
    return;
  }
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    res.setHeader("Content-Range",
                  "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                      std::to_string(size));
    res.setHeader("Content-Length", std::to_string(r.length));
    res.setStatus(206);
    res.sendFile(fd, r.start, r.length);
    return;
  }
  std::string boundary = randomBoundary();
  std::vector<std::string> heads;
  // Content-Length must be known before the first byte goes out, so every part header is built and
  // counted here, and the same strings are written later.
  uint64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    // The line break before a later boundary ends the previous part's data; the first part has
    // none before it.
    std::string h = (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                    std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                    "\r\nContent-Type: " + ctype + "\r\n\r\n";
    total += h.size() + r.length;
    heads.push_back(std::move(h));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();
  res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  res.setHeader("Content-Length", std::to_string(total));
  res.setStatus(206);
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The status and length are already settled, so a failed write can only end the reply, not
    // turn it into an error.
    if (!res.write(heads[i]) || !res.sendFile(fd, ranges[i].start, ranges[i].length)) return;
  }
  res.write(tail);
}

static void openError(Response& res, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    plainError(res, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    plainError(res, 403, "403 Forbidden");
  } else {
    plainError(res, 500, "500 Internal Server Error");
  }
}

void serveFilePath(Request& req, Response& res, const std::string& path, const ContentOptions& opts) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return openError(res, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return openError(res, errno);
  // Type, size and time come from the open descriptor, so they belong to the file being sent even
  // if the path is replaced meanwhile. Folders and devices are answered as not found.
  if (!S_ISREG(st.st_mode)) return openError(res, ENOENT);
  size_t slash = path.rfind('/');
  serveContent(req, res, slash == std::string::npos ? path : path.substr(slash + 1), st.st_mtime, f.fd,
               static_cast<uint64_t>(st.st_size), opts);
}

// A name as a reference relative to its folder. A name like "x:y" would be
// read as a URL with the scheme "x:", so it gets a leading "./".
static std::string relativeRef(const std::string& name) {
  std::string ref = text::escapePath(name);
  size_t colon = ref.find(':');
  // With no slash, find gives npos, which is larger than any position, so the test still holds. A
  // colon after a slash cannot be read as a scheme.
  if (colon != std::string::npos && ref.find('/') > colon) ref = "./" + ref;
  return ref;
}

static void dirList(Request& req, Response& res, const std::string& dir, std::time_t mtime) {
  // Our own markup, but it shows names from outside.
  setForeignContentHeaders(res);
  res.delHeader("Content-Disposition");
  if (mtime > 0) res.setHeader("Last-Modified", httpDate(mtime));
  // Settled before the folder is read, so an unchanged one costs no listing. There is no tag here
  // unless the caller set one.
  if (!checkPreconditions(req, res, mtime, res.header("ETag"))) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    plainError(res, 500, "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // The entry type is missing on some file systems and says nothing of a link's target, so stat
    // follows it. A dangling link is listed as a file.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      isDir = ::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // The slash makes the link point straight at the folder's proper address and spares a redirect
    // in serveDir.
    names.push_back(isDir ? n + "/" : n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    std::string href = relativeRef(n);
    // The href is escaped twice for two readers: first as a URL, then as HTML. The visible name
    // needs only the second.
    out += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(n) + "</a>\n";
  }
  out += "</pre>\n";
  res.write(out);
}

void serveDir(Request& req, Response& res, const std::string& root, const std::string& rel,
              const ContentOptions& fileOpts) {
  std::string clean = cleanPath(rel.empty() ? "/" : rel);
  std::string full = root + (clean == "/" ? "" : clean);
  // With a trailing slash, opening a regular file would fail with ENOTDIR and never reach the
  // redirect below that removes the slash.
  if (!full.empty() && full.size() > 1 && full.back() == '/') full.pop_back();
  // A request for .../index.html goes to the folder itself.
  constexpr std::string_view idx = "/index.html";
  if (req.path().size() >= idx.size() && req.path().compare(req.path().size() - idx.size(), idx.size(), idx) == 0) {
    // Redirects here are relative to the request's URL, not to root or rel. From /a/index.html
    // this leads to /a/, where the index is served without another redirect.
    redirect(req, res, "./");
    return;
  }
  Fd f;
  f.fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return openError(res, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return openError(res, errno);
  const std::string& url = req.path();
  if (S_ISDIR(st.st_mode)) {
    // A folder's address must end in a slash, or relative links in its page would resolve against
    // the parent. /a/docs is sent to "docs/", which resolves to /a/docs/.
    if (url.empty() || url.back() != '/') {
      size_t slash = url.rfind('/');
      redirect(req, res, relativeRef(url.substr(slash + 1) + "/"));
      return;
    }
    std::string index = full + "/index.html";
    Fd fi;
    fi.fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat si {};
    if (fi.fd >= 0 && ::fstat(fi.fd, &si) == 0 && S_ISREG(si.st_mode)) {
      serveContent(req, res, "index.html", si.st_mtime, fi.fd, static_cast<uint64_t>(si.st_size), fileOpts);
      return;
    }
    dirList(req, res, full, st.st_mtime);
    return;
  }
  if (!S_ISREG(st.st_mode)) return openError(res, ENOENT);
  if (!url.empty() && url.back() == '/') {
    std::string trimmed = url.substr(0, url.size() - 1);
    size_t slash = trimmed.rfind('/');
    // From /a/f.txt/ the reference "../f.txt" resolves to /a/f.txt. If no slash is found, npos + 1
    // wraps to 0 and the whole name is used.
    redirect(req, res, "../" + text::escapePath(trimmed.substr(slash + 1)));
    return;
  }
  size_t slash = full.rfind('/');
  serveContent(req, res, full.substr(slash + 1), st.st_mtime, f.fd, static_cast<uint64_t>(st.st_size), fileOpts);
}

}  // namespace vs::http
