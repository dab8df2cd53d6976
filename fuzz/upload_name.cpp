// The names of uploaded items: the X-Filename header and the "name" query
// parameter as "/upload" reads them, then the receive pipeline's naming and
// typing and the free, time-stamped name in the type folder. Whatever a
// sender puts in them, the item lands as one harmless file directly in one of
// the four type folders.
#include <fuzzer/FuzzedDataProvider.h>

#include "../tests/support/test_request.h"
#include "base/percent.h"
#include "fuzz_support.h"
#include "store/naming.h"
#include "store/receive.h"
#include "webui/peer_api.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    std::string r = fuzz::scratchDir() + "/recv";
    setupDirsAt(r);
    return r;
  }();
  FuzzedDataProvider in(data, size);
  const bool fromPhone = in.ConsumeBool();
  const bool withHeader = in.ConsumeBool();
  std::string head = in.ConsumeRandomLengthString(kUploadHeadBytes);
  std::string query = in.ConsumeRandomLengthString(300);
  std::string header = in.ConsumeRemainingBytesAsString();

  http::HeaderList headers;
  if (withHeader) headers.emplace_back("X-Filename", header);
  testing::TestRequest req("POST", "/upload?name=" + query, headers, "192.0.2.7:5000");

  const std::string requested = safeName(uploadRequestName(req));
  const ItemNaming item = nameReceivedItem(requested, fromPhone, head);
  FUZZ_CHECK(knownTypes().count(item.type), "type [%s]", item.type.c_str());
  FUZZ_CHECK(fuzz::isSafeComponent(item.name, SIZE_MAX), "[%s]", item.name.c_str());
  FUZZ_CHECK(fuzz::validUTF8(item.name));
  if (item.type == kTypeImage) FUZZ_CHECK(!nameExt(item.name).empty());

  const std::string folder = root + "/" + item.type;
  const std::string stored = uniqueRecvName(folder, item.name);
  FUZZ_CHECK(fuzz::isSafeComponent(stored, kMaxNameBytes), "[%s] (%zu bytes)", stored.c_str(), stored.size());
  FUZZ_CHECK(fuzz::validUTF8(stored));
  FUZZ_CHECK(fuzz::lexicallyInside(folder, folder + "/" + stored));
  return 0;
}
