// resolveUIPath: the item routes' names (query parameters and JSON fields)
// turned into a file of the program's own folders. Whatever the side, name
// and type, the answer is empty or a regular file directly inside the type
// folder or the share folder.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "fuzz_support.h"
#include "store/naming.h"
#include "webui/ui_api.h"

using namespace vs;

namespace {

std::string setUp() {
  const std::string recv = fuzz::scratchDir() + "/recv";
  setConfigFileWriter([](const std::string&, const std::string&) { return Error(); });
  (void)updateConfig([&](AppConfig& c) { c.recvDir = recv; });
  setupDirsAt(recv);
  std::ofstream(recv + "/image/a.jpg") << "x";
  std::ofstream(recv + "/text/note.txt") << "x";
  std::ofstream(recv + "/ToPhone/shared.bin") << "x";
  std::ofstream(recv + "/file_CON") << "x";
  std::ofstream(fuzz::scratchDir() + "/outside.txt") << "x";
  ::mkdir((recv + "/file/folder").c_str(), 0755);
  return recv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string recv = setUp();
  FuzzedDataProvider in(data, size);
  static const char* const kSides[] = {"topc", "recv", "", "../topc"};
  static const char* const kTypes[] = {"", "image", "video", "text", "file", "..", "ToPhone", ".tmp"};
  std::string side = in.ConsumeBool() ? kSides[in.ConsumeIntegralInRange<size_t>(0, 3)] : in.ConsumeRandomLengthString(16);
  std::string type = in.ConsumeBool() ? kTypes[in.ConsumeIntegralInRange<size_t>(0, 7)] : in.ConsumeRandomLengthString(16);
  std::string name = in.ConsumeRemainingBytesAsString();

  std::string path = resolveUIPath(side, name, type);
  if (path.empty()) return 0;
  std::string folder = std::filesystem::path(path).parent_path().string();
  bool inShare = folder == recv + "/ToPhone";
  bool inType = false;
  for (const auto& t : contentTypes()) inType |= folder == recv + "/" + t;
  FUZZ_CHECK(inShare || inType, "side [%s] type [%s] name [%s] -> [%s]", side.c_str(), type.c_str(), name.c_str(),
             path.c_str());
  FUZZ_CHECK(inShare == (side == "topc"));
  FUZZ_CHECK(path == std::filesystem::path(path).lexically_normal().string());
  struct stat st {};
  FUZZ_CHECK(::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  return 0;
}
