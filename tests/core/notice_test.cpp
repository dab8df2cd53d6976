#include "core/notice.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/events.h"
#include "platform/platform.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"

using namespace vs;
using vs::testing::fileMode;
using vs::testing::TempHome;
namespace fs = std::filesystem;

namespace {

using Toast = std::pair<std::string, std::string>;

class NoticeTest : public vs::testing::NoticeFixture {};

std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

TEST_F(NoticeTest, NotifySetsTheHintAndShowsTheRightToast) {
  const std::string longBody = repeat("0123456789", 10);
  struct Case {
    std::string title, body, hint;
    std::vector<Toast> toasts;
  };
  // The hint keeps the body as given, while the toast trims it and cuts it to 40 characters plus
  // an ellipsis. A title without a body becomes the toast's text under the application's name, and
  // a body without a title changes only the hint.
  const std::vector<Case> cases = {
      {"", "x", "x", {}},
      {"", "", "", {}},
      {"A", "", "A", {{"维托速递", "A"}}},
      {"收到文本", "你好", "收到文本 · 你好", {{"收到文本", "你好"}}},
      {"收到文本", "  spaced out \n", "收到文本 ·   spaced out \n", {{"收到文本", "spaced out"}}},
      {"收到文本", longBody, "收到文本 · " + longBody, {{"收到文本", longBody.substr(0, 40) + "…"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + "|" + c.body);
    // A hint that differs from the expected one shows that the row with two empty strings really
    // clears it.
    setUIHint("previous");
    notify(c.title, c.body);
    EXPECT_EQ(getUIHint(), c.hint);
    EXPECT_EQ(shownToasts(), c.toasts);
  }
}

TEST_F(NoticeTest, PopUpsOffStillChangeTheHintButShowNoToast) {
  vs::testing::writeFile(configPath(), R"({"notify_popup": false})");
  loadConfig();
  notify("收到图片", "a.png");
  EXPECT_EQ(getUIHint(), "收到图片 · a.png");
  notify("已连接", "");
  EXPECT_EQ(getUIHint(), "已连接");
  EXPECT_TRUE(shownToasts().empty());

  setNotifyPopup(true);
  notify("已连接", "");
  // Exactly one toast: those suppressed while pop-ups were off are not kept and shown later.
  EXPECT_EQ(shownToasts(), (std::vector<Toast>{{"维托速递", "已连接"}}));
}

TEST_F(NoticeTest, WithoutADesktopShellANoticeIsTheHintAlone) {
  desktop_.port().detach(&*desktop_);  // the headless desktop shows no toast
  notify("A", "b");
  EXPECT_EQ(getUIHint(), "A · b");
  EXPECT_TRUE(shownToasts().empty());
}

TEST_F(NoticeTest, ASlowToastNeverBlocksTheCaller) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  bool sawRelease = false;
  desktop_->onToast = [&](const std::string&, const std::string&) {
    std::unique_lock lk(m);
    sawRelease = cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; });
  };
  notify("A", "b");  // returns while the toast still waits for us
  EXPECT_EQ(getUIHint(), "A · b");
  {
    std::lock_guard lk(m);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitToastsIdleForTesting(std::chrono::seconds(10)));
  EXPECT_TRUE(sawRelease);
}

TEST_F(NoticeTest, SetUIHintWakesThePageAndTheWindow) {
  auto sub = uiEventBroker().subscribe();
  desktop_->takeRefresh();
  setUIHint("正在扫描");
  EXPECT_EQ(getUIHint(), "正在扫描");
  EXPECT_TRUE(sub->tryTake());
  EXPECT_TRUE(desktop_->takeRefresh());
  uiEventBroker().unsubscribe(sub);
}

TEST(NoticeSystemTest, TheInstalledSystemIsTheOneNoticesReach) {
  NoticeSystem& fallback = noticeSystem();
  {
    vs::testing::RecordingDesktop desktop;
    NoticeSystem mine(desktop);
    NoticeSystemInstallation installed(mine);
    EXPECT_EQ(&noticeSystem(), &mine);
    openLocal("/nowhere/a.txt");
    EXPECT_EQ(desktop.takeCalls(), (std::vector<std::string>{"open:/nowhere/a.txt"}));
  }
  EXPECT_EQ(&noticeSystem(), &fallback);
}

// Trimming comes before counting: 40 letters with three blanks on each side are 46 characters, yet
// come back whole. The limit counts code points, so 40 CJK characters (120 bytes in UTF-8) fit and
// 41 emoji are cut to 40 without splitting one.
TEST(ClipPreview, TrimsAndCutsByCodePoints) {
  const std::string forty = repeat("a", 40);
  const std::string cjk40 = repeat("文", 40);
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {forty, forty},
           {forty + "b", forty + "…"},
           {" \t\n" + forty + " \r\n", forty},
           {"\u3000" + forty + "\u3000", forty},
           {cjk40, cjk40},
           {cjk40 + "字", cjk40 + "…"},
           {repeat("😀", 41), repeat("😀", 40) + "…"},
           {"   ", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clipPreview(c.in), c.want);
  }
}

TEST_F(NoticeTest, DesktopHelpersGoThroughTheDesktop) {
  const std::string folder = home.root() + "/a/b";
  copyToClipboard("文本");
  openLocal("/x/y.txt");
  revealLocal("/x/z.txt");  // on a desktop task
  ASSERT_TRUE(waitToastsIdleForTesting(std::chrono::seconds(10)));
  openFolder(folder);

  EXPECT_EQ(desktop_->takeCalls(), (std::vector<std::string>{"copy:文本", "open:/x/y.txt", "reveal:/x/z.txt", "open:" + folder}));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fileMode(folder), 0755u);
  EXPECT_EQ(fileMode(home.root() + "/a"), 0755u);
}

TEST_F(NoticeTest, AutoStartGoesThroughThePlatformEntry) {
  EXPECT_FALSE(platform::autoStartEnabled());
  ASSERT_TRUE(platform::setAutoStart(true).ok());
  EXPECT_TRUE(platform::autoStartEnabled());
  EXPECT_TRUE(fs::exists(platform::autoStartPath()));
  ASSERT_TRUE(platform::setAutoStart(false).ok());
  EXPECT_FALSE(platform::autoStartEnabled());
}
