/*
 * Exercises the cache of folder listings on a real directory and tells from the callbacks it makes
 * whether it reused a listing, updated it or read the folder afresh. readAgain passes a reader
 * only, so a change leads to a full read; listWithUpdates adds an update function, through which
 * the cache hands over the names that changed. The tests change the folder, list it to see the
 * change noticed, and often list it once more to see that the change is settled. Both helpers use
 * the same cache_ and leave the result in last_.
 */
#include "store/listing_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace vs;
namespace fs = std::filesystem;

namespace {

// A folder and a reader that counts how often the folder was really read.
class ListingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/listing_cache_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // One level below root_, so that tests can move files in and out or rename the folder itself
    // while TearDown still removes everything.
    dir_ = root_ + "/share";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  // Lists with an update function; answers what was done: "kept", "read", or
  // "update:" and the changed names, sorted.
  std::string listWithUpdates() {
    // Stands unless one of the two callbacks overwrites it, so "kept" means that the cache called
    // neither.
    std::string done = "kept";
    last_ = cache_.folderListing(
        dir_,
        [&](const std::string&) {
          done = "read";
          // An empty listing will do: this helper reports which callback ran, and the update
          // function hands the old listing back unchanged.
          return Listing{};
        },
        [&](const std::string&, const Listing& before, const std::vector<std::string>& changed) {
          std::vector<std::string> names = changed;
          std::sort(names.begin(), names.end());
          done = "update:";
          for (const auto& n : names) done += n + ",";
          return before;
        });
    return done;
  }
  // Lists and answers whether the folder was read for it.
  bool readAgain() {
    int before = reads_;
    last_ = cache_.folderListing(dir_, [this](const std::string& folder) {
      ++reads_;
      Listing l;
      std::error_code ec;
      // With ec a missing folder doesn't throw: the iterator starts at its end and the listing
      // comes out empty. Only the name of each entry is filled in, as the tests look at nothing
      // else.
      for (const auto& e : fs::directory_iterator(folder, ec)) l.push_back({e.path().filename().string(), 0, 0, "", "", {}});
      return l;
    });
    return reads_ != before;
  }
  void write(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path, std::ios::binary | mode) << text;
  }
  ListingCache cache_;
  std::string root_, dir_;
  int reads_ = 0;
  std::shared_ptr<const Listing> last_;
};

}  // namespace

TEST_F(ListingCacheTest, ReusedUntilSomethingInTheFolderChanges) {
  write(dir_ + "/a.txt", "a");
  EXPECT_TRUE(readAgain());
  EXPECT_FALSE(readAgain());
  EXPECT_FALSE(readAgain());
  EXPECT_EQ(last_->size(), 1u);

  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"create", [&] { write(dir_ + "/b.txt", "b"); }},
      {"append in place", [&] { write(dir_ + "/a.txt", "more", std::ios::app); }},
      {"touch", [&] {
         // Both file times go back to 1000 seconds after the epoch, so the change has to be
         // noticed although the file now looks older.
         struct timespec ts[2] = {{1000, 0}, {1000, 0}};
         ::utimensat(AT_FDCWD, (dir_ + "/a.txt").c_str(), ts, 0);
       }},
      {"rename inside", [&] { fs::rename(dir_ + "/b.txt", dir_ + "/c.txt"); }},
      {"move in from outside", [&] {
         write(root_ + "/out.txt", "o");
         fs::rename(root_ + "/out.txt", dir_ + "/out.txt");
       }},
      {"move out", [&] { fs::rename(dir_ + "/out.txt", root_ + "/out.txt"); }},
      {"delete", [&] { fs::remove(dir_ + "/c.txt"); }},
      {"sub-folder", [&] { fs::create_directory(dir_ + "/sub"); }},
      {"chmod", [&] { fs::permissions(dir_ + "/a.txt", fs::perms::owner_read); }},
  };
  // The steps build on each other: b.txt is created, then renamed to c.txt, then deleted. The
  // second call in each round shows that one change causes one read and isn't reported again.
  for (const auto& s : steps) {
    s.change();
    EXPECT_TRUE(readAgain()) << s.what;
    EXPECT_FALSE(readAgain()) << s.what;
  }
  // Changes elsewhere don't count.
  write(root_ + "/beside.txt", "x");
  fs::create_directory(dir_ + "/sub/deeper");
  // Making sub/deeper changes what sub holds, but adds, removes or renames no entry of dir_
  // itself.
  EXPECT_FALSE(readAgain());
}

TEST_F(ListingCacheTest, FolderReplacedOrRemovedIsReadAgain) {
  write(dir_ + "/old.txt", "a");
  EXPECT_TRUE(readAgain());
  fs::rename(dir_, root_ + "/moved");
  fs::create_directory(dir_);
  write(dir_ + "/new.txt", "n");
  // The path is the same but the folder behind it is new, so the kept listing with old.txt must
  // not be used.
  EXPECT_TRUE(readAgain());
  ASSERT_EQ(last_->size(), 1u);
  EXPECT_EQ((*last_)[0].name, "new.txt");
  EXPECT_FALSE(readAgain());
  // The old folder, now elsewhere, is no longer watched for this path.
  write(root_ + "/moved/more.txt", "m");
  EXPECT_FALSE(readAgain());

  fs::remove_all(dir_);
  EXPECT_TRUE(readAgain());
  EXPECT_TRUE(last_->empty());
  EXPECT_TRUE(readAgain());  // a missing folder is never remembered
  fs::create_directory(dir_);
  write(dir_ + "/back.txt", "b");
  EXPECT_TRUE(readAgain());
  EXPECT_EQ(last_->size(), 1u);
}

TEST_F(ListingCacheTest, NamedChangesUpdateTheKeptListingOthersReadItWhole) {
  write(dir_ + "/a.txt", "a");
  EXPECT_EQ(listWithUpdates(), "read");
  EXPECT_EQ(listWithUpdates(), "kept");
  write(dir_ + "/b.txt", "b");
  write(dir_ + "/a.txt", "more", std::ios::app);
  // b.txt was both created and written to, yet its name is expected once.
  EXPECT_EQ(listWithUpdates(), "update:a.txt,b.txt,");
  EXPECT_EQ(listWithUpdates(), "kept");
  fs::rename(dir_ + "/b.txt", dir_ + "/c.txt");
  // A rename touches two names: the one that went and the one that came.
  EXPECT_EQ(listWithUpdates(), "update:b.txt,c.txt,");
  // A change of the folder itself can't be pinned to an entry.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(listWithUpdates(), "read");
  // Nor can more changes than are worth remembering.
  for (int i = 0; i < 2100; ++i) write(dir_ + "/n" + std::to_string(i), "x");
  // With 2100 names changed since the last call, the reader runs in place of the update function.
  // The call after it finds nothing left over.
  EXPECT_EQ(listWithUpdates(), "read");
  EXPECT_EQ(listWithUpdates(), "kept");
}
