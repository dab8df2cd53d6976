/*
 * Sorts names into content types and turns names from outside into ones that can be stored. The
 * tables are function-local statics, built once on first use and read without a lock; only the
 * replaceable clock sits behind a mutex. A stored name goes through safeName, is split by nameExt
 * and nameBase, shortened by fitName where needed, and probed against the folder, with stamps
 * taken from now(). For media types the extension tables come first, and the file's bytes are read
 * only when they give nothing.
 */
#include "store/naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/config.h"

namespace vs {

namespace {

// ---- tables ---------------------------------------------------------------

// ---- clock ----------------------------------------------------------------

struct ClockRecord {
  std::mutex mu;
  NamingClock clock;
};

ClockRecord& clockRecord() {
  static ClockRecord r;
  return r;
}

// Copies the function under the lock and calls it after releasing it, so a clock that is slow, or
// that calls setNamingClock itself, can't block or deadlock others. An empty function means the
// system clock.
std::chrono::system_clock::time_point now() {
  NamingClock c;
  {
    std::lock_guard<std::mutex> lk(clockRecord().mu);
    c = clockRecord().clock;
  }
  return c ? c() : std::chrono::system_clock::now();
}

// ---- file system ----------------------------------------------------------

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Taken unless the file system says it does not exist.
bool nameTaken(const std::string& dir, const std::string& name) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is gone still counts as taken.
  if (::lstat(joinPath(dir, name).c_str(), &st) == 0) return true;
  // Other failures, such as a folder that may not be searched, count as taken, so a name is not
  // called free on a guess.
  return errno != ENOENT;
}

// ---- media types ----------------------------------------------------------

const std::unordered_map<std::string, std::string>& builtinMimeTypes() {
  static const std::unordered_map<std::string, std::string> t = {
      {".txt", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".json", "application/json"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".3gp", "video/3gpp"},
      {".flv", "video/x-flv"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".7z", "application/x-7z-compressed"},
      {".rar", "application/vnd.rar"},
      {".apk", "application/vnd.android.package-archive"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  return t;
}

// /etc/mime.types, read once on first use. The first type listed for an
// extension wins.
const std::unordered_map<std::string, std::string>& systemMimeTypes() {
  static const std::unordered_map<std::string, std::string> t = [] {
    std::unordered_map<std::string, std::string> m;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      auto hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) m.emplace("." + text::asciiLower(ext), type);
    }
    return m;
  }();
  return t;
}

}  // namespace

// ---- tables ---------------------------------------------------------------

const std::vector<std::string>& contentTypes() {
  static const std::vector<std::string> v = {kTypeImage, kTypeVideo, kTypeText, kTypeFile};
  return v;
}

const std::set<std::string>& knownTypes() {
  static const std::set<std::string> s(contentTypes().begin(), contentTypes().end());
  return s;
}

const std::map<std::string, std::vector<std::string>>& typeExts() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {kTypeImage,
       {".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic", ".heif", ".bmp", ".tif", ".tiff", ".svg"}},
      {kTypeVideo, {".mp4", ".mov", ".avi", ".mkv", ".webm", ".m4v", ".3gp", ".flv"}},
      {kTypeText, {".txt", ".md", ".json", ".log", ".csv", ".xml", ".yaml", ".yml"}},
  };
  return m;
}

const std::map<std::string, std::string>& typeLabels() {
  static const std::map<std::string, std::string> m = {
      {kTypeImage, "图片"}, {kTypeVideo, "视频"}, {kTypeText, "文字"}, {kTypeFile, "文件"}};
  return m;
}

std::string typeLabel(const std::string& type) {
  auto it = typeLabels().find(type);
  return it != typeLabels().end() ? it->second : typeLabels().at(kTypeFile);
}

const std::set<std::string>& reservedNames() {
  static const std::set<std::string> s = [] {
    std::set<std::string> r = {"CON", "PRN", "AUX", "NUL"};
    for (int i = 1; i <= 9; ++i) {
      r.insert("COM" + std::to_string(i));
      r.insert("LPT" + std::to_string(i));
    }
    return r;
  }();
  return s;
}

// The last dot counts: "a.tar.gz" gives ".gz", "a." gives "." and ".profile" gives the whole name,
// leaving an empty base. In "v1.2/readme" the slash comes after the dot, so the dot belongs to a
// folder and the answer is empty.
std::string nameExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return std::string(name.substr(dot));
}

std::string nameBase(std::string_view name) {
  return std::string(name.substr(0, name.size() - nameExt(name).size()));
}

// ---- layout ---------------------------------------------------------------

void setupDirsAt(const std::string& root) {
  for (const auto& t : contentTypes()) (void)files::makeDirs(joinPath(root, t), 0755);
  (void)files::makeDirs(joinPath(root, kShareFolder), 0755);
  (void)files::makeDirs(joinPath(root, kStagingFolder), 0755);
}

void setupDirs() { setupDirsAt(recvDir()); }

std::map<std::string, std::string> typeDirsAt(const std::string& root) {
  std::map<std::string, std::string> m;
  for (const auto& t : contentTypes()) m[t] = joinPath(root, t);
  return m;
}

std::map<std::string, std::string> typeDirs() { return typeDirsAt(recvDir()); }

// ---- typing ---------------------------------------------------------------

std::string classify(std::string_view name) {
  std::string ext = text::asciiLower(nameExt(name));
  if (ext.empty()) return kTypeFile;
  for (const auto& [type, exts] : typeExts()) {
    for (const auto& e : exts) {
      if (e == ext) return type;
    }
  }
  return kTypeFile;
}

std::string sniffBytes(std::string_view h) {
  auto at = [&](size_t off, std::string_view sig) {
    return h.size() >= off + sig.size() && h.substr(off, sig.size()) == sig;
  };
  if (h.size() >= 3 && at(0, "\xFF\xD8\xFF")) return kTypeImage;
  if (h.size() >= 8 && at(0, "\x89PNG")) return kTypeImage;
  // RIFF is a container shared with WAV and AVI, so the form name at offset 8 has to match too.
  if (h.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return kTypeImage;
  if (h.size() < 6) return {};
  if (at(0, "GIF")) return kTypeImage;
  // ISO media files start with a four-byte box size, then "ftyp" and the major brand: "heic"
  // contains "hei" and is an image, "isom" matches nothing here and is a video.
  if (h.size() >= 12 && at(4, "ftyp")) {
    std::string brand = text::asciiLower(h.substr(8, 4));
    if (brand.find("hei") != std::string::npos || brand == "mif1" || brand == "msf1") {
      return kTypeImage;
    }
    return kTypeVideo;
  }
  return {};
}

std::string sniffPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  return sniffBytes(std::string_view(buf, static_cast<size_t>(n)));
}

std::string mimeTypeByExt(std::string_view ext) {
  if (ext.empty()) return {};
  std::string e(ext);
  const auto& b = builtinMimeTypes();
  if (auto it = b.find(e); it != b.end()) return it->second;
  std::string lower = text::asciiLower(e);
  if (auto it = b.find(lower); it != b.end()) return it->second;
  const auto& s = systemMimeTypes();
  if (auto it = s.find(lower); it != s.end()) return it->second;
  return {};
}

std::string sniffMIME(const std::string& path) {
  std::string byExt = mimeTypeByExt(nameExt(path));
  if (!byExt.empty()) return byExt;
  std::string kind = sniffPath(path);
  if (kind == kTypeImage) return "image/jpeg";
  if (kind == kTypeVideo) return "video/mp4";
  return "application/octet-stream";
}

// ---- naming ---------------------------------------------------------------

std::string safeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t w;
    char32_t r = text::decodeRune(name, i, w);
    i += w;
    if (r < 0x20) continue;
    switch (r) {
      case '"': case '*': case '/': case ':': case '<':
      case '>': case '?': case '\\': case '|':
        out += '_';
        break;
      default:
        text::appendRune(out, r);
    }
  }
  // Trimming and dropping trailing dots each may uncover more of the other
  // ("a\u3000." ends in a space once the dot is gone).
  for (std::string before; before != out;) {
    before = out;
    out = text::trimUnicodeSpace(out);
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  }
  // A leading dot would hide the item from every listing.
  for (char& c : out) {
    // Trimming comes first, so " .env" has its dot in front by now and ends as "_env"; "..a" ends
    // as "__a". A name of dots only is already empty here and gets the time-based name below.
    if (c != '.') break;
    c = '_';
  }
  if (out.empty()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    out = "file_" + std::to_string(secs);
  }
  // "con.txt" has the base "CON" once raised to upper case, and becomes "file_con.txt". The test
  // is last because it needs the final base. The prefix adds five bytes; keeping to a length is
  // left to the callers.
  if (reservedNames().count(text::asciiUpper(nameBase(out)))) out = "file_" + out;
  return out;
}

std::string localStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // The stamp is fifteen characters: eight digits, an underscore, six digits. kStampSuffixMax and
  // the tail test in cleanPhoneName count on this width.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

namespace {

// The longest stamp suffix a name may get: "_YYYYMMDD_HHMMSS" and "_" with
// up to five digits.
constexpr std::size_t kStampSuffixMax = 16 + 6;

// Shortens base (and, for an absurdly long extension, the extension) at whole
// UTF-8 characters so that base + a suffix of `reserve` bytes + ext fits in
// one file-name component.
void fitName(std::string& base, std::string& ext, std::size_t reserve) {
  // A stamped name has 255 - 22 = 233 bytes for base and extension. With a 300-byte ASCII base and
  // ".jpg" the base is cut to 229.
  const std::size_t room = kMaxNameBytes - reserve;
  if (base.size() + ext.size() <= room) return;
  // An extension that leaves no byte for the base is cut to at most half the room, 116 of 233;
  // otherwise the unsigned subtraction on the next line could wrap.
  if (ext.size() + 1 > room) ext = std::string(text::cutAtBytes(ext, room / 2));
  base = std::string(text::cutAtBytes(base, room - ext.size()));
  // Happens, for instance, when the first character is wider than the space left. One byte still
  // fits, as the extension is at most room - 1 by now.
  if (base.empty()) base = "f";
}

// base_stamp.ext, then base_stamp_1.ext .. _999, first free one; when all are
// taken, base_stamp_<ns % 100000>.ext unchecked.
std::string stampedFreeName(const std::string& dir, std::string base, std::string ext) {
  fitName(base, ext, kStampSuffixMax);
  // The stamp's time is read once, so a search that runs over a second boundary keeps the same
  // stem.
  auto t = now();
  std::string stem = base + "_" + localStamp(t);
  std::string candidate = stem + ext;
  if (!nameTaken(dir, candidate)) return candidate;
  for (int n = 1; n <= 999; ++n) {
    candidate = stem + "_" + std::to_string(n) + ext;
    if (!nameTaken(dir, candidate)) return candidate;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  long long r = ns % 100000;
  // The remainder is negative for a clock set before the epoch: -7 becomes 99993, which still has
  // no more than the five digits reserved.
  if (r < 0) r += 100000;
  return stem + "_" + std::to_string(r) + ext;
}

}  // namespace

// Splits the cleaned name, not the raw one: "a/b.png" is first "a_b.png", then base "a_b" and
// extension ".png". The folder is only probed; nothing is created.
std::string uniqueRecvName(const std::string& folder, std::string_view name) {
  std::string safe = safeName(name);
  std::string ext = nameExt(safe);
  std::string base = nameBase(safe);
  if (base.empty()) base = "file";
  return stampedFreeName(folder, base, ext);
}

std::string uniqueShareNameIn(const std::string& shareDir, std::string_view name) {
  std::string safe = safeName(name);
  // An over-long name would make lstat fail with an error other than ENOENT and so look taken,
  // which would add a stamp for no reason. No suffix is needed yet, so nothing is reserved.
  if (safe.size() > kMaxNameBytes) {
    std::string base = nameBase(safe), ext = nameExt(safe);
    fitName(base, ext, 0);
    safe = base + ext;
  }
  if (!nameTaken(shareDir, safe)) return safe;
  // Fits again, now with room for the stamp: a taken 250-byte ASCII name ending in ".jpg" has its
  // base cut from 246 to 229 bytes.
  return stampedFreeName(shareDir, nameBase(safe), nameExt(safe));
}

std::string uniqueShareName(std::string_view name) { return uniqueShareNameIn(shareDir(), name); }

namespace {

bool isPkgChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of a match of _(?:com|cn|org|io|net)\.W+(?:\.W+)+ at s[i] (W being
// [A-Za-z0-9_]), or 0. W runs and dots are disjoint, so the greedy match
// needs no backtracking.
size_t packageMatchAt(std::string_view s, size_t i) {
  if (s[i] != '_') return 0;
  static const char* const kTLDs[] = {"com", "cn", "org", "io", "net"};
  size_t j = 0;
  // No entry is the start of another, so the first hit is the only one. "_community.a.b" passes
  // here, but the next character is no dot, so it ends with no runs and 0.
  for (const char* tld : kTLDs) {
    std::string_view t(tld);
    if (s.substr(i + 1, t.size()) == t) {
      j = i + 1 + t.size();
      break;
    }
  }
  if (j == 0) return 0;
  int runs = 0;
  while (j < s.size() && s[j] == '.') {
    size_t k = j + 1;
    while (k < s.size() && isPkgChar(s[k])) ++k;
    if (k == j + 1) break;  // a dot without a word after it ends the match
    j = k;
    ++runs;
  }
  // "_com.example.app" counts two runs and gives 16; "_com.example" has one and gives 0, so that
  // text stays in the name.
  return runs >= 2 ? j - i : 0;
}

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string cleanPhoneName(std::string_view name) {
  std::string ext = nameExt(name);
  std::string base = nameBase(name);
  if (base.empty()) return std::string(name);
  std::string cleaned;
  for (size_t i = 0; i < base.size();) {
    // Packages go first, which can bring a stamp that stood before them to the end of the text. A
    // word run includes "_" and digits, so a stamp right after a package goes with it.
    size_t m = packageMatchAt(base, i);
    if (m > 0) {
      i += m;
    } else {
      cleaned += base[i++];
    }
  }
  // A trailing _YYYYMMDD_HHMMSS.
  constexpr size_t kStampLen = 16;
  if (cleaned.size() >= kStampLen) {
    std::string_view tail(cleaned);
    tail = tail.substr(cleaned.size() - kStampLen);
    // Within the 16 bytes, indexes 0 and 9 are underscores, 1 to 8 the date and 10 to 15 the time.
    // Digits are enough; their ranges are not tested. One stamp is removed, not a series.
    if (tail[0] == '_' && tail[9] == '_' && isDigits(tail.substr(1, 8)) && isDigits(tail.substr(10, 6))) {
      cleaned.resize(cleaned.size() - kStampLen);
    }
  }
  std::string trimmed = text::trimUnicodeSpace(cleaned);
  // With nothing left of the base, the extension alone would be an empty or dot-leading name, so
  // the input is returned whole.
  if (trimmed.empty()) return std::string(name);
  return trimmed + ext;
}

bool isJunkName(std::string_view name) {
  if (!name.empty() && name[0] == '.') return true;
  std::string lower = text::asciiLower(name);
  if (lower == "thumbs.db" || lower == "desktop.ini") return true;
  // Both parts are required: the text anywhere in the name and one of the four endings. A picture
  // with that text in its name is not junk.
  if (lower.find("veltosend") != std::string::npos) {
    for (const char* suffix : {".exe", ".dmg", ".zip", ".msi"}) {
      std::string_view sv(suffix);
      if (lower.size() >= sv.size() && lower.compare(lower.size() - sv.size(), sv.size(), sv) == 0) {
        return true;
      }
    }
  }
  return false;
}

// A now() that has already taken its copy finishes with the earlier clock; later calls see the new
// one.
void setNamingClock(NamingClock clock) {
  std::lock_guard<std::mutex> lk(clockRecord().mu);
  clockRecord().clock = std::move(clock);
}

}  // namespace vs
