// Percent-decoding of paths, queries and headers, and the four encoders:
// every encoder's output decodes back to its input, and decoding never
// answers more bytes than it was given.
#include "base/percent.h"
#include "fuzz_support.h"

using namespace vs;

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Well-formed: every "%" starts an escape of two hex digits.
bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  for (bool plus : {false, true}) {
    std::string out = "left over";
    bool ok = text::percentDecode(in, out, plus);
    FUZZ_CHECK(ok == wellFormed(in), "percentDecode said %d for [%.*s]", ok, int(size), in.data());
    if (!ok) continue;
    FUZZ_CHECK(out.size() <= in.size());
    size_t escapes = 0;
    for (char c : in) escapes += c == '%';
    FUZZ_CHECK(out.size() == in.size() - 2 * escapes);
  }

  struct Encoder {
    std::string (*encode)(std::string_view);
    bool plusIsSpace;
    std::string_view kept;  // bytes besides the unreserved ones left as they stand
  };
  const Encoder encoders[] = {
      {text::escapePath, false, "/!$&'()*+,;=:@"},
      {text::escapeFilePath, false, "/"},
      {text::escapeComponent, false, ""},
      {text::queryEscape, true, ""},
  };
  for (const auto& e : encoders) {
    std::string enc = e.encode(in);
    for (unsigned char c : enc) {
      bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("-._~%").find(c) != std::string_view::npos;
      bool plusSpace = e.plusIsSpace && c == '+';
      FUZZ_CHECK(unreserved || plusSpace || e.kept.find(c) != std::string_view::npos, "byte 0x%02x left", c);
    }
    std::string back;
    FUZZ_CHECK(text::percentDecode(enc, back, e.plusIsSpace));
    FUZZ_CHECK(back == in, "round trip lost bytes: [%s]", enc.c_str());
  }
  return 0;
}
