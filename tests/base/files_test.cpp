// File helpers against a real temporary folder.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_home.h"

using namespace vs;

namespace {

// Gives 0 when stat fails, so a missing path can't pass for one with the expected permissions. The
// mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The unnamed stream is destroyed at the end of the statement, so the text is flushed and the file
// closed before a caller reads it. An existing file is truncated first.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the previous one in a single call. The mask belongs to
  // the whole process, so the destructor has to put it back for later tests, also after an ASSERT
  // leaves the test early.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(MakeDirs, CreatesParentsAndAcceptsExistingFolders) {
  vs::testing::TempHome home;
  const std::string r = home.root();
  // The order matters: the second "/b/c/d" and the final "/b" exist by the time they are reached,
  // and both calls must still succeed. "/e//f/" adds a doubled and a trailing slash.
  for (const std::string rel : {"/a", "/b/c/d", "/b/c/d", "/e//f/", "/b"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(files::makeDirs(r + rel, 0755).ok());
    EXPECT_TRUE(isDir(r + rel));
    EXPECT_TRUE(files::makeDirsExactMode(r + rel + "/x", 0700).ok());
    EXPECT_TRUE(isDir(r + rel + "/x"));
  }
}

// The message names the first component that fails, not the path asked for: "/file/sub/deeper"
// stops at "/file", which is a regular file. An empty path leaves no name to report.
TEST(MakeDirs, ErrorsNameTheFolderThatCouldNotBeMade) {
  vs::testing::TempHome home;
  const std::string r = home.root();
  writeText(r + "/file", "x");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {r + "/file", "mkdir " + r + "/file: Not a directory"},
      {r + "/file/sub/deeper", "mkdir " + r + "/file: Not a directory"},
      {"", "mkdir: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (Error e : {files::makeDirs(c.path, 0755), files::makeDirsExactMode(c.path, 0755)}) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// makeDirs leaves the umask in force (receive folders); makeDirsExactMode
// does not (the configuration folder, folders opened for the user).
TEST(MakeDirs, ExactModeIgnoresTheUmask) {
  vs::testing::TempHome home;
  const std::string r = home.root();
  // With 077 in force, a requested 0755 becomes 0755 & ~077 = 0700, which plain makeDirs must show
  // for the parent and the inner folder alike. The exact form must give 0755 for both.
  ScopedUmask mask(077);
  ASSERT_TRUE(files::makeDirs(r + "/plain/inner", 0755).ok());
  ASSERT_TRUE(files::makeDirsExactMode(r + "/exact/inner", 0755).ok());
  EXPECT_EQ(modeOf(r + "/plain"), 0700u);
  EXPECT_EQ(modeOf(r + "/plain/inner"), 0700u);
  EXPECT_EQ(modeOf(r + "/exact"), 0755u);
  EXPECT_EQ(modeOf(r + "/exact/inner"), 0755u);
  // An existing folder keeps its mode.
  ASSERT_TRUE(files::makeDirsExactMode(r + "/plain", 0755).ok());
  EXPECT_EQ(modeOf(r + "/plain"), 0700u);
}

TEST(ReadFiles, WholeAndPrefix) {
  vs::testing::TempHome home;
  const std::string path = home.root() + "/data";
  const std::string big(200000, 'z');
  writeText(path, big);
  // The old text shows that a read replaces the string instead of appending to it.
  std::string out = "stale";
  ASSERT_TRUE(files::readWholeFile(path, out));
  EXPECT_EQ(out, big);

  // The expected length is the smaller of the limit and the file's 200000 bytes, so a limit past
  // the end is a success, not an error.
  struct Case {
    std::size_t limit;
    std::size_t got;
  } cases[] = {{0, 0}, {10, 10}, {200000, 200000}, {300000, 200000}};
  for (const auto& c : cases) {
    ASSERT_TRUE(files::readFilePrefix(path, c.limit, out)) << c.limit;
    EXPECT_EQ(out, big.substr(0, c.got)) << c.limit;
  }

  // The second path lacks its parent folder too. After both reads have failed, the output is
  // empty, so a caller that overlooks the result doesn't go on with stale text.
  for (const std::string& missing : {home.root() + "/missing", home.root() + "/missing/x"}) {
    out = "stale";
    EXPECT_FALSE(files::readWholeFile(missing, out));
    EXPECT_FALSE(files::readFilePrefix(missing, 10, out));
    EXPECT_EQ(out, "");
  }
  // POSIX lets a folder be opened for reading but not read as a file, so a successful open alone
  // proves nothing.
  EXPECT_FALSE(files::readWholeFile(home.root(), out));  // a folder
}

TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemporaryFile) {
  vs::testing::TempHome home;
  const std::string dir = home.root() + "/w";
  ASSERT_TRUE(files::makeDirs(dir, 0755).ok());
  const std::string path = dir + "/config.json";
  // The old text is longer than the new one, so an overwrite in place without truncation would
  // leave a visible tail.
  writeText(path, "old content that is longer");
  ASSERT_TRUE(files::writeFileAtomic(path, "new", 0600).ok());
  std::string out;
  ASSERT_TRUE(files::readWholeFile(path, out));
  EXPECT_EQ(out, "new");
  EXPECT_EQ(modeOf(path), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);

  // The parent folder is not created on the way. The error names the requested path, not the
  // temporary one, and keeps the errno for callers that test it.
  Error e = files::writeFileAtomic(dir + "/missing/x", "data", 0644);
  EXPECT_EQ(e.sysErrno(), ENOENT);
  EXPECT_EQ(e.message(), "open " + dir + "/missing/x: No such file or directory");
}

TEST(WriteFileAtomic, TemporariesOfADeadWriterAreRemovedOthersKept) {
  vs::testing::TempHome home;
  const std::string dir = home.root() + "/w";
  ASSERT_TRUE(files::makeDirs(dir, 0755).ok());
  const std::string path = dir + "/config.json";
  writeText(path, "{}");
  // The text is written before the times are set, because writing would move the modification time
  // again. The two entries are the access and the modification time.
  auto plant = [&](const std::string& name, time_t mtime, long nsec = 0) {
    writeText(dir + "/" + name, "{\"half");
    struct timespec ts[2] = {{mtime, nsec}, {mtime, nsec}};
    ::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), ts, 0);
  };
  const time_t now = ::time(nullptr);
  plant(".config.json.a1B2c3", now - 600);  // a save that was killed
  plant(".config.json.d4E5f6", now + 5);    // a save under way now
  plant(".config.json.toolong", now - 600); // not a temporary of ours
  plant(".other.json.g7H8i9", now - 600);   // another file's
  // Killed in the same second the new run started, a moment before it.
  plant(".config.json.j1K2l3", now, 100000000);
  // The cut-off is in nanoseconds, half a second past `now`. The file at now + 0.1 s is older and
  // goes, along with the one from ten minutes ago, which makes 2; the one at now + 5 s stays.
  // Comparing whole seconds could not tell the first of these from a current save.
  EXPECT_EQ(files::removeStaleAtomicTemps(path, now * 1000000000LL + 500000000), 2);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"config.json", ".config.json.d4E5f6", ".config.json.toolong",
                                         ".other.json.g7H8i9"}));
}

TEST(ParentDir, OfPaths) {
  // A trailing slash doesn't count as an empty last name, so "/a/b/" gives "/a". The root is its
  // own parent, and a bare name gives "." so that the result can be opened as a folder.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c.txt", "/a/b"}, {"/a/b/", "/a"}, {"/top", "/"}, {"/", "/"}, {"name", "."}, {"rel/x", "rel"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(files::parentDir(in), want) << in;
}

}  // namespace
