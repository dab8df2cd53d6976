/*
 * Checks the Linux platform layer against the real system: environment lookups, the autostart
 * entry, path and hostname parsing, child processes, desktop tools and the /proc socket tables.
 * Parsing and quoting rules are tested as tables of input and expected output on the detail
 * functions, while whole actions run against a temporary home, real child processes or fake tools
 * put first on PATH. The environment and the recorded start path belong to the whole process, so
 * tests change the first through scoped overrides and the fixture's TearDown clears the second.
 * Spawned programs finish on their own time, so their results are polled for with waitFor.
 */
#include "platform/desktop.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "platform/platform_internal.h"
#include "support/temp_home.h"

using namespace vs;
using vs::testing::fileMode;
using vs::testing::readFile;
using vs::testing::ScopedEnv;
using vs::testing::TempHome;
using vs::testing::waitFor;
using vs::testing::writeFile;
namespace fs = std::filesystem;
namespace detail = vs::platform::detail;

namespace {

std::string cwd() {
  char buf[PATH_MAX];
  // A failed getcwd gives an empty string, so the comparison that uses it fails on the value
  // rather than reading an unset buffer.
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Our children that have exited but were not reaped.
int zombieChildren() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    // Entries that are not processes have no stat file below them, and a process can end between
    // the listing and the open. Both show up as a failed read and are skipped.
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (my tool) Z 17 ..." the rest is " Z 17 ...", so the first word is the state and the
    // second the parent's pid.
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++count;
  }
  return count;
}

// Restores the start path after a test changes it.
class PlatformTest : public ::testing::Test {
 protected:
  // An empty start path makes executableFromStart return "", so a later test does not inherit a
  // made-up location.
  void TearDown() override { platform::recordStartPath(""); }
  TempHome home;
};

}  // namespace

TEST_F(PlatformTest, PathsComeFromTheEnvironment) {
  EXPECT_EQ(platform::homeDir(), home.home());
  EXPECT_EQ(platform::xdgConfigHome(), home.xdg());
  {
    // A relative XDG_CONFIG_HOME is ignored, and the result is .config under HOME, not a folder
    // that depends on the working directory.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(platform::xdgConfigHome(), home.home() + "/.config");
  }
  {
    // The account's real home differs from machine to machine, so only a non-empty answer can be
    // required here.
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_FALSE(platform::homeDir().empty()) << "the password database answers";
  }
}

TEST_F(PlatformTest, AutoStartEntryIsWrittenQuotedAndRemoved) {
  // The space in the folder name is what makes the quotes in the Exec line below matter: without
  // them the command would end at "/opt/Velto".
  platform::recordStartPath("/opt/Velto Send/bin/veltosend");
  const std::string path = platform::autoStartPath();
  EXPECT_EQ(path, home.xdg() + "/autostart/com.velto.send.app.desktop");
  EXPECT_FALSE(platform::autoStartEnabled());

  ASSERT_TRUE(platform::setAutoStart(true).ok());
  EXPECT_TRUE(platform::autoStartEnabled());
  EXPECT_EQ(readFile(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=维托速递\n"
            "Exec=\"/opt/Velto Send/bin/veltosend\" --hidden\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(fileMode(path), 0644u);
  EXPECT_EQ(fileMode(home.xdg() + "/autostart"), 0755u);

  // On again replaces the entry with the current path.
  platform::recordStartPath("/usr/bin/veltosend");
  ASSERT_TRUE(platform::setAutoStart(true).ok());
  EXPECT_NE(readFile(path).find("Exec=\"/usr/bin/veltosend\" --hidden\n"), std::string::npos);

  ASSERT_TRUE(platform::setAutoStart(false).ok());
  EXPECT_FALSE(platform::autoStartEnabled());
  EXPECT_FALSE(fs::exists(path));

  // Switching off twice is an error, not a no-op: callers get ENOENT and a message naming the
  // file, and must decide themselves whether that matters.
  Error again = platform::setAutoStart(false);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.sysErrno(), ENOENT);
  EXPECT_NE(again.message().find(path), std::string::npos) << again.message();
}

TEST_F(PlatformTest, AutoStartReportsAWriteError) {
  // A plain file in the folder's place makes the write fail even when the tests run as root, which
  // removing permissions would not.
  writeFile(home.xdg() + "/autostart", "a file where the folder should be");
  EXPECT_FALSE(platform::setAutoStart(true).ok());
  EXPECT_FALSE(platform::autoStartEnabled());
}

TEST(DesktopExec, QuotesAndEscapesThePath) {
  struct Case {
    std::string path, want;
  };
  // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar, backtick or
  // backslash, then the desktop file's string rules double each backslash: one backslash in the
  // path becomes two, then four. A percent sign is doubled because a single one starts a field
  // code, and a line break becomes a backslash and n so that the entry stays on one line.
  for (const Case& c : std::vector<Case>{
           {"/usr/bin/veltosend", R"("/usr/bin/veltosend")"},
           {"/home/u/My Apps/vs", R"("/home/u/My Apps/vs")"},
           {"/a\"b", R"("/a\\"b")"},
           {"/a$b`c", R"("/a\\$b\\`c")"},
           {"/a\\b", R"("/a\\\\b")"},
           {"/100%/vs", R"("/100%%/vs")"},
           {"/a\nb", R"("/a\nb")"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detail::desktopExecValue(c.path), c.want);
  }
}

TEST_F(PlatformTest, CleanupLegacyRemovesTheOldEntryOnly) {
  // The old name differs from the current one only by the missing ".app". Both files exist before
  // the cleanup, so a match that is too broad would show as the new entry vanishing.
  const std::string legacy = home.xdg() + "/autostart/com.velto.send.desktop";
  writeFile(legacy, "[Desktop Entry]\n");
  ASSERT_TRUE(platform::setAutoStart(true).ok());
  platform::removeOldAutostartEntry();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(platform::autoStartEnabled());
  platform::removeOldAutostartEntry();  // nothing there: no complaint
}

TEST(ExecutablePath, StartPathIsMadeAbsolute) {
  struct Case {
    std::string argv0, cwd, want;
  };
  // A slash in argv0 decides the case. With one, a relative path is joined to the start folder,
  // dropping a leading "./" but keeping "..", and a start folder of "/" adds no second slash.
  // Without one, the result is empty and the caller must find the program another way.
  for (const Case& c : std::vector<Case>{
           {"./veltosend", "/home/u", "/home/u/veltosend"},
           {"./build/veltosend", "/home/u", "/home/u/build/veltosend"},
           {"build/veltosend", "/w", "/w/build/veltosend"},
           {"../bin/vs", "/w/x", "/w/x/../bin/vs"},
           {"./vs", "/", "/vs"},
           {"/usr/bin/veltosend", "/w", "/usr/bin/veltosend"},
           {"veltosend", "/w", ""},  // found on PATH: ask the kernel
           {"", "/w", ""},
       }) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(detail::executableFromStart(c.argv0, c.cwd), c.want);
  }
}

TEST_F(PlatformTest, ExecutablePathUsesTheRecordedStart) {
  platform::recordStartPath("./relative/veltosend");
  // Nothing is created at this path, so the answer comes from the recorded text and the working
  // directory, not from a check that the file exists.
  EXPECT_EQ(platform::executablePath(), cwd() + "/relative/veltosend");

  platform::recordStartPath("veltosend");
  const std::string self = platform::executablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  // Compares the files themselves, not their spelling, so a symbolic link on the way to the test
  // program does not matter.
  EXPECT_TRUE(fs::equivalent(self, "/proc/self/exe"));
}

TEST(MachineInfo, PrettyHostnameValues) {
  struct Case {
    std::string text, want;
  };
  // The key must match whole, so PRETTY_HOSTNAME_X does not count. Either kind of quote is
  // stripped, a backslash escape inside double quotes is undone, and a missing key and an empty
  // value both give "".
  for (const Case& c : std::vector<Case>{
           {"PRETTY_HOSTNAME=Workstation\n", "Workstation"},
           {"# comment\nICON_NAME=computer\nPRETTY_HOSTNAME=\"Li Lei's Laptop\"\nCHASSIS=laptop\n", "Li Lei's Laptop"},
           {"PRETTY_HOSTNAME='书房 电脑'", "书房 电脑"},
           {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
           {"  PRETTY_HOSTNAME=Spaced  \n", "Spaced"},
           {"PRETTY_HOSTNAME_X=no\nICON_NAME=computer\n", ""},
           {"PRETTY_HOSTNAME=\n", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::prettyHostnameFrom(c.text), c.want);
  }
}

TEST_F(PlatformTest, ComputerNameFallsBackInOrder) {
  const std::string info = home.root() + "/machine-info";
  ScopedEnv env("COMPUTERNAME", "  Desk PC  ");

  writeFile(info, "PRETTY_HOSTNAME=\"  Pretty Name \"\n");
  EXPECT_EQ(detail::resolveComputerNameFrom(info), "Pretty Name");

  // A name of spaces alone is blank once trimmed and counts as absent, so the next source,
  // COMPUTERNAME, is used.
  writeFile(info, "ICON_NAME=computer\nPRETTY_HOSTNAME=\"   \"\n");
  EXPECT_EQ(detail::resolveComputerNameFrom(info), "Desk PC");
  EXPECT_EQ(detail::resolveComputerNameFrom(home.root() + "/missing"), "Desk PC");

  // Declared after env, so it is destroyed first and the two overrides are undone in reverse
  // order.
  ScopedEnv noEnv("COMPUTERNAME", std::nullopt);
  char host[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator in place even if the name is
  // cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string want = host[0] ? host : "MyPC";
  EXPECT_EQ(detail::resolveComputerNameFrom(home.root() + "/missing"), want);
}

TEST(FileURI, PercentEncodesEverythingButPlainPathCharacters) {
  // Encoding works on UTF-8 bytes, so one Chinese character becomes three escapes. The apostrophe
  // must be encoded too: reveal puts this URI between single quotes in its gdbus argument, and a
  // bare one would end the string early.
  EXPECT_EQ(detail::fileURI("/tmp/a b/文件'.txt"), "file:///tmp/a%20b/%E6%96%87%E4%BB%B6%27.txt");
  EXPECT_EQ(detail::fileURI("/x/A-z_0.9~"), "file:///x/A-z_0.9~");
  EXPECT_EQ(detail::fileURI("/p/100%#?"), "file:///p/100%25%23%3F");
}

TEST(Programs, FoundOnPath) {
  EXPECT_TRUE(platform::haveProgram("sh"));
  EXPECT_EQ(platform::findProgram("sh").front(), '/');
  EXPECT_FALSE(platform::haveProgram("no-such-program-for-veltosend"));
  // A name with a slash is checked as a path of its own, not looked up on PATH.
  EXPECT_TRUE(platform::haveProgram("/bin/sh"));
  EXPECT_FALSE(platform::haveProgram("/etc/passwd")) << "not executable";
}

TEST(RunWithInput, FeedsStdinAndReturnsTheExitStatus) {
  // $(cat) returns only at end of input, so this also shows that the child's standard input is
  // closed after the text is written.
  EXPECT_EQ(platform::runWithInput({"sh", "-c", "test \"$(cat)\" = 'hello 你好'"}, "hello 你好"), 0);
  EXPECT_EQ(platform::runWithInput({"sh", "-c", "test \"$(cat)\" = 'hello'"}, "other"), 1);
  EXPECT_EQ(platform::runWithInput({"sh", "-c", "exit 7"}, ""), 7);
  // A program that cannot be started and an empty command both give -1, which no exit status can
  // equal as those run from 0 to 255.
  EXPECT_EQ(platform::runWithInput({"no-such-program-for-veltosend"}, "x"), -1);
  EXPECT_EQ(platform::runWithInput({}, "x"), -1);
}

TEST(RunWithInput, LargeInputNeitherDeadlocksNorDiesOfABrokenPipe) {
  // 8 << 20 is 8388608 bytes, the count the shell compares with and far more than a pipe holds, so
  // the writer has to block and resume while the child reads.
  const std::string big(8 << 20, 'x');
  EXPECT_EQ(platform::runWithInput({"sh", "-c", "test $(wc -c) -eq 8388608"}, big), 0);
  // A child that exits without reading: the write fails with EPIPE, quietly.
  EXPECT_EQ(platform::runWithInput({"true"}, big), 0);
  // A SIGPIPE that was blocked during the write would stay pending and could strike later when
  // unblocked, so the test looks for a leftover one.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left pending";
}

TEST_F(PlatformTest, SpawnDetachedRunsTheProgramAndReapsIt) {
  const std::string mark = home.root() + "/mark";
  // The second "sh" becomes $0, so the text is $1 and the mark file $2. Writing to a temporary
  // name and renaming it means the wait below cannot see a half-written file.
  platform::spawnDetached({"sh", "-c", "echo \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"", "sh", "a b; $x", mark});
  ASSERT_TRUE(waitFor([&] { return fs::exists(mark); }));
  EXPECT_EQ(readFile(mark), "a b; $x\n") << "arguments pass unchanged, no shell in between";
  // The mark appears before the shell has exited and been reaped, so this has to be polled. It
  // counts zombies among all children of the test process, not just this one.
  EXPECT_TRUE(waitFor([] { return zombieChildren() == 0; }));
  platform::spawnDetached({"no-such-program-for-veltosend"});  // nothing happens
}

// The Linux desktop actions with fake tools first on PATH: each records its
// arguments (and standard input) in a file of the same name.
class LinuxActionsTest : public PlatformTest {
 protected:
  // The real PATH stays behind the fake folder because the fake scripts themselves need mv and
  // cat. WAYLAND_DISPLAY is unset so that the session running the tests cannot choose the
  // clipboard tool.
  void SetUp() override {
    bin = home.root() + "/bin";
    fs::create_directories(bin);
    path.emplace("PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    wayland.emplace("WAYLAND_DISPLAY", std::nullopt);
  }
  void TearDown() override {
    wayland.reset();
    path.reset();
    PlatformTest::TearDown();
  }
  // The script writes its arguments one per line, reads its input if asked, and only then renames
  // the record to ".done". That name therefore means both records are complete. The status is the
  // tool's exit code, which lets a test make it fail.
  void fakeTool(const std::string& name, int status, bool readInput = false) {
    const std::string out = home.root() + "/" + name;
    std::string script = "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" + out + ".args'\n";
    if (readInput) script += "cat > '" + out + ".in'\n";
    script += "mv '" + out + ".args' '" + out + ".done'\nexit " + std::to_string(status) + "\n";
    writeFile(bin + "/" + name, script);
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  }
  std::string recorded(const std::string& name) {
    const std::string done = home.root() + "/" + name + ".done";
    // On a timeout the marker text goes into the caller's comparison, so the failure says that the
    // tool did not run.
    if (!waitFor([&] { return fs::exists(done); })) return "<not run>";
    return readFile(done);
  }

  std::string bin;
  // Optional because the overrides can be made only in SetUp, once the temporary home's path is
  // known, and are ended early in TearDown.
  std::optional<ScopedEnv> path, wayland;
};

TEST_F(LinuxActionsTest, OpenUsesXdgOpen) {
  fakeTool("xdg-open", 0);
  platform::HeadlessDesktop().open("/tmp/some file.txt");
  EXPECT_EQ(recorded("xdg-open"), "/tmp/some file.txt\n");
}

TEST_F(LinuxActionsTest, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  // Status 1 stands for a file manager that does not answer, which is what sends reveal on to
  // xdg-open with the parent folder.
  fakeTool("gdbus", 1);
  fakeTool("xdg-open", 0);
  platform::HeadlessDesktop().reveal("/data/收件/a b.png");
  // The extra line break at the end of the expected text is a last, empty argument, so dropping
  // that argument would fail here.
  EXPECT_EQ(recorded("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
            "--method\norg.freedesktop.FileManager1.ShowItems\n"
            "['file:///data/%E6%94%B6%E4%BB%B6/a%20b.png']\n\n");
  EXPECT_EQ(recorded("xdg-open"), "/data/收件\n");
}

TEST_F(LinuxActionsTest, ClipboardPrefersWlCopyOnWaylandElseXclip) {
  fakeTool("xclip", 0, true);
  fakeTool("wl-copy", 0, true);
  platform::HeadlessDesktop().copyToClipboard("剪贴板 text");
  EXPECT_EQ(recorded("xclip"), "-selection\nclipboard\n");
  EXPECT_EQ(readFile(home.root() + "/xclip.in"), "剪贴板 text");
  EXPECT_FALSE(fs::exists(home.root() + "/wl-copy.done")) << "copy waits for the tool, so this is final";

  ScopedEnv onWayland("WAYLAND_DISPLAY", "wayland-0");
  platform::HeadlessDesktop().copyToClipboard("w");
  // With no arguments, printf still applies its format once, which leaves a single line break in
  // the record.
  EXPECT_EQ(recorded("wl-copy"), "\n");  // no arguments
  EXPECT_EQ(readFile(home.root() + "/wl-copy.in"), "w");
}

TEST(Processes, ListeningSocketsOfAPortFromTheProcTable) {
  // Ports are in hexadecimal: 22C3 is 2 * 4096 + 2 * 256 + 195 = 8899, and 22C2 is 8898. The long
  // address is an IPv6 row, which the same parser must accept, and the malformed last row must be
  // skipped.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:22C3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0 100 0 0 10 0\n"
      "   1: 0100007F:22C3 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4712 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:22C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4713 1 0 100 0 0 10 0\n"
      "   3: 00000000000000000000000000000000:22C3 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 4714 1 0 100 0 0 10 0\n"
      "   4: garbage\n";
  // Listening (0A) on 8899 only: not the connection on it, not port 8898.
  EXPECT_EQ(platform::detail::listenInodesFrom(table, 8899), (std::vector<unsigned long>{4711, 4714}));
  EXPECT_TRUE(platform::detail::listenInodesFrom(table, 80).empty());
  EXPECT_TRUE(platform::detail::listenInodesFrom("", 8899).empty());
}

TEST(Processes, PortHeldByAnotherUserFromTheOwnersOfItsListeningSockets) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // A row of the table: local address, state, owner.
  auto row = [](const std::string& local, const std::string& state, const std::string& uid) {
    // The owner is inserted as given, so the cases can pad it as the kernel does or pass text that
    // is no number.
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 4711 1 0 100 0 0 10 0\n";
  };
  const std::string any4 = "00000000:22C3", loop4 = "0100007F:22C3";
  const std::string any6 = "00000000000000000000000000000000:22C3";
  const unsigned us = 1000;
  struct Case {
    const char* what;
    std::string tcp, tcp6;
    bool held;
  };
  // The port counts as held only if another user listens on it and we do not: one listener of our
  // own in either table settles it as not held. Rows that cannot be read are skipped without
  // hiding later ones, and empty tables give false.
  const Case cases[] = {
      {"our own listener", head + row(loop4, "0A", " 1000"), head, false},
      {"another user's listener", head + row(loop4, "0A", " 1001"), head, true},
      {"root's listener", head + row(any4, "0A", "    0"), head, true},
      {"nothing listens", head, head, false},
      {"tables not read", "", "", false},
      {"another user's connection, no listener", head + row(loop4, "01", " 1001"), head, false},
      {"another user's listener on 8898", head + row("0100007F:22C2", "0A", " 1001"), head, false},
      {"another user's, IPv6 only", head, head + row(any6, "0A", " 1001"), true},
      {"ours, IPv6 only", head, head + row(any6, "0A", " 1000"), false},
      {"ours beside another user's", head + row(loop4, "0A", " 1001"), head + row(any6, "0A", " 1000"), false},
      {"a row cut short", head + "   0: 0100007F:22C3 00000000:0000 0A 00000000:00000000\n", head, false},
      {"an owner that is no number", head + row(loop4, "0A", "1o01"), head, false},
      {"an owner out of range", head + row(loop4, "0A", "99999999999"), head, false},
      {"a port that is no number", head + row("0100007F:22CZ", "0A", " 1001"), head, false},
      {"garbage, then another user's", head + "   4: garbage\n\n" + row(loop4, "0A", " 1001"), head, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::detail::portHeldByAnotherUserIn(c.tcp, c.tcp6, 8899, us), c.held) << c.what;
}

TEST(Processes, PortThisProcessListensOnIsNotHeldByAnotherUser) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero here, so the kernel picks a free one and getsockname reads it back. The
  // test cannot collide with a port in use.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  EXPECT_FALSE(platform::portHeldByAnotherUser(port));
  // To another user of this computer, the same table says the port is taken
  // by someone else.
  std::ifstream in("/proc/net/tcp");
  const std::string tcp(std::istreambuf_iterator<char>(in), {});
  // No such account needs to exist, since the number is only compared with the owner in the table.
  const unsigned other = ::getuid() + 1;
  EXPECT_TRUE(platform::detail::portHeldByAnotherUserIn(tcp, "", port, other));
  EXPECT_FALSE(platform::detail::portHeldByAnotherUserIn(tcp, "", port, ::getuid()));
  ::close(fd);
}

TEST(Processes, OwnProcessIsSeenWithItsUserAndArguments) {
  // Starts from an arbitrary value so that a call which succeeds without filling in the user is
  // noticed.
  unsigned uid = 12345;
  std::vector<std::string> args;
  ASSERT_TRUE(platform::processInfo(::getpid(), uid, args));
  EXPECT_EQ(uid, ::getuid());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("veltosend_tests"), std::string::npos) << args[0];
  EXPECT_FALSE(platform::processInfo(-1, uid, args));
}

TEST(Display, OnlyANamedXDisplayCounts) {
  struct Case {
    std::optional<std::string> display, wayland;
    bool want;
  };
  // DISPLAY alone decides: an empty value counts as unset, and a Wayland display neither helps nor
  // hurts.
  const Case cases[] = {
      {":0", std::nullopt, true},
      {":99.0", "wayland-0", true},
      {"", std::nullopt, false},
      {std::nullopt, "wayland-0", false},  // the shell is built for X only
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv d("DISPLAY", c.display);
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(platform::displayAvailable(), c.want) << c.display.value_or("<unset>");
  }
}
