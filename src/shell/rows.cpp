/*
 * Turns a FileInfo into one line of list text, either a quoted excerpt or the file name.
 * formatFileRow asks isRowText first, then takes the excerpt from the row's preview or, when that
 * is blank, from the file on disk. No state is kept between calls.
 */
#include "shell/rows.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "core/notice.h"
#include "store/naming.h"

namespace vs::shell {

namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  // The size test comes first: with a shorter s the subtraction would wrap and compare would
  // throw.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::string lower(std::string s) {
  for (auto& c : s) {
    // Only ASCII letters change, so the bytes of UTF-8 names pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool isRowText(const FileInfo& row) {
  if (row.type == kTypeText) return true;
  if (!text::trimUnicodeSpace(row.preview).empty()) return true;
  if (startsWith(row.name, "文字_")) return true;
  std::string l = lower(row.name);
  return startsWith(l, "note_") || endsWith(l, ".txt");
}

std::string fmtMtime(int64_t seconds) {
  if (seconds <= 0) return {};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

std::string textFilePreview(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  // An empty file sets failbit on ss, not badbit on f, so it gets past this test.
  if (f.bad()) return {};
  return clipPreview(ss.str());
}

std::string formatFileRow(const FileInfo& row, bool received, const std::string& recvDir,
                          const std::string& shareDirPath) {
  if (isRowText(row)) {
    std::string trimmed = text::trimUnicodeSpace(row.preview);
    std::string p;
    if (!trimmed.empty()) {
      p = clipPreview(trimmed);
    } else {
      namespace fs = std::filesystem;
      p = textFilePreview(received ? (fs::path(recvDir) / kTypeText / row.name).string()
                                   : (fs::path(shareDirPath) / row.name).string());
    }
    // A text row whose file is missing or unreadable falls through to the name forms below.
    if (!p.empty()) return "「" + p + "」    " + fmtMtime(row.mtime);
  }
  if (!received) return row.name + "    " + fmtMtime(row.mtime);
  return typeLabel(row.type) + " · " + row.name + "    " + fmtMtime(row.mtime);
}

}  // namespace vs::shell
