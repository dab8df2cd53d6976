/*
 * Checks the byte totals of folder trees and the volume figures against real files in a fresh
 * temporary folder. A total is reached in two ways: the fixture's dirUsed goes through the listing
 * cache on each call, while storage_ also remembers a total for a time measured by a clock the
 * tests move by hand. Both share one cache_, so a later total may rest on listings kept from an
 * earlier call. The last test changes the tree step by step and compares each total with a
 * separate walk.
 */
#include "store/disk.h"

#include "store/listing_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

using namespace vs;
namespace fs = std::filesystem;

namespace {

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/disk_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    now_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  void write(const std::string& rel, size_t bytes) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << std::string(bytes, 'x');
  }
  // The vs:: is needed: inside the class the plain name finds this one-argument member, which
  // hides the namespace function.
  uint64_t dirUsed(const std::string& folder) { return vs::dirUsed(cache_, folder); }
  std::string dir_;
  std::chrono::steady_clock::time_point now_;
  ListingCache cache_;
  // Stays below cache_ and now_, since members are built in the order they are declared and this
  // one is handed both. The lambda reads now_ at each call, so moving now_ ages the remembered
  // total without any waiting.
  StorageUse storage_{cache_, [this] { return now_; }};
};

}  // namespace

TEST_F(DiskTest, DirUsedAddsFilesAtEveryDepthAndLinksByTheirOwnSize) {
  write("a", 100);
  write("image/b.jpg", 2000);
  write("ToPhone/deep/er/c", 30000);
  write(".tmp/up_1.part", 7);
  fs::create_directories(dir_ + "/empty/folder");
  // A link to a big file outside counts with the link's own size only, and a
  // link to a folder isn't walked.
  std::string big = dir_ + "-big";
  std::ofstream(big, std::ios::binary) << std::string(1 << 20, 'y');
  fs::create_symlink(big, dir_ + "/link");
  fs::create_directory_symlink("/usr", dir_ + "/usr-link");
  // The size of a symbolic link is the length of its target's path: big adds the length of its
  // name, not 1 MiB, and "/usr" adds 4.
  uint64_t links = big.size() + std::string("/usr").size();
  EXPECT_EQ(dirUsed(dir_), 100u + 2000u + 30000u + 7u + links);
  EXPECT_EQ(dirUsed(dir_ + "/ToPhone"), 30000u);
  EXPECT_EQ(dirUsed(dir_ + "/missing"), 0u);
  EXPECT_EQ(dirUsed(dir_ + "/a"), 0u);  // not a folder
  // Lies beside dir_, not in it, so TearDown wouldn't remove it.
  fs::remove(big);
}

TEST_F(DiskTest, DirUsedCachedKeepsResultThirtySecondsUnlessInvalidated) {
  write("a", 10);
  EXPECT_EQ(storage_.usedBytes(dir_), 10u);
  write("b", 5);
  now_ += std::chrono::seconds(29);
  EXPECT_EQ(storage_.usedBytes(dir_), 10u);  // still the remembered total
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(storage_.usedBytes(dir_), 15u);  // 30 seconds old: walked again

  write("c", 1);
  storage_.invalidate();
  EXPECT_EQ(storage_.usedBytes(dir_), 16u);  // invalidated: walked at once

  // Another folder is never answered from the cache of the first.
  write("sub/d", 3);
  EXPECT_EQ(storage_.usedBytes(dir_ + "/sub"), 3u);
  // The clock hasn't moved since the 16, yet the answer is 10 + 5 + 1 + 3 = 19: asking for the
  // sub-folder in between ended the first folder's remembered total.
  EXPECT_EQ(storage_.usedBytes(dir_), 19u);
}

TEST_F(DiskTest, VolumeBytesOfExistingAndMissingPaths) {
  VolumeBytes v = volumeBytes(dir_);
  EXPECT_GT(v.total, 0u);
  EXPECT_LE(v.available, v.total);
  VolumeBytes none = volumeBytes(dir_ + "/does/not/exist");
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.available, 0u);
}

// The remembered per-folder sizes, brought up to date after each change, add
// up to what a plain walk of the tree finds.
TEST_F(DiskTest, DirUsedAfterChangesEqualsAPlainWalk) {
  // Uses no cache_, so it can't share a stale listing with the code under test. A hard-linked file
  // counts once per name: new.txt adds 77 twice after the second step.
  auto walk = [&] {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      auto st = e.symlink_status();
      if (fs::is_directory(st)) continue;
      total += fs::is_symlink(st) ? fs::read_symlink(e.path()).native().size() : fs::file_size(e.path());
    }
    return total;
  };
  write("text/a.txt", 100);
  write("file/b.bin", 2000);
  write("ToPhone/c.txt", 30);
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"new file", [&] { write("text/new.txt", 77); }},
      {"hard link into another folder", [&] { fs::create_hard_link(dir_ + "/text/new.txt", dir_ + "/ToPhone/new.txt"); }},
      {"grown in place", [&] { std::ofstream(dir_ + "/file/b.bin", std::ios::app) << std::string(500, 'y'); }},
      {"deleted", [&] { fs::remove(dir_ + "/text/a.txt"); }},
      {"renamed across folders", [&] { fs::rename(dir_ + "/ToPhone/c.txt", dir_ + "/file/c.txt"); }},
      {"new sub-folder with files", [&] { write("file/deep/er/d.bin", 4096); }},
      {"file in a new sub-folder grows", [&] { write("file/deep/er/d.bin", 8192); }},
      {"symbolic link", [&] { fs::create_symlink("file/b.bin", dir_ + "/link"); }},
      {"sub-folder removed", [&] { fs::remove_all(dir_ + "/file/deep"); }},
      {"folder replaced", [&] {
         // The path "text" now leads to another folder while the old one lives on under a new
         // name, so a listing kept by path alone would be wrong.
         fs::rename(dir_ + "/text", dir_ + "/old-text");
         write("text/fresh.txt", 12);
       }},
      {"many at once", [&] {
         for (int i = 0; i < 50; ++i) write("video/v" + std::to_string(i), 10 + i);
       }},
  };
  // Fills the cache, so the steps below, each building on the one before, meet remembered listings
  // and not a first walk.
  EXPECT_EQ(dirUsed(dir_), walk());
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(dirUsed(dir_), walk()) << s.what;
  }
}
