#include "store/receive.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/config.h"
#include "core/http/bodystream.h"
#include "core/http/server.h"
#include "core/notice.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "store/fileops.h"
#include "store/naming.h"
#include "store/records.h"
#include "store/share.h"
#include "store/share_place.h"
#include "support/piece_stream.h"
#include "support/rawhttp.h"
#include "webui/peer_api.h"
#include "webui/presenter.h"

using namespace vs;
namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string contentDigest(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using vs::testing::PieceStream;

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}


// 2024-05-06 07:08:09 UTC.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));
}

// A fresh home (so recvDir() lies in a temp folder), UTC, a fixed naming
// clock and a clipboard that records what it was given.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/upload_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    saveEnv("HOME", root_ + "/home");
    saveEnv("XDG_CONFIG_HOME", root_ + "/xdg");
    saveEnv("TZ", "UTC");
    ::tzset();
    fs::create_directories(root_ + "/home");
    resetConfigForTesting();
    setNamingClock(fixedTime);
    setUIHint("");
    presenter_.connect(records_);
    recv_ = recvDir();
    setupDirs();
    // The program copies to the clipboard from a thread of its own, which
    // may still run when a test that never waits for it ends: the recorder
    // lives as long as the last copy that refers to it.
    struct ClipboardDesktop final : platform::HeadlessDesktop {
      explicit ClipboardDesktop(std::shared_ptr<Clipboard> c) : clip(std::move(c)) {}
      void copyToClipboard(const std::string& text) override {
        std::lock_guard lk(clip->mu);
        clip->texts.push_back(text);
        clip->cv.notify_all();
      }
      std::shared_ptr<Clipboard> clip;
    };
    desktop_ = std::make_shared<ClipboardDesktop>(clip_);
    port_.attach(desktop_);
  }
  void TearDown() override {
    port_.detach(desktop_.get());
    setNamingClock({});
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    ::tzset();
    resetConfigForTesting();
    fs::remove_all(root_);
  }
  void saveEnv(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  json upload(const std::string& data, const std::string& name, const std::string& direction = "lan") {
    StringByteStream in(data);
    return uploadReplyJSON(saveUploadStream(records_, in, name, direction));
  }
  // Uploads every body under one name at once, each on a thread of its own;
  // checks each is stored with its own bytes and returns the saved names.
  std::set<std::string> uploadAllAtOnce(const std::vector<std::string>& bodies, const std::string& name) {
    std::vector<json> replies(bodies.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bodies.size(); ++i)
      threads.emplace_back([&, i] { replies[i] = upload(bodies[i], name); });
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(replies[i]["ok"], true) << replies[i].dump();
      if (replies[i]["ok"] != true) continue;
      EXPECT_EQ(readFile(replies[i]["path"]), bodies[i]);
      names.insert(replies[i]["saved"]);
    }
    return names;
  }

  // Waits until the clipboard has received `n` texts.
  std::vector<std::string> waitClips(std::size_t n) {
    std::unique_lock lk(clip_->mu);
    clip_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return clip_->texts.size() >= n; });
    return clip_->texts;
  }
  // Every entry of the four type folders and the staging folder.
  std::vector<std::string> storedEntries() {
    std::vector<std::string> out;
    for (const char* d : {"image", "video", "text", "file", ".tmp"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(recv_ + "/" + d, ec)) out.push_back(std::string(d) + "/" + e.path().filename().string());
    }
    return out;
  }

  std::string root_, recv_;
  // The storage figure's clock stands still: only a stored item's notice can
  // make it walk the folder again.
  FolderListings listings_{[] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); }};
  ReceiveRecords records_{&listings_};
  // The hint says what was received, as the program's presenter words it.
  Presenter presenter_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  struct Clipboard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Clipboard> clip_ = std::make_shared<Clipboard>();
  std::shared_ptr<platform::Desktop> desktop_;
  // Where the clipboard copies of received text go.
  platform::DesktopPort port_;
  NoticeSystem notices_{port_};
  NoticeSystemInstallation noticesInstalled_{notices_};
};

}  // namespace

TEST_F(UploadTest, StoresTextAnnouncesCopiesAndRecords) {
  json r = upload("  hello there\n", "note.txt");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["saved"], "note_20240506_070809.txt");
  EXPECT_EQ(r["type"], "text");
  EXPECT_EQ(r["path"], recv_ + "/text/note_20240506_070809.txt");
  EXPECT_FALSE(r.contains("dup"));
  EXPECT_EQ(readFile(r["path"]), "  hello there\n");
  EXPECT_EQ(storedEntries(), std::vector<std::string>{"text/note_20240506_070809.txt"});
  EXPECT_EQ(getUIHint(), "电脑发来文字 · hello there");
  EXPECT_EQ(waitClips(1), std::vector<std::string>{"  hello there\n"});
  EXPECT_EQ(records_.lastClipNote().preview, "hello there");
  EXPECT_GT(records_.lastClipNote().time, 0);
  LastRecvInfo last = records_.getLastReceived();
  EXPECT_EQ(last.path, r["path"]);
  EXPECT_EQ(last.name, "note_20240506_070809.txt");
  EXPECT_EQ(last.type, "text");
  EXPECT_EQ(last.body, "  hello there\n");
  auto seen = records_.lookupUploadSeen(contentDigest("  hello there\n"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, r["path"]);
  // Not from a phone: nothing in the share area.
  EXPECT_TRUE(fs::is_empty(shareDir()));
}

TEST_F(UploadTest, DuplicateIsDiscardedUntilTheFirstCopyIsGone) {
  const std::string photo = "\xFF\xD8\xFF\xE0" + randomBytes(5000, 1);
  json first = upload(photo, "a.jpg");
  ASSERT_EQ(first["ok"], true) << first.dump();
  setUIHint("before");
  LastRecvInfo lastBefore = records_.getLastReceived();

  json dup = upload(photo, "other-name.jpg");
  EXPECT_EQ(dup, (json{{"dup", true}, {"ok", true}, {"saved", first["saved"]}}));
  EXPECT_EQ(storedEntries().size(), 1u);  // no second file, no staging leftover
  EXPECT_EQ(getUIHint(), "before");        // no second notice
  EXPECT_EQ(records_.getLastReceived().path, lastBefore.path);

  fs::remove(first["path"].get<std::string>());
  setNamingClock([] { return fixedTime() + std::chrono::seconds(1); });
  json again = upload(photo, "a.jpg");
  ASSERT_EQ(again["ok"], true);
  EXPECT_FALSE(again.contains("dup"));
  EXPECT_EQ(again["saved"], "a_20240506_070810.jpg");
  EXPECT_EQ(readFile(again["path"]), photo);
}

TEST_F(UploadTest, EmptyBodyIsStoredOnceThenDuplicate) {
  json r = upload("", "empty.dat");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["type"], "file");
  EXPECT_EQ(fs::file_size(r["path"].get<std::string>()), 0u);
  EXPECT_EQ(getUIHint(), "电脑发来文件 · empty_20240506_070809.dat");
  json dup = upload("", "again.dat");
  EXPECT_EQ(dup["dup"], true);
  EXPECT_EQ(dup["saved"], "empty_20240506_070809.dat");
}

TEST_F(UploadTest, TypingNamingAndPhoneHandling) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + randomBytes(100, 2);
  const std::string mp4 = std::string("\0\0\0\x18" "ftypisom", 12) + randomBytes(100, 3);
  const std::string heic = std::string("\0\0\0\x18" "ftypheic", 12) + randomBytes(100, 4);
  struct Case {
    std::string data, name, direction, type, saved, hint;
    bool shared;
  } cases[] = {
      {jpeg, "IMG_0001", "phone", "image", "IMG_0001_20240506_070809.jpg", "手机发来图片 · IMG_0001_20240506_070809.jpg", true},
      {randomBytes(50, 5), "Screenshot_20240101_123456_com.example.app.png", "phone", "image",
       "Screenshot_20240506_070809.png", "手机发来图片 · Screenshot_20240506_070809.png", true},
      {randomBytes(50, 6), "Shot_com.example.app.png", "lan", "image", "Shot_com.example.app_20240506_070809.png",
       "电脑发来图片 · Shot_com.example.app_20240506_070809.png", false},
      {mp4, "clip", "", "video", "clip_20240506_070809", "电脑发来视频 · clip_20240506_070809", false},
      {heic, "pic.bin", "wan", "image", "pic_20240506_070809.bin", "公网发来图片 · pic_20240506_070809.bin", false},
      {randomBytes(50, 7), "data", "something", "file", "data_20240506_070809", "电脑发来文件 · data_20240506_070809", false},
      {randomBytes(50, 8), "a/b:c?.zip", "phone", "file", "a_b_c__20240506_070809.zip", "手机发来文件 · a_b_c__20240506_070809.zip", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.direction);
    json r = upload(c.data, safeName(c.name), c.direction);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["type"], c.type);
    EXPECT_EQ(r["saved"], c.saved);
    EXPECT_EQ(r["path"], recv_ + "/" + c.type + "/" + c.saved);
    EXPECT_EQ(readFile(r["path"]), c.data);
    EXPECT_EQ(getUIHint(), c.hint);
    EXPECT_EQ(records_.getLastReceived().body, "");
    const std::string shared = shareDir() + "/" + c.saved;
    EXPECT_EQ(fs::exists(shared), c.shared);
    if (c.shared) {
      struct stat a {}, b {};
      ASSERT_EQ(::stat(shared.c_str(), &a), 0);
      ASSERT_EQ(::stat(r["path"].get<std::string>().c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino) << "a hard link, not a copy";
    }
  }
  EXPECT_TRUE(fs::is_empty(recv_ + "/.tmp"));
}

TEST_F(UploadTest, LargeTextIsReadBackWhole) {
  std::string text;
  while (text.size() < 70000) text += "第" + std::to_string(text.size()) + "行 abcdefghij\n";
  text.resize(70000);
  json r = upload(text, "big.txt", "phone");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(readFile(r["path"]), text);
  EXPECT_EQ(waitClips(1).at(0), text);
  EXPECT_EQ(records_.getLastReceived().body, text);
  EXPECT_EQ(getUIHint(), "手机发来文字 · " + text::clipCodePoints(text, 100, "..."));
  EXPECT_EQ(getUIHint().substr(getUIHint().size() - 3), "...");
}

TEST_F(UploadTest, ClipSyncOffLeavesClipboardAlone) {
  setClipSync(false);
  json r = upload("secret words", "t.txt");
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(getUIHint(), "电脑发来文字 · secret words");
  EXPECT_EQ(records_.getLastReceived().body, "secret words");
  EXPECT_EQ(records_.lastClipNote().time, 0);
  // The next copy is the only one the clipboard ever sees.
  setClipSync(true);
  upload("later", "u.txt");
  EXPECT_EQ(waitClips(1), std::vector<std::string>{"later"});
}

TEST_F(UploadTest, StreamedInOddPiecesDigestAndContentMatch) {
  // Long enough that the receiving ring goes round more than twice.
  const std::string data = randomBytes(10 * 1024 * 1024 + 12345, 9);
  PieceStream in(data, 7777);
  json r = uploadReplyJSON(saveUploadStream(records_, in, "blob.bin", "lan"));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(readFile(r["path"]), data);
  auto seen = records_.lookupUploadSeen(contentDigest(data));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, r["saved"]);
}

TEST_F(UploadTest, ConcurrentUploadsOfOneNameAreAllStored) {
  // Same name, same second: each must end up in a file of its own.
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < 8; ++i) bodies.push_back(randomBytes(i < 2 ? 1024 * 1024 : 1000 + i, 20 + i));
  std::set<std::string> names = uploadAllAtOnce(bodies, "same.bin");
  EXPECT_EQ(names.size(), bodies.size());
  EXPECT_EQ(storedEntries().size(), bodies.size());
}

// Where the file system can't rename without replacing (renameat2 answers
// EINVAL on NFS and many FUSE file systems) or the type folder is another
// volume (EXDEV), uploads of one name in one second still never replace each
// other, and no temporary file stays.
TEST_F(UploadTest, ConcurrentUploadsNeverReplaceOnAnyFileSystem) {
  struct Case {
    const char* label;
    std::function<int(const char*, const char*)> renameat2;
  } cases[] = {
      {"no RENAME_NOREPLACE", [](const char*, const char*) { return errno = EINVAL, -1; }},
      {"staging on another volume, no RENAME_NOREPLACE",
       [](const char* from, const char*) {
         errno = std::string_view(from).find("/.tmp/") != std::string_view::npos ? EXDEV : EINVAL;
         return -1;
       }},
  };
  unsigned seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    setRenameat2ForTesting(c.renameat2);
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 12; ++i) bodies.push_back(randomBytes(i < 2 ? 512 * 1024 : 1000 + i, seed++));
    std::set<std::string> names = uploadAllAtOnce(bodies, "same.bin");
    setRenameat2ForTesting({});
    EXPECT_EQ(names.size(), bodies.size());
    std::set<std::string> onDisk;
    for (const auto& e : fs::directory_iterator(recv_ + "/file")) onDisk.insert(e.path().filename().string());
    EXPECT_EQ(onDisk, names) << "no temporary file is left";
    EXPECT_TRUE(fs::is_empty(recv_ + "/.tmp"));
    fs::remove_all(recv_ + "/file");
    fs::remove_all(recv_ + "/ToPhone");
    fs::create_directories(recv_ + "/ToPhone");
  }
}

TEST_F(UploadTest, LongAndHiddenNamesAreStoredVisibly) {
  std::string han80;
  for (int i = 0; i < 80; ++i) han80 += "照";
  const std::string names[] = {han80 + ".txt", "../../../evil.txt", ".hidden.txt", std::string(254, 'n') + ".png"};
  for (const auto& name : names) {
    SCOPED_TRACE(name.substr(0, 12));
    json r = upload("body of " + name, name, "phone");
    ASSERT_EQ(r["ok"], true) << r.dump();
    const std::string saved = r["saved"];
    EXPECT_LE(saved.size(), kMaxNameBytes);
    EXPECT_NE(saved[0], '.');
    EXPECT_EQ(readFile(r["path"]), "body of " + name);
    // Listed, so the page and phones see it; offered back to phones too.
    bool listed = false;
    for (const auto& row : FolderListings().listReceived()) listed = listed || row.name == saved;
    EXPECT_TRUE(listed) << saved;
    EXPECT_EQ(readFile(shareDir() + "/" + saved), "body of " + name);
  }
}

// Shares race for one name (the clock stands still): every item ends up under
// a name of its own with its own bytes, whether it was linked, copied or
// streamed in, and the received files the links point at stay unchanged.
TEST_F(UploadTest, ConcurrentSharesUnderOneNameNeverOverwrite) {
  struct Source { std::string path, data; };
  std::vector<Source> received;
  for (unsigned i = 0; i < 12; ++i) {
    Source src{recv_ + "/file/r" + std::to_string(i) + ".bin", randomBytes(30000 + i * 977, 40 + i)};
    writeFile(src.path, src.data);
    received.push_back(src);
  }
  std::vector<std::string> streamed;
  for (unsigned i = 0; i < 12; ++i) streamed.push_back(randomBytes(20000 + i * 131, 80 + i));

  // Links within one volume; copies where the share folder is on another one.
  std::vector<std::string> shares = {root_ + "/share"};
  struct stat s1 {}, s2 {};
  if (::stat("/dev/shm", &s1) == 0 && ::stat(root_.c_str(), &s2) == 0 && s1.st_dev != s2.st_dev)
    shares.push_back("/dev/shm/upload_share_" + std::to_string(::getpid()));
  for (const auto& share : shares) {
    SCOPED_TRACE(share);
    std::vector<std::thread> threads;
    std::vector<std::string> names(received.size() + streamed.size());
    for (std::size_t i = 0; i < received.size(); ++i)
      threads.emplace_back([&, i] { EXPECT_FALSE(linkIntoShareAt(share, received[i].path, "same.bin", &names[i])); });
    for (std::size_t i = 0; i < streamed.size(); ++i)
      threads.emplace_back([&, i] {
        PieceStream in(streamed[i], 4096);
        EXPECT_FALSE(saveShareStreamAt(share, in, "same.bin", &names[received.size() + i]));
      });
    for (auto& t : threads) t.join();

    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
    std::set<std::string> onDisk;
    for (const auto& e : fs::directory_iterator(share)) onDisk.insert(e.path().filename().string());
    EXPECT_EQ(onDisk, distinct) << "no temporary file is left";
    for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(readFile(share + "/" + names[i]), received[i].data);
    for (std::size_t i = 0; i < streamed.size(); ++i)
      EXPECT_EQ(readFile(share + "/" + names[received.size() + i]), streamed[i]);
    for (const auto& src : received) EXPECT_EQ(readFile(src.path), src.data) << "a received file was written to";
    fs::remove_all(share);
  }
}

TEST_F(UploadTest, FailuresLeaveNothingBehind) {
  // A read error mid-body (the peer went away).
  {
    PieceStream in(randomBytes(1024 * 1024, 10), 10000, 300000);
    json r = uploadReplyJSON(saveUploadStream(records_, in, "cut.bin", "phone"));
    EXPECT_EQ(r, (json{{"error", "unexpected EOF"}, {"ok", false}}));
  }
  // The type folder can't be created (a file is in its place): the move fails.
  {
    fs::remove(recv_ + "/video");
    writeFile(recv_ + "/video", "not a folder");
    json r = upload(std::string("\0\0\0\x18" "ftypisom", 12) + "xyz", "v.mp4", "phone");
    EXPECT_EQ(r["ok"], false);
    // The reply goes to the network: paths are named inside the receive folder.
    const std::string error = r["error"];
    EXPECT_NE(error.find("video/v_20240506_070809"), std::string::npos) << error;
    EXPECT_EQ(error.find(root_), std::string::npos) << error;
    fs::remove(recv_ + "/video");
  }
  // The staging file can't be created.
  {
    fs::remove_all(recv_ + "/.tmp");
    writeFile(recv_ + "/.tmp", "blocks the folder");
    json r = upload("abc", "x.txt");
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    fs::remove(recv_ + "/.tmp");
    fs::create_directory(recv_ + "/.tmp");
  }
  EXPECT_TRUE(storedEntries().empty());
  EXPECT_TRUE(fs::is_empty(shareDir()));
  EXPECT_EQ(records_.uploadSeenCount(), 0u);
  EXPECT_EQ(getUIHint(), "");
  EXPECT_EQ(records_.getLastReceived().path, "");
}

// The body stops half way while the receiving ring is full and the hashing
// and writing tasks are busy: the peer goes away, or the disk takes no more
// (a file size limit stands in for a full disk). The reply names the cause,
// nothing stays behind, and no task outlives the upload.
TEST_F(UploadTest, FailureMidBodyStopsEveryTaskAndLeavesNothing) {
  const std::string data = randomBytes(12 * 1024 * 1024, 12);
  struct Case {
    const char* what;
    std::optional<std::size_t> failAfter;
    rlim_t fileLimit;
    const char* error;
    bool declared;  // the length is known up front: space reserved, the body received into the file
  };
  const Case cases[] = {
      {"peer gone after the ring went round", 7 * 1024 * 1024 + 5, RLIM_INFINITY, "unexpected EOF", false},
      {"peer gone within the first chunk", 1000, RLIM_INFINITY, "unexpected EOF", false},
      {"disk full while the ring is full", std::nullopt, 2 * 1024 * 1024, "File too large", false},
      {"declared, peer gone past the hashing's lead", 7 * 1024 * 1024 + 5, RLIM_INFINITY, "unexpected EOF", true},
      {"declared, peer gone within the first window", 5000, RLIM_INFINITY, "unexpected EOF", true},
      {"declared, no room for the length: refused before the body", std::nullopt, 2 * 1024 * 1024,
       "write .tmp/up_", true},
  };
  // A sanitizer's runtime starts a helper thread of its own with the first
  // thread the program makes: let that happen before counting.
  std::thread([] {}).join();
  const std::size_t threadsBefore = threadCount();
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lim = saved;
    lim.rlim_cur = std::min(c.fileLimit, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    PieceStream in(data, 100000, c.failAfter, c.declared);
    json r = uploadReplyJSON(saveUploadStream(records_, in, "cut.bin", "lan"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << r.dump();
    EXPECT_TRUE(storedEntries().empty());
  }
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(records_.uploadSeenCount(), 0u);
  EXPECT_EQ(records_.getLastReceived().path, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(threadCount(), threadsBefore);
}

// An upload whose body stops coming is ended after the server's no-progress
// time: nothing is stored, no staging file stays, and none is made at all
// while not one body byte has come.
TEST_F(UploadTest, StalledUploadLeavesNoStagingFile) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::vector<std::string> notes;
  http::ServerOptions so;
  so.address = "127.0.0.1";
  so.port = 0;
  so.noProgressTimeout = 300ms;
  so.bodyLimit = [](const std::string&) { return uint64_t{4} << 30; };
  so.log = [&](const std::string& line) {
    std::lock_guard lk(mu);
    notes.push_back(line);
  };
  http::Server server(so, [&](http::Request& req, http::Response& res) {
    http::RequestBodyStream body(req);
    res.write(uploadReplyJSON(saveUploadStream(records_, body, "stalled.bin", "lan")).dump());
  });
  ASSERT_FALSE(server.listen());
  server.start();
  auto stagingFiles = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(recv_ + "/.tmp", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  struct Case {
    const char* what;
    std::string request;
    bool stagingMayShow;
  };
  const Case cases[] = {
      {"the head alone", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000000\r\n\r\n", false},
      {"4 of 1000 bytes", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabcd", true},
      // Past what came with the head the body is spliced from the socket.
      {"300 KiB of 4 MiB", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + std::string(300 * 1024, 'q'),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vs::test::RawConn conn(server.boundPort());
    ASSERT_TRUE(conn.send(c.request));
    bool sawStaging = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (conn.readUntil("}", 5ms).find('}') == std::string::npos && std::chrono::steady_clock::now() < deadline)
      sawStaging = sawStaging || stagingFiles() > 0;
    const std::string reply = conn.readAll(5s);
    EXPECT_NE(reply.find(R"({"error":"stalled: no body byte for 300 ms","ok":false})"), std::string::npos) << reply;
    EXPECT_TRUE(conn.closedByPeer());
    if (!c.stagingMayShow) {
      EXPECT_FALSE(sawStaging);
    }
    EXPECT_EQ(stagingFiles(), 0u);
    EXPECT_TRUE(storedEntries().empty());
  }
  EXPECT_EQ(records_.uploadSeenCount(), 0u);
  std::lock_guard lk(mu);
  ASSERT_EQ(notes.size(), 3u);  // one line each
  EXPECT_NE(notes[0].find("POST /upload from 127.0.0.1:"), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("(4 of 1000 bytes came)"), std::string::npos) << notes[1];
  EXPECT_NE(notes[2].find("(307200 of 4194304 bytes came)"), std::string::npos) << notes[2];
}

namespace {

// The program's upload route on 127.0.0.1, on a port of its own.
class UploadServer {
 public:
  explicit UploadServer(ReceiveRecords& records) {
    http::ServerOptions so;
    so.address = "127.0.0.1";
    so.port = 0;
    so.bodyLimit = [](const std::string&) { return uint64_t{4} << 30; };
    so.log = [](const std::string&) {};
    server_ = std::make_unique<http::Server>(so, [&records](http::Request& req, http::Response& res) {
      handleUpload(records, req, res);
    });
    ok_ = !server_->listen();
    if (ok_) server_->start();
  }
  bool ok() const { return ok_; }
  int port() const { return server_->boundPort(); }

 private:
  std::unique_ptr<http::Server> server_;
  bool ok_ = false;
};

std::string uploadHead(const std::string& name, std::optional<std::size_t> length) {
  return "POST /upload HTTP/1.1\r\nHost: x\r\nX-Filename: " + name + "\r\n" +
         (length ? "Content-Length: " + std::to_string(*length) : std::string("Transfer-Encoding: chunked")) +
         "\r\n\r\n";
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::size_t n = std::min(piece, body.size() - at);
    std::string len;
    for (std::size_t v = n; v; v >>= 4) len.insert(len.begin(), kHex[v & 15]);
    out += len + "\r\n" + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The JSON of the reply in `raw`, or null.
json replyBody(const std::string& raw) {
  std::size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return nullptr;
  return json::parse(raw.substr(at + 4), nullptr, false);
}

// Records each reservation, then makes it as the system would or fails it.
struct ReserveRecorder {
  std::mutex mu;
  std::vector<uint64_t> lengths;
  int fail = 0;  // the errno every reservation fails with; 0: fallocate
  ReserveSpaceFn fn() {
    return [this](int fd, uint64_t len) {
      std::lock_guard lk(mu);
      lengths.push_back(len);
      if (fail) return fail;
      return ::fallocate(fd, 0, 0, static_cast<off_t>(len)) == 0 ? 0 : errno;
    };
  }
};

}  // namespace

// A body that announces more than it sends, as a client that holds its
// connection with a byte now and then does.
class Announcing final : public ByteStream {
 public:
  Announcing(uint64_t declared, std::string sent) : declared_(declared), sent_(std::move(sent)) {}
  std::optional<uint64_t> declaredLength() const override { return declared_; }
  long long read(char* buf, std::size_t n) override {
    if (pos_ == sent_.size()) return -1;
    std::size_t k = std::min(n, sent_.size() - pos_);
    std::memcpy(buf, sent_.data() + pos_, k);
    pos_ += k;
    return static_cast<long long>(k);
  }
  std::string error() const override { return "unexpected EOF"; }

 private:
  uint64_t declared_;
  std::string sent_;
  std::size_t pos_ = 0;
};

// Reservations of the uploads under way are held to one budget: one that
// does not fit is received without a reservation, and each gives its share
// back when it ends, however it ends.
TEST_F(UploadTest, ReservationsStayWithinTheirBudget) {
  std::vector<uint64_t> seen, heldDuring;
  setReserveSpaceSeam([&](int, uint64_t len) {
    seen.push_back(len);
    heldDuring.push_back(reservedUploadBytes());
    return 0;  // reserved, without taking the disk's space in the test
  });
  const std::string sent(8192, 'x');
  struct Case {
    const char* what;
    uint64_t declared;
    bool reserved;
  } cases[] = {
      {"within the budget", 1024 * 1024, true},
      {"the whole budget", kMaxReservedUploadBytes, true},
      {"one byte past it", kMaxReservedUploadBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    heldDuring.clear();
    Announcing in(c.declared, sent);
    json r = uploadReplyJSON(saveUploadStream(records_, in, "held.bin", "lan"));
    EXPECT_EQ(r["ok"], false);  // the body never came
    EXPECT_EQ(seen.size(), c.reserved ? 1u : 0u);
    if (c.reserved) {
      EXPECT_EQ(heldDuring, std::vector<uint64_t>{c.declared});
    }
    EXPECT_EQ(reservedUploadBytes(), 0u);
    EXPECT_TRUE(storedEntries().empty());
  }
  setReserveSpaceSeam({});
}

// A body of declared length over the socket: its space is reserved once its
// first bytes are there, before the rest is read. A full disk is answered
// then, while the client still holds nearly all of the body, with the text a
// failed write gives (and the route's usual status, 200, which phones read);
// a file system without reservations receives as before; a body that ends
// early after its space was reserved leaves nothing.
TEST_F(UploadTest, BodyOfDeclaredLengthIsReservedBeforeItIsRead) {
  UploadServer server(records_);
  ASSERT_TRUE(server.ok());
  ReserveRecorder reserve;
  setReserveSpaceSeam(reserve.fn());
  struct Case {
    const char* what;
    int reserveErr;        // 0: the space is reserved
    std::size_t total;     // the declared length
    std::size_t sent;      // of it, what the client sends before it waits for the reply
    bool closeAfterSent;   // the client then stops sending
    const char* error;     // the reply's error; null: stored
  };
  const Case cases[] = {
      {"reserved, the whole body", 0, 6 * 1024 * 1024 + 123, 6 * 1024 * 1024 + 123, false, nullptr},
      {"no space: answered before the body", ENOSPC, 64 * 1024 * 1024, 64 * 1024, false, "No space left on device"},
      {"no reservations on this file system", EOPNOTSUPP, 3 * 1024 * 1024 + 7, 3 * 1024 * 1024 + 7, false, nullptr},
      {"cut short after the reservation", 0, 8 * 1024 * 1024, 300 * 1024, true, "unexpected EOF"},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(reserve.mu);
      reserve.fail = c.reserveErr;
      reserve.lengths.clear();
    }
    const std::string body = randomBytes(c.total, ++seed);
    vs::test::RawConn conn(server.port());
    ASSERT_TRUE(conn.send(uploadHead("d.bin", c.total) + body.substr(0, c.sent)));
    if (c.closeAfterSent) conn.shutdownWrite();
    const std::string raw = conn.readUntil("}", std::chrono::seconds(20));
    ASSERT_NE(raw.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << raw;
    const json r = replyBody(raw);
    {
      std::lock_guard lk(reserve.mu);
      EXPECT_EQ(reserve.lengths, std::vector<uint64_t>{c.total});
    }
    if (!c.error) {
      ASSERT_EQ(r["ok"], true) << raw;
      EXPECT_EQ(readFile(r["path"]), body);
      fs::remove(r["path"].get<std::string>());
    } else {
      EXPECT_EQ(r["ok"], false) << raw;
      const std::string error = r["error"];
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      if (c.reserveErr == ENOSPC) {
        EXPECT_TRUE(error.starts_with("write .tmp/up_")) << error;
      }
    }
    EXPECT_TRUE(storedEntries().empty());
  }
  setReserveSpaceSeam({});
}

// Whatever its framing, a body arrives byte for byte: the same bytes sent
// with a declared length (received into the file) and in chunks (through the
// ring) have the same digest, so the second is a duplicate of the first.
TEST_F(UploadTest, BodiesWithAndWithoutDeclaredLengthArriveWhole) {
  UploadServer server(records_);
  ASSERT_TRUE(server.ok());
  const std::string big = randomBytes(5 * 1024 * 1024 + 4097, 77);
  const std::string other = randomBytes(2 * 1024 * 1024 + 1, 78);
  struct Case {
    const char* what;
    const std::string* body;
    bool declared;
    bool duplicate;  // of the first case
  };
  const Case cases[] = {
      {"declared length", &big, true, false},
      {"the same bytes chunked", &big, false, true},
      {"other bytes chunked", &other, false, false},
      {"other bytes declared: a duplicate of the chunked copy", &other, true, true},
  };
  std::string firstSaved[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vs::test::RawConn conn(server.port());
    const std::string& body = *c.body;
    ASSERT_TRUE(conn.send(uploadHead("w.bin", c.declared ? std::optional<std::size_t>(body.size()) : std::nullopt) +
                          (c.declared ? body : chunked(body, 100000))));
    const json r = replyBody(conn.readUntil("}", std::chrono::seconds(20)));
    ASSERT_EQ(r["ok"], true) << r.dump();
    const int which = c.body == &big ? 0 : 1;
    if (c.duplicate) {
      EXPECT_EQ(r["dup"], true);
      EXPECT_EQ(r["saved"], firstSaved[which]);
    } else {
      EXPECT_FALSE(r.contains("dup"));
      EXPECT_EQ(readFile(r["path"]), body);
      firstSaved[which] = r["saved"];
    }
  }
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(recv_ + "/.tmp", ec));
}

TEST_F(UploadTest, StoredItemIsCountedInTheStorageFigureAtOnce) {
  const uint64_t before = listings_.usedBytes(recv_);
  ASSERT_EQ(upload(std::string(5000, 'z'), "big.bin")["ok"], true);
  EXPECT_GE(listings_.usedBytes(recv_), before + 5000);
}

TEST(UploadSeen, KeepsTheNewest1500AfterPassing2000) {
  ReceiveRecords records;
  auto digest = [](int i) { return contentDigest(std::to_string(i)); };
  for (int i = 0; i < 2000; ++i) records.markUploadSeen(digest(i), "n" + std::to_string(i), "/p");
  EXPECT_EQ(records.uploadSeenCount(), 2000u);
  // Replacing an entry doesn't count as a new digest.
  records.markUploadSeen(digest(0), "renamed", "/q");
  EXPECT_EQ(records.uploadSeenCount(), 2000u);
  EXPECT_EQ(records.lookupUploadSeen(digest(0))->name, "renamed");
  records.markUploadSeen(digest(2000), "n2000", "/p");
  EXPECT_EQ(records.uploadSeenCount(), 1500u);
  EXPECT_FALSE(records.lookupUploadSeen(digest(0)));    // oldest by first addition
  EXPECT_FALSE(records.lookupUploadSeen(digest(500)));
  EXPECT_TRUE(records.lookupUploadSeen(digest(501)));
  EXPECT_TRUE(records.lookupUploadSeen(digest(2000)));
}

TEST_F(UploadTest, CopyMoveLinkAndStaleStaging) {
  const std::string a = root_ + "/a.bin", data = randomBytes(200000, 11);
  writeFile(a, data);
  // copyFile truncates an existing target.
  writeFile(root_ + "/b.bin", std::string(300000, 'z'));
  ASSERT_FALSE(copyFile(a, root_ + "/b.bin"));
  EXPECT_EQ(readFile(root_ + "/b.bin"), data);
  EXPECT_TRUE(copyFile(root_ + "/missing", root_ + "/c.bin"));
  EXPECT_TRUE(copyFile(a, root_ + "/no/such/dir/c.bin"));

  // A move across file systems copies, then removes the source; one onto a
  // taken name fails with EEXIST and changes neither file.
  if (fs::is_directory("/dev/shm")) {
    struct stat s1 {}, s2 {};
    ::stat("/dev/shm", &s1);
    ::stat(root_.c_str(), &s2);
    if (s1.st_dev != s2.st_dev) {
      std::string src = "/dev/shm/upload_test_" + std::to_string(::getpid());
      writeFile(src, data);
      ASSERT_FALSE(moveFileNoReplace(src, root_ + "/moved.bin"));
      EXPECT_FALSE(fs::exists(src));
      EXPECT_EQ(readFile(root_ + "/moved.bin"), data);
      writeFile(src, "other");
      Error taken = moveFileNoReplace(src, root_ + "/moved.bin");
      EXPECT_EQ(taken.sysErrno(), EEXIST) << taken.message();
      EXPECT_EQ(readFile(root_ + "/moved.bin"), data);
      EXPECT_EQ(readFile(src), "other");
      fs::remove(src);
    }
  }
  writeFile(root_ + "/taken.bin", "taken");
  EXPECT_EQ(moveFileNoReplace(a, root_ + "/taken.bin").sysErrno(), EEXIST);
  EXPECT_EQ(readFile(root_ + "/taken.bin"), "taken");
  // A failed move leaves the source and no target.
  EXPECT_TRUE(moveFileNoReplace(a, root_ + "/no/such/dir/x.bin"));
  EXPECT_TRUE(fs::exists(a));

  // linkIntoShareAt keeps the name when free, else adds the time stamp.
  const std::string share = root_ + "/share";
  ASSERT_FALSE(linkIntoShareAt(share, a, "a.bin"));
  ASSERT_FALSE(linkIntoShareAt(share, a, "a.bin"));
  EXPECT_EQ(readFile(share + "/a.bin"), data);
  EXPECT_EQ(readFile(share + "/a_20240506_070809.bin"), data);
  EXPECT_TRUE(linkIntoShareAt(a + "/sub", a, "x"));  // the share folder can't exist

  // Stale staging: only "up_*.part" older than the cut-off goes.
  const std::string tmp = root_ + "/stage";
  fs::create_directories(tmp);
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto fresh = fs::file_time_type::clock::now() + std::chrono::hours(1);
  for (const char* n : {"up_1.part", "up_2.part", "other.part", "up_3.txt"}) writeFile(tmp + "/" + n, "x");
  fs::create_directory(tmp + "/up_4.part");
  for (const char* n : {"up_1.part", "other.part", "up_3.txt", "up_4.part"}) fs::last_write_time(tmp + "/" + n, old);
  fs::last_write_time(tmp + "/up_2.part", fresh);
  EXPECT_EQ(cleanStaleStagingIn(tmp, std::chrono::system_clock::now()), 1);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"up_2.part", "other.part", "up_3.txt", "up_4.part"}));
  EXPECT_EQ(cleanStaleStagingIn(root_ + "/absent", std::chrono::system_clock::now()), 0);
}
