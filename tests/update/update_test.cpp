// The update check's decisions, the download, the switch of the executable
// and the restart, against local servers and temporary folders.
#include "update/update.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>
#include <fstream>

#include "core/config.h"
#include "base/text.h"
#include "core/json.h"
#include "core/notice.h"
#include "send/peer_server.h"
#include "support/proc_counts.h"
#include "support/temp_home.h"
#include "update/install.h"
#include "webui/presenter.h"

using namespace vs;
namespace fs = std::filesystem;
using vs::test::ClosedPort;
using vs::test::PeerServer;

namespace {

// Settings the tests share: two named update hosts and the domain they lie below. The manifest
// address is a parameter because each test's server has its own port. No release key is set here;
// UpdaterTest::deploy adds one.
DeploySettings testDeploy(const std::string& manifestURL = {}) {
  DeploySettings d;
  d.updateManifestURL = manifestURL;
  d.updateHost = "update.veltosend.example";
  d.downloadHost = "dl.veltosend.example";
  d.domain = "veltosend.example";
  return d;
}

// Gives the whole file as bytes, or "" when it can't be opened, so a comparison with "" can't tell
// a missing file from an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is written and closed by the end of the statement and the
// next line can read or run it. An existing file is cut to the new data but keeps its mode, which
// is why the tests call chmod after it.
void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string hex(const unsigned char* p, size_t n) { return text::hexLower(std::string_view(reinterpret_cast<const char*>(p), n)); }

// A release key of the test's own.
struct ReleaseKey {
  // sodium_init gives 0 the first time and 1 when the library is already set up, as it is for the
  // second key in a process; only a negative value is a failure.
  ReleaseKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string publicHex() const { return hex(pk, sizeof pk); }
  // Signs the text on its own (detached) and gives the signature in hex, two characters to a byte:
  // 64 bytes make 128 characters, the form the manifest's "signature" member carries.
  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return hex(sig, sizeof sig);
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

// The manifest `fields` with "signature" the key's signature of its signed text.
std::string signedManifest(const std::string& fields, const ReleaseKey& key) {
  // The text to sign is built from the decoded members, not from the JSON, so the key order and
  // the spacing of `fields` don't matter. The signature is added last and is no part of what it
  // signs. The notes aren't either: changing them leaves it valid.
  UpdateInfo info;
  EXPECT_TRUE(decodeUpdateInfo(fields, info)) << fields;
  json j = json::parse(fields);
  j["signature"] = key.sign(manifestSigningText(info));
  return j.dump();
}

// Gives each test an empty folder of its own. The tests compare entries() with the full list of
// expected names, so a forgotten side file fails them just as a missing one does.
class UpdateDir : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // The directory iterator promises no order; sorted names can be compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  vs::testing::TempDir tmp_;
  // Made from tmp_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  const std::string dir_ = tmp_.path();
};

}  // namespace

TEST(UpdateVersions, NewerByMajorMinorPatch) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"v4.0.2", "4.0.1", true}, {"4.1", "4.0.1", true},    {"4.0.1", "4.0.1", false}, {"4.0", "4.0.1", false},
      {"", "4.0.1", false},      {"4.0.10", "4.0.9", true}, {" V4.0.2 ", "4.0.1", true}, {"vV5", "4.9.9", true},
      {"4.0.1-beta", "4.0.1", false}, {"4.0.2rc1", "4.0.1", true}, {"x.y.z", "0.0.0", false},
      // Absurdly long numbers stop at a ceiling instead of wrapping to a
      // smaller (or negative) number.
      {"3000000000", "4.0.1", true}, {"99999999999.0.0", "1000000000.0.0", false},
      {"4.0.99999999999", "4.0.1", true},
  };
  // The running version is the second argument, and equal is not newer. "4.0.1-beta" reads as
  // 4.0.1 because a part ends at its first character that isn't a digit; "4.0.10" beats "4.0.9"
  // because parts compare as numbers, not as text.
  for (const auto& c : cases) EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // 12 after the "v", 3 because the "x" ends the part, 7 from "07"; the fourth part, 9, is
  // dropped.
  VerParts p = parseVerParts("v12.3x.07.9");
  EXPECT_EQ(p.major, 12);
  EXPECT_EQ(p.minor, 3);
  EXPECT_EQ(p.patch, 7);
  // In 32 bits these would wrap to 0 (2^32), to a negative number (3000000000) and to the lowest
  // negative one (2^31). Each stops at 1000000000 instead, so two numbers above the ceiling count
  // as equal.
  p = parseVerParts("4294967296.3000000000.2147483648");
  EXPECT_EQ((std::tuple{p.major, p.minor, p.patch}), (std::tuple{1000000000, 1000000000, 1000000000}));
}

TEST(UpdateAllowList, HttpsOnTheUpdateHostsOrBelowTheDomain) {
  const DeploySettings d = testDeploy();
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://update.veltosend.example/v/veltosend", true},
      {"HTTPS://DL.VELTOSEND.EXAMPLE:8443/pkg", true},
      {"  https://cdn.veltosend.example/pkg  ", true},
      {"http://update.veltosend.example/pkg", false},
      {"https://veltosend.example/pkg", false},  // the domain itself is neither host nor below it
      {"https://evilveltosend.example/pkg", false},
      {"https://update.veltosend.example.evil.test/pkg", false},
      {"https://evil.test/update.veltosend.example", false},
      {"https://evil.test@update.veltosend.example/pkg", true},  // the host is what connects
      {"https://update.veltosend.example@evil.test/pkg", false},
      {"ftp://update.veltosend.example/pkg", false},
      {"update.veltosend.example/pkg", false},
      {"", false},
      // The client reads up to a NUL: this one would be fetched from evil.test.
      {std::string_view("https://evil.test\0@update.veltosend.example/pkg", 47), false},
      {"https://evil.test\\@update.veltosend.example/pkg", false},
      {"https://evil.test\t@update.veltosend.example/pkg", false},
      {"https://update.veltosend.example/a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedUpdateURL(c.url, d), c.allowed) << c.url;
}

TEST(UpdateManifest, DecodingPackageChoiceNamesAndStateOrder) {
  UpdateInfo info;
  EXPECT_FALSE(decodeUpdateInfo("not json", info));
  EXPECT_FALSE(decodeUpdateInfo("[1,2]", info));
  // An unknown member ("extra") is passed over, and a member of the wrong type, the number in
  // win_url, costs only that member, not the manifest.
  ASSERT_TRUE(decodeUpdateInfo(R"({"version":"4.0.2","notes":"n","mac_url":"https://m","linux_url":" https://l ",
                                   "linux_sha256":" AB ","extra":1,"win_url":5})",
                               info));
  EXPECT_EQ(info.version, "4.0.2");
  EXPECT_EQ(info.winURL, "");  // not a text: empty
  // The spaces around the address and the digest go here, when the package is chosen.
  // decodeUpdateInfo keeps them, since the signed text needs the members as they were sent.
  UpdateArtifact a = selectPlatformArtifact(info);
  EXPECT_EQ(a.url, "https://l");
  EXPECT_EQ(a.sha256, "AB");
  EXPECT_FALSE(a.archive);
  // An address of nothing but spaces counts as none, and although mac_url is still set, it does
  // not step in.
  info.linuxURL = "  ";
  EXPECT_EQ(selectPlatformArtifact(info).url, "");  // the macOS packages are never taken

  // Only the first 256 KiB are decoded.
  std::string big = R"({"version":"9.9.9","notes":")" + std::string(kManifestLimit, 'x') + "\"}";
  // The text is valid JSON as a whole. Cut at the limit, it ends inside the notes string, so what
  // is left doesn't parse and nothing of it is used.
  EXPECT_FALSE(decodeUpdateInfo(big, info));

  // The query is no part of the name. Where the path leaves no usable name (nothing after the last
  // slash, or ".."), a fixed one is given, so that the package always lands as a file inside the
  // work folder.
  EXPECT_EQ(packageFileName("https://dl.veltosend.example/a/veltosend-4.0.2?sig=1&x=y"), "veltosend-4.0.2");
  EXPECT_EQ(packageFileName("https://dl.veltosend.example/"), "veltosend-update.pkg");
  EXPECT_EQ(packageFileName("https://dl.veltosend.example/.."), "veltosend-update.pkg");
  EXPECT_EQ(packageFileName("https://dl.veltosend.example/?a"), "veltosend-update.pkg");
  // The length, 33, takes in the NUL and the "x" behind it. Handed on as a C string, this name
  // would end at ".." and mean the folder above.
  EXPECT_EQ(packageFileName(std::string_view("https://dl.veltosend.example/..\0x", 33)), "veltosend-update.pkg");

  EXPECT_EQ(updateStateJSON(UpdateState{}),
            R"({"status":"idle","latest":"","notes":"","message":"","checked_at":0})");
}

TEST_F(UpdateDir, DigestsAndTheRunningBinaryComparison) {
  spit(dir_ + "/abc", "abc");
  std::string hex;
  // An Error is true when something failed, so ASSERT_FALSE on such a call means that it must
  // succeed. The same reading holds for downloadFile, replaceExecutable and restoreKeptExecutable
  // below.
  ASSERT_FALSE(fileSHA256(dir_ + "/abc", hex));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(fileSHA256(dir_ + "/missing", hex));
  spit(dir_ + "/same", "abc");
  spit(dir_ + "/other", "abd");
  EXPECT_TRUE(sameAsRunningBinary(dir_ + "/same", dir_ + "/abc"));
  EXPECT_FALSE(sameAsRunningBinary(dir_ + "/other", dir_ + "/abc"));
  // With no path for the running program there is nothing to compare with, and the answer is "not
  // the same" rather than a match.
  EXPECT_FALSE(sameAsRunningBinary(dir_ + "/same", ""));
}

TEST_F(UpdateDir, DownloadRenamesOnlyAWholeReply) {
  PeerServer server;
  ASSERT_TRUE(server.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // 300000 bytes, so that the body comes in many reads and the comparison below would show a lost
  // or repeated piece.
  server.answer(200, std::string(300000, 'p'));
  ASSERT_FALSE(downloadFile(base + "/pkg", dir_ + "/pkg"));
  EXPECT_EQ(slurp(dir_ + "/pkg"), std::string(300000, 'p'));

  // An error status is a failed download even though the reply is whole: its body, "gone", must
  // not end up under the package's name.
  server.answer(404, "gone");
  Error err = downloadFile(base + "/pkg", dir_ + "/pkg2");
  EXPECT_EQ(err.message(), "HTTP 404");
  ClosedPort closed;
  EXPECT_TRUE(downloadFile("http://127.0.0.1:" + std::to_string(closed.port()) + "/pkg", dir_ + "/pkg3"));
  EXPECT_TRUE(downloadFile(base + "/pkg", dir_ + "/no/such/folder/pkg"));
  EXPECT_EQ(entries(), std::vector<std::string>{"pkg"});  // no ".part" and nothing half-written
}

TEST_F(UpdateDir, ReplacingTheExecutableAndRollingBack) {
  // The package lies beside the executable, so entries() shows in one list what the switch did
  // with both: it reads the package and leaves it where it was.
  const std::string exe = dir_ + "/veltosend", pkg = dir_ + "/pkg";
  spit(exe, "old");
  ::chmod(exe.c_str(), 0700);
  spit(pkg, "new");
  // A leftover under the name the switch itself writes to must neither stop it nor end up in the
  // new program.
  spit(exe + ".new", "stale");  // left by a crashed run
  ASSERT_FALSE(replaceExecutable(pkg, exe));
  EXPECT_EQ(slurp(exe), "new");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The new program doesn't take over the old one's 0700, nor the mode of the package, which was
  // written without the execute bit: the switch sets 0755 itself.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The old one stays beside it until the new one has come up.
  EXPECT_EQ(slurp(exe + ".old"), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"pkg", "veltosend", "veltosend.old"}));

  // The final rename fails: the old executable is in place, nothing beside it.
  spit(pkg, "newer");
  int renames = 0;
  SwitchCalls calls;
  calls.rename = [&](const char* from, const char* to) {
    // Only the first rename fails; later ones go through to the system, so that any way back that
    // needs a rename can work. The calls not replaced in `calls` keep their defaults.
    if (++renames == 1) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  Error err = replaceExecutable(pkg, exe, calls);
  ASSERT_TRUE(err);
  // The caller gets the errno of the call that failed, not one left by the cleaning up after it.
  EXPECT_EQ(err.sysErrno(), EXDEV);
  EXPECT_EQ(slurp(exe), "new");
  // The ".old" of the first, successful switch is gone as well. That is why restoreKeptExecutable
  // finds nothing to put back at the end of this test.
  EXPECT_EQ(entries(), (std::vector<std::string>{"pkg", "veltosend"}));

  // A package that can't be read changes nothing.
  EXPECT_TRUE(replaceExecutable(dir_ + "/missing", exe));
  EXPECT_EQ(slurp(exe), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"pkg", "veltosend"}));
  // Nothing kept: nothing to put back.
  EXPECT_TRUE(restoreKeptExecutable(exe));
  EXPECT_EQ(slurp(exe), "new");
}

TEST_F(UpdateDir, RestartKeepsTheArgumentsAndMarksTheUpdate) {
  // The new image is a script that reports what it was started with.
  const std::string script = dir_ + "/new", out = dir_ + "/out";
  // Writes three fields to the file: the update marker, the number of arguments and a variable
  // that should come through untouched, for example "1|2|yes".
  spit(script, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$VELTOSEND_AFTER_UPDATE\" \"$#\" \"$KEPT\" > " + out + "\n");
  ::chmod(script.c_str(), 0755);
  std::string cmdline = slurp("/proc/self/cmdline");
  // Each argument in /proc/self/cmdline ends in a NUL, the last one too, so the NULs count them
  // all. A test program run with one filter option has two, which leaves 1 after the name is taken
  // off.
  const long args = std::count(cmdline.begin(), cmdline.end(), '\0') - 1;  // without the program name
  // A successful exec replaces the calling process, so it has to happen in a child; the parent
  // then reads what the script wrote.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("KEPT", "yes", 1);
    ::setenv("VELTOSEND_AFTER_UPDATE", "0", 1);
    // Comes back only if the exec failed. The exit code 99 then tells that apart from a script
    // that ran, and _exit keeps the child from running the test program's own exit handlers.
    execSelfUnix(script);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The marker was set to "0" before the restart and has to arrive as "1": it is overwritten, not
  // merely added when missing.
  EXPECT_EQ(slurp(out), "1|" + std::to_string(args) + "|yes\n");
  // Called in the test process itself, which goes on running because an exec of a missing file
  // returns with its error.
  EXPECT_EQ(execSelfUnix(dir_ + "/missing").sysErrno(), ENOENT);
}

TEST(UpdateSelf, PackageManagedInstallsAreLeftToThePackageManager) {
  EXPECT_FALSE(selfReplaceable("/usr/bin/veltosend"));
  EXPECT_FALSE(selfReplaceable("/usr/lib/veltosend/veltosend"));
  EXPECT_FALSE(selfReplaceable("/opt/veltosend/veltosend"));
  EXPECT_FALSE(selfReplaceable(""));
  vs::testing::TempDir tmp;
  // The opposite case, without which a function that refuses every path would pass.
  const std::string exe = tmp.path() + "/veltosend";
  spit(exe, "x");
  EXPECT_TRUE(selfReplaceable(exe));
}

namespace {

// A manifest served over plain HTTP on 127.0.0.1 (the check reads the
// manifest from wherever the settings say; only packages must be HTTPS on
// the update hosts, so none of these checks downloads anything).
class UpdaterTest : public ::testing::Test {
 protected:
  // The configuration and the hint belong to the process, not to the fixture. Without the reset a
  // test would see what the one before it left.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    resetConfigForTesting();
    setUIHint("");
  }
  void TearDown() override { resetConfigForTesting(); }
  // Built anew each time the updater asks, so a test can change publicKey_ between two checks and
  // the next one uses it.
  DeploySettings deploy() const {
    DeploySettings d = testDeploy("http://127.0.0.1:" + std::to_string(server_.port()) + "/version.json");
    d.updatePublicKey = publicKey_;
    return d;
  }
  // Runs one whole check on the calling thread, in an updater of its own, and gives the state it
  // ended in. The hooks record into the fixture's members, which outlive the updater; a test that
  // makes several checks has to clear them itself.
  UpdateState check(bool silent, bool replaceable = true) {
    Updater::Options o;
    o.events = words_.updateEvents();
    o.deploy = [this] { return deploy(); };
    o.runningPath = [this] { return home_.root() + "/veltosend"; };
    o.replaceable = [replaceable](const std::string&) { return replaceable; };
    o.workDir = home_.root() + "/work";
    // Packages come from the second local server, over plain HTTP.
    o.download = [this](const std::string& url, const std::string& target, const std::string&, long timeoutMs,
                        long long maxBytes) {
      // Records the address the updater chose, which had to pass the HTTPS and host rules, while
      // the bytes come from packages_ on 127.0.0.1.
      downloads_.push_back(url);
      struct stat st {};
      const std::string folder = fs::path(target).parent_path().string();
      // The mode has to be read now, while the folder exists: it is gone when the check ends. If
      // the folder is missing, no mode is recorded and workModes_ falls short of downloads_, which
      // a test compares.
      if (::stat(folder.c_str(), &st) == 0) workModes_.push_back(st.st_mode & 0777);
      workFolders_.push_back(folder);
      // The time and size limits the updater asked for are passed on, so a package larger than
      // they allow is cut off here as it would be in a real download.
      return downloadFile("http://127.0.0.1:" + std::to_string(packages_.port()) + "/pkg", target, {}, timeoutMs,
                          maxBytes);
    };
    // Reads the package before the work folder goes, then fails on purpose, so that a check that
    // gets this far neither replaces nor restarts the test program.
    o.install = [this](const std::string& package, const std::string&, bool) {
      ++installs_;
      installed_ = slurp(package);
      return Error("not here");
    };
    Updater u(o);
    u.runUpdateCheck(silent);
    return u.state();
  }
  vs::testing::TempHome home_;
  PeerServer server_;
  PeerServer packages_;
  ReleaseKey key_;
  // Needs key_ declared before it. Tests overwrite it to stand for a program with no release key
  // or an unusable one.
  std::string publicKey_ = key_.publicHex();
  std::vector<std::string> downloads_, workFolders_;
  std::vector<unsigned> workModes_;
  std::string installed_;
  // The hint says what a check told, as the program words it.
  Presenter words_;
  int installs_ = 0;
};

}  // namespace

TEST_F(UpdaterTest, EveryRefusalEndsInItsStateWithoutADownload) {
  // The digest and the size are made up. That does no harm, since none of these cases may get as
  // far as fetching a package.
  const std::string pkg = R"("linux_url":"https://dl.veltosend.example/veltosend","linux_sha256":"ab","linux_size":3)";
  const auto sign = [this](const std::string& fields) { return signedManifest(fields, key_); };
  struct Case {
    int status;
    std::string manifest;
    // The running version is 4.0.1. An empty wantLatest marks a check that ended before it had a
    // manifest; a manifest with an empty version reports the running version as the latest.
    std::string wantStatus, wantLatest, wantNotes, wantMessage, wantHint;
  } cases[] = {
      {500, "x", "error", "", "", "检查更新失败 (HTTP 500)", "维托速递 · 检查更新失败: HTTP 500"},
      {200, "{oops", "error", "", "", "解析版本信息出错", "维托速递 · 检查更新失败: 解析版本信息出错"},
      {200, sign(R"({"version":"4.0.1",)" + pkg + "}"), "up_to_date", "4.0.1", "", "已是最新 v4.0.1",
       "维托速递 · 当前已是最新版本 v4.0.1"},
      {200, sign(R"({"version":"","notes":"n"})"), "up_to_date", "4.0.1", "", "已是最新 v4.0.1",
       "维托速递 · 当前已是最新版本 v4.0.1"},
      {200, sign(R"({"version":"4.0.2","notes":" n ","mac_url":"https://dl.veltosend.example/m","mac_sha256":"ab"})"),
       "error", "4.0.2", " n ", "当前平台暂无更新包", "维托速递 · 当前平台暂无更新包"},
      {200, sign(R"({"version":"4.0.2","linux_url":"http://dl.veltosend.example/v","linux_sha256":"ab","linux_size":3})"),
       "error", "4.0.2", "", "更新地址不受信任", "维托速递 · 更新地址不受信任，已拒绝下载"},
      {200, sign(R"({"version":"4.0.2","linux_url":"https://evil.test/v","linux_sha256":"ab","linux_size":3})"),
       "error", "4.0.2", "", "更新地址不受信任", "维托速递 · 更新地址不受信任，已拒绝下载"},
      {200, sign(R"({"version":"4.0.2","linux_url":"https://dl.veltosend.example/v","linux_sha256":"  ","linux_size":3})"),
       "error", "4.0.2", "", "更新包缺少校验值，已拒绝下载", "维托速递 · 更新包缺少校验值，已拒绝下载"},
      // The size is signed with the digest: a package without one is not fetched.
      {200, sign(R"({"version":"4.0.2","linux_url":"https://dl.veltosend.example/v","linux_sha256":"ab"})"), "error",
       "4.0.2", "", "更新包缺少校验值，已拒绝下载", "维托速递 · 更新包缺少校验值，已拒绝下载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    server_.answer(c.status, c.manifest);
    setUIHint("");
    UpdateState s = check(false);
    EXPECT_EQ(s.status, c.wantStatus);
    EXPECT_EQ(s.latest, c.wantLatest);
    EXPECT_EQ(s.notes, c.wantNotes);
    EXPECT_EQ(s.message, c.wantMessage);
    // The time of the check is recorded for failures too, so "checked, with an error" differs from
    // "never checked", which has 0.
    EXPECT_GT(s.checkedAt, 0);
    EXPECT_EQ(getUIHint(), c.wantHint);
    // A silent check ends in the same state and tells the user nothing.
    setUIHint("");
    UpdateState quiet = check(true);
    EXPECT_EQ(quiet.status, c.wantStatus);
    EXPECT_EQ(quiet.message, c.wantMessage);
    EXPECT_EQ(getUIHint(), "");
  }
  // Both checks of every case are in this list, and each made just the manifest request.
  for (const auto& req : server_.pushes()) EXPECT_EQ(req.path, "/version.json");
  EXPECT_EQ(server_.pushes().front().header("Cache-Control"), "no-cache");
  // Packages would come from packages_, so the requests seen by server_ can't show a download; the
  // hook's own record can.
  EXPECT_TRUE(downloads_.empty());
  EXPECT_EQ(installs_, 0);
}

TEST_F(UpdaterTest, PackageManagedInstallHearsOfTheVersionAndDownloadsNothing) {
  server_.answer(200, signedManifest(R"({"version":"4.0.2","notes":"快了 ","linux_url":"https://dl.veltosend.example/v",
                                          "linux_sha256":"ab","linux_size":1})",
                                      key_));
  // A silent check of an installation that may not replace itself.
  UpdateState s = check(true, false);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.latest, "4.0.2");
  // The space after the notes is gone here, while the states of
  // EveryRefusalEndsInItsStateWithoutADownload keep " n " as it was sent.
  EXPECT_EQ(s.notes, "快了");
  EXPECT_EQ(s.message, "发现新版本 v4.0.2，请通过系统的软件包管理器更新");
  // Told even in a silent check: the user can act on it.
  EXPECT_EQ(getUIHint(), "维托速递 · 发现新版本 v4.0.2 (快了)\n请通过系统的软件包管理器更新");
  EXPECT_EQ(server_.pushes().size(), 1u);  // the manifest only
  // The check stops before it makes a work folder, not just before it fills one.
  EXPECT_FALSE(fs::exists(home_.root() + "/work"));
  EXPECT_EQ(installs_, 0);
}

TEST_F(UpdaterTest, UnreachableServer) {
  ClosedPort closed;
  // No hooks for the download or the installation: the check ends at the manifest request and
  // doesn't come to them.
  Updater::Options o;
  o.events = words_.updateEvents();
  o.deploy = [&] { return testDeploy("http://127.0.0.1:" + std::to_string(closed.port()) + "/version.json"); };
  Updater u(o);
  u.runUpdateCheck(false);
  EXPECT_EQ(u.state().status, "error");
  // The state and the hint word the same failure differently: "更新服务器" here, "服务器" in the hint.
  EXPECT_EQ(u.state().message, "无法连接更新服务器");
  EXPECT_EQ(getUIHint(), "维托速递 · 检查更新失败: 无法连接服务器");
}

// The background loop and the checks the user asks for belong to the
// updater: stopping it joins them, and a check asked for afterwards is not
// made. Round after round, no thread or descriptor is left.
TEST_F(UpdaterTest, StopJoinsTheLoopAndTheChecksAndLeavesNothing) {
  using vs::testing::backTo;
  using vs::testing::fdCount;
  using vs::testing::threadCount;
  using vs::testing::waitFor;
  // Set for the test, so that a value in the environment the tests run in doesn't decide whether
  // the loop starts.
  vs::testing::ScopedEnv autoOn("VELTOSEND_NO_AUTO_UPDATE", "0");
  // The running version, so each check ends as up to date and the rounds are about threads and
  // requests alone.
  server_.answer(200, signedManifest(R"({"version":"4.0.1"})", key_));
  // Taken once, before the first round, so that even a single thread or descriptor lost in each
  // round adds up and shows.
  const int threads = threadCount(), fds = fdCount();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Updater::Options o;
    o.deploy = [this] { return deploy(); };
    o.workDir = home_.root() + "/work";
    o.firstCheck = std::chrono::milliseconds(1);
    o.period = std::chrono::milliseconds(1);
    const size_t before = server_.pushes().size();
    {
      // The updater ends with this block, before the threads and descriptors are counted.
      Updater u(o);
      u.startAutoUpdateLoop();
      u.checkAndUpdate();
      u.checkAndUpdate();
      // Waits for real requests, so that stop() meets an updater at work and not one that has yet
      // to start.
      ASSERT_TRUE(waitFor([&] { return server_.pushes().size() >= before + 2; }));
      u.stop();
      // With a period of 1 ms, a loop that outlived stop() would soon raise this count. The second
      // stop() shows that stopping twice does no harm.
      const size_t stopped = server_.pushes().size();
      u.checkAndUpdate();  // refused: nothing runs once stopped
      u.stop();
      EXPECT_EQ(server_.pushes().size(), stopped);
    }
    ASSERT_TRUE(backTo(threads, fds)) << threadCount() << " threads, " << fdCount() << " descriptors";
  }
}

TEST(UpdateManifest, TheSignedTextAndTheSize) {
  UpdateInfo info;
  ASSERT_TRUE(decodeUpdateInfo(R"({"version":"4.0.2","linux_url":" https://dl.veltosend.example/v ",
                                   "linux_sha256":"AB","linux_size":123,"notes":"not signed","signature":"00"})",
                               info));
  EXPECT_EQ(info.linuxSize, 123);
  EXPECT_EQ(info.signature, "00");
  // The members as the manifest has them, spaces and letter case included.
  EXPECT_EQ(manifestSigningText(info), "veltosend-update-v1\n4.0.2\n https://dl.veltosend.example/v \nAB\n123");
  // The same object is decoded into again: the size 123 and the address of the first manifest must
  // not live on. A missing size becomes -1 and is signed as an empty line, so it can't be taken
  // for a real one.
  ASSERT_TRUE(decodeUpdateInfo(R"({"version":"4.0.2"})", info));
  EXPECT_EQ(info.linuxSize, -1);
  EXPECT_EQ(manifestSigningText(info), "veltosend-update-v1\n4.0.2\n\n\n");
  // A bad size refuses the whole manifest, unlike a bad win_url, which just reads as empty. The
  // last number is 2^64 - 1, too large for a signed 64-bit size.
  for (const char* bad : {R"({"linux_size":"123"})", R"({"linux_size":-1})", R"({"linux_size":1.5})",
                          R"({"linux_size":null})", R"({"linux_size":18446744073709551615})"})
    EXPECT_FALSE(decodeUpdateInfo(bad, info)) << bad;
}

// Every manifest the check meets, from a good one to one with a package that
// is not what was signed: what the check ends in and what the user is told.
TEST_F(UpdaterTest, OnlyWhatTheReleaseKeySignedIsInstalled) {
  // 23 characters and the literal's closing NUL make the 24 bytes. The length is given because of
  // the NUL before the "!", where a C string would end. The literal is split because "\x7f" would
  // otherwise take the "E" as a further hex digit.
  const std::string pkgBytes = std::string("\x7f" "ELF the next version\0!", 24);
  spit(home_.root() + "/pkg", pkgBytes);
  std::string digest;
  ASSERT_FALSE(fileSHA256(home_.root() + "/pkg", digest));
  packages_.answer(200, pkgBytes);
  const std::string url = "https://dl.veltosend.example/veltosend-4.0.2";
  const long long size = static_cast<long long>(pkgBytes.size());
  // Fields of a manifest that fits the package unless told otherwise: an empty digest or address
  // stands for the right one. For the size, -2 does, so that 1 or size + 1 can be passed as wrong
  // ones.
  const auto fields = [&](const std::string& version, const std::string& sha = {}, long long n = -2,
                          const std::string& u = {}) {
    json j{{"version", version}, {"notes", "快了"}, {"linux_url", u.empty() ? url : u},
           {"linux_sha256", sha.empty() ? digest : sha}, {"linux_size", n == -2 ? size : n}};
    return j.dump();
  };
  const ReleaseKey otherKey;
  // Puts a signature on a manifest without signing it again, which is how a signature made for one
  // manifest gets onto another.
  const auto withSignature = [](const std::string& manifest, const std::string& sig) {
    json j = json::parse(manifest);
    j["signature"] = sig;
    return j.dump();
  };
  const auto signatureOf = [](const std::string& manifest) { return json::parse(manifest)["signature"].get<std::string>(); };
  const std::string good = signedManifest(fields("4.0.2"), key_);
  std::string flipped = signatureOf(good);
  // Still a hex digit, but always a different one, so the signature stays well formed and only its
  // value, in the sixth byte, is wrong.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string upper = signatureOf(good);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  enum Outcome { Installed, Refused, UpToDate, BadPackage };
  struct Case {
    const char* what;
    std::string manifest;
    Outcome outcome;
    std::string key = "ours";  // "ours", or the key built in
  } cases[] = {
      {"signed", good, Installed},
      {"signed, hex in capitals", withSignature(fields("4.0.2"), upper), Installed},
      {"unsigned", fields("4.0.2"), Refused},
      {"signature of another version", withSignature(fields("4.0.2"), signatureOf(signedManifest(fields("4.0.3"), key_))),
       Refused},
      {"signature of another address",
       withSignature(fields("4.0.2"), signatureOf(signedManifest(fields("4.0.2", {}, -2, url + "x"), key_))), Refused},
      {"signature of another size", withSignature(fields("4.0.2"), signatureOf(signedManifest(fields("4.0.2", {}, 1), key_))),
       Refused},
      {"a byte of the signature flipped", withSignature(fields("4.0.2"), flipped), Refused},
      {"signed by another key", signedManifest(fields("4.0.2"), otherKey), Refused},
      {"signature not hex", withSignature(fields("4.0.2"), std::string(128, 'z')), Refused},
      {"signature cut short", withSignature(fields("4.0.2"), signatureOf(good).substr(0, 126)), Refused},
      {"signed, but no key built in", good, Refused, ""},
      {"signed, a key that is not one", good, Refused, "abcd"},
      {"a line break in a signed member", signedManifest(fields("4.0.2\nx"), key_), Refused},
      {"older version, signed", signedManifest(fields("4.0.0"), key_), UpToDate},
      {"same version, signed", signedManifest(fields("4.0.1"), key_), UpToDate},
      {"older version behind a longer text", signedManifest(fields("4.0.0.99"), key_), UpToDate},
      {"package with another digest", signedManifest(fields("4.0.2", std::string(64, 'a')), key_), BadPackage},
      {"package smaller than signed", signedManifest(fields("4.0.2", {}, size + 1), key_), BadPackage},
      {"package larger than signed", signedManifest(fields("4.0.2", {}, size - 1), key_), BadPackage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publicKey_ = c.key == "ours" ? key_.publicHex() : c.key;
    server_.answer(200, c.manifest);
    setUIHint("");
    // The cases share one fixture, so the records of the case before have to go first.
    installs_ = 0;
    installed_.clear();
    downloads_.clear();
    workFolders_.clear();
    workModes_.clear();
    ::testing::internal::CaptureStderr();
    UpdateState s = check(false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    switch (c.outcome) {
      case Installed:
        // "Installed" means that the install hook was reached with the signed bytes. The hook
        // answers "not here", which is why the messages expected here tell of a failure.
        EXPECT_EQ(installs_, 1);
        EXPECT_EQ(installed_, pkgBytes);
        EXPECT_EQ(s.message, "安装失败: not here");
        EXPECT_EQ(getUIHint(), "维托速递 · 自动更新安装失败: not here");
        break;
      case Refused:
        EXPECT_EQ(s.status, "error");
        EXPECT_EQ(s.message, "解析版本信息出错");
        EXPECT_EQ(getUIHint(), "维托速递 · 检查更新失败: 解析版本信息出错");
        EXPECT_TRUE(downloads_.empty());
        // One line says why, and carries no key or signature.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        // All refusals look alike to the user; the reason is found in the log alone.
        EXPECT_NE(log.find("update manifest refused: "), std::string::npos) << log;
        EXPECT_EQ(log.find(key_.publicHex()), std::string::npos);
        EXPECT_EQ(log.find(signatureOf(good).substr(0, 16)), std::string::npos);
        break;
      case UpToDate:
        EXPECT_EQ(s.status, "up_to_date");
        // Names the running version, not the offered one: a manifest for 4.0.0 ends in the same
        // words.
        EXPECT_EQ(s.message, "已是最新 v4.0.1");
        EXPECT_EQ(getUIHint(), "维托速递 · 当前已是最新版本 v4.0.1");
        EXPECT_TRUE(downloads_.empty());
        break;
      case BadPackage:
        EXPECT_EQ(s.status, "error");
        EXPECT_EQ(s.message, "更新包校验失败");
        EXPECT_EQ(getUIHint(), "维托速递 · 更新包校验失败，已拒绝安装");
        // The fault shows only in the fetched bytes, so one download is right here, and there is
        // no second try.
        EXPECT_EQ(downloads_.size(), 1u);
        break;
    }
    if (c.outcome != Installed) EXPECT_EQ(installs_, 0);
    // A package was fetched into a fresh folder of the check's own, 0700,
    // below the work folder, and gone once the check ended.
    for (const std::string& f : workFolders_) {
      // rfind with position 0 looks at the start only, so this asks whether the path begins with
      // the prefix.
      EXPECT_EQ(f.rfind(home_.root() + "/work/update-", 0), 0u) << f;
      EXPECT_FALSE(fs::exists(f)) << f;
    }
    for (unsigned mode : workModes_) EXPECT_EQ(mode, 0700u);
    // Each download found its folder already made; one that was missing would have left no mode.
    EXPECT_EQ(workModes_.size(), downloads_.size());
    if (!downloads_.empty()) EXPECT_EQ(downloads_.front(), url);
  }
}

TEST(UpdateWorkFolder, BelowTheUsersCacheFolder) {
  vs::testing::TempHome home;
  {
    // The slash at the end must not be doubled in the result.
    vs::testing::ScopedEnv cache("XDG_CACHE_HOME", home.root() + "/cache/");
    EXPECT_EQ(updateWorkDir(), home.root() + "/cache/VeltoSend");
  }
  {
    // nullopt takes the variable out of the environment, and the folder falls back to ".cache"
    // below the home folder.
    vs::testing::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(updateWorkDir(), home.home() + "/.cache/VeltoSend");
  }
  // What an interrupted run left: its work folders and the executable's side
  // files go; anything else in the cache folder stays.
  const std::string work = home.root() + "/cache/VeltoSend", exe = home.root() + "/bin/veltosend";
  vs::testing::writeFile(work + "/update-abc123/veltosend-4.0.2", "x");
  vs::testing::writeFile(work + "/other", "kept");
  vs::testing::writeFile(exe, "running");
  for (const char* side : {".new", ".bak", ".old"}) vs::testing::writeFile(exe + side, "side");
  Updater::Options o;
  // cleanupOldUpdates learns both places from the options: the work folder, where it removes the
  // "update-" folders, and the running path, whose side files it removes while the program itself
  // stays.
  o.workDir = work;
  o.runningPath = [&] { return exe; };
  Updater u(o);
  u.cleanupOldUpdates();
  EXPECT_FALSE(fs::exists(work + "/update-abc123"));
  EXPECT_TRUE(fs::exists(work + "/other"));
  EXPECT_EQ(slurp(exe), "running");
  for (const char* side : {".new", ".bak", ".old"}) EXPECT_FALSE(fs::exists(exe + side)) << side;
}

namespace {

// Counts the switch's system calls and fails the k-th (with EIO), or, for a
// process that dies there, every one from the k-th on.
struct FailingCalls {
  int failAt = 0;  // 0: none fails
  bool dies = false;
  int calls = 0;
  // Counts first, so the calls are numbered from 1. With failAt 3, calls 1 and 2 go through and
  // the third fails; with `dies` set, so do the fourth and all later ones, and no cleaning up can
  // take effect.
  bool fails() {
    ++calls;
    if (failAt == 0) return false;
    if (calls == failAt || (dies && calls > failAt)) {
      errno = EIO;
      return true;
    }
    return false;
  }
  // All the calls share one counter, so k means the k-th call of the whole switch, whichever kind
  // it is. The functions hold `this`: the FailingCalls has to outlive the SwitchCalls and stay
  // where it is.
  SwitchCalls seam() {
    SwitchCalls s;
    // A call that fails never reaches the system, so the disk stays as the calls before it left
    // it.
    s.open = [this](const char* p, int f, mode_t m) { return fails() ? -1 : ::open(p, f, m); };
    s.write = [this](int fd, const void* d, size_t n) -> ssize_t { return fails() ? -1 : ::write(fd, d, n); };
    s.fchmod = [this](int fd, mode_t m) { return fails() ? -1 : ::fchmod(fd, m); };
    s.fsync = [this](int fd) { return fails() ? -1 : ::fsync(fd); };
    // A failed close still lets the descriptor go, as the system's does.
    s.close = [this](int fd) {
      // Decided before the real close, which happens either way; otherwise the many runs of the
      // test would use up descriptors.
      const bool f = fails();
      ::close(fd);
      return f ? -1 : 0;
    };
    s.link = [this](const char* a, const char* b) { return fails() ? -1 : ::link(a, b); };
    s.rename = [this](const char* a, const char* b) { return fails() ? -1 : ::rename(a, b); };
    s.unlink = [this](const char* p) { return fails() ? -1 : ::unlink(p); };
    return s;
  }
};

}  // namespace

// Whichever call of the switch fails, and wherever the process stops, the
// executable's path holds one whole program, old or new, that can be run.
TEST_F(UpdateDir, TheSwitchLeavesOneWholeProgramWhereverItStops) {
  const std::string exe = dir_ + "/veltosend", pkg = dir_ + "/pkg";
  // The lengths differ, 100012 bytes against 200012, so the size printed on a failure tells a cut
  // program from a mixed one.
  const std::string oldBytes = "old program " + std::string(100000, 'o');
  const std::string newBytes = "new program " + std::string(200000, 'n');
  spit(pkg, newBytes);
  // With failAt 0 nothing fails: this run only counts the calls, and the loops below then fail
  // each of them in turn.
  FailingCalls count;
  {
    spit(exe, oldBytes);
    ::chmod(exe.c_str(), 0700);
    SwitchCalls seam = count.seam();
    ASSERT_FALSE(replaceExecutable(pkg, exe, seam));
    ::unlink((exe + ".old").c_str());
  }
  const int steps = count.calls;
  // Guards the test itself: if the switch stopped using the replaceable calls, the loops would run
  // few or no times and prove nothing.
  ASSERT_GT(steps, 8);
  for (bool dies : {false, true}) {
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE((dies ? "dies at call " : "call fails: ") + std::to_string(k));
      // A run that "dies" may leave side files behind. They go before the next run, so that each
      // starts from the old program and the package alone.
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename() != "pkg") fs::remove(e.path());
      spit(exe, oldBytes);
      ::chmod(exe.c_str(), 0700);
      FailingCalls f{.failAt = k, .dies = dies};
      SwitchCalls seam = f.seam();
      Error err = replaceExecutable(pkg, exe, seam);
      const std::string now = slurp(exe);
      EXPECT_TRUE(now == oldBytes || now == newBytes) << now.size() << " bytes";
      EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
      // Asked only where later calls work: a process that died can't clean up, and what it leaves
      // beside the executable is allowed.
      if (!dies && err) {
        // A switch that did not happen leaves nothing beside the executable.
        EXPECT_EQ(now, oldBytes);
        EXPECT_EQ(entries(), (std::vector<std::string>{"pkg", "veltosend"}));
      }
      // Success has to be complete, even if a call failed along the way: the new program in place
      // and the old one kept.
      if (!err) {
        EXPECT_EQ(now, newBytes);
        EXPECT_EQ(slurp(exe + ".old"), oldBytes);
      }
      // The old program kept beside it can always be put back.
      if (now == newBytes) {
        // Uses the real system calls, as the next run of the program would. It also covers a
        // switch that reported an error or died after the new program was already in place.
        ASSERT_FALSE(restoreKeptExecutable(exe));
        EXPECT_EQ(slurp(exe), oldBytes);
        EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
      }
    }
  }
}
