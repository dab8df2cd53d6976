// The naming rules for names that come from outside: safeName, the phone
// name clean-up and the two free-name functions. Whatever the bytes, the
// name stays one harmless component of its folder.

#include "fuzz_support.h"
#include "store/naming.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string safe = safeName(in);
  FUZZ_CHECK(fuzz::isSafeComponent(safe, SIZE_MAX), "safeName(%zu bytes) = [%s]", size, safe.c_str());
  FUZZ_CHECK(fuzz::validUTF8(safe));
  for (unsigned char c : safe) FUZZ_CHECK(c >= 0x20 && std::string_view("\"*:<>?\\|").find(c) == std::string_view::npos);
  FUZZ_CHECK(safe.back() != '.' && safe.back() != ' ');
  // What is already safe stays as it is.
  FUZZ_CHECK(safeName(safe) == safe, "[%s] -> [%s]", safe.c_str(), safeName(safe).c_str());

  // The name a phone sent is cleaned before it is made safe.
  std::string phone = safeName(cleanPhoneName(safe));
  FUZZ_CHECK(fuzz::isSafeComponent(phone, SIZE_MAX));

  // The extension and the base split a name without losing a byte.
  FUZZ_CHECK(nameBase(in) + nameExt(in) == in);

  // Free names, in a folder where the plain name is taken.
  const std::string& dir = fuzz::scratchDir();
  for (const std::string& n : {uniqueRecvName(dir, in), uniqueShareNameIn(dir, in)}) {
    FUZZ_CHECK(fuzz::isSafeComponent(n, kMaxNameBytes), "[%s] (%zu bytes)", n.c_str(), n.size());
    FUZZ_CHECK(fuzz::validUTF8(n));
    FUZZ_CHECK(fuzz::lexicallyInside(dir, dir + "/" + n));
  }
  return 0;
}
