/*
 * Pins down how stored items are typed and named: the type by extension or leading bytes, the
 * cleaning of names, the search for a free name and the creation of the folder layout. Pure string
 * functions are checked from tables of inputs and results, while the others run in a temporary
 * folder with a fixed clock and UTC, so that stamps can be written out literally. The naming
 * clock, TZ, HOME and the config are shared by the whole process, so the fixture and HomeGuard set
 * them and put them back.
 */
#include "store/naming.h"

#include "base/text.h"
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace vs;
namespace fs = std::filesystem;

namespace {

// 2024-05-06 07:08:09 UTC plus `nanos`.
std::chrono::system_clock::time_point fixedTime(long long nanos = 0) {
  // The cast is needed where the system clock ticks more coarsely than a nanosecond, since there
  // is no implicit conversion to a coarser duration.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714979289)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// A temp folder, a fixed clock and UTC as local time.
class NamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/naming_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Copied into a string because setenv may invalidate the pointer getenv returned. An empty
    // optional records that TZ wasn't set, so TearDown unsets it again and doesn't leave it as an
    // empty value.
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The fraction of a second doesn't show in the usual stamp, only in the suffix used when all
    // counted names are taken.
    setNamingClock([] { return fixedTime(123456789); });
  }
  void TearDown() override {
    setNamingClock({});
    if (oldTZ_) ::setenv("TZ", oldTZ_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    fs::remove_all(dir_);
  }
  void touch(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string dir_;
  std::optional<std::string> oldTZ_;
};

}  // namespace

TEST(Naming, ClassifyByWholeLowerCaseExtension) {
  // The whole extension has to match, in either case: "x.jp" and "x.jpeg2" come close to a known
  // one and are still "file". The dot in "folder.two/readme" belongs to the folder and doesn't
  // count.
  struct Case { const char* name; const char* type; } cases[] = {
      {"PHOTO.JPG", "image"}, {"a.heic", "image"}, {"logo.svg", "image"}, {".png", "image"},
      {"clip.MoV", "video"}, {"x.3gp", "video"},
      {"a.yml", "text"}, {"notes.md", "text"}, {"data.JSON", "text"},
      {"archive.tar.gz", "file"}, {"notes", "file"}, {"folder.two/readme", "file"},
      {"x.jp", "file"}, {"x.jpeg2", "file"}, {"trailingdot.", "file"}, {"", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.name), c.type) << c.name;
}

TEST(Naming, ExtensionAndBaseRespectTheLastSlash) {
  // In each row base and extension joined give the input back, as "dir/" and ".bashrc" do. A dot
  // at the start of the last part begins an extension like any other.
  struct Case { const char* name; const char* ext; const char* base; } cases[] = {
      {"a.tar.gz", ".gz", "a.tar"}, {"folder.two/readme", "", "folder.two/readme"},
      {"dir/.bashrc", ".bashrc", "dir/"}, {"plain", "", "plain"}, {"x.", ".", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameExt(c.name), c.ext) << c.name;
    EXPECT_EQ(nameBase(c.name), c.base) << c.name;
  }
}

TEST(Naming, TypesFoldersAndLabels) {
  EXPECT_EQ(knownTypes().size(), 4u);
  EXPECT_FALSE(knownTypes().count("ToPhone"));
  auto dirs = typeDirsAt("/r");
  for (const auto& t : contentTypes()) {
    EXPECT_EQ(dirs.at(t), "/r/" + t);
    EXPECT_TRUE(knownTypes().count(t));
  }
  EXPECT_EQ(typeLabel("image"), "图片");
  EXPECT_EQ(typeLabel("video"), "视频");
  EXPECT_EQ(typeLabel("text"), "文字");
  EXPECT_EQ(typeLabel("file"), "文件");
  EXPECT_EQ(reservedNames().size(), 22u);
}

TEST(Naming, SniffBytesSignaturesAndMinimumLengths) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain C string would end at the first one. "\x20"
  // stands apart from "ftyp" because a hex escape takes in every hex digit that follows, and "f"
  // is one. Several signatures appear once complete and once a byte short, such as GIF with 6 and
  // 5 bytes.
  struct Case { std::string head; const char* want; } cases[] = {
      {"\xFF\xD8\xFF"s, "image"},
      {"\xFF\xD8"s, ""},
      {"\x89PNG\r\n\x1a"s, ""},  // 7 bytes: too short for PNG
      {"\x89PNG\r\n\x1a\n"s, "image"},
      {"RIFF\0\0\0\0WEBP"s, "image"},
      {"RIFF\0\0\0\0WEB"s, ""},
      {"RIFF\0\0\0\0AVI "s, ""},
      {"GIF89a"s, "image"},
      {"GIF89"s, ""},
      {"\0\0\0\x20" "ftypisom"s, "video"},
      {"\0\0\0\x20" "ftypqt  "s, "video"},
      {"\0\0\0\x20" "ftypheic"s, "image"},
      {"\0\0\0\x20" "ftypHEIX"s, "image"},
      {"\0\0\0\x20" "ftypmif1"s, "image"},
      {"\0\0\0\x20" "ftypmsf1"s, "image"},
      {"\0\0\0\x20" "ftypiso"s, ""},  // 11 bytes
      {"hello world, plain text"s, ""},
      {""s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffBytes(c.head), c.want) << testing::PrintToString(c.head);
}

TEST_F(NamingTest, SniffPathAndMIME) {
  touch("photo", "\xFF\xD8\xFF\xE0 rest of a jpeg");
  // The length is given because the text starts with zero bytes: 4 bytes, then the 17 characters
  // from "ftyp" on, make 21.
  touch("movie", std::string("\0\0\0\x18" "ftypmp42 and more", 21));
  touch("blob", "just some bytes");
  touch("pic.zzqq", "\xFF\xD8\xFF\xE0");
  touch("a.txt", "\xFF\xD8\xFF");  // the extension wins over the bytes
  touch("b.PNG", "");
  EXPECT_EQ(sniffPath(dir_ + "/photo"), "image");
  EXPECT_EQ(sniffPath(dir_ + "/movie"), "video");
  EXPECT_EQ(sniffPath(dir_ + "/blob"), "");
  EXPECT_EQ(sniffPath(dir_ + "/missing"), "");
  EXPECT_EQ(sniffPath(dir_), "");

  // A known extension decides alone: x.html and x.pdf are never created, and b.PNG is empty.
  // Without one the leading bytes decide, as for photo and pic.zzqq, and application/octet-stream
  // is left for unrecognised bytes and missing files.
  struct Case { const char* path; const char* want; } cases[] = {
      {"a.txt", "text/plain; charset=utf-8"},
      {"b.PNG", "image/png"},
      {"x.html", "text/html; charset=utf-8"},
      {"x.pdf", "application/pdf"},
      {"photo", "image/jpeg"},
      {"movie", "video/mp4"},
      {"blob", "application/octet-stream"},
      {"pic.zzqq", "image/jpeg"},
      {"missing", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffMIME(dir_ + "/" + c.path), c.want) << c.path;
}

TEST(Naming, MimeTableFallsBackToTheSystemTable) {
  if (!fs::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types";
  std::ifstream in("/etc/mime.types");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // A type with nothing after it has no extension to be found by, so the search wants a tab or a
  // space behind the name.
  if (all.find("application/vnd.oasis.opendocument.text\t") == std::string::npos &&
      all.find("application/vnd.oasis.opendocument.text ") == std::string::npos) {
    GTEST_SKIP() << "system table lacks .odt";
  }
  EXPECT_EQ(mimeTypeByExt(".odt"), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(mimeTypeByExt(".ODT"), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(mimeTypeByExt(".no-such-ext-here"), "");
  EXPECT_EQ(mimeTypeByExt(""), "");
}

TEST_F(NamingTest, SafeName) {
  // A name with nothing left after cleaning becomes "file_" and the fixed clock's Unix seconds,
  // not the date form used by the unique names.
  const std::string stamp = "file_1714979289";
  // Slashes are replaced before leading dots: "../../../evil.txt" becomes ".._.._.._evil.txt",
  // then its first two dots turn into "_". Reserved names are compared without the last extension
  // only, so "con.txt" gets the prefix while "nul.tar.gz", whose base is "nul.tar", doesn't.
  struct Case { std::string in; std::string want; } cases[] = {
      {"a/b:c?.txt", "a_b_c_.txt"},
      {"\"*/:<>?\\|", "_________"},
      {"report. ", "report"},
      {"report...  . ", "report"},
      {". . ..", stamp},
      {"", stamp},
      {"\x01\x02\x1f", stamp},
      {"nul", "file_nul"},
      {"NuL", "file_NuL"},
      {"con.txt", "file_con.txt"},
      {"COM1", "file_COM1"},
      {"lpt9.doc", "file_lpt9.doc"},
      {"nul.tar.gz", "nul.tar.gz"},
      {"COM10", "COM10"},
      // A leading dot would hide the item: every leading dot becomes "_".
      {".con", "_con"},
      {".hidden.txt", "_hidden.txt"},
      {"../../../evil.txt", "___.._.._evil.txt"},
      {" ..a", "__a"},
      {"a\tb\nc\x7f", "abc\x7f"},
      {"  x y  ", "x y"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},  // ideographic and no-break spaces
      {"照片 1.jpg", "照片 1.jpg"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80.png", "\xF0\x9F\x98\x80.png"},
  };
  // In the malformed rows each bad byte turns into one U+FFFD of its own: two for the truncated
  // sequence, three for the surrogate. Control characters below 0x20 are dropped, while 0x7F
  // stays.
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << testing::PrintToString(c.in);
}

TEST_F(NamingTest, UniqueRecvNameAlwaysStampsAndCounts) {
  EXPECT_EQ(uniqueRecvName(dir_, "a.txt"), "a_20240506_070809.txt");
  touch("a_20240506_070809.txt");
  EXPECT_EQ(uniqueRecvName(dir_, "a.txt"), "a_20240506_070809_1.txt");
  touch("a_20240506_070809_1.txt");
  EXPECT_EQ(uniqueRecvName(dir_, "a.txt"), "a_20240506_070809_2.txt");
  // Names pass safeName; an empty base becomes "file".
  EXPECT_EQ(uniqueRecvName(dir_, "x/y?.jpg"), "x_y__20240506_070809.jpg");
  // Cleaning comes first and turns the dot into "_", so no extension is left and the stamp goes to
  // the very end.
  EXPECT_EQ(uniqueRecvName(dir_, ".bashrc"), "_bashrc_20240506_070809");
  EXPECT_EQ(uniqueRecvName(dir_, "README"), "README_20240506_070809");
  // A folder that does not exist yet has every name free.
  EXPECT_EQ(uniqueRecvName(dir_ + "/nope", "a.txt"), "a_20240506_070809.txt");
}

// Phones allow names of 255 bytes, which leaves no room for the stamp: the
// base is shortened at a whole character so that the stored name (with the
// longest stamp suffix it can get) is still one valid name.
TEST_F(NamingTest, LongNamesAreShortenedToFit) {
  // Each of these characters takes 3 bytes in UTF-8, so the 80 make 240. With ".txt" that is 244,
  // and the 16 bytes of "_20240506_070809" would bring it to 260, past the limit of 255.
  const std::string han80 = [] { std::string s; for (int i = 0; i < 80; ++i) s += "照"; return s; }();
  struct Case { std::string name; std::string ext; } cases[] = {
      {han80 + ".txt", ".txt"},                             // 244 bytes, the phone's own name
      {std::string(300, 'a') + ".jpeg", ".jpeg"},
      {"a" + han80 + ".mp4", ".mp4"},                        // cut must not split a character
      {"x." + std::string(300, 'e'), ""},                   // an absurd "extension" is cut too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 12));
    // Each name is created before the next round, so rounds two and three need a counter after the
    // stamp and must still fit.
    for (int n = 0; n < 3; ++n) {
      std::string got = uniqueRecvName(dir_, c.name);
      EXPECT_LE(got.size(), kMaxNameBytes);
      EXPECT_EQ(text::wholeSequences(got), got) << "cut inside a character";
      if (!c.ext.empty()) {
        EXPECT_EQ(got.substr(got.size() - c.ext.size()), c.ext);
      }
      EXPECT_NE(got.find("_20240506_070809"), std::string::npos);
      touch(got);
      EXPECT_TRUE(fs::exists(dir_ + "/" + got)) << "a real file of that name can be created";
    }
    std::string share = uniqueShareNameIn(dir_, c.name);
    EXPECT_LE(share.size(), kMaxNameBytes);
    touch(share);
    EXPECT_TRUE(fs::exists(dir_ + "/" + share));
    // The first share name is taken by now, so this one has to differ and yet stay within the
    // limit, even where the plain name fitted without a stamp.
    std::string again = uniqueShareNameIn(dir_, c.name);
    EXPECT_LE(again.size(), kMaxNameBytes);
    EXPECT_NE(again, share);
    touch(again);
    EXPECT_TRUE(fs::exists(dir_ + "/" + again));
  }
  // Within the limit nothing changes.
  EXPECT_EQ(uniqueShareNameIn(dir_, std::string(255, 'b')), std::string(255, 'b'));
}

TEST_F(NamingTest, UniqueRecvNameCountsAnyEntryAsTaken) {
  // A dangling symlink and a directory occupy their names too.
  ASSERT_EQ(::symlink("/nonexistent/target", (dir_ + "/b_20240506_070809.txt").c_str()), 0);
  fs::create_directory(dir_ + "/b_20240506_070809_1.txt");
  // A check that follows links would take the dangling one for a free name.
  EXPECT_EQ(uniqueRecvName(dir_, "b.txt"), "b_20240506_070809_2.txt");
}

TEST_F(NamingTest, UniqueNamesFallBackToClockSuffixWhenAllTaken) {
  touch("c_20240506_070809.txt");
  // Together with the plain stamp this takes 1000 names, which uses up the counter.
  for (int n = 1; n <= 999; ++n) touch("c_20240506_070809_" + std::to_string(n) + ".txt");
  // 123456789 ns past the second: 123456789 % 100000 == 56789.
  EXPECT_EQ(uniqueRecvName(dir_, "c.txt"), "c_20240506_070809_56789.txt");
  touch("c.txt");
  EXPECT_EQ(uniqueShareNameIn(dir_, "c.txt"), "c_20240506_070809_56789.txt");
}

TEST_F(NamingTest, UniqueShareNameKeepsFreeNames) {
  EXPECT_EQ(uniqueShareNameIn(dir_, "report.pdf"), "report.pdf");
  EXPECT_EQ(uniqueShareNameIn(dir_, "a:b.pdf"), "a_b.pdf");
  touch("report.pdf");
  // Unlike uniqueRecvName, this adds the stamp only once the plain name is taken, and a counter
  // only once the stamped name is taken too.
  EXPECT_EQ(uniqueShareNameIn(dir_, "report.pdf"), "report_20240506_070809.pdf");
  touch("report_20240506_070809.pdf");
  EXPECT_EQ(uniqueShareNameIn(dir_, "report.pdf"), "report_20240506_070809_1.pdf");
  touch("README");
  EXPECT_EQ(uniqueShareNameIn(dir_, "README"), "README_20240506_070809");
}

TEST_F(NamingTest, LocalStampUsesLocalTime) {
  EXPECT_EQ(localStamp(fixedTime()), "20240506_070809");
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // In TZ strings the sign is reversed: "CST-8" lies 8 hours ahead of UTC, so 07:08:09 becomes
  // 15:08:09. TearDown puts the zone back.
  EXPECT_EQ(localStamp(fixedTime()), "20240506_150809");
  EXPECT_EQ(uniqueRecvName(dir_, "a.txt"), "a_20240506_150809.txt");
}

TEST(Naming, CleanPhoneName) {
  // The package part and the time stamp are removed from the end of the base, and the extension is
  // put back: "Screenshot_20240101_123456_com.example.app.jpg" loses "_com.example.app", then
  // "_20240101_123456". A stamp followed by "_1" isn't at the end and stays.
  struct Case { const char* in; const char* want; } cases[] = {
      {"Screenshot_20240101_123456_com.example.app.jpg", "Screenshot.jpg"},
      {"_20240101_123456.jpg", "_20240101_123456.jpg"},
      {"IMG_com.tencent.mm.png", "IMG.png"},
      {"pic_cn.a.b_io.c.d.png", "pic.png"},
      {"a_org.b.c_d.txt", "a.txt"},  // package words include "_"
      {"photo_com.x.jpg", "photo_com.x.jpg"},  // needs two segments after the prefix
      {"x_COM.a.b.txt", "x_COM.a.b.txt"},
      {"x_comx.a.b.txt", "x_comx.a.b.txt"},
      {"a_20240101_12345.txt", "a_20240101_12345.txt"},
      {"a_20240101_123456_1.txt", "a_20240101_123456_1.txt"},
      {"noext_20240101_123456", "noext"},
      {"x _20240101_123456.jpg", "x.jpg"},
      {"dir.v/a_20240101_123456", "dir.v/a"},
      {"_com.a.b_20240101_123456.jpg", "_com.a.b_20240101_123456.jpg"},
      {"   _20240101_123456.jpg", "   _20240101_123456.jpg"},
      {"notes.txt", "notes.txt"},
      {".hidden", ".hidden"},
      {"", ""},
  };
  // A name whose base would end up empty or blank is kept whole, as the rows starting with
  // "_2024", "_com" and spaces show.
  for (const auto& c : cases) EXPECT_EQ(cleanPhoneName(c.in), c.want) << c.in;
}

TEST(Naming, IsJunkName) {
  // System file names must match as a whole, in either case, so "thumbs.db.bak" is kept. The rows
  // ending in .dmg, .EXE, .zip or .msi need the unbroken word as well: the split word before .dmg
  // and the whole word before .txt both give false.
  struct Case { const char* in; bool want; } cases[] = {
      {".DS_Store", true}, {".", true}, {"Thumbs.db", true}, {"DESKTOP.INI", true},
      {"VeltoSend-4.0.1.dmg", true}, {"veltosend_setup.EXE", true}, {"my-VELTOSEND.zip", true},
      {"veltosend.msi", true},
      {"veltosend-notes.txt", false}, {"velto-send.dmg", false}, {"thumbs.db.bak", false},
      {"photo.jpg", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJunkName(c.in), c.want) << c.in;
}

TEST_F(NamingTest, SetupDirsCreatesTheLayoutWithParents) {
  // Fixes the permissions a new folder can get, so the 0755 below doesn't depend on the user's own
  // mask. It is put back before the first ASSERT, which could leave the test early.
  mode_t old = ::umask(022);
  std::string root = dir_ + "/deep/VeltoSend";
  setupDirsAt(root);
  setupDirsAt(root);  // idempotent
  ::umask(old);
  for (const char* sub : {"image", "video", "text", "file", "ToPhone", ".tmp"}) {
    struct stat st;
    ASSERT_EQ(::stat((root + "/" + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  // A root under a regular file can't be created; nothing breaks.
  touch("plainfile");
  setupDirsAt(dir_ + "/plainfile/root");
  // exists answers false here and doesn't throw, because a path that runs through a regular file
  // counts as not found.
  EXPECT_FALSE(fs::exists(dir_ + "/plainfile/root"));
}

// Points HOME and XDG_CONFIG_HOME at a folder for one test, then restores them.
class HomeGuard {
 public:
  explicit HomeGuard(const std::string& home) {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = x;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    // Comes after both variables are set, so that the config read next belongs to the new home.
    // The destructor keeps the same order.
    resetConfigForTesting();
  }
  ~HomeGuard() {
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1); else ::unsetenv("HOME");
    if (oldXdg_) ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
    resetConfigForTesting();
  }

 private:
  std::optional<std::string> oldHome_, oldXdg_;
};

TEST_F(NamingTest, SetupDirsUsesTheConfiguredReceiveDirectory) {
  // Needs a name to live until the end of the test body. Its destructor then restores the
  // environment before TearDown deletes dir_.
  HomeGuard home(dir_);
  std::string root = recvDir();
  // rfind from position 0 tests for a prefix. The ASSERT ends the test before setupDirs could
  // create folders outside the temporary one.
  ASSERT_EQ(root.rfind(dir_ + "/", 0), 0u) << root;
  setupDirs();
  EXPECT_TRUE(fs::is_directory(root + "/ToPhone"));
  EXPECT_TRUE(fs::is_directory(root + "/.tmp"));
  for (const auto& [type, path] : typeDirs()) {
    EXPECT_EQ(path, root + "/" + type);
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
}
