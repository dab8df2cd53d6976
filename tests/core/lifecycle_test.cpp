// Start-up's hand-over from the older server script.
#include "core/lifecycle.h"

#include <gtest/gtest.h>

using namespace vs;

// An argument counts only when its last path component is exactly the script's name, so a longer
// file name or a shell line containing it does not match. An empty argument list must give false
// as well.
TEST(Lifecycle, RecognisesOnlyTheOldServerScriptItself) {
  struct Case {
    std::vector<std::string> args;
    bool legacy;
  } cases[] = {
      {{"/usr/bin/python3", "/opt/old/veltosend_server.py"}, true},
      {{"python3", "veltosend_server.py", "--port", "8899"}, true},
      {{"/home/u/veltosend_server.py"}, true},
      {{"vim", "veltosend_server.py.bak"}, false},
      {{"grep", "-f", "my_veltosend_server.py"}, false},
      {{"sh", "-c", "python3 veltosend_server.py"}, false},  // a shell line, not the script
      {{"/usr/bin/veltosend"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    // Joins the arguments so a failed row prints its command line.
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(isLegacyServer(c.args), c.legacy) << line;
  }
}
