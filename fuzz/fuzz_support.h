// What the fuzz targets share: a check that names the broken property and
// stops the run (libFuzzer keeps the input), a scratch folder per process,
// and the properties several targets assert.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.h"

#define FUZZ_CHECK(cond, ...)                                                  \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, "" __VA_ARGS__);                                    \
      std::fprintf(stderr, "\n");                                              \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace vs::fuzz {

// A folder of this process under the temporary folder, removed at exit.
inline const std::string& scratchDir() {
  // Never destroyed: the exit handler that removes the folder runs after
  // static objects are gone.
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vs-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return d;
  }();
  return *dir;
}

inline bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = text::utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// One file-name component that cannot name anything outside its folder, nor
// hide in it: not empty, ".", "..", no "/", no NUL, no leading dot, at most
// `maxBytes` bytes.
inline bool isSafeComponent(std::string_view n, std::size_t maxBytes = 255) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos && n.front() != '.' && n.size() <= maxBytes;
}

// Whether `path`, made lexically normal, is `root` itself or below it.
inline bool lexicallyInside(const std::string& root, const std::string& path) {
  auto r = std::filesystem::path(root).lexically_normal();
  auto p = std::filesystem::path(path).lexically_normal();
  auto rel = p.lexically_relative(r);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

}  // namespace vs::fuzz
