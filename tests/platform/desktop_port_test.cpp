// The desktop port: calls reach the desktop attached when they start, the
// headless one otherwise, and a quit is never lost to the moment the shell
// is still on its way.
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_desktop.h"

namespace vs::platform {
namespace {

using vs::testing::RecordingDesktop;

TEST(DesktopPortTest, CallsGoToTheAttachedDesktopOnlyWhileItIsAttached) {
  DesktopPort port;
  auto shell = std::make_shared<RecordingDesktop>();
  shell->window = true;
  EXPECT_FALSE(port.hasWindow()) << "the headless desktop has no window";
  std::string folder = "unanswered";
  port.pickFolder([&](const std::string& f) { folder = f; });
  EXPECT_EQ(folder, "") << "without a window the picker answers nothing at once";

  port.attach(shell);
  port.toast("维托速递", "已连接");
  port.showWindow();
  port.showDetail();
  port.refresh();
  EXPECT_TRUE(port.hasWindow());
  EXPECT_EQ(shell->takeToasts(), (std::vector<RecordingDesktop::Toast>{{"维托速递", "已连接"}}));
  EXPECT_EQ(shell->takeCalls(), (std::vector<std::string>{"show", "detail"}));
  EXPECT_TRUE(shell->takeRefresh());

  auto other = std::make_shared<RecordingDesktop>();
  port.detach(other.get());  // not the one attached: nothing changes
  port.showWindow();
  EXPECT_EQ(shell->takeCalls(), (std::vector<std::string>{"show"}));

  port.detach(shell.get());
  port.toast("a", "b");
  port.showWindow();
  EXPECT_FALSE(port.hasWindow());
  EXPECT_TRUE(shell->takeToasts().empty());
  EXPECT_TRUE(shell->takeCalls().empty());
}

TEST(DesktopPortTest, AQuitAskedForBeforeTheShellAttachedReachesItAsItAttaches) {
  DesktopPort port;
  port.quit();  // a signal during start-up, before the shell's window exists
  auto shell = std::make_shared<RecordingDesktop>();
  port.attach(shell);
  EXPECT_EQ(shell->takeCalls(), (std::vector<std::string>{"quit"}));

  DesktopPort later;
  auto running = std::make_shared<RecordingDesktop>();
  later.attach(running);
  EXPECT_TRUE(running->takeCalls().empty());
  later.quit();
  EXPECT_EQ(running->takeCalls(), (std::vector<std::string>{"quit"}));
}

}  // namespace
}  // namespace vs::platform
