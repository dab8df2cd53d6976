// Small text helpers of the HTTP layer.
#include <cstring>
#include <ctime>
#include <vector>

#include "base/percent.h"
#include "base/text.h"
#include "core/http/http.h"

namespace vs::http {

// Only the ASCII letters A to Z are folded, by adding 32, so the result does not depend on the
// locale and bytes from 0x80 up must match exactly. "ETag" equals "etag".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The kept segments form a stack of views into p: empty ones and "." are dropped, and ".." pops
// the last. At the root ".." has nothing to pop, so the result cannot climb above "/".
// "/a//b/../c/" leaves a and c and gives "/a/c/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    // After the last segment j is p.size(), so i passes the end and the loop stops.
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A trailing slash is kept, but not doubled for the root: "/a/../" gives "/".
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

std::optional<TargetParts> splitTarget(std::string_view t) {
  if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
    // The search starts behind the "//" of the scheme, or those slashes would be taken for the
    // start of the path.
    size_t s = t.find('/', t.find("//") + 2);
    t = s == std::string_view::npos ? std::string_view("/") : t.substr(s);
  }
  // The query is cut off before decoding, so an encoded "%3F" remains part of the path.
  size_t q = t.find('?');
  TargetParts out;
  out.rawPath = std::string(t.substr(0, q));
  if (q != std::string_view::npos) out.rawQuery = std::string(t.substr(q + 1));
  // A decoded NUL is refused because C functions would see the path end there.
  if (out.rawPath.empty() || out.rawPath[0] != '/' || !text::percentDecode(out.rawPath, out.path) ||
      out.path.find('\0') != std::string::npos)
    return std::nullopt;
  return out;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts the three date forms of HTTP and reads each as UTC. On failure out is left as it was.
bool parseHTTPDate(std::string_view s, std::time_t& out) {
  std::string str(text::trimAsciiSpace(s));
  static const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"};
  for (const char* f : formats) {
    // A fresh tm for each form keeps fields set by a failed attempt out of the next.
    std::tm tm{};
    const char* end = strptime(str.c_str(), f, &tm);
    // strptime stops at the first character it did not use, so text after the date makes the form
    // fail.
    if (end && *end == '\0') {
      out = timegm(&tm);
      return true;
    }
  }
  return false;
}

const char* reasonPhrase(int s) {
  switch (s) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

// ---------------------------------------------------------------- Request lookups

std::string Request::header(std::string_view name) const {
  // The first header of that name wins. A missing one gives "" just like an empty one; hasHeader
  // tells them apart.
  for (const auto& h : headers_)
    if (iequals(h.first, name)) return h.second;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& h : headers_)
    if (iequals(h.first, name)) return true;
  return false;
}

// Finds the first pair whose decoded key matches. In "a=1&b" the key "b" is present with an empty
// value. A key that does not decode is skipped, while a value that does not decode counts as
// present but empty. value may be null when only presence matters.
static bool findQuery(std::string_view raw, std::string_view key, std::string* value) {
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find_first_of("&", i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view kv = raw.substr(i, j - i);
    if (!kv.empty()) {
      size_t eq = kv.find('=');
      std::string k, v;
      // Without "=" eq is npos, and substr then takes the whole pair as the key.
      if (text::percentDecode(kv.substr(0, eq), k, true) && k == key) {
        if (value) {
          if (eq == std::string_view::npos) value->clear();
          else if (!text::percentDecode(kv.substr(eq + 1), *value, true)) value->clear();
        }
        return true;
      }
    }
    i = j + 1;
  }
  return false;
}

std::string Request::query(std::string_view key) const {
  std::string v;
  findQuery(rawQuery_, key, &v);
  return v;
}

bool Request::hasQuery(std::string_view key) const { return findQuery(rawQuery_, key, nullptr); }

}  // namespace vs::http
