/*
 * Checks the listing side of the store against real files: how folder entries become typed,
 * previewed rows, how rows become JSON or a signature, and how pull labels get attached. The
 * fixture writes files with chosen modification times into a temporary folder and asks one
 * `FolderListings` for them, so a second request within a test exercises what the first one left
 * behind. `ShareArea` is built on that same object and adds the labels by file name. The last
 * tests compare the kept results, after each change on disk, with those of a reading that has
 * nothing to reuse.
 */
#include "store/share.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "store/listing_cache.h"
#include "store/naming.h"
#include "support/temp_home.h"

using namespace vs;
namespace fs = std::filesystem;

namespace {

// A temporary folder whose files get chosen modification times.
class ShareTest : public ::testing::Test {
 protected:
  // `mkdtemp` writes the chosen name over the X's in place, so the template has to be a writable
  // array. It is local, hence the copy into `dir_`.
  void SetUp() override {
    char tmpl[] = "/tmp/share_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  // Creates missing parent folders, so "sub/inner.txt" works directly. An `mtime` of 0 means
  // "leave the time the write gave it", not the epoch.
  std::string write(const std::string& rel, const std::string& content, long long mtime = 0) {
    std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement. With a stream still open, a later
    // flush would replace the time set on the next line.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (mtime) setMtime(path, mtime);
    return path;
  }
  // Sets access and modification time alike. The system moves the file's change time to now on
  // such a call, and no caller can choose that one; `ListingReflectsChangedContent` builds on
  // this.
  static void setMtime(const std::string& path, long long sec, long nsec = 0) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }
  // Keeps the listing's order, so comparing the result also checks the sorting.
  static std::vector<std::string> names(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& f : l) out.push_back(f.name);
    return out;
  }
  // The result points into `l`: it is valid while that listing lives unchanged, and null when the
  // name is absent.
  static const FileInfo* find(const Listing& l, const std::string& name) {
    for (const auto& f : l)
      if (f.name == name) return &f;
    return nullptr;
  }
  Listing listFiles(const std::string& folder) { return listings_.listFiles(folder); }
  Listing listReceivedAt(const std::string& root) { return listings_.listReceivedAt(root); }
  // GoogleTest builds a new fixture for each test, so nothing remembered here passes from one test
  // to the next.
  FolderListings listings_;
  std::string dir_;
};

const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20, 'x');
// The explicit length is needed because the bytes start with NUL, which would otherwise end the
// string at once. The literal is split since "f" is a hex digit and would be read as part of
// `\x18`.
const std::string kMP4 = std::string("\0\0\0\x18" "ftypisom", 12) + std::string(20, 'x');

}  // namespace

// Name, size and mtime are written even when 0, while an empty type, preview or label list is
// dropped. The last case has a size beyond 32 bits and a negative time.
TEST(FileInfoEncoding, MembersInOrderEmptiesLeftOut) {
  struct Case {
    FileInfo f;
    const char* json;
  } cases[] = {
      {{"a.txt", 3, 1700000000, "text", "abc", {}},
       R"({"name":"a.txt","size":3,"mtime":1700000000,"type":"text","preview":"abc"})"},
      {{"a.bin", 0, 0, "", "", {}}, R"({"name":"a.bin","size":0,"mtime":0})"},
      {{"p.jpg", 10, 5, "image", "", {"客厅手机 · 192.168.1.8", "鸿蒙手机 · 10.0.0.2"}},
       R"({"name":"p.jpg","size":10,"mtime":5,"type":"image","pulled":["客厅手机 · 192.168.1.8","鸿蒙手机 · 10.0.0.2"]})"},
      {{"x", 1, 2, "", "only preview", {}}, R"({"name":"x","size":1,"mtime":2,"preview":"only preview"})"},
      {{"big", 5000000000LL, -1, "file", "", {}}, R"({"name":"big","size":5000000000,"mtime":-1,"type":"file"})"},
  };
  // Compares text rather than parsed JSON, as parsing would hide a changed member order.
  for (const auto& c : cases) EXPECT_EQ(encodeFileInfo(c.f), c.json) << c.f.name;
}

// Invalid bytes are replaced one for one, not per broken sequence: the two bytes left of a cut
// character give two U+FFFD, and a three-byte encoded surrogate gives three. A slash stays
// unescaped.
TEST(FileInfoEncoding, EscapesTextAndReplacesInvalidUTF8) {
  struct Case {
    std::string in;
    std::string json;
  } cases[] = {
      {"plain 图片.jpg", "\"plain 图片.jpg\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"l1\nl2\r\t\b\f", R"("l1\nl2\r\t\b\f")"},
      {std::string("n\x00u\x01\x1f", 5), R"("n\u0000u\u0001\u001f")"},
      {"bad\xff\xfe!", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD!\""},
      {"cut\xe5\x9b", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"over\xc0\xaf", "\"over\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"sur\xed\xa0\x80", "\"sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.json);
    // A second opinion that doesn't rest on the expected strings: the parser rejects raw control
    // characters and invalid UTF-8.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(FileInfoEncoding, ListingIsArrayNeverNull) {
  EXPECT_EQ(encodeListing({}), "[]");
  // "b" stands before "a", and the older row first, to show that the encoder keeps the order it is
  // given.
  Listing l = {{"b", 1, 2, "", "", {}}, {"a", 3, 4, "file", "", {}}};
  EXPECT_EQ(encodeListing(l), R"([{"name":"b","size":1,"mtime":2},{"name":"a","size":3,"mtime":4,"type":"file"}])");
}

TEST(ShareSignature, NameHashMtimeSemicolonInListingOrder) {
  EXPECT_EQ(shareSigFrom({}), "");
  // The second name contains both separators. They go into the signature unescaped, so it is a
  // value to compare, not one to split back into names and times.
  Listing l = {{"b.jpg", 9, 1700000002, "image", "", {"x"}}, {"a;#.txt", 1, 7, "text", "p", {}}};
  EXPECT_EQ(shareSigFrom(l), "b.jpg#1700000002;a;#.txt#7;");
  // Only names and times count: sizes, types, previews and labels don't.
  Listing m = l;
  m[0].size = 1;
  m[0].pulled.clear();
  m[1].preview = "other";
  EXPECT_EQ(shareSigFrom(m), shareSigFrom(l));
  m[1].mtime = 8;
  EXPECT_NE(shareSigFrom(m), shareSigFrom(l));
}

// The entries to be skipped carry newer times than the real files, so one slipping through would
// head the list. "folder.jpg" shows that a folder is left out even under a picture's name.
TEST_F(ShareTest, ListFilesNewestFirstSkipsFoldersAndJunk) {
  write("old.txt", "old", 1000);
  write("new.png", "not really a png", 3000);
  write("mid.bin", "zz", 2000);
  write(".DS_Store", "junk", 4000);
  write("Thumbs.db", "junk", 4000);
  write("VeltoSend-4.0.1.dmg", "installer", 4000);
  write("sub/inner.txt", "hidden below", 5000);
  fs::create_directory(dir_ + "/folder.jpg");
  Listing l = listFiles(dir_);
  EXPECT_EQ(names(l), (std::vector<std::string>{"new.png", "mid.bin", "old.txt"}));
  const FileInfo* f = find(l, "mid.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 2);
  EXPECT_EQ(f->mtime, 2000);
  EXPECT_TRUE(f->pulled.empty());
}

// Both cases give an empty listing and no error, so a caller can't tell them from an empty folder.
TEST_F(ShareTest, ListFilesOfMissingFolderIsEmpty) {
  EXPECT_TRUE(listFiles(dir_ + "/nope").empty());
  write("plain", "x");
  EXPECT_TRUE(listFiles(dir_ + "/plain").empty());  // a file, not a folder
}

TEST_F(ShareTest, ListFilesTypesByNameThenByContent) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  } cases[] = {
      {"photo.JPG", "text inside", "image"},  // the name decides when it knows
      {"clip.mov", "", "video"},
      {"note.md", "# hi", "text"},
      {"IMG_0001", kJPEG, "image"},  // no extension: sniffed
      {"movie.bin", kMP4, "video"},
      {"data.bin", "just bytes here", "file"},
      {"tiny", "GIF", "file"},  // too short to sniff
  };
  // All files share one time, so their order says nothing here and rows are looked up by name.
  for (const auto& c : cases) write(c.name, c.content, 1000);
  Listing l = listFiles(dir_);
  for (const auto& c : cases) {
    const FileInfo* f = find(l, c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->type, c.type) << c.name;
  }
}

// The limit is exclusive: `kPreviewLimit - 1` bytes get a preview, `kPreviewLimit` bytes don't.
// Size alone isn't enough either, since "notes.bin" is short and readable but isn't typed as text.
TEST_F(ShareTest, PreviewOnlyForNonEmptySmallText) {
  struct Case {
    const char* name;
    std::string content;
    bool preview;
  } cases[] = {
      {"twenty.txt", "twenty bytes of text", true},
      {"edge.txt", std::string(kPreviewLimit - 1, 'a'), true},
      {"limit.txt", std::string(kPreviewLimit, 'a'), false},
      {"empty.txt", "", false},
      {"binary.jpg", "small but an image", false},
      {"notes.bin", "small but not text", false},
      {"utf8.csv", "名字,数量\n苹果,3\n", true},
  };
  for (const auto& c : cases) write(c.name, c.content, 1000);
  Listing l = listFiles(dir_);
  for (const auto& c : cases) {
    const FileInfo* f = find(l, c.name);
    ASSERT_NE(f, nullptr) << c.name;
    // A preview is the whole content byte for byte, never a shortened piece.
    EXPECT_EQ(f->preview, c.preview ? c.content : std::string()) << c.name;
  }
}

// Every change to a file shows at the next listing, even when size or time
// alone would not tell.
TEST_F(ShareTest, ListingReflectsChangedContent) {
  std::string p = write("msg.txt", "first", 1000);
  // Twelve bytes, the same length as the JPEG beginning that replaces them below.
  write("blob", "plain bytes!", 1000);
  Listing l = listFiles(dir_);
  EXPECT_EQ(find(l, "msg.txt")->preview, "first");
  EXPECT_EQ(find(l, "blob")->type, "file");

  // Same size, same seconds: only the nanoseconds and the change time differ.
  write("msg.txt", "secnd");
  // In whole seconds this is still 1000, the value a row's `mtime` shows, so that field can't
  // reveal the change.
  setMtime(p, 1000, 5);
  std::string blob = write("blob", kJPEG.substr(0, 12));
  // Here even the nanoseconds match the first version. Size, time and name are all as before,
  // which leaves the change time to give the rewrite away.
  setMtime(blob, 1000);
  l = listFiles(dir_);
  EXPECT_EQ(find(l, "msg.txt")->preview, "secnd");
  EXPECT_EQ(find(l, "blob")->type, "image");

  // Replaced by another file of identical size and time.
  std::string other = write("other.tmp.txt", "third", 1000);
  // Renaming puts a different file under the old name, where the earlier steps rewrote the same
  // one in place.
  fs::rename(other, p);
  setMtime(p, 1000, 5);
  l = listFiles(dir_);
  EXPECT_EQ(find(l, "msg.txt")->preview, "third");

  // Emptied: the preview goes away.
  write("msg.txt", "");
  l = listFiles(dir_);
  EXPECT_EQ(find(l, "msg.txt")->preview, "");
}

// The folder decides the type, even against a clear name: "e.png" inside "file" is listed as
// "file". The preview doesn't follow that type, as "d.txt" keeps its own. The entries in "ToPhone"
// and ".tmp" are the newest, so they would come first if they were counted.
TEST_F(ShareTest, ListReceivedTypesRowsByFolderAndMergesNewestFirst) {
  setupDirsAt(dir_);
  write("image/a.jpg", "i", 4000);
  write("video/b.mp4", "v", 1000);
  write("text/c.txt", "hello", 3000);
  write("file/d.txt", "kept preview", 2000);  // a text the user put into "file"
  write("file/e.png", "pic in file", 5000);
  write("ToPhone/share.txt", "not received", 6000);
  write(".tmp/up_1.part", "staging", 7000);
  Listing l = listReceivedAt(dir_);
  EXPECT_EQ(names(l), (std::vector<std::string>{"e.png", "a.jpg", "c.txt", "d.txt", "b.mp4"}));
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"a.jpg", {"image", ""}}, {"b.mp4", {"video", ""}}, {"c.txt", {"text", "hello"}},
      {"d.txt", {"file", "kept preview"}}, {"e.png", {"file", ""}},
  };
  for (const auto& f : l) {
    EXPECT_EQ(f.type, want[f.name].first) << f.name;
    EXPECT_EQ(f.preview, want[f.name].second) << f.name;
  }
  EXPECT_TRUE(listReceivedAt(dir_ + "/missing").empty());
}

TEST_F(ShareTest, PullLabelsAliasOrFallbackOncePerDeviceInFirstOrder) {
  std::map<std::string, std::string> aliases = {{"192.168.1.8", "客厅手机"}};
  // Captures `aliases` by reference so that the change made further down is seen. An empty answer
  // means "no alias" and selects the fallback name.
  ShareArea share(listings_, [&](const std::string& ip) { return aliases.count(ip) ? aliases[ip] : std::string(); });
  EXPECT_EQ(share.pullLabel("192.168.1.8"), "客厅手机 · 192.168.1.8");
  EXPECT_EQ(share.pullLabel("192.168.1.9"), "鸿蒙手机 · 192.168.1.9");

  // Four pulls by two devices leave two labels, ordered by each device's first pull. A pull with
  // an empty name or an empty address is ignored.
  share.noteFilePull("a.jpg", "192.168.1.9");
  share.noteFilePull("a.jpg", "192.168.1.8");
  share.noteFilePull("a.jpg", "192.168.1.9");
  share.noteFilePull("a.jpg", "192.168.1.8");
  share.noteFilePull("b.zip", "192.168.1.8");
  share.noteFilePull("", "192.168.1.8");
  share.noteFilePull("c.txt", "");
  EXPECT_EQ(share.pulledBy("a.jpg"), (std::vector<std::string>{"鸿蒙手机 · 192.168.1.9", "客厅手机 · 192.168.1.8"}));
  EXPECT_TRUE(share.pulledBy("").empty());
  EXPECT_TRUE(share.pulledBy("c.txt").empty());

  // The label is fixed when recorded: a later alias change adds a new label.
  aliases["192.168.1.9"] = "书房平板";
  // The address is already recorded, but under another label. Repeats are recognised by the full
  // label, so the list grows from two to three.
  share.noteFilePull("a.jpg", "192.168.1.9");
  EXPECT_EQ(share.pulledBy("a.jpg").size(), 3u);
  EXPECT_EQ(share.pulledBy("a.jpg")[0], "鸿蒙手机 · 192.168.1.9");
  EXPECT_EQ(share.pulledBy("a.jpg")[2], "书房平板 · 192.168.1.9");

  share.forgetPulls("a.jpg");
  EXPECT_TRUE(share.pulledBy("a.jpg").empty());
  EXPECT_EQ(share.pulledBy("b.zip"), (std::vector<std::string>{"客厅手机 · 192.168.1.8"}));
}

TEST_F(ShareTest, ListShareCarriesPullLabelsByName) {
  ShareArea share(listings_, [](const std::string&) { return std::string(); });
  write("a.jpg", "a", 2000);
  write("b.zip", "b", 1000);
  share.noteFilePull("a.jpg", "10.1.2.3");
  // Recording doesn't ask whether the file exists, and the label adds no row to the listing below.
  share.noteFilePull("gone.txt", "10.1.2.3");  // labels of an item that isn't there
  Listing l = share.listShareAt(dir_);
  ASSERT_EQ(names(l), (std::vector<std::string>{"a.jpg", "b.zip"}));
  EXPECT_EQ(l[0].pulled, (std::vector<std::string>{"鸿蒙手机 · 10.1.2.3"}));
  EXPECT_TRUE(l[1].pulled.empty());
  // A new item under the old name inherits the labels until they are dropped.
  write("gone.txt", "back", 3000);
  // Time 3000 makes this the newest item, hence index 0.
  EXPECT_EQ(share.listShareAt(dir_)[0].pulled, (std::vector<std::string>{"鸿蒙手机 · 10.1.2.3"}));
  // listFiles itself never carries labels.
  for (const auto& f : listFiles(dir_)) EXPECT_TRUE(f.pulled.empty()) << f.name;
}

// Without a lookup installed, the alias comes from the configuration.
TEST_F(ShareTest, PullLabelDefaultsToConfiguredAlias) {
  vs::testing::TempHome home;
  resetConfigForTesting();
  ShareArea share(listings_);
  setDeviceAlias("192.168.1.8", "客厅手机");
  EXPECT_EQ(share.pullLabel("192.168.1.8"), "客厅手机 · 192.168.1.8");
  EXPECT_EQ(share.pullLabel("192.168.1.7"), "鸿蒙手机 · 192.168.1.7");
  // Resets again at the end so that the alias set above doesn't reach later tests.
  resetConfigForTesting();
}

// After each change the kept listing, brought up to date entry by entry, is
// the listing a fresh read of the folder gives.
TEST_F(ShareTest, ListingUpdatedEntryByEntryEqualsAFreshRead) {
  // Multiples of 3 become ".bin", the rest ".txt": f3.bin, f4.txt, f5.txt. The steps below rely on
  // these names, and the times run from 1000 to 1039.
  for (int i = 0; i < 40; ++i) write("f" + std::to_string(i) + (i % 3 ? ".txt" : ".bin"), "body " + std::to_string(i), 1000 + i);
  write("pic", kJPEG, 900);
  // A path spelt differently is remembered apart, so its first listing is a
  // whole read, and the kept listing of dir_ is left alone.
  int spelling = 1;
  // Each call adds one more slash, starting with two, so no spelling is used twice and no call can
  // find an earlier listing to reuse.
  auto fresh = [&] { return encodeListing(listFiles(dir_ + std::string(++spelling, '/'))); };
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"new file", [&] { write("new.txt", "new text", 5000); }},
      {"delete", [&] { fs::remove(dir_ + "/f3.bin"); }},
      {"rename", [&] { fs::rename(dir_ + "/f4.txt", dir_ + "/renamed.txt"); }},
      {"rename over another", [&] { fs::rename(dir_ + "/f5.txt", dir_ + "/f7.txt"); }},
      {"append", [&] { std::ofstream(dir_ + "/f8.txt", std::ios::app) << " and more"; }},
      {"touch older", [&] { setMtime(dir_ + "/new.txt", 10); }},
      {"content type changes", [&] { write("f9.bin", kMP4, 1009); }},
      {"sub-folder and junk", [&] {
         fs::create_directory(dir_ + "/sub");
         // Neither addition may appear as a row, though both change the folder itself.
         write(".DS_Store", "junk", 6000);
       }},
      {"moved in from outside", [&] {
         // Lies beside the test folder, not in it, because `rename` can't move a file across file
         // systems.
         std::string out = dir_ + "-outside.txt";
         std::ofstream(out) << "from outside";
         fs::rename(out, dir_ + "/outside.txt");
       }},
      {"emptied", [&] { write("f10.txt", "", 1010); }},
      {"many at once", [&] {
         for (int i = 0; i < 30; ++i) write("batch" + std::to_string(i) + ".txt", "b", 7000 + i);
         fs::remove(dir_ + "/f1.txt");
       }},
  };
  // This first call also fills the kept listing of `dir_`; without it the first step would be a
  // whole read instead of an update.
  EXPECT_EQ(encodeListing(listFiles(dir_)), fresh());
  // The steps build on each other and must stay in order: "touch older" moves the "new.txt" made
  // by the first step from near the front to the very end.
  for (const auto& s : steps) {
    s.change();
    std::string kept = encodeListing(listFiles(dir_));
    EXPECT_EQ(kept, fresh()) << s.what;
  }
}

// The encoded received listing kept between calls: after any change in one
// type folder it is what encoding a fresh listing gives, and each row's end
// is where that row's object closes.
TEST_F(ShareTest, EncodedReceivedRowsFollowChangesInEachFolder) {
  vs::testing::TempHome home;
  resetConfigForTesting();
  // The calls checked below take no folder, so the test folder has to become the configured one
  // first.
  ASSERT_FALSE(setRecvDir(dir_));
  setupDirsAt(dir_);
  write("image/a.jpg", kJPEG, 4000);
  write("video/b.mp4", kMP4, 1000);
  // Quotes and braces in the preview make sure that row ends can't be found by merely looking for
  // a closing brace.
  write("text/c.txt", "hello \"quoted\" {}", 3000);
  write("file/d.bin", "d", 2000);
  auto check = [&](const char* what) {
    FolderListings::EncodedRows rows = listings_.encodeReceivedRows();
    ASSERT_TRUE(rows.text && rows.ends) << what;
    // A new object has remembered nothing, so its listing comes from the disk as it is now.
    FolderListings fresh;
    EXPECT_EQ(*rows.text, encodeListing(fresh.listReceived())) << what;
    EXPECT_EQ(*rows.text, *listings_.encodeReceived()) << what;
    // Starts behind the opening bracket. An end is the offset just past a row's closing brace: in
    // `[{"a":1},{"b":2}]` the ends are 8 and 16, holding the comma and the closing bracket, and
    // the second row starts at 9.
    size_t start = 1;
    for (uint32_t end : *rows.ends) {
      ASSERT_LE(end, rows.text->size()) << what;
      EXPECT_EQ((*rows.text)[start], '{') << what;
      EXPECT_EQ((*rows.text)[end - 1], '}') << what;
      EXPECT_TRUE((*rows.text)[end] == ',' || (*rows.text)[end] == ']') << what;
      start = end + 1;
    }
    // Needed beside the loop, which would pass without a single check if `ends` were empty.
    EXPECT_EQ(rows.ends->size(), fresh.listReceived().size()) << what;
  };
  check("first");
  auto again = listings_.encodeReceivedRows();
  // Compares the pointers, not the characters: with nothing changed, both calls must hand out the
  // same text object.
  EXPECT_EQ(again.text, listings_.encodeReceivedRows().text);  // kept, not encoded again
  write("text/e.txt", "newest", 9000);
  check("a new text");
  write("image/f.jpg", kJPEG, 3000);  // the same time as a text: type order
  check("a picture between");
  fs::remove(dir_ + "/video/b.mp4");
  check("the video gone");
  write("file/d.bin", "changed", 2000);
  check("a file changed");
  // Removes both pictures before the next check, so a type folder that had rows now adds none.
  fs::remove(dir_ + "/image/a.jpg");
  fs::remove(dir_ + "/image/f.jpg");
  check("no pictures left");
  resetConfigForTesting();
}
