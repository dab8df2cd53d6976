// The update check's decisions, the download, the switch of the executable
// and the restart, against local servers and temporary folders.
#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>
#include <fstream>

#include "core/config.h"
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

DeploySettings testDeploy(const std::string& manifestURL = {}) {
  DeploySettings d;
  d.updateManifestURL = manifestURL;
  d.updateHost = "update.veltosend.example";
  d.downloadHost = "dl.veltosend.example";
  d.domain = "veltosend.example";
  return d;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class UpdateDir : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  vs::testing::TempDir tmp_;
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
  for (const auto& c : cases) EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  VerParts p = parseVerParts("v12.3x.07.9");
  EXPECT_EQ(p.major, 12);
  EXPECT_EQ(p.minor, 3);
  EXPECT_EQ(p.patch, 7);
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
  ASSERT_TRUE(decodeUpdateInfo(R"({"version":"4.0.2","notes":"n","mac_url":"https://m","linux_url":" https://l ",
                                   "linux_sha256":" AB ","extra":1,"win_url":5})",
                               info));
  EXPECT_EQ(info.version, "4.0.2");
  EXPECT_EQ(info.winURL, "");  // not a text: empty
  UpdateArtifact a = selectPlatformArtifact(info);
  EXPECT_EQ(a.url, "https://l");
  EXPECT_EQ(a.sha256, "AB");
  EXPECT_FALSE(a.archive);
  info.linuxURL = "  ";
  EXPECT_EQ(selectPlatformArtifact(info).url, "");  // the macOS packages are never taken

  // Only the first 256 KiB are decoded.
  std::string big = R"({"version":"9.9.9","notes":")" + std::string(kManifestLimit, 'x') + "\"}";
  EXPECT_FALSE(decodeUpdateInfo(big, info));

  EXPECT_EQ(packageFileName("https://dl.veltosend.example/a/veltosend-4.0.2?sig=1&x=y"), "veltosend-4.0.2");
  EXPECT_EQ(packageFileName("https://dl.veltosend.example/"), "veltosend-update.pkg");
  EXPECT_EQ(packageFileName("https://dl.veltosend.example/.."), "veltosend-update.pkg");
  EXPECT_EQ(packageFileName("https://dl.veltosend.example/?a"), "veltosend-update.pkg");
  EXPECT_EQ(packageFileName(std::string_view("https://dl.veltosend.example/..\0x", 33)), "veltosend-update.pkg");

  EXPECT_EQ(updateStateJSON(UpdateState{}),
            R"({"status":"idle","latest":"","notes":"","message":"","checked_at":0})");
}

TEST_F(UpdateDir, DigestsAndTheRunningBinaryComparison) {
  spit(dir_ + "/abc", "abc");
  std::string hex;
  ASSERT_FALSE(fileSHA256(dir_ + "/abc", hex));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(fileSHA256(dir_ + "/missing", hex));
  spit(dir_ + "/same", "abc");
  spit(dir_ + "/other", "abd");
  EXPECT_TRUE(sameAsRunningBinary(dir_ + "/same", dir_ + "/abc"));
  EXPECT_FALSE(sameAsRunningBinary(dir_ + "/other", dir_ + "/abc"));
  EXPECT_FALSE(sameAsRunningBinary(dir_ + "/same", ""));
}

TEST_F(UpdateDir, DownloadRenamesOnlyAWholeReply) {
  PeerServer server;
  ASSERT_TRUE(server.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  server.answer(200, std::string(300000, 'p'));
  ASSERT_FALSE(downloadFile(base + "/pkg", dir_ + "/pkg"));
  EXPECT_EQ(slurp(dir_ + "/pkg"), std::string(300000, 'p'));

  server.answer(404, "gone");
  Error err = downloadFile(base + "/pkg", dir_ + "/pkg2");
  EXPECT_EQ(err.message(), "HTTP 404");
  ClosedPort closed;
  EXPECT_TRUE(downloadFile("http://127.0.0.1:" + std::to_string(closed.port()) + "/pkg", dir_ + "/pkg3"));
  EXPECT_TRUE(downloadFile(base + "/pkg", dir_ + "/no/such/folder/pkg"));
  EXPECT_EQ(entries(), std::vector<std::string>{"pkg"});  // no ".part" and nothing half-written
}

TEST_F(UpdateDir, ReplacingTheExecutableAndRollingBack) {
  const std::string exe = dir_ + "/veltosend", pkg = dir_ + "/pkg";
  spit(exe, "old");
  ::chmod(exe.c_str(), 0700);
  spit(pkg, "new");
  spit(exe + ".new", "stale");  // left by a crashed run
  ASSERT_FALSE(replaceExecutable(pkg, exe));
  EXPECT_EQ(slurp(exe), "new");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"pkg", "veltosend"}));

  // The final rename fails: the old executable is back, nothing beside it.
  spit(pkg, "newer");
  int renames = 0;
  Error err = replaceExecutable(pkg, exe, [&](const char* from, const char* to) {
    if (++renames == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sysErrno(), EXDEV);
  EXPECT_EQ(slurp(exe), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"pkg", "veltosend"}));

  // A package that can't be read changes nothing.
  EXPECT_TRUE(replaceExecutable(dir_ + "/missing", exe));
  EXPECT_EQ(slurp(exe), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"pkg", "veltosend"}));
}

TEST_F(UpdateDir, RestartKeepsTheArgumentsAndMarksTheUpdate) {
  // The new image is a script that reports what it was started with.
  const std::string script = dir_ + "/new", out = dir_ + "/out";
  spit(script, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$VELTOSEND_AFTER_UPDATE\" \"$#\" \"$KEPT\" > " + out + "\n");
  ::chmod(script.c_str(), 0755);
  std::string cmdline = slurp("/proc/self/cmdline");
  const long args = std::count(cmdline.begin(), cmdline.end(), '\0') - 1;  // without the program name
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("KEPT", "yes", 1);
    ::setenv("VELTOSEND_AFTER_UPDATE", "0", 1);
    execSelfUnix(script);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(out), "1|" + std::to_string(args) + "|yes\n");
  EXPECT_EQ(execSelfUnix(dir_ + "/missing").sysErrno(), ENOENT);
}

TEST(UpdateSelf, PackageManagedInstallsAreLeftToThePackageManager) {
  EXPECT_FALSE(selfReplaceable("/usr/bin/veltosend"));
  EXPECT_FALSE(selfReplaceable("/usr/lib/veltosend/veltosend"));
  EXPECT_FALSE(selfReplaceable("/opt/veltosend/veltosend"));
  EXPECT_FALSE(selfReplaceable(""));
  vs::testing::TempDir tmp;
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
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    resetConfigForTesting();
    setUIHint("");
  }
  void TearDown() override { resetConfigForTesting(); }
  UpdateState check(bool silent, bool replaceable = true) {
    Updater::Options o;
    o.events = words_.updateEvents();
    o.deploy = [this] { return testDeploy("http://127.0.0.1:" + std::to_string(server_.port()) + "/version.json"); };
    o.runningPath = [] { return std::string("/tmp/veltosend"); };
    o.replaceable = [replaceable](const std::string&) { return replaceable; };
    o.workDir = home_.root() + "/work";
    o.install = [this](const std::string&, const std::string&, bool) {
      ++installs_;
      return Error("not here");
    };
    Updater u(o);
    u.runUpdateCheck(silent);
    return u.state();
  }
  vs::testing::TempHome home_;
  PeerServer server_;
  // The hint says what a check told, as the program words it.
  Presenter words_;
  int installs_ = 0;
};

}  // namespace

TEST_F(UpdaterTest, EveryRefusalEndsInItsStateWithoutADownload) {
  const std::string pkg = R"("linux_url":"https://dl.veltosend.example/veltosend","linux_sha256":"ab")";
  struct Case {
    int status;
    std::string manifest;
    std::string wantStatus, wantLatest, wantNotes, wantMessage, wantHint;
  } cases[] = {
      {500, "x", "error", "", "", "检查更新失败 (HTTP 500)", "维托速递 · 检查更新失败: HTTP 500"},
      {200, "{oops", "error", "", "", "解析版本信息出错", "维托速递 · 检查更新失败: 解析版本信息出错"},
      {200, R"({"version":"4.0.1",)" + pkg + "}", "up_to_date", "4.0.1", "", "已是最新 v4.0.1",
       "维托速递 · 当前已是最新版本 v4.0.1"},
      {200, R"({"version":"","notes":"n"})", "up_to_date", "4.0.1", "", "已是最新 v4.0.1",
       "维托速递 · 当前已是最新版本 v4.0.1"},
      {200, R"({"version":"4.0.2","notes":" n ","mac_url":"https://dl.veltosend.example/m","mac_sha256":"ab"})",
       "error", "4.0.2", " n ", "当前平台暂无更新包", "维托速递 · 当前平台暂无更新包"},
      {200, R"({"version":"4.0.2","linux_url":"http://dl.veltosend.example/v","linux_sha256":"ab"})", "error",
       "4.0.2", "", "更新地址不受信任", "维托速递 · 更新地址不受信任，已拒绝下载"},
      {200, R"({"version":"4.0.2","linux_url":"https://evil.test/v","linux_sha256":"ab"})", "error", "4.0.2", "",
       "更新地址不受信任", "维托速递 · 更新地址不受信任，已拒绝下载"},
      {200, R"({"version":"4.0.2","linux_url":"https://dl.veltosend.example/v","linux_sha256":"  "})", "error",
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
    EXPECT_GT(s.checkedAt, 0);
    EXPECT_EQ(getUIHint(), c.wantHint);
    // A silent check ends in the same state and tells the user nothing.
    setUIHint("");
    UpdateState quiet = check(true);
    EXPECT_EQ(quiet.status, c.wantStatus);
    EXPECT_EQ(quiet.message, c.wantMessage);
    EXPECT_EQ(getUIHint(), "");
  }
  for (const auto& req : server_.pushes()) EXPECT_EQ(req.path, "/version.json");
  EXPECT_EQ(server_.pushes().front().header("Cache-Control"), "no-cache");
  EXPECT_EQ(installs_, 0);
}

TEST_F(UpdaterTest, PackageManagedInstallHearsOfTheVersionAndDownloadsNothing) {
  server_.answer(200, R"({"version":"4.0.2","notes":"快了 ","linux_url":"https://dl.veltosend.example/v","linux_sha256":"ab"})");
  UpdateState s = check(true, false);
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.latest, "4.0.2");
  EXPECT_EQ(s.notes, "快了");
  EXPECT_EQ(s.message, "发现新版本 v4.0.2，请通过系统的软件包管理器更新");
  // Told even in a silent check: the user can act on it.
  EXPECT_EQ(getUIHint(), "维托速递 · 发现新版本 v4.0.2 (快了)\n请通过系统的软件包管理器更新");
  EXPECT_EQ(server_.pushes().size(), 1u);  // the manifest only
  EXPECT_FALSE(fs::exists(home_.root() + "/work"));
  EXPECT_EQ(installs_, 0);
}

TEST_F(UpdaterTest, UnreachableServer) {
  ClosedPort closed;
  Updater::Options o;
  o.events = words_.updateEvents();
  o.deploy = [&] { return testDeploy("http://127.0.0.1:" + std::to_string(closed.port()) + "/version.json"); };
  Updater u(o);
  u.runUpdateCheck(false);
  EXPECT_EQ(u.state().status, "error");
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
  vs::testing::ScopedEnv autoOn("VELTOSEND_NO_AUTO_UPDATE", "0");
  server_.answer(200, R"({"version":"4.0.1"})");
  const int threads = threadCount(), fds = fdCount();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Updater::Options o;
    o.deploy = [this] { return testDeploy("http://127.0.0.1:" + std::to_string(server_.port()) + "/version.json"); };
    o.workDir = home_.root() + "/work";
    o.firstCheck = std::chrono::milliseconds(1);
    o.period = std::chrono::milliseconds(1);
    const size_t before = server_.pushes().size();
    {
      Updater u(o);
      u.startAutoUpdateLoop();
      u.checkAndUpdate();
      u.checkAndUpdate();
      ASSERT_TRUE(waitFor([&] { return server_.pushes().size() >= before + 2; }));
      u.stop();
      const size_t stopped = server_.pushes().size();
      u.checkAndUpdate();  // refused: nothing runs once stopped
      u.stop();
      EXPECT_EQ(server_.pushes().size(), stopped);
    }
    ASSERT_TRUE(backTo(threads, fds)) << threadCount() << " threads, " << fdCount() << " descriptors";
  }
}
