// Content types and file naming for the receive directory.
//
// Offers: the four content types ("image", "video", "text", "file") with their
// folders, extension lists and Chinese labels; the receive directory layout
// (setupDirs); typing by extension (classify) and by magic numbers
// (sniffBytes, sniffPath); the media type a file is served under (sniffMIME);
// and the naming rules: safeName for every name that comes from outside,
// uniqueRecvName / uniqueShareName for free names, cleanPhoneName for names
// that phones decorate, and isJunkName for entries that listings hide.
//
// All functions are safe from any thread. The tables are immutable after first
// use. Time stamps come from a replaceable clock (setNamingClock) so tests can
// fix the time; it defaults to the system clock.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vs {

// The four content types, in this order.
inline constexpr const char* kTypeImage = "image";
inline constexpr const char* kTypeVideo = "video";
inline constexpr const char* kTypeText = "text";
inline constexpr const char* kTypeFile = "file";

// Folder names inside the receive directory besides the four type folders.
inline constexpr const char* kShareFolder = "ToPhone";
inline constexpr const char* kStagingFolder = ".tmp";

// "image", "video", "text", "file" in that order.
const std::vector<std::string>& contentTypes();
// The set of the four type texts; any other type name is rejected by callers.
const std::set<std::string>& knownTypes();
// Lower-case extensions with the dot, per type. "file" has no list.
const std::map<std::string, std::vector<std::string>>& typeExts();
// Chinese label per type: 图片, 视频, 文字, 文件.
const std::map<std::string, std::string>& typeLabels();
// Label of a type; the "file" label for an unknown type.
std::string typeLabel(const std::string& type);
// CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9.
const std::set<std::string>& reservedNames();

// The extension of a name: from its last "." to the end when that dot comes
// after the last "/", otherwise empty. The base is the name without it.
std::string nameExt(std::string_view name);
std::string nameBase(std::string_view name);

// Creates root/{image,video,text,file}, then root/ToPhone, then root/.tmp,
// each with missing parents, mode 0755. Failures are ignored.
void setupDirsAt(const std::string& root);
// setupDirsAt(recvDir()).
void setupDirs();
// Type -> folder path, under the given root or under recvDir().
std::map<std::string, std::string> typeDirsAt(const std::string& root);
std::map<std::string, std::string> typeDirs();

// The content type of a name by its extension (case-insensitive); "file" when
// the extension is in no list or empty.
std::string classify(std::string_view name);

// "image", "video" or "" from a file's leading bytes (JPEG, PNG, WEBP, GIF,
// ISO media with HEIF brands -> image, other ISO media -> video).
std::string sniffBytes(std::string_view head);
// sniffBytes of up to the first 16 bytes (one read); "" when unreadable.
std::string sniffPath(const std::string& path);
// The media type a file is served under: the extension table's entry as it
// stands (may carry a charset), else by sniffing: image/jpeg, video/mp4 or
// application/octet-stream.
std::string sniffMIME(const std::string& path);
// The extension table alone: the entry for an extension such as ".png", or ""
// when unknown. Built-in common entries first, then /etc/mime.types.
std::string mimeTypeByExt(std::string_view ext);

// A safe, never empty file name: control characters dropped, the nine
// characters " * / : < > ? \ | replaced by "_", invalid UTF-8 written as
// U+FFFD, white space trimmed, trailing dots and spaces removed and leading
// dots replaced by "_" (no stored name is a hidden file), an empty
// result becomes "file_<unix seconds>", a reserved device base gets "file_"
// in front.
std::string safeName(std::string_view name);

// A free name for a received file in `folder`, always carrying the local time
// stamp: base_YYYYMMDD_HHMMSS.ext, then base_..._1.ext up to _999, then a
// suffix from the nanosecond clock modulo 100000 without checking.
std::string uniqueRecvName(const std::string& folder, std::string_view name);
// Both unique-name functions answer names of at most this many bytes (one
// file-name component): a longer base is shortened at a whole character.
inline constexpr std::size_t kMaxNameBytes = 255;
// A free name for the share area: the safe name itself when free, otherwise
// with the time stamp (and _1.._999); when all are taken, the same clock
// suffix as uniqueRecvName. uniqueShareNameIn takes the share folder, the
// other uses shareDir().
std::string uniqueShareNameIn(const std::string& shareDir, std::string_view name);
std::string uniqueShareName(std::string_view name);

// Removes "_com.example.app"-like package suffixes and a trailing
// _YYYYMMDD_HHMMSS stamp from the base; answers the name unchanged when
// nothing would remain.
std::string cleanPhoneName(std::string_view name);

// Dot files, thumbs.db, desktop.ini and installers of this program.
bool isJunkName(std::string_view name);

// The clock behind time stamps and fallback suffixes. Passing an empty
// function restores the system clock.
using NamingClock = std::function<std::chrono::system_clock::time_point()>;
void setNamingClock(NamingClock clock);
// YYYYMMDD_HHMMSS of the given time in local time.
std::string localStamp(std::chrono::system_clock::time_point t);

}  // namespace vs
