// The UI routes through the route table: guards, item resolution, the state
// snapshot and the preference commands.
#include "webui/ui_api.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "core/devicekey.h"
#include "core/deploy.h"
#include "core/notice.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "relay/relay_address.h"
#include "relay/client.h"
#include "send/sendtarget.h"
#include "store/naming.h"
#include "store/receive.h"
#include "store/records.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/test_response.h"
#include "support/web_services.h"
#include "webui/webui_internal.h"

using namespace vs;
using vs::testing::readFile;
using vs::testing::TempHome;
using vs::testing::TestRequest;
using vs::testing::writeFile;

namespace {

// Status and body are copied out of the response once serving is done, while the response itself
// stays along so that a test can still look at its headers.
struct Reply {
  int status;
  std::string body;
  vs::testing::TestResponse res;
};

// GoogleTest builds a new fixture object for each test, so the recording members start empty every
// time. The configuration and the hint are reached through free functions instead and have to be
// reset by hand.
class UIAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before setupDirs, which makes the folders under the receive directory in
    // force. The other way round, they could be made for a directory that an earlier test had
    // configured.
    resetConfigForTesting();
    setupDirs();
    // Registers the production route table itself, so guards, methods and handlers are exercised
    // together and not called one by one.
    for (auto& r : uiRoutes(web_.services)) router_.add(r);
    desktop_ = std::make_shared<TestDesktop>(*this);
    web_.desktop.attach(desktop_);
    // An empty hint makes the state snapshot show its standing "running" sentence, which the
    // snapshot test expects. A hint left by an earlier test would replace it.
    setUIHint("");
  }
  void TearDown() override {
    // Detached while desktop_ still holds the object, so the services have let go of it before the
    // fixture members it writes to are destroyed.
    web_.desktop.detach(desktop_.get());
    // Puts the normal writer back even when a test ends early, so a failing writer can't reach the
    // next test.
    setConfigFileWriter(nullptr);
  }
  // The desktop the routes reach: what they copy, open and reveal lands in
  // the fixture; the pickers answer as the test says (none by default).
  struct TestDesktop final : platform::HeadlessDesktop {
    // Keeps a plain reference to the fixture and owns none of what it records, so it must not be
    // used once the fixture is gone.
    explicit TestDesktop(UIAPITest& t) : test(t) {}
    void copyToClipboard(const std::string& t) override { test.clipboard_ = t; }
    void open(const std::string& p) override { test.opened_.push_back(p); }
    void reveal(const std::string& p) override { test.revealed_.push_back(p); }
    // Read from the fixture at each call, so a test can switch the window on after the desktop is
    // attached.
    bool hasWindow() override { return test.window_; }
    void pickFolder(std::function<void(const std::string&)> done) override {
      // The callback is handed on to the test's picker, which has to call it. Without a picker it
      // is called at once with an empty path, which the route answers as nothing chosen.
      if (test.pickFolder_) test.pickFolder_(std::move(done));
      else done("");
    }
    void pickFiles(bool imagesOnly, std::function<void(const std::vector<std::string>&)> done) override {
      // An empty list stands for a dialog that was cancelled, and it is given at once so the
      // request does not wait.
      if (test.pickFiles_) test.pickFiles_(imagesOnly, std::move(done));
      else done({});
    }
    void pageShown(bool dark) override { test.pagesShown_.push_back(dark); }
    UIAPITest& test;
  };
  // One request through the UI table; remote "lan" comes from another host.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             bool lan = false) {
    // The Host header is the same in both cases. Only the peer address tells this computer from
    // the LAN, so the guards are tested on where the connection comes from and not on what the
    // request claims.
    TestRequest q(method, target, {{"Host", "127.0.0.1:8899"}}, lan ? "192.168.77.2:5000" : "127.0.0.1:5000", {body});
    Reply r{0, "", {}};
    router_.serve(q, r.res);
    r.status = r.res.status();
    r.body = r.res.body();
    return r;
  }
  // Always calls from loopback. Parsing runs with exceptions off, so a body that is not JSON gives
  // a discarded value and not a throw from inside this helper.
  json callJSON(const std::string& method, const std::string& target, const std::string& body = "") {
    Reply r = call(method, target, body);
    EXPECT_EQ(r.res.header("Content-Type"), "application/json; charset=utf-8") << target;
    return json::parse(r.body, nullptr, false);
  }
  // Writes straight into the receive folder, where the type is the name of the subfolder. No
  // record of a received item is made, so routes find such a file only by looking in the folder.
  std::string put(const std::string& type, const std::string& name, const std::string& data) {
    std::string p = recvDir() + "/" + type + "/" + name;
    writeFile(p, data);
    return p;
  }

  TempHome home_;
  // Members are destroyed in reverse order, so the router and its handlers go before the services
  // they refer to.
  vs::testing::OwnedWebServices web_;  // before the router, whose handlers use it
  http::Router router_;
  std::shared_ptr<TestDesktop> desktop_;
  std::string clipboard_;
  std::vector<std::string> opened_, revealed_;
  std::vector<bool> pagesShown_;
  bool window_ = false;
  // Unset by default. A test that sets one of these receives the route's own completion callback
  // and decides what the user picked.
  std::function<void(std::function<void(const std::string&)>)> pickFolder_;
  std::function<void(bool, std::function<void(const std::vector<std::string>&)>)> pickFiles_;
};

// The rows also fix the order of the guards: a LAN GET of the POST route /api/ui/open gets 403 and
// not 405, so the origin is checked before the method. In approval mode /ui still loads from the
// LAN, while the state behind it asks for approval.
TEST_F(UIAPITest, GuardsFollowTheTable) {
  struct Case {
    PageAccess mode;
    std::string method, route;
    bool lan;
    int status;
    // The code expected in the reply's "error" field. Empty means that only the status is
    // compared, as the successful replies differ in form.
    std::string error;
  };
  const PageAccess approve = PageAccess::Approve, open = PageAccess::Open, off = PageAccess::Off;
  const Case cases[] = {
      {approve, "GET", "/api/ui/rescan", false, 405, "method_not_allowed"},
      {approve, "POST", "/api/ui/open", true, 403, "local_only"},
      {approve, "GET", "/api/ui/open", true, 403, "local_only"},
      {approve, "GET", "/api/ui/detail", false, 405, "method_not_allowed"},
      {approve, "POST", "/api/ui/prefs", true, 403, "approval_required"},
      {approve, "GET", "/api/ui/state", true, 403, "approval_required"},
      {approve, "GET", "/api/ui/state", false, 200, ""},
      {approve, "GET", "/ui", true, 200, ""},
      {open, "POST", "/api/ui/prefs", true, 200, ""},
      {open, "GET", "/api/ui/state", true, 200, ""},
      {open, "GET", "/api/ui/open", true, 403, "local_only"},
      {off, "GET", "/ui", true, 403, "local_only"},
      {off, "GET", "/api/ui/state", true, 403, "local_only"},
      {off, "GET", "/api/ui/state", false, 200, ""},
      // The diagnostics name interfaces and addresses: loopback only, even when the page is open.
      {open, "GET", "/api/ui/diagnostics", true, 403, "local_only"},
      {approve, "GET", "/api/ui/diagnostics", false, 200, ""},
      {approve, "POST", "/api/ui/diagnostics", false, 405, "method_not_allowed"},
      // Trusting a desktop's key is this computer's decision.
      {open, "POST", "/api/ui/trust-key", true, 403, "local_only"},
  };
  for (const auto& c : cases) {
    // Set for each row, because the access mode is shared state and would otherwise carry over
    // from the row before.
    setPageAccess(c.mode);
    Reply r = call(c.method, c.route, "", c.lan);
    EXPECT_EQ(r.status, c.status) << pageAccessName(c.mode) << " " << c.method << " " << c.route;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(r.body)["error"], c.error);
    }
  }
  // Pins the size of the table, so adding or removing a route fails here until the number, and
  // with it the guard rows above, is looked at again.
  EXPECT_EQ(uiRoutes(web_.services).size(), 41u);
}

// An empty result means refused or not found; the function does not tell the two apart. The name
// is trimmed first, so "  a.jpg  " resolves and "   " counts as empty.
TEST_F(UIAPITest, ResolveUIPathAdmitsOnlyPlainNamesInOwnFolders) {
  std::string photo = put("image", "a.jpg", "x");
  put("file", "doc.pdf", "x");
  // A directory with an otherwise valid name, to show that only files resolve.
  std::filesystem::create_directories(recvDir() + "/file/adir");
  std::string shared = shareDir() + "/s.txt";
  writeFile(shared, "s");
  struct Case {
    std::string side, name, type, want;
  };
  // With no type the received folders are searched for the name, so "a.jpg" is found under image.
  // For "topc" the type is ignored, since the share area is one flat folder here. The side is
  // matched exactly, so "TOPC" gives nothing.
  const Case cases[] = {
      {"recv", "a.jpg", "", photo},
      {"recv", "  a.jpg  ", "image", photo},
      {"recv", "a.jpg", "file", ""},  // not there
      {"recv", "a.jpg", "images", ""},
      {"recv", "a.jpg", "../image", ""},
      {"recv", "", "", ""},
      {"recv", "   ", "", ""},
      {"recv", ".", "", ""},
      {"recv", "..", "image", ""},
      {"recv", "../image/a.jpg", "image", ""},
      {"recv", "x\\a.jpg", "image", ""},
      {"recv", "adir", "file", ""},
      {"topc", "s.txt", "image", shared},
      {"topc", "s.txt", "whatever", shared},
      {"TOPC", "s.txt", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveUIPath(c.side, c.name, c.type), c.want) << c.side << "|" << c.name << "|" << c.type;
}

TEST_F(UIAPITest, StateSnapshotIsCompleteLocallyAndFromTheLAN) {
  put("text", "n.txt", "hello");
  Reply r = call("GET", "/api/ui/state");
  json s = json::parse(r.body);
  for (const char* k : {"ok", "is_local", "version", "name", "os", "url", "recv_dir", "autostart", "hint", "topc",
                        "received", "devices", "settings_open", "storage_used", "storage_total", "clip_sync",
                        "notify_popup", "clip_preview", "clip_time", "auto_cleanup", "circle_name", "send_target",
                        "pair", "update", "relay_url", "access", "host_names", "pushes", "refuse_unencrypted"})
    EXPECT_TRUE(s.contains(k)) << k;
  // Together with the key loop this closes the set: all 29 listed keys are present and there are
  // 29 in all, so an extra key fails the test too.
  EXPECT_EQ(s.size(), 29u);
  EXPECT_EQ(s["refuse_unencrypted"], false);
  EXPECT_EQ(s["host_names"], json::array());
  EXPECT_EQ(s["pushes"], json::array());
  EXPECT_EQ(s["access"], (json{{"browsers", json::array()}, {"mode", "approve"}, {"pending", json::array()}}));
  EXPECT_EQ(s["is_local"], true);
  // SetUp left the hint empty, so this is the sentence the snapshot puts in its place.
  EXPECT_EQ(s["hint"], "维托速递已在运行，手机可自动发现此电脑");
  EXPECT_EQ(s["os"], "Linux");
  EXPECT_EQ(s["received"][0]["name"], "n.txt");
  EXPECT_EQ(s["received"][0]["type"], "text");
  // The first row of the device list is this computer, before other devices.
  EXPECT_EQ(s["devices"][0]["self"], true);
  EXPECT_EQ(s["send_target"], (json{{"ip", ""}, {"kind", "broadcast"}, {"name", "共享区（广播）"}}));
  EXPECT_EQ(s["update"]["status"], "idle");
  EXPECT_EQ(s["update"]["checked_at"], 0);
  EXPECT_EQ(s["circle_name"], "局域网设备");
  EXPECT_EQ(s["relay_url"], "");
  // Keys come in ascending order, as in every reply.
  std::string prev;
  for (auto it = s.begin(); it != s.end(); ++it) {
    EXPECT_LT(prev, it.key());
    prev = it.key();
  }
  // A LAN browser let in sees the same snapshot, without the requests and
  // the approved browsers, which are the computer's business.
  web_.access.ask("192.168.77.4", "Android 浏览器", "");
  // Shows that the request really is pending as seen from this computer. Without it, the empty
  // list in the LAN snapshot below would prove nothing.
  ASSERT_EQ(json::parse(call("GET", "/api/ui/state").body)["access"]["pending"].size(), 1u);
  // The default mode would answer the LAN request with 403, so the page is opened first.
  setPageAccess(PageAccess::Open);
  json lan = json::parse(call("GET", "/api/ui/state", "", true).body);
  EXPECT_EQ(lan["is_local"], false);
  EXPECT_EQ(lan["access"], (json{{"browsers", json::array()}, {"mode", "open"}, {"pending", json::array()}}));
}

// The count covers what was really removed: of the three items one does not exist, so the reply is
// ok with 2. It is ok as soon as something was removed.
TEST_F(UIAPITest, DeleteCountsAndHints) {
  put("image", "a.jpg", "x");
  put("text", "b.txt", "y");
  json r = callJSON("POST", "/api/ui/delete",
                    R"({"side":"recv","items":[{"name":"a.jpg","type":"image"},{"name":"gone.jpg","type":"image"},)"
                    R"({"name":"b.txt","type":"text"}]})");
  EXPECT_EQ(r, (json{{"ok", true}, {"count", 2}}));
  EXPECT_EQ(getUIHint(), "已删除 2 项");
  // A marker, to show that a request which removes nothing leaves the current hint standing.
  setUIHint("keep");
  r = callJSON("POST", "/api/ui/delete", R"({"side":"recv","items":[{"name":"none","type":"file"}]})");
  EXPECT_EQ(r, (json{{"ok", false}, {"count", 0}}));
  EXPECT_EQ(getUIHint(), "keep");
  // A body that can't be parsed is treated as an empty selection and answered in the usual form,
  // not with an HTTP error.
  EXPECT_EQ(callJSON("POST", "/api/ui/delete", "{broken")["count"], 0);
}

TEST_F(UIAPITest, LastFallsBackToTheNewestReceivedItem) {
  json r = callJSON("GET", "/api/ui/last");
  // The url is taken from the reply itself because it depends on the machine; all other fields are
  // fixed. The "." is what the folder of an empty path comes out as.
  EXPECT_EQ(r, (json{{"ok", false}, {"name", ""}, {"type", ""}, {"path", ""}, {"body", ""}, {"size", 0},
                     {"mtime", 0}, {"dir", "."}, {"url", r["url"]}}));
  // Written to disk without a record of a last item, so the route has to find it by searching the
  // receive folders.
  std::string p = put("text", "note.txt", "the whole text");
  r = callJSON("GET", "/api/ui/last");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["body"], "the whole text");
  // Counted in bytes: "the whole text" is 3 + 1 + 5 + 1 + 4 = 14.
  EXPECT_EQ(r["size"], 14);
  EXPECT_EQ(r["dir"], recvDir() + "/text");
  EXPECT_EQ(r["path"], p);
}

TEST_F(UIAPITest, PreviewServesOnlySmallImages) {
  // Begins with the JPEG signature, so the file counts as an image although its name ends in .bin
  // and it lies in the folder for plain files.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'j');
  put("file", "photo.bin", jpeg);  // an image by its bytes
  put("text", "t.txt", "text");
  put("image", "big.jpg", std::string(16 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(call("GET", "/api/ui/preview?side=recv&name=photo.bin&type=file").status, 200);
  Reply ok = call("GET", "/api/ui/preview?side=recv&name=photo.bin&type=file");
  EXPECT_EQ(ok.res.header("Cache-Control"), "max-age=60");
  EXPECT_EQ(ok.body, jpeg);
  Reply text = call("GET", "/api/ui/preview?side=recv&name=t.txt&type=text");
  EXPECT_EQ(text.status, 404);
  // A refused preview gets a plain text 404 and not the JSON error form of the guards.
  EXPECT_EQ(text.body, "404 page not found\n");
  EXPECT_EQ(call("GET", "/api/ui/preview?side=recv&name=big.jpg&type=image").status, 404);
}

TEST_F(UIAPITest, DownloadIsGETOnlyWithAnAttachmentName) {
  // The name holds é as the two UTF-8 bytes C3 A9. The escape ends there because the following "p"
  // is not a hexadecimal digit; a letter from a to f would have been read as part of it.
  put("file", "r\xC3\xA9port.pdf", "%PDF-1.4");
  EXPECT_EQ(call("HEAD", "/api/ui/download?side=recv&name=r%C3%A9port.pdf&type=file").status, 405);
  Reply r = call("GET", "/api/ui/download?side=recv&name=r%C3%A9port.pdf&type=file");
  EXPECT_EQ(r.status, 200);
  // The header gives the name twice: a plain ASCII one in which the two bytes of é become a single
  // underscore, and the filename* form with the exact UTF-8 name percent-encoded.
  EXPECT_EQ(r.res.header("Content-Disposition"), "attachment; filename=\"r_port.pdf\"; filename*=UTF-8''r%C3%A9port.pdf");
  EXPECT_EQ(r.body, "%PDF-1.4");
  EXPECT_EQ(call("GET", "/api/ui/download?side=recv&name=missing&type=file").status, 404);
}

// A share item that can't be removed is reported, not announced as gone.
TEST_F(UIAPITest, DeleteSharedReportsARemovalThatFailed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
  writeFile(shareDir() + "/keep.txt", "still here");
  // Removing a file needs write permission on its folder, not on the file. Without it the removal
  // fails while keep.txt stays readable for the check below.
  ASSERT_EQ(::chmod(shareDir().c_str(), 0555), 0);
  // The permissions are restored right after this call and before any check, so a failed
  // expectation can't leave the folder read-only.
  json failed = callJSON("POST", "/api/ui/delete-topc?name=keep.txt");
  ::chmod(shareDir().c_str(), 0755);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "删除失败: Permission denied");
  EXPECT_EQ(getUIHint(), "删除失败：keep.txt（Permission denied）");
  EXPECT_EQ(readFile(shareDir() + "/keep.txt"), "still here");

  // The same request again, now with a writable folder, which shows that the failure before came
  // from the permissions alone and left the item usable.
  json gone = callJSON("POST", "/api/ui/delete-topc?name=keep.txt");
  EXPECT_EQ(gone["ok"], true);
  EXPECT_EQ(getUIHint(), "已删除 keep.txt");
}

TEST_F(UIAPITest, ExportIsAJSONAttachment) {
  put("image", "a.png", "x");
  Reply r = call("GET", "/api/ui/export");
  EXPECT_EQ(r.res.header("Content-Disposition"), "attachment; filename=\"veltosend-log.json\"");
  json j = json::parse(r.body);
  EXPECT_EQ(j["version"], "4.0.1");
  EXPECT_EQ(j["received"][0]["name"], "a.png");
  // The time comes in one of two lengths: 20 characters in UTC, as in 2001-02-03T04:05:06Z, or 25
  // with an offset such as +08:00 in place of the Z.
  std::string at = j["exported_at"];
  EXPECT_EQ(at.size() == 20 ? at.back() : at[19], at.size() == 20 ? 'Z' : at[19]);
  EXPECT_TRUE(at.size() == 20 || at.size() == 25) << at;
}

TEST_F(UIAPITest, CopyTextOpenFolderAndCopyAddr) {
  // The extension is in upper case and the folder is not the text one, so the item counts as text
  // by its extension whatever the case.
  put("file", "NOTES.TXT", "upper case txt");
  EXPECT_EQ(callJSON("POST", "/api/ui/copy-text", R"({"name":"NOTES.TXT","type":"file"})")["ok"], true);
  EXPECT_EQ(clipboard_, "upper case txt");
  EXPECT_EQ(getUIHint(), "已复制：「upper case txt」");
  // The named item does not exist and nothing is recorded as last received, so there is no text to
  // fall back on.
  EXPECT_EQ(callJSON("POST", "/api/ui/copy-text", R"({"name":"none.txt","type":"text"})")["ok"], false);
  // With a last received text on record, the same request succeeds and copies that body, even
  // though its name is not the one asked for.
  web_.records.setLastReceived("/x", "x.txt", "text", "last body");
  EXPECT_EQ(callJSON("POST", "/api/ui/copy-text", R"({"name":"none.txt","type":"text"})")["ok"], true);
  EXPECT_EQ(clipboard_, "last body");

  // The body is plain text and is trimmed, so " topc \n" still means the share folder. An empty
  // one means the receive folder.
  callJSON("POST", "/api/ui/open-folder", " topc \n");
  callJSON("POST", "/api/ui/open-folder", "");
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], shareDir());
  EXPECT_EQ(opened_[1], recvDir());

  callJSON("POST", "/api/ui/copy-addr");
  EXPECT_EQ(getUIHint(), "已复制 " + clipboard_);
  EXPECT_EQ(clipboard_.rfind("http://", 0), 0u);

  // An item that can't be resolved has nothing to select, so its folder is opened instead. That is
  // why the call shows up in opened_ and still answers ok.
  EXPECT_EQ(callJSON("POST", "/api/ui/reveal", R"({"side":"topc","name":"nothing"})")["ok"], true);
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(opened_[2], shareDir());
}

// A preference in the request may carry a value, be null or be absent, and only a value changes
// anything. An empty circle name also leaves the old one.
TEST_F(UIAPITest, PrefsAreThreeStateAndAliasNeedsAnAddress) {
  // These start from known values, so that the false which is applied and the absent key which is
  // not can be told apart.
  setClipSync(true);
  setAutoCleanup(true);
  setCircleName("家");
  EXPECT_EQ(callJSON("POST", "/api/ui/prefs", R"({"clip_sync":false,"notify_popup":null,"circle_name":""})")["ok"],
            true);
  EXPECT_FALSE(clipSyncEnabled());
  EXPECT_TRUE(autoCleanupEnabled());
  EXPECT_TRUE(notifyPopupEnabled());
  EXPECT_EQ(circleName(), "家");
  // A body that is not JSON acts as a request without preferences: answered ok, nothing changed.
  EXPECT_EQ(callJSON("POST", "/api/ui/prefs", "not json")["ok"], true);
  EXPECT_FALSE(clipSyncEnabled());

  EXPECT_EQ(callJSON("POST", "/api/ui/alias", R"({"ip":"","name":"x"})")["ok"], false);
  EXPECT_EQ(callJSON("POST", "/api/ui/alias", R"({"ip":"192.168.77.9","name":" 客厅 "})")["ok"], true);
  EXPECT_EQ(deviceAlias("192.168.77.9"), "客厅");
  // An empty name removes the alias, whereas an empty address above is refused because there is no
  // device to name.
  EXPECT_EQ(callJSON("POST", "/api/ui/alias", R"({"ip":"192.168.77.9","name":""})")["ok"], true);
  EXPECT_EQ(deviceAlias("192.168.77.9"), "");
}

TEST_F(UIAPITest, TheWindowsThemeIsWrittenToTheFileFromThisComputerOnly) {
  // Lets the LAN row through the guard, so that it is the handler which ignores the theme.
  setPageAccess(PageAccess::Open);
  struct Case {
    const char* body;
    bool fromLAN;
    const char* want;  // the stored theme after the call
  };
  // The rows run in order on the same stored theme, so each expected value builds on the one
  // before. Unknown or wrongly typed values and the LAN row are answered ok and leave "dark" in
  // place until the last row.
  const Case cases[] = {
      {R"({"theme":"dark"})", false, "dark"},
      {R"({"theme":"light"})", true, "dark"},  // a browser elsewhere keeps its own
      {R"({"theme":"solarized"})", false, "dark"},
      {R"({"theme":true})", false, "dark"},
      {R"({"clip_sync":true})", false, "dark"},
      {R"({"theme":"light"})", false, "light"},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/ui/prefs", c.body, c.fromLAN);
    EXPECT_EQ(json::parse(r.body), (json{{"ok", true}})) << c.body;
    EXPECT_EQ(pageTheme(), c.want) << c.body;
    EXPECT_EQ(json::parse(readFile(configPath()))["theme"], c.want) << c.body;
  }
}

TEST_F(UIAPITest, HostNamesAreSetOnThisComputerOnly) {
  // Set here: normalized, kept in the file, shown in the snapshot.
  EXPECT_EQ(callJSON("POST", "/api/ui/prefs", R"({"host_names":[" Desk.LAN ","", "nas-pc","desk.lan"]})"),
            (json{{"ok", true}, {"host_names", {"desk.lan", "nas-pc"}}}));
  // Names are trimmed and lowercased, empty ones dropped and repeats kept once, in order of first
  // appearance: " Desk.LAN " becomes "desk.lan" and the later "desk.lan" adds nothing.
  EXPECT_EQ(configuredHostNames(), (std::vector<std::string>{"desk.lan", "nas-pc"}));
  // Two strings in braces make a JSON array. The library builds an object only when every element
  // is itself a pair that starts with a string.
  EXPECT_EQ(json::parse(readFile(configPath()))["host_names"], (json{"desk.lan", "nas-pc"}));
  EXPECT_EQ(callJSON("GET", "/api/ui/state")["host_names"], (json{"desk.lan", "nas-pc"}));

  // A name that is none, or a value that is no list: the sentence, and
  // nothing of the request changes.
  setClipSync(true);
  // Each body pairs the bad list with a valid clip_sync. That stays true only if the names are
  // checked before any preference is applied; even one good name next to a bad one is not kept.
  for (const char* body : {R"({"host_names":["desk.lan","http://evil.example"],"clip_sync":false})",
                           R"({"host_names":"desk.lan","clip_sync":false})",
                           R"({"host_names":[7],"clip_sync":false})"}) {
    json r = callJSON("POST", "/api/ui/prefs", body);
    EXPECT_EQ(r["ok"], false) << body;
    EXPECT_TRUE(r["error"].is_string() && r["error"].get<std::string>().find("主机名") != std::string::npos) << r;
    EXPECT_EQ(configuredHostNames(), (std::vector<std::string>{"desk.lan", "nas-pc"})) << body;
    EXPECT_TRUE(clipSyncEnabled()) << body;
  }

  // From the LAN, even when the mode lets everyone use the page: refused,
  // nothing changed; the other preferences still work from there.
  setPageAccess(PageAccess::Open);
  // Unlike the theme, which is silently ignored from the LAN, host names make the whole request
  // fail, including the clip_sync sent with them.
  Reply r = call("POST", "/api/ui/prefs", R"({"host_names":["evil.example"],"clip_sync":false})", true);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body), (json{{"ok", false}, {"error", "local_only"}}));
  EXPECT_EQ(configuredHostNames(), (std::vector<std::string>{"desk.lan", "nas-pc"}));
  EXPECT_TRUE(clipSyncEnabled());
  r = call("POST", "/api/ui/prefs", R"({"clip_sync":false})", true);
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}}));
  EXPECT_FALSE(clipSyncEnabled());

  // An empty list removes them all.
  EXPECT_EQ(callJSON("POST", "/api/ui/prefs", R"({"host_names":[]})"),
            (json{{"ok", true}, {"host_names", json::array()}}));
  EXPECT_TRUE(configuredHostNames().empty());
}

// The relay address: refused addresses change nothing, an accepted one is
// stored trimmed, written to config.json and used as the relay base at once;
// an empty one goes back to the built-in default.
TEST_F(UIAPITest, RelayAddressIsCheckedStoredAndUsed) {
  // The base used when no address is set, worked out by the same function, so the test does not
  // depend on the built-in value.
  const std::string def = relayBaseFor("", deploySettings());
  // The "?" stands for a missing key, so that it can't be mistaken for the empty address that is
  // stored later on.
  auto stored = [] { return json::parse(readFile(configPath()), nullptr, false).value("relay_url", "?"); };
  auto state = [&] { return json::parse(call("GET", "/api/ui/state").body); };

  // The spaces around the address and the slash at its end are removed, while the port stays.
  EXPECT_EQ(callJSON("POST", "/api/ui/relay-url", R"({"relay_url":" https://relay.home.example:8443/ "})"),
            (json{{"ok", true}, {"relay_url", "https://relay.home.example:8443"}}));
  EXPECT_EQ(relayURLSetting(), "https://relay.home.example:8443");
  EXPECT_EQ(stored(), "https://relay.home.example:8443");
  EXPECT_EQ(getUIHint(), "中继地址已改为 https://relay.home.example:8443");
  json s = state();
  EXPECT_EQ(s["relay_url"], "https://relay.home.example:8443");
  // The setting and the relay used for pairing are separate fields. This one shows that the new
  // address is in use without a restart.
  EXPECT_EQ(s["pair"]["relay"], "https://relay.home.example:8443");

  // A string with a known defect gets a sentence that names it. A null, a missing key and a body
  // that is not JSON share the general one, and none of them counts as the empty address that
  // restores the default.
  struct Refused {
    std::string body, error;
  } refused[] = {
      {R"({"relay_url":"relay.home.example"})", "中继地址无效：需以 https:// 或 http:// 开头"},
      {R"({"relay_url":"https://relay.home.example/?token=1"})", "中继地址无效：不能包含 ? 或 # 之后的部分"},
      {R"({"relay_url":"https://me:pw@relay.home.example"})", "中继地址无效：不能包含用户名或密码"},
      {R"({"relay_url":null})", "中继地址无效"},
      {R"({"relay":"https://other.example"})", "中继地址无效"},
      {"not json", "中继地址无效"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(callJSON("POST", "/api/ui/relay-url", r.body), (json{{"ok", false}, {"error", r.error}})) << r.body;
    EXPECT_EQ(relayURLSetting(), "https://relay.home.example:8443") << r.body;
    EXPECT_EQ(stored(), "https://relay.home.example:8443") << r.body;
  }

  // Blanks count as empty once trimmed, so this is a reset and not an invalid address.
  EXPECT_EQ(callJSON("POST", "/api/ui/relay-url", R"({"relay_url":"  "})"),
            (json{{"ok", true}, {"relay_url", ""}}));
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(getUIHint(), "已恢复内置中继");
  s = state();
  EXPECT_EQ(s["relay_url"], "");
  // The setting stays empty while the pairing data shows the default, so the default is resolved
  // on use and not written into the configuration.
  EXPECT_EQ(s["pair"]["relay"], def);
}

// Unpairing the device items go to sends them to the share area again, even
// with the relay down; unpairing another device leaves the target alone.
TEST_F(UIAPITest, UnpairingTheTargetGoesBackToTheShareArea) {
  (void)updateConfig([](AppConfig& c) { c.relayURL = "http://127.0.0.1:1"; });
  // Two bonds, so that unpairing one that is not the target can be told from unpairing the one
  // that is.
  upsertBond("b-far", "t1", "dev-far", "Far", "desktop");
  upsertBond("b-near", "t2", "dev-near", "Near", "phone");
  // A paired device is addressed as "wan:" followed by its device id, not by its bond id.
  // Unpairing by bond id therefore has to find the device to know whether it is the target.
  web_.services.send.setTarget("wan:dev-far", "Far", "desktop");
  EXPECT_EQ(callJSON("POST", "/api/ui/unpair", R"({"bond_id":"b-near"})"), (json{{"ok", true}}));
  EXPECT_EQ(web_.services.send.target(), (SendTarget{"wan:dev-far", "Far", "desktop"}));
  EXPECT_EQ(callJSON("POST", "/api/ui/unpair", R"({"bond_id":"b-far"})"), (json{{"ok", true}}));
  EXPECT_EQ(web_.services.send.target(), (SendTarget{"", kBroadcastName, kBroadcastKind}));
  EXPECT_EQ(getUIHint(), "已切换为广播：任意手机打开「接收」都能取");
  EXPECT_TRUE(listBonds().empty());
  // Both bonds are gone locally although the relay was never told. Each leaves an entry behind so
  // that the relay can still be informed.
  EXPECT_EQ(pendingUnpairs().size(), 2u);  // for the relay, once it can be reached
}

// A change the configuration file does not take holds until the program
// ends; every command that makes one says so to its caller and in the hint,
// and the file keeps what it held.
TEST_F(UIAPITest, ChangesTheFileMissedAreReportedNotAnsweredOK) {
  (void)updateConfig([](AppConfig& c) {
    c.relayURL = "http://127.0.0.1:1";
    c.lanBrowsers = std::vector<ApprovedBrowser>{{"0123456789abcdef", "Phone", "192.168.77.5", std::string(64, 'a'), 1, 1}};
  });
  upsertBond("b-1", "t1", "dev-1", "Far", "desktop");
  // Taken after the setup was saved and before the writer starts to fail, so it is exactly what
  // the file must still hold at the end.
  const std::string before = readFile(configPath());
  // From here on every save fails with this message, while changes in memory go on as usual.
  setConfigFileWriter([](const std::string&, const std::string&) { return Error("No space left on device"); });
  struct Case {
    std::string route, body, what;
    // Fields a route adds to its usual answer. They must be there in the failure reply too, as the
    // change is in effect.
    json extra;
  } cases[] = {
      {"/api/ui/prefs", R"({"clip_sync":false})", "设置", json::object()},
      {"/api/ui/prefs", R"({"circle_name":"家"})", "设置", json::object()},
      {"/api/ui/prefs", R"({"host_names":["desk.lan"]})", "设置", json{{"host_names", {"desk.lan"}}}},
      {"/api/ui/settings-open", R"({"open":true})", "设置", json::object()},
      {"/api/ui/alias", R"({"ip":"192.168.77.9","name":"客厅"})", "备注名", json::object()},
      {"/api/ui/access-mode", R"({"mode":"off"})", "访问设置", json{{"mode", "off"}}},
      {"/api/ui/unpair", R"({"bond_id":"b-1"})", "取消配对", json::object()},
  };
  // The rows share one configuration and their changes pile up. Setting the access mode to "off"
  // does not block the later row, since these calls come from loopback.
  for (const auto& c : cases) {
    setUIHint("");
    const std::string error = c.what + "未能保存: No space left on device";
    // For the alias row the error reads "备注名未能保存: No space left on device". The hint must be the
    // same sentence, and not_saved marks a change that applies but will not last.
    json want{{"ok", false}, {"not_saved", true}, {"error", error}};
    want.update(c.extra);
    EXPECT_EQ(callJSON("POST", c.route, c.body), want) << c.route << " " << c.body;
    EXPECT_EQ(getUIHint(), error) << c.route;
  }
  // In effect until the end all the same.
  EXPECT_FALSE(clipSyncEnabled());
  EXPECT_EQ(deviceAlias("192.168.77.9"), "客厅");
  EXPECT_TRUE(listBonds().empty());

  // Removing an approved browser that the file would let in again after a
  // restart is said in the hint.
  setUIHint("");
  // The reply itself is ok, because the browser is locked out now. Only the hint tells that the
  // removal was not saved.
  EXPECT_EQ(callJSON("POST", "/api/ui/access-remove", R"({"id":"0123456789abcdef"})")["ok"], true);
  EXPECT_EQ(getUIHint(), "移除浏览器授权未能保存: No space left on device");
  EXPECT_TRUE(approvedBrowsers().empty());

  setConfigFileWriter(nullptr);
  // The whole file is compared as text, so no failed save may have touched any part of it.
  EXPECT_EQ(readFile(configPath()), before);
  // With the normal writer back, the plain ok shows that an earlier failure does not stick to
  // later saves.
  EXPECT_EQ(callJSON("POST", "/api/ui/prefs", R"({"clip_sync":true})"), (json{{"ok", true}}));
}

// A LAN desktop's key is pushed to only once the user confirmed it here,
// with the fingerprint of the key the desktop announces now.
TEST_F(UIAPITest, ADesktopsKeyIsTrustedOnlyWithItsCurrentFingerprint) {
  // The first key is the one the desktop announces at the start; the second serves as a wrong
  // fingerprint and later as its replacement.
  DeviceKeys k, other;
  ASSERT_FALSE(DeviceKeys::generate(k));
  ASSERT_FALSE(DeviceKeys::generate(other));
  const std::string ip = "192.0.2.44";  // never reached: every push below is refused before it connects
  web_.services.discovery.peers().remember(ip, "书房", "desktop", "Linux", true, PeerKey{k.publicKeyString(), 8900});
  auto row = [&] {
    // Held in a local because the loop runs over a part of it. A temporary would be destroyed
    // before the loop body used the rows.
    const json state = callJSON("GET", "/api/ui/state");
    for (const auto& d : state["devices"])
      if (d.value("ip", "") == ip) return d;
    // An empty object lets the callers read fields through value() with a default, so a missing
    // row fails an expectation and does not throw.
    return json::object();
  };
  const std::string fp = humanFingerprint(k.publicKey());
  EXPECT_EQ(row().value("fingerprint", ""), fp);
  EXPECT_FALSE(row().value("verified", false));

  web_.services.send.setTarget(ip, "书房", "desktop");
  // The key is known but not confirmed, so the push is refused before any connection, and the
  // error says which condition is missing.
  Error e = web_.services.send.dispatchBytes("a.txt", "x");
  EXPECT_NE(e.message().find("尚未确认对方的设备指纹"), std::string::npos) << e.message();

  // Valid as a fingerprint but of another key, as when the key changed between showing and
  // confirming. It gets the "changed" answer, while the unknown address in the next call gets "no
  // key announced".
  EXPECT_EQ(callJSON("POST", "/api/ui/trust-key", json{{"ip", ip}, {"fingerprint", humanFingerprint(other.publicKey())}}.dump()),
            (json{{"ok", false}, {"error", "对方的设备密钥已变，请重新核对"}}));
  EXPECT_EQ(callJSON("POST", "/api/ui/trust-key", json{{"ip", "192.0.2.45"}, {"fingerprint", fp}}.dump()),
            (json{{"ok", false}, {"error", "该设备没有公布设备密钥"}}));
  // Neither refused call may have left a confirmation behind.
  EXPECT_FALSE(row().value("verified", false));
  EXPECT_EQ(callJSON("POST", "/api/ui/trust-key", json{{"ip", ip}, {"fingerprint", fp}}.dump()), (json{{"ok", true}}));
  EXPECT_TRUE(row().value("verified", false));

  // The same name with another key now: not pushed to until confirmed again.
  web_.services.discovery.peers().remember(ip, "书房", "desktop", "Linux", true,
                                           PeerKey{other.publicKeyString(), 8900});
  // The address was confirmed before with a different key, so the row says "changed", and the next
  // push is refused with a message of its own and not the one for a key never confirmed.
  EXPECT_TRUE(row().value("key_changed", false));
  e = web_.services.send.dispatchBytes("a.txt", "x");
  EXPECT_NE(e.message().find("对方的设备密钥已变"), std::string::npos) << e.message();
}

TEST_F(UIAPITest, CommandsWithoutAShellAnswerAtOnce) {
  // There is no window and no picker, so both pick routes answer with their empty result and do
  // not wait for a dialog.
  EXPECT_EQ(callJSON("POST", "/api/ui/pick-recv-dir"), (json{{"ok", false}, {"path", ""}}));
  EXPECT_EQ(callJSON("POST", "/api/ui/pick-images"), (json{{"ok", false}, {"count", 0}}));
  // Text made only of whitespace counts as empty and is not shared.
  EXPECT_EQ(callJSON("POST", "/api/ui/share-text", " \n\t "), (json{{"ok", false}, {"error", "empty"}}));
  // "broadcast" is accepted as an address but stored and returned as the empty one, which is how
  // the share area is represented.
  EXPECT_EQ(callJSON("POST", "/api/ui/send-target", R"({"ip":"broadcast"})"),
            (json{{"ok", true}, {"ip", ""}, {"name", "共享区（广播）"}, {"kind", "broadcast"}}));
  EXPECT_EQ(callJSON("POST", "/api/ui/autostart", R"({"on":false})")["ok"], false);  // not on: nothing to delete
  // Switching on between the two "off" calls gives the last one something to remove, which is why
  // it succeeds where the first did not.
  EXPECT_EQ(callJSON("POST", "/api/ui/autostart", R"({"on":true})"), (json{{"ok", true}, {"on", true}}));
  EXPECT_EQ(getUIHint(), "已开启开机自启动");
  EXPECT_EQ(callJSON("POST", "/api/ui/autostart", R"({"on":false})"), (json{{"ok", true}, {"on", false}}));
}

// The page tells the desktop once it is drawn, and in which theme; a body
// without the flag (or none) means the light one.
TEST_F(UIAPITest, PageShownTellsTheDesktopTheTheme) {
  EXPECT_EQ(callJSON("POST", "/api/ui/page-shown", R"({"dark":true})"), (json{{"ok", true}}));
  EXPECT_EQ(callJSON("POST", "/api/ui/page-shown", R"({"dark":false})"), (json{{"ok", true}}));
  EXPECT_EQ(callJSON("POST", "/api/ui/page-shown", "{}"), (json{{"ok", true}}));
  // The third entry comes from the body without the flag, so a page that leaves it out still
  // reaches the desktop.
  EXPECT_EQ(pagesShown_, (std::vector<bool>{true, false, false}));
}

TEST_F(UIAPITest, PickRecvDirRunsTheDialogAndStoresTheFolder) {
  std::string chosen = home_.root() + "/elsewhere";
  // Changing the folder does not by itself create the type folders. The hook does so through
  // setupDirs, and the check for chosen/image below relies on it.
  setRecvDirChangedHook([] { setupDirs(); });  // as start-up installs it
  window_ = true;
  // Calls back before it returns, so the dialog is already finished when the route answers and the
  // reply can carry the path.
  pickFolder_ = [chosen](std::function<void(const std::string&)> done) { done(chosen); };
  EXPECT_EQ(callJSON("POST", "/api/ui/pick-recv-dir"), (json{{"ok", true}, {"path", chosen}}));
  EXPECT_EQ(recvDir(), chosen);
  EXPECT_TRUE(std::filesystem::is_directory(chosen + "/image"));
  EXPECT_EQ(getUIHint(), "接收目录已改为 " + chosen);

  // Two picked images, one of which cannot be sent: one counted, hint at the end.
  std::string good = home_.root() + "/a.png";
  writeFile(good, "png");
  // Puts the missing file first, to show that a failure does not stop the files after it.
  pickFiles_ = [good](bool, std::function<void(const std::vector<std::string>&)> done) {
    done({"/nonexistent/veltosend/x.png", good});
  };
  EXPECT_EQ(callJSON("POST", "/api/ui/pick-images"), (json{{"ok", true}, {"count", 1}}));
  EXPECT_EQ(getUIHint(), "已发给手机");
  // The hook is not part of the fixture and TearDown does not clear it, so it is removed here to
  // keep it from running in later tests.
  setRecvDirChangedHook(nullptr);
}

}  // namespace

namespace {

// The peak resident memory of this process in KiB, or -1 when the line is not found. A line reads
// like "VmHWM:   12345 kB": the six characters of the label are skipped and the number ends at the
// space. Being a peak, it also shows memory that has been freed since.
long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

// A text item of gigabytes (a sparse 2 GiB file here) is never read whole:
// "/api/ui/last" shows its first 16 MiB, cut at a whole character, and
// copy-text refuses it with a clear error instead of filling the clipboard.
TEST_F(UIAPITest, HugeTextItemsAreReadOnlyAsFarAsTheReplyNeeds) {
  const std::string path = recvDir() + "/text/huge.txt";
  std::string head;
  while (head.size() < kTextReadBackLimit + 64) head += "你好";  // three bytes each: the limit falls inside one
  // The real characters reach a little past the limit, so all the text the reply may show comes
  // from here and not from the hole that follows.
  writeFile(path, head);
  // Growing the file this way adds a hole that reads as zero bytes and takes hardly any disk
  // space.
  ASSERT_EQ(::truncate(path.c_str(), 2LL << 30), 0);
  const long before = peakRSSKiB();

  // Asked three times, as a page that polls would do, so memory kept from each reply would add up.
  for (int i = 0; i < 3; ++i) {
    json r = callJSON("GET", "/api/ui/last");
    ASSERT_EQ(r["ok"], true);
    // The size is that of the whole item, not of the shortened body.
    EXPECT_EQ(r["size"], 2LL << 30);
    const std::string body = r["body"];
    EXPECT_LE(body.size(), kTextReadBackLimit);
    // Cutting back to a whole character costs at most two bytes here. The limit of 16777216 is 3 ×
    // 5592405 + 1, so the body ends one byte earlier, at 16777215.
    EXPECT_GT(body.size(), kTextReadBackLimit - 3);
    EXPECT_EQ(body, head.substr(0, body.size()));
    EXPECT_EQ(body.size() % 3, 0u) << "cut inside a character";
  }
  json c = callJSON("POST", "/api/ui/copy-text", R"({"name":"huge.txt","type":"text"})");
  EXPECT_EQ(c, (json{{"ok", false}, {"error", "文字超过 16 MB，未复制到剪贴板"}}));
  // Refused as a whole: not even the first part reaches the clipboard, where a shortened text
  // could pass for the full one.
  EXPECT_EQ(clipboard_, "");
  // The bound is 512 MiB, well above what a few 16 MiB replies need and far below the 2 GiB that a
  // single full read would take.
  EXPECT_LT(peakRSSKiB() - before, 512L * 1024) << "memory grew with the item";

  // Up to the limit a text item is still copied whole.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kTextReadBackLimit - 1)), 0);
  EXPECT_EQ(callJSON("POST", "/api/ui/copy-text", R"({"name":"huge.txt","type":"text"})")["ok"], true);
  EXPECT_EQ(clipboard_.size(), kTextReadBackLimit - 1);
}

// share-text keeps the first 4 MiB of a longer body, cut at the last whole
// character, and still answers (the rest of the body is read and dropped).
TEST_F(UIAPITest, ShareTextCutsALongBodyAtAWholeCharacter) {
  // The "a" run ends one byte before the limit, so only the first of the three bytes of 字 fits.
  // The character is dropped entirely and 4 MiB - 1 bytes remain.
  std::string body(kShareTextLimit - 1, 'a');
  body += "字";  // straddles the limit
  // Text well past the cut, so the request goes on after the part that is kept.
  body += std::string(300000, 'b');
  json r = callJSON("POST", "/api/ui/share-text", body);
  EXPECT_EQ(r, (json{{"ok", true}}));
  std::vector<std::string> shared;
  for (const auto& e : std::filesystem::directory_iterator(shareDir())) shared.push_back(e.path().string());
  // Exactly one file, so the rest of the body was not shared as a second item.
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(readFile(shared[0]), std::string(kShareTextLimit - 1, 'a'));
}
