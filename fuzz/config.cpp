// config.json as read at start-up: whatever the file holds, decoding never
// fails, and what the program writes back reads in as the same record (one
// pass turns invalid UTF-8 into U+FFFD; after that the text is stable).
#include "core/config.h"
#include "fuzz_support.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  AppConfig c = decodeConfig(text);
  std::string once = encodeConfig(c);
  FUZZ_CHECK(fuzz::validUTF8(once));
  AppConfig again = decodeConfig(once);
  std::string twice = encodeConfig(again);
  FUZZ_CHECK(once == twice, "not stable:\n%s\n---\n%s", once.c_str(), twice.c_str());

  // Approved browsers the file keeps are ones that could be matched.
  if (again.lanBrowsers)
    for (const auto& b : *again.lanBrowsers) FUZZ_CHECK(!b.id.empty() && b.tokenSHA256.size() == 64);
  // A record without invalid text reads back whole.
  if (fuzz::validUTF8(text) && !c.wanBonds) {
    FUZZ_CHECK(again.recvDir == c.recvDir && again.circleName == c.circleName && again.relayURL == c.relayURL);
    FUZZ_CHECK(again.deviceAliases == c.deviceAliases && again.lanBrowsers == c.lanBrowsers);
  }
  return 0;
}
