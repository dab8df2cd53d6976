// The presenter's words: each event the services report, as the hint and
// the toast the user sees.
#include "webui/presenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/notice.h"
#include "support/temp_home.h"

using namespace vs;

namespace {

using Toast = std::pair<std::string, std::string>;

class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    setUIHint("");
    setToastHook([this](const std::string& title, const std::string& text) {
      std::lock_guard lk(mu_);
      toasts_.emplace_back(title, text);
    });
  }
  void TearDown() override {
    waitToastsIdleForTesting(std::chrono::seconds(10));
    setToastHook(nullptr);
    resetConfigForTesting();
  }
  std::vector<Toast> shownToasts() {
    EXPECT_TRUE(waitToastsIdleForTesting(std::chrono::seconds(10)));
    std::lock_guard lk(mu_);
    return std::exchange(toasts_, {});
  }

  vs::testing::TempHome home_;
  Presenter presenter_;
  std::mutex mu_;
  std::vector<Toast> toasts_;
};

struct Row {
  const char* event;
  std::function<void(const Presenter&)> raise;
  std::string hint;
  std::vector<Toast> toasts;  // none when the event sets the hint alone
};

TEST_F(PresenterTest, EachEventAsTheUserReadsIt) {
  const std::vector<Row> rows = {
      {"received an image from a phone",
       [](const Presenter& p) { p.received(ReceivedItem{"phone", "image", "a_20240506_070809.jpg", ""}); },
       "手机发来图片 · a_20240506_070809.jpg",
       {{"手机发来图片", "a_20240506_070809.jpg"}}},
      {"received a text from the relay",
       [](const Presenter& p) { p.received(ReceivedItem{"wan", "text", "t.txt", "hello there"}); },
       "公网发来文字 · hello there",
       {{"公网发来文字", "hello there"}}},
      {"a device became the send target",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::TargetChosen, .target = "Pixel"}); },
       "已选定：Pixel · 接下来发送只给它",
       {}},
      {"the share area became the send target",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::TargetShareArea}); },
       "已切换为广播：任意手机打开「接收」都能取",
       {}},
      {"an item put in the share area",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::PutInShare, .item = "图.png"}); },
       "维托速递 · 已发给手机: 图.png",
       {{"维托速递", "已发给手机: 图.png"}}},
      {"a text put in the share area",
       [](const Presenter& p) {
         p.sent({.kind = SendEvent::Kind::PutInShare, .item = "文字_20240506_070809.txt"});
       },
       "维托速递 · 文字已发给手机",
       {{"维托速递", "文字已发给手机"}}},
      {"an item broadcast",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::Broadcast, .item = "图.png"}); },
       "已广播到共享区：「图.png」。手机打开「接收」即可看到",
       {}},
      {"an item left in the share area for a device",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::LeftForDevice, .target = "Pixel"}); },
       "发给 Pixel · 请对方打开接收页",
       {{"发给 Pixel", "请对方打开接收页"}}},
      {"an item pushed",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::Pushed, .target = "B", .item = "a.bin"}); },
       "已发给 B",
       {{"已发给 B", "a.bin"}}},
      {"a send failed",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::Failed, .error = "relay boom"}); },
       "发送失败: relay boom",
       {}},
      {"a text broadcast",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::TextBroadcast, .text = "  你好，世界  "}); },
       "已广播：「你好，世界」。手机打开「接收」即可看到",
       {}},
      {"a text pushed",
       [](const Presenter& p) { p.sent({.kind = SendEvent::Kind::TextPushed, .target = "B", .text = "hello B"}); },
       "已发给 B：「hello B」",
       {}},
      {"a text left in the share area for a device",
       [](const Presenter& p) {
         p.sent({.kind = SendEvent::Kind::TextLeftForDevice, .target = "Pixel", .text = "for the phone"});
       },
       "已放入共享区，请「Pixel」打开「接收」：「for the phone」",
       {}},
      {"an identity the file missed",
       [](const Presenter& p) {
         p.relay({.kind = RelayEvent::Kind::IdentityNotSaved, .error = "No space left on device"});
       },
       "设备标识未能保存: No space left on device",
       {}},
      {"paired",
       [](const Presenter& p) { p.relay({.kind = RelayEvent::Kind::Paired, .device = "Peer Phone"}); },
       "配对成功 · Peer Phone",
       {{"配对成功", "Peer Phone"}}},
      {"a bond the file missed",
       [](const Presenter& p) {
         p.relay({.kind = RelayEvent::Kind::PairNotSaved, .device = "Peer Phone", .error = "disk full"});
       },
       "已配对：Peer Phone，但配对未能保存: disk full",
       {}},
      {"sent through the relay",
       [](const Presenter& p) { p.relay({.kind = RelayEvent::Kind::Sent, .device = "Peer Phone", .item = "gone.bin"}); },
       "公网已发 · Peer Phone · gone.bin",
       {{"公网已发 · Peer Phone", "gone.bin"}}},
      {"delivered",
       [](const Presenter& p) { p.relay({.kind = RelayEvent::Kind::Delivered, .device = "Peer Phone", .item = "a.bin"}); },
       "已送达 · Peer Phone · a.bin",
       {{"已送达 · Peer Phone", "a.bin"}}},
      {"arrived through the relay",
       [](const Presenter& p) {
         p.relay({.kind = RelayEvent::Kind::Arrived, .device = "Peer Phone", .item = "stored.bin"});
       },
       "公网收到「stored.bin」来自 Peer Phone",
       {{"公网收到 · Peer Phone", "stored.bin"}}},
      {"an arrival that failed for good",
       [](const Presenter& p) {
         p.relay({.kind = RelayEvent::Kind::ArrivalFailed, .device = "Peer Phone", .item = "a.txt", .error = "disk full"});
       },
       "公网「a.txt」接收失败：disk full",
       {{"公网接收失败 · Peer Phone", "「a.txt」接收失败：disk full"}}},
      {"a failed arrival deleted",
       [](const Presenter& p) { p.relay({.kind = RelayEvent::Kind::FailedArrivalDeleted}); },
       "已删除中继上接收失败的文件",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    setUIHint("");
    row.raise(presenter_);
    EXPECT_EQ(getUIHint(), row.hint);
    EXPECT_EQ(shownToasts(), row.toasts);
  }
}

TEST(PresenterWords, SourceLabels) {
  EXPECT_EQ(uploadSourceLabel("phone"), "手机");
  EXPECT_EQ(uploadSourceLabel("wan"), "公网");
  EXPECT_EQ(uploadSourceLabel("lan"), "电脑");
  EXPECT_EQ(uploadSourceLabel(""), "电脑");
}

}  // namespace
