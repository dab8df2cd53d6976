/*
 * Runs the configuration store against a throwaway home: the tests write config.json text, load
 * it, call the setters and then compare the getters, the record from configSnapshot and the bytes
 * on disk. The record, the folder-change hook and the file writer are shared by the whole process,
 * so the fixture clears them around each test, and the test that changes the deploy settings puts
 * the saved copy back itself. encodeConfig and decodeConfig are also checked directly, without a
 * file. The tests that make a save fail or stall pin down one rule: a change shows in memory at
 * once, and the old file stays whole until a new one replaces it.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <atomic>
#include <future>

#include "base/files.h"
#include "core/deploy.h"
#include "core/events.h"
#include "platform/platform.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"

using namespace vs;
using vs::testing::fileMode;
using vs::testing::readFile;
using vs::testing::TempHome;
using vs::testing::writeFile;
namespace fs = std::filesystem;

namespace {

// Gives each test its own home and an unset record. The member home is built before SetUp and
// destroyed after TearDown, so both resets run while the redirected locations still hold.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { resetConfigForTesting(); }
  void TearDown() override {
    // Hooks and writers set by a test capture its local variables by reference. Left in place, the
    // next change of folder or the next save would call into a stack frame that is gone.
    setRecvDirChangedHook(nullptr);
    setConfigFileWriter(nullptr);
    resetConfigForTesting();
  }
  // Writes the file and loads it, as start-up does.
  void loadText(const std::string& text) {
    // Going around the setters lets a test store text that encodeConfig would never produce, such
    // as wrong types or broken JSON.
    writeFile(configPath(), text);
    loadConfig();
  }
  // ordered_json keeps the keys as they stand in the file, which the key order test relies on;
  // plain json would sort them. Text that isn't valid JSON throws here and so fails the test.
  nlohmann::ordered_json savedFile() { return nlohmann::ordered_json::parse(readFile(configPath())); }

  TempHome home;
};

// Names everything in the folder except config.json, so a temporary file forgotten by a save shows
// up whatever it is called. With the error_code a folder that can't be opened gives an empty list
// instead of an exception.
std::vector<std::string> leftoverTemps(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename() != "config.json") out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST_F(ConfigTest, LocationsFollowXdgConfigHomeAndHome) {
  EXPECT_EQ(configDir(), home.xdg() + "/VeltoSend");
  EXPECT_EQ(configPath(), home.xdg() + "/VeltoSend/config.json");
  EXPECT_EQ(defaultRecvDir(), home.home() + "/Downloads/VeltoSend");
  {
    // By the XDG base directory rules an absent variable means .config under the home folder.
    vs::testing::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(configPath(), home.home() + "/.config/VeltoSend/config.json");
  }
}

TEST_F(ConfigTest, NoFileGivesDefaultsAndTheFirstSaveCreatesPrivateFiles) {
  loadConfig();
  EXPECT_EQ(recvDir(), home.home() + "/Downloads/VeltoSend");
  EXPECT_EQ(shareDir(), home.home() + "/Downloads/VeltoSend/ToPhone");
  // These three flags read true although nothing is stored, because unset counts as on for them.
  // Auto cleanup has no unset state and starts as false.
  EXPECT_TRUE(settingsOpen());
  EXPECT_TRUE(clipSyncEnabled());
  EXPECT_TRUE(notifyPopupEnabled());
  EXPECT_FALSE(autoCleanupEnabled());
  EXPECT_EQ(circleName(), "局域网设备");
  EXPECT_EQ(deviceAlias("self"), "");
  EXPECT_EQ(deviceID(), "");
  EXPECT_FALSE(fs::exists(configDir())) << "loading must not create anything";

  setAutoCleanup(true);
  EXPECT_TRUE(autoCleanupEnabled());
  // Only the owner may enter the folder or read the file: the record holds the device secret and
  // the bond tokens.
  EXPECT_EQ(fileMode(configDir()), 0700u);
  EXPECT_EQ(fileMode(configPath()), 0600u);
  EXPECT_EQ(savedFile()["auto_cleanup"], true);
}

TEST_F(ConfigTest, RecvDirMovesTheShareAreaWithIt) {
  ASSERT_TRUE(setRecvDir(home.root() + "/elsewhere").ok());
  EXPECT_EQ(recvDir(), home.root() + "/elsewhere");
  // The share area is worked out from the receive folder and has no key of its own in the file, so
  // the two can't drift apart.
  EXPECT_EQ(shareDir(), home.root() + "/elsewhere/ToPhone");
}

TEST_F(ConfigTest, OptionalFlagsHaveThreeStates) {
  struct Case {
    const char* file;
    bool want;
  };
  // Null and a missing key both read as true; only an explicit false switches a flag off.
  for (const Case& c : {Case{R"({"settings_open":null,"clip_sync":null,"notify_popup":null})", true},
                        Case{"{}", true},
                        Case{R"({"settings_open":false,"clip_sync":false,"notify_popup":false})", false},
                        Case{R"({"settings_open":true,"clip_sync":true,"notify_popup":true})", true}}) {
    SCOPED_TRACE(c.file);
    loadText(c.file);
    EXPECT_EQ(settingsOpen(), c.want);
    EXPECT_EQ(clipSyncEnabled(), c.want);
    EXPECT_EQ(notifyPopupEnabled(), c.want);
  }

  loadText(R"({"settings_open":null})");
  // The getter already reports true here, yet the call must still write: null and true read alike
  // but are stored differently, so a setter that skipped "unchanged" values would leave null
  // behind.
  setSettingsOpen(true);
  EXPECT_EQ(savedFile()["settings_open"], true) << "an explicit flag, not null";
  setClipSync(false);
  setNotifyPopup(false);
  EXPECT_FALSE(clipSyncEnabled());
  EXPECT_FALSE(notifyPopupEnabled());
  auto j = savedFile();
  EXPECT_EQ(j["clip_sync"], false);
  EXPECT_EQ(j["notify_popup"], false);
}

TEST_F(ConfigTest, EncodesAllEighteenKeysInRecordOrderWithTwoSpaceIndent) {
  // A record with nothing set still writes each key: optional members as null, plain ones as an
  // empty string or false.
  EXPECT_EQ(encodeConfig(AppConfig{}),
            "{\n"
            "  \"recv_dir\": \"\",\n"
            "  \"settings_open\": null,\n"
            "  \"auto_cleanup\": false,\n"
            "  \"clip_sync\": null,\n"
            "  \"notify_popup\": null,\n"
            "  \"circle_name\": \"\",\n"
            "  \"device_aliases\": null,\n"
            "  \"device_id\": \"\",\n"
            "  \"device_secret\": \"\",\n"
            "  \"relay_url\": \"\",\n"
            "  \"wan_bonds\": null,\n"
            "  \"lan_page_access\": null,\n"
            "  \"lan_browsers\": null,\n"
            "  \"wan_unpairs\": null,\n"
            "  \"host_names\": null,\n"
            "  \"refuse_unencrypted\": null,\n"
            "  \"lan_keys\": null,\n"
            "  \"theme\": null\n"
            "}");

  // The saved file carries the same keys in the same order.
  setCircleName("家");
  // Comparing the keys as a list checks the set and the order at once.
  std::vector<std::string> keys;
  const auto saved = savedFile();
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"recv_dir", "settings_open", "auto_cleanup", "clip_sync", "notify_popup",
                                            "circle_name", "device_aliases", "device_id", "device_secret",
                                            "relay_url", "wan_bonds", "lan_page_access", "lan_browsers",
                                            "wan_unpairs", "host_names", "refuse_unencrypted", "lan_keys", "theme"}));
  std::string text = readFile(configPath());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"circle_name\": \"家\""), std::string::npos) << "non-ASCII text is written as is";
}

TEST_F(ConfigTest, ThePageThemeIsDarkOrLight) {
  EXPECT_EQ(pageTheme(), "");
  // The result converts to true when the change is refused. False here therefore means saved, and
  // the true for "blue" below means refused, with "dark" still in force.
  EXPECT_FALSE(setPageTheme("dark"));
  EXPECT_EQ(pageTheme(), "dark");
  EXPECT_EQ(savedFile()["theme"], "dark");
  EXPECT_TRUE(setPageTheme("blue"));
  EXPECT_EQ(pageTheme(), "dark");
  const std::pair<const char*, const char*> decoded[] = {
      {R"({"theme":"light"})", "light"}, {R"({"theme":"dark"})", "dark"},
      {R"({"theme":"blue"})", "<unset>"}, {R"({"theme":1})", "<unset>"}, {"{}", "<unset>"}};
  // An unknown word or a wrong type decodes to no value at all, not to an empty string; the
  // placeholder keeps those two apart.
  for (const auto& [text, want] : decoded) EXPECT_EQ(decodeConfig(text).theme.value_or("<unset>"), want) << text;
}

TEST_F(ConfigTest, NeverCreatedListsAreNullAndEmptyListsAreEmpty) {
  AppConfig c;
  // An optional that holds an empty array is not the same as one without a value: the first is
  // written as [], the second as null.
  c.wanBonds = nlohmann::ordered_json::array();
  c.deviceAliases.emplace();
  auto j = nlohmann::json::parse(encodeConfig(c));
  EXPECT_EQ(j["wan_bonds"], nlohmann::json::array());
  EXPECT_EQ(j["device_aliases"], nlohmann::json::object());

  // Readers accept null and [] alike; [] keeps the list in existence.
  EXPECT_FALSE(decodeConfig(R"({"wan_bonds":null})").wanBonds.has_value());
  auto empty = decodeConfig(R"({"wan_bonds":[]})");
  ASSERT_TRUE(empty.wanBonds.has_value());
  EXPECT_TRUE(empty.wanBonds->empty());

  // Bonds and aliases survive a round trip; aliases come out in ascending key order.
  c.wanBonds->push_back(nlohmann::ordered_json{
      {"bond_id", "b1"}, {"token", "t1"}, {"peer_id", "p1"}, {"peer_name", "手机"}, {"peer_kind", "phone"}});
  (*c.deviceAliases)["self"] = "我的电脑";
  (*c.deviceAliases)["192.168.1.9"] = "书房";
  std::string text = encodeConfig(c);
  // "self" was inserted first but comes out second, since the digit '1' sorts before the letter
  // 's'.
  EXPECT_LT(text.find("192.168.1.9"), text.find("\"self\""));
  AppConfig back = decodeConfig(text);
  ASSERT_TRUE(back.wanBonds.has_value());
  EXPECT_EQ(*back.wanBonds, *c.wanBonds) << "the relay's list is kept as it was written, in its key order";
  EXPECT_EQ(back.deviceAliases, c.deviceAliases);
  // Encoding the decoded record gives the same bytes, so loading and saving again doesn't disturb
  // the file.
  EXPECT_EQ(encodeConfig(back), text);
}

TEST_F(ConfigTest, PageAccessModeAndApprovedBrowsers) {
  // Files written before the two keys existed, and values this version does
  // not know, mean "approve".
  for (const char* text : {R"({"circle_name":"家"})", R"({"lan_page_access":null})", R"({"lan_page_access":"maybe"})",
                           R"({"lan_page_access":true})", R"({"lan_page_access":"OPEN"})"}) {
    loadText(text);
    // The match is exact: "OPEN" is not "open" and the boolean true is no mode, so each of them
    // falls back to Approve.
    EXPECT_EQ(pageAccess(), PageAccess::Approve) << text;
    EXPECT_TRUE(approvedBrowsers().empty()) << text;
  }
  loadText(R"({"lan_page_access":"open"})");
  EXPECT_EQ(pageAccess(), PageAccess::Open);
  setPageAccess(PageAccess::Off);
  EXPECT_EQ(pageAccess(), PageAccess::Off);
  EXPECT_EQ(savedFile()["lan_page_access"], "off");

  // Entries that could never admit anyone nor be removed are dropped; the
  // others survive a round trip unchanged.
  const std::string hash(64, 'a'), other(64, 'b');
  // Five entries go in and two come out. The one with an empty id, the one whose hash is only
  // "short" and the bare number 7 are dropped; b4 stays although it has no label, address or
  // times.
  loadText(R"({"lan_browsers":[{"id":"b1","label":"iPhone 浏览器","address":"192.168.1.5","token_sha256":")" + hash +
           R"(","approved_at":100,"last_used":200},{"id":"","token_sha256":")" + hash +
           R"("},{"id":"b3","token_sha256":"short"},7,{"id":"b4","token_sha256":")" + other + R"("}]})");
  auto list = approvedBrowsers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (ApprovedBrowser{"b1", "iPhone 浏览器", "192.168.1.5", hash, 100, 200}));
  EXPECT_EQ(list[1].id, "b4");
  EXPECT_EQ(approvedBrowserByHash(other)->id, "b4");
  EXPECT_FALSE(approvedBrowserByHash(std::string(64, 'c')).has_value());
  // An empty hash must find nothing, just like an unknown one.
  EXPECT_FALSE(approvedBrowserByHash("").has_value());
  AppConfig back = decodeConfig(encodeConfig(configSnapshot()));
  EXPECT_EQ(back.lanBrowsers, configSnapshot().lanBrowsers);
}

TEST_F(ConfigTest, LenientDecodeSkipsWrongTypesAndUnknownKeys) {
  // A bad value costs only its own key. The number in recv_dir gives the default folder, the text
  // in clip_sync counts as unset and so reads true, and in device_aliases only the entry "b" is
  // lost.
  loadText(R"({"recv_dir": 5, "auto_cleanup": true, "clip_sync": "no", "circle_name": "家里",
              "device_aliases": {"a": "甲", "b": 1}, "device_id": ["x"], "relay_url": "https://r.test",
              "wan_bonds": "none", "future_key": {"x": 1}})");
  EXPECT_EQ(recvDir(), defaultRecvDir());
  EXPECT_TRUE(autoCleanupEnabled());
  EXPECT_TRUE(clipSyncEnabled());
  EXPECT_EQ(circleName(), "家里");
  EXPECT_EQ(deviceAlias("a"), "甲");
  EXPECT_EQ(deviceAlias("b"), "");
  EXPECT_EQ(deviceID(), "");
  EXPECT_EQ(relayURLSetting(), "https://r.test");
  EXPECT_FALSE(configSnapshot().wanBonds.has_value());
}

TEST_F(ConfigTest, InvalidJsonLeavesEverythingUnsetAndTheFileAlone) {
  // The last two texts are valid JSON but not objects, and count as unreadable just like the
  // broken ones.
  for (const char* text : {"{\"auto_cleanup\": true", "not json", "", "[true]", "\"text\""}) {
    SCOPED_TRACE(text);
    // Each round starts from a good record, so the defaults seen afterwards prove that the failed
    // load cleared it.
    loadText(R"({"auto_cleanup": true, "circle_name": "x"})");
    ASSERT_TRUE(autoCleanupEnabled());
    loadText(text);
    EXPECT_FALSE(autoCleanupEnabled());
    EXPECT_EQ(circleName(), "局域网设备");
    // Loading must not write defaults over text it couldn't parse; whatever can still be rescued
    // from it would be lost.
    EXPECT_EQ(readFile(configPath()), text);
  }
}

TEST_F(ConfigTest, MissingFileAfterALoadResetsTheRecord) {
  loadText(R"({"auto_cleanup": true})");
  fs::remove(configPath());
  // A missing file doesn't mean "keep what is in memory": the record goes back to defaults, and
  // the load doesn't create the file again.
  loadConfig();
  EXPECT_FALSE(autoCleanupEnabled());
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(ConfigTest, LegacyRelayAddressIsMigratedOnceAndCustomOnesKept) {
  // Kept so that the changed relay addresses don't reach other tests in this process.
  const DeploySettings saved = deploySettings();
  DeploySettings d = saved;
  d.relayURL = "https://relay.test.example";
  d.legacyRelayURL = "http://relay.test.example";
  setDeploySettings(d);

  struct Case {
    std::string stored;
    std::string want;
    bool rewritten;
  };
  // Trailing slashes are ignored only when comparing with the legacy address, so one or three of
  // them still migrate. A custom address and the current one keep their slash, and an empty
  // setting stays empty instead of being filled in.
  for (const Case& c : {Case{"http://relay.test.example", "https://relay.test.example", true},
                        Case{"http://relay.test.example/", "https://relay.test.example", true},
                        Case{"http://relay.test.example///", "https://relay.test.example", true},
                        Case{"http://my-relay.test:9000/", "http://my-relay.test:9000/", false},
                        Case{"https://relay.test.example/", "https://relay.test.example/", false},
                        Case{"", "", false}}) {
    SCOPED_TRACE(c.stored);
    // Compact text: any rewrite by the program shows as a changed file.
    std::string text = nlohmann::json{{"relay_url", c.stored}, {"circle_name", "家"}}.dump();
    loadText(text);
    EXPECT_EQ(relayURLSetting(), c.want);
    EXPECT_EQ(circleName(), "家");
    std::string after = readFile(configPath());
    if (c.rewritten) {
      // A migration saves the whole record, so the two keys of the compact text become the full,
      // indented set.
      EXPECT_EQ(after, encodeConfig(configSnapshot()));
      EXPECT_EQ(nlohmann::json::parse(after)["relay_url"], c.want);
    } else {
      EXPECT_EQ(after, text);
    }
  }
  // The checks in the loop are EXPECTs, which don't leave the function, so a mismatch still
  // reaches this line.
  setDeploySettings(saved);
}

TEST_F(ConfigTest, CircleNameIsTrimmedAndBlankRestoresTheDefault) {
  setCircleName("  书房  ");
  EXPECT_EQ(circleName(), "书房");
  // U+3000 is the ideographic space, so trimming has to cover Unicode space too. What remains is
  // empty; it is stored as "" and read back as the default name.
  setCircleName(" \t \u3000");
  EXPECT_EQ(circleName(), "局域网设备");
  EXPECT_EQ(savedFile()["circle_name"], "");
}

TEST_F(ConfigTest, DeviceAliases) {
  // An empty key changes nothing and writes nothing.
  setDeviceAlias("  ", "x");
  EXPECT_FALSE(fs::exists(configPath()));
  // Not even an empty map may come into being, since it would be saved as {} instead of null.
  EXPECT_FALSE(configSnapshot().deviceAliases.has_value());

  // Key and alias are both trimmed, so the lookups below find the entry without the spaces.
  setDeviceAlias(" 192.168.1.5 ", " 小米 ");
  setDeviceAlias("self", "工作站");
  EXPECT_EQ(deviceAlias("192.168.1.5"), "小米");
  EXPECT_EQ(deviceAlias("self"), "工作站");
  EXPECT_EQ(savedFile()["device_aliases"], (nlohmann::ordered_json{{"192.168.1.5", "小米"}, {"self", "工作站"}}));

  // A blank alias removes the entry rather than storing an empty text.
  setDeviceAlias("192.168.1.5", "  ");
  EXPECT_EQ(deviceAlias("192.168.1.5"), "");
  EXPECT_EQ(savedFile()["device_aliases"], (nlohmann::ordered_json{{"self", "工作站"}}));
}

TEST_F(ConfigTest, SetRecvDirRejectsAnEmptyPath) {
  bool hookRan = false;
  setRecvDirChangedHook([&] { hookRan = true; });
  // The empty path is refused before anything changes: no hook call, no new folder in memory, no
  // file.
  Error err = setRecvDir("");
  EXPECT_EQ(err.message(), "invalid argument");
  EXPECT_FALSE(hookRan);
  EXPECT_EQ(recvDir(), defaultRecvDir());
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(ConfigTest, SetRecvDirSavesThenRunsTheHookAndRaisesRefreshEvents) {
  // Both listeners have to be in place before the folder changes, or its refresh events would pass
  // unseen.
  auto sub = uiEventBroker().subscribe();
  vs::testing::AttachedDesktop desktop;
  std::string seenInHook;
  std::string fileInHook;
  // The hook copies what it sees while it runs; looking only after setRecvDir returned couldn't
  // tell whether the save came first. It also calls recvDir, so it must not run under a lock that
  // the getters need.
  setRecvDirChangedHook([&] {
    seenInHook = recvDir();
    fileInHook = readFile(configPath());
  });
  const std::string dir = home.root() + "/not/yet/there";
  ASSERT_TRUE(setRecvDir(dir).ok());
  EXPECT_EQ(seenInHook, dir);
  EXPECT_NE(fileInHook.find("/not/yet/there"), std::string::npos) << "the hook runs after the save";
  EXPECT_FALSE(fs::exists(dir)) << "the store creates the folder, not the setting";
  EXPECT_TRUE(sub->tryTake());
  EXPECT_TRUE(desktop->takeRefresh());
  uiEventBroker().unsubscribe(sub);
}

TEST_F(ConfigTest, FailedSaveLeavesNoTemporaryFileAndSetRecvDirStopsThere) {
  // config.json is a folder: the temporary file is written and then can't
  // replace it.
  fs::create_directories(configPath() + "/blocker");
  bool hookRan = false;
  setRecvDirChangedHook([&] { hookRan = true; });
  Error err = setRecvDir(home.root() + "/r");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find(configPath()), std::string::npos) << err.message();
  // The hook stands for a folder that was saved, so a failed save must not run it, even though
  // recvDir already gives the new path.
  EXPECT_FALSE(hookRan);
  EXPECT_EQ(recvDir(), home.root() + "/r") << "the in-memory change stays";
  EXPECT_TRUE(leftoverTemps(configDir()).empty());

  // A configuration folder that can't be created is reported too.
  fs::remove_all(configDir());
  // A plain file in the folder's place makes creating it fail for root as well, which permission
  // bits would not.
  writeFile(configDir(), "a file where the folder should be");
  EXPECT_FALSE(saveConfig().ok());
}

TEST_F(ConfigTest, WriteFailingHalfWayKeepsTheOldFileIntact) {
  setCircleName("旧");
  const std::string before = readFile(configPath());
  // Let only the first 64 bytes of any file be written: the new content is
  // cut off half-way with EFBIG.
  struct sigaction ignore {}, oldAction {};
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &oldAction);
  struct rlimit oldLimit {};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  // Only the soft limit goes down. An unprivileged process can't raise a hard limit again, so
  // lowering that one would last for the rest of the run.
  struct rlimit small = oldLimit;
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Even an empty record encodes to far more than 64 bytes, so this setter's own save already
  // fails. The saveConfig call after it repeats the attempt to get an Error that can be checked.
  setCircleName("新的名字");
  Error err = saveConfig();
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);

  // Limit and signal are restored before the first check, because a failure message sent to a file
  // would fall under the same limit.
  EXPECT_FALSE(err.ok());
  // EFBIG shows that the write itself was cut off, and not that the save failed earlier for
  // another reason.
  EXPECT_EQ(err.sysErrno(), EFBIG) << err.message();
  EXPECT_EQ(readFile(configPath()), before);
  EXPECT_TRUE(leftoverTemps(configDir()).empty());
  EXPECT_EQ(circleName(), "新的名字") << "the in-memory change stays";
}

TEST_F(ConfigTest, ReadOnlyFolderFailsTheSaveAndKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions don't stop root";
  setCircleName("旧");
  const std::string before = readFile(configPath());
  // The file itself stays writable, so rewriting it in place would succeed. The save fails because
  // it needs to create a file in the folder. Read and execute stay on so that config.json can
  // still be opened.
  fs::permissions(configDir(), fs::perms::owner_read | fs::perms::owner_exec);
  setCircleName("新");
  Error err = saveConfig();
  // Restored before the checks, since files in a folder without write permission can't be deleted.
  fs::permissions(configDir(), fs::perms::owner_all);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(readFile(configPath()), before);
  EXPECT_TRUE(leftoverTemps(configDir()).empty());
}

TEST_F(ConfigTest, ConcurrentSettersLeaveTheNewestStateOnDisk) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread has a key of its own, k0 to k3, so the last value of each is certain to be
        // 24, while auto cleanup is set by all four at once.
        setDeviceAlias("k" + std::to_string(t), std::to_string(i));
        setAutoCleanup(i % 2 == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // If a thread could take its text from the record, be overtaken and then write it last, the file
  // would lack the newest change and differ from the record here.
  EXPECT_EQ(readFile(configPath()), encodeConfig(configSnapshot()));
  EXPECT_EQ(deviceAlias("k3"), "24");
  EXPECT_TRUE(leftoverTemps(configDir()).empty());
}

TEST_F(ConfigTest, UpdateConfigWritesWhatTheChangeDid) {
  // The callback edits several members and one save follows, so both changes reach the file
  // together.
  ASSERT_TRUE(updateConfig([](AppConfig& c) {
                c.deviceID = std::string(32, 'a');
                c.wanBonds = nlohmann::ordered_json::array();
              }).ok());
  EXPECT_EQ(deviceID(), std::string(32, 'a'));
  auto j = savedFile();
  EXPECT_EQ(j["device_id"], std::string(32, 'a'));
  EXPECT_EQ(j["wan_bonds"], nlohmann::ordered_json::array());
}

// A slow disk must not stall the program: while one save is held up, every
// reader answers, the held-up change is already visible, and a second writer
// waits its turn so the file ends with the newest record.
TEST_F(ConfigTest, ReadersNeverWaitForAHeldUpSave) {
  // "entered" tells the test that the first save has reached the writer, and "release" lets that
  // save go on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  std::atomic<bool> first{true};
  setConfigFileWriter([&](const std::string& path, const std::string& text) {
    // exchange gives true to exactly one caller, so only the first write is held up. It also keeps
    // set_value to a single call; a second one would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    ++writes;
    // A substitute writer replaces the default one whole, folder included.
    if (Error e = files::makeDirsExactMode(files::parentDir(path), 0700)) return e;
    return files::writeFileAtomic(path, text, 0600);
  });
  auto slow = std::async(std::launch::async, [] { setCircleName("慢盘"); });
  // From here on the first save is known to be inside the writer. Without this wait the readers
  // could run before the name had changed at all.
  entered.get_future().wait();

  // The readers get a task of their own so that wait_for can tell a blocked getter from one that
  // answered.
  auto readers = std::async(std::launch::async, [] {
    return std::make_tuple(circleName(), clipSyncEnabled(), recvDir(), configSnapshot().circleName);
  });
  ASSERT_EQ(readers.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a reader waited for the disk";
  auto [name, clip, dir, snap] = readers.get();
  // The new name is visible though its write hasn't happened yet: the record changes first, and
  // the getters don't share a lock with the disk write.
  EXPECT_EQ(name, "慢盘");
  EXPECT_EQ(snap, "慢盘");
  EXPECT_TRUE(clip);
  EXPECT_FALSE(dir.empty());

  auto second = std::async(std::launch::async, [] { setAutoCleanup(true); });
  // Running into the timeout is the passing result: after 200 ms the second setter must still be
  // waiting for the first save.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "writers are serialised";
  // This has to come before the two get calls, since slow can't finish until it is released.
  release.set_value();
  slow.get();
  second.get();
  setConfigFileWriter(nullptr);
  // One write for each setter: the second save is neither dropped nor merged into the first, and
  // it carries both changes.
  EXPECT_EQ(writes.load(), 2);
  auto j = savedFile();
  EXPECT_EQ(j["circle_name"], "慢盘");
  EXPECT_EQ(j["auto_cleanup"], true);
}

// The desktop keys pushed to are remembered by key; another key under a
// known name is a changed key until it is trusted in its place.
TEST_F(ConfigTest, LanKeysAreRememberedAndAChangedKeyIsTold) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::string keyA = a + "." + a, keyB = b + "." + b;
  struct Case {
    const char* what;
    std::string key, name;
    bool verified, changed;
  };
  EXPECT_FALSE(lanKeyTrust(keyA, "书房").verified);
  ASSERT_FALSE(trustLanKey(keyA, "书房"));
  // "Changed" needs a remembered name that comes with a different key. keyB under 书房 is changed,
  // under 客厅 it is merely unknown, and an empty key is neither verified nor changed.
  for (const Case& c : {Case{"remembered", keyA, "书房", true, false},
                        Case{"another key, same name", keyB, "书房", false, true},
                        Case{"another key, another name", keyB, "客厅", false, false},
                        Case{"no key", "", "书房", false, false}}) {
    LanKeyTrust t = lanKeyTrust(c.key, c.name);
    EXPECT_EQ(t.verified, c.verified) << c.what;
    EXPECT_EQ(t.changed, c.changed) << c.what;
  }
  // Trusting a second key under the same name replaces the first. The entries are filed by key
  // with the name inside, so the old one has to be removed explicitly or the size below would be
  // 2.
  ASSERT_FALSE(trustLanKey(keyB, "书房"));
  EXPECT_TRUE(lanKeyTrust(keyB, "书房").verified);
  EXPECT_FALSE(lanKeyTrust(keyA, "书房").verified) << "the old key under that name is forgotten";
  const auto saved = savedFile();
  ASSERT_TRUE(saved["lan_keys"].is_object());
  EXPECT_EQ(saved["lan_keys"].size(), 1u);
  EXPECT_EQ(saved["lan_keys"][keyB]["name"], "书房");
  EXPECT_GT(saved["lan_keys"][keyB]["first_seen"].get<int64_t>(), 0);
  EXPECT_EQ(decodeConfig(encodeConfig(configSnapshot())).lanKeys, configSnapshot().lanKeys);
}
