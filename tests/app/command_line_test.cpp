// The program's command line: each option, their combinations, "--", unknown
// options and files that are not there.
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_home.h"

using namespace vs;
using Action = CommandLine::Action;

namespace {

// Runs parseCommandLine over lists of arguments against a temporary folder with known contents,
// and compares the action, hidden flag, files and error text with what each list should give.
// SetUp fills the folder before each fixture test, and at() builds the absolute paths the parser
// must return. The folder is also passed to the parser as the base for relative names. The last
// test needs no folder and checks the usage and version texts.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each temporary stream closes at the end of its statement, so the files are on disk before a
    // test parses their names. "-dash" looks like an option: it is a file after "--" and an
    // unknown option without it.
    for (const char* name : {"a.txt", "b c.jpg", "-dash"}) std::ofstream(dir_.path() + "/" + name) << "x";
    ::mkdir((dir_.path() + "/folder").c_str(), 0755);
  }
  // A plain join that tidies nothing, so the "./a.txt" row passes only if the parser drops the
  // "./".
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  vs::testing::TempDir dir_;
};

TEST_F(CommandLineTest, OptionsFilesAndErrors) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    bool hidden;
    std::vector<std::string> files;  // names in the folder; absolute when they begin with "/"
    std::string error;               // a part of the error text
  };
  // Already absolute: the parser must return it as it is, not joined to the folder a second time.
  const std::string abs = at("a.txt");
  const Case cases[] = {
      {{}, Action::Run, false, {}, ""},
      {{"-h"}, Action::Help, false, {}, ""},
      {{"--help"}, Action::Help, false, {}, ""},
      {{"--version"}, Action::Version, false, {}, ""},
      {{"--hidden"}, Action::Run, true, {}, ""},
      {{"a.txt"}, Action::Run, false, {"a.txt"}, ""},
      {{"./a.txt", "b c.jpg"}, Action::Run, false, {"a.txt", "b c.jpg"}, ""},
      {{abs}, Action::Run, false, {"a.txt"}, ""},
      {{"--send", "a.txt", "b c.jpg"}, Action::Run, false, {"a.txt", "b c.jpg"}, ""},
      {{"a.txt", "--hidden"}, Action::Run, true, {"a.txt"}, ""},
      {{"--hidden", "--send", "a.txt"}, Action::Run, true, {"a.txt"}, ""},
      // After "--" everything is a file, the options' names too.
      {{"--", "-dash"}, Action::Run, false, {"-dash"}, ""},
      {{"--send", "--", "-dash", "a.txt"}, Action::Run, false, {"-dash", "a.txt"}, ""},
      {{"--", "--help"}, Action::BadFile, false, {}, "--help"},
      // The first of help, version and an unknown option decides.
      {{"--help", "--bogus"}, Action::Help, false, {}, ""},
      {{"a.txt", "--version", "missing.txt"}, Action::Version, false, {}, ""},
      {{"--bogus", "--help"}, Action::BadUsage, false, {}, "unknown option --bogus"},
      {{"-x"}, Action::BadUsage, false, {}, "unknown option -x"},
      {{"-dash"}, Action::BadUsage, false, {}, "unknown option -dash"},
      {{"--send=a.txt"}, Action::BadUsage, false, {}, "unknown option --send=a.txt"},
      {{"--send"}, Action::BadUsage, false, {}, "--send needs at least one file"},
      {{"--send", "--hidden"}, Action::BadUsage, false, {}, "--send needs at least one file"},
      // A missing file, or a folder, is an error and no file is kept.
      {{"a.txt", "missing.txt"}, Action::BadFile, false, {}, "missing.txt: No such file or directory"},
      {{"--send", "folder"}, Action::BadFile, false, {}, "folder: not a regular file"},
      {{"-"}, Action::BadFile, false, {}, "-: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep arguments apart in a failure message: "[--send][b c.jpg]" is two arguments,
    // not three.
    for (const auto& a : c.args) label += "[" + a + "]";
    const CommandLine got = parseCommandLine(c.args, dir_.path());
    EXPECT_EQ(got.action, c.action) << label;
    // Rows with another action leave the flag unchecked.
    if (c.action == Action::Run) {
      EXPECT_EQ(got.hidden, c.hidden) << label;
    }
    // Rows that don't run list no files, so a good "a.txt" beside a missing file must be dropped
    // too.
    std::vector<std::string> want;
    for (const auto& f : c.files) want.push_back(at(f));
    EXPECT_EQ(got.files, want) << label;
    // An empty string is found in every text, so rows without an error need this exact comparison.
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "") << label;
    } else {
      EXPECT_NE(got.error.find(c.error), std::string::npos) << label << ": " << got.error;
    }
  }
}

TEST_F(CommandLineTest, RelativeNamesAreMadeAbsoluteAgainstTheFolderGiven) {
  // A folder given with a trailing slash and a name in a subfolder.
  ::mkdir(at("sub").c_str(), 0755);
  std::ofstream(at("sub/d.txt")) << "d";
  // Joined blindly, this base would give "//sub/d.txt" after the folder's name, and the string
  // comparison below would fail.
  CommandLine got = parseCommandLine({"sub/d.txt"}, dir_.path() + "/");
  ASSERT_EQ(got.action, Action::Run) << got.error;
  EXPECT_EQ(got.files, std::vector<std::string>{at("sub/d.txt")});
}

TEST(CommandLineText, UsageNamesEveryOptionAndTheVersionLineTheProgram) {
  const std::string usage = programUsage();
  for (const char* option : {"--send", "--hidden", "--help", "-h", "--version", "--", "FILE"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  // Compared whole, with the closing newline.
  EXPECT_EQ(programVersionLine(), std::string("veltosend ") + VELTOSEND_VERSION + "\n");
}

}  // namespace
