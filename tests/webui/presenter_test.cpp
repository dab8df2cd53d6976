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
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "update/update.h"

using namespace vs;

namespace {

using Toast = std::pair<std::string, std::string>;

class PresenterTest : public vs::testing::NoticeFixture {
 protected:
  // Each test gets a fresh one, but all rows of the table below share it, so anything one event
  // left behind in it would show in the rows after.
  Presenter presenter_;
};

// One event and everything the user should see of it. The strings are compared whole, so a change
// of wording or punctuation in the presenter needs the same change here.
struct Row {
  // Only labels the row in failure messages; it is not compared with anything.
  const char* event;
  // Takes the presenter as const, so the methods that report events must stay const.
  std::function<void(const Presenter&)> raise;
  std::string hint;
  // Title and body of each toast, in the order shown. An empty list is checked like the others:
  // the row fails if a toast does appear.
  std::vector<Toast> toasts;  // none when the event sets the hint alone
};

// Covers the four entry points received(), sent(), relay() and update(). Where there is a toast,
// the hint is often its title and body joined by " · ": "手机发来图片" and "a_20240506_070809.jpg" give
// "手机发来图片 · a_20240506_070809.jpg". Other rows word the two differently, so neither can be derived
// from the other in general.
TEST_F(PresenterTest, EachEventAsTheUserReadsIt) {
  // Each event names only the fields its message uses; the designated initializers leave the rest
  // at their defaults. The broadcast text is given with two spaces on either side and is expected
  // without them in the hint.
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
         // Same kind as the row before, with only the item differing, so the presenter tells a
         // text from a file by the item's name. The stored name is then left out of the message:
         // the user reads "文字已发给手机" without the stamp.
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
         // The device has to fetch this itself, so the hint asks for the receive page to be opened
         // there and quotes the text, with no toast. The matching item event above does show one.
         p.sent({.kind = SendEvent::Kind::TextLeftForDevice, .target = "Pixel", .text = "for the phone"});
       },
       "已放入共享区，请「Pixel」打开「接收」：「for the phone」",
       {}},
      {"an identity the file missed",
       [](const Presenter& p) {
         // The system's error text is passed on unchanged after the colon, here and in the other
         // failures that carry one.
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
         // The pairing itself is still reported as made; only saving it failed. That is why the
         // hint names the device first and the error second, and the toast for a successful
         // pairing is not shown.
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
         // Hint and toast split the same facts differently: the hint is one sentence with item and
         // device, while the toast puts the device in its title and leaves the bare item name as
         // its body.
         p.relay({.kind = RelayEvent::Kind::Arrived, .device = "Peer Phone", .item = "stored.bin"});
       },
       "公网收到「stored.bin」来自 Peer Phone",
       {{"公网收到 · Peer Phone", "stored.bin"}}},
      {"an arrival that failed for good",
       [](const Presenter& p) {
         // The device appears only in the toast's title. The hint names the item and the error, so
         // a reader of the hint alone does not learn who sent it.
         p.relay({.kind = RelayEvent::Kind::ArrivalFailed, .device = "Peer Phone", .item = "a.txt", .error = "disk full"});
       },
       "公网「a.txt」接收失败：disk full",
       {{"公网接收失败 · Peer Phone", "「a.txt」接收失败：disk full"}}},
      {"a failed arrival deleted",
       [](const Presenter& p) { p.relay({.kind = RelayEvent::Kind::FailedArrivalDeleted}); },
       "已删除中继上接收失败的文件",
       {}},
      {"a paired device's key changed",
       [](const Presenter& p) { p.relay({.kind = RelayEvent::Kind::KeyChanged, .device = "Far Desk"}); },
       "「Far Desk」的设备密钥已改变，已停止与其经中继互传；确认是对方本人后请取消配对并重新配对",
       {{"设备密钥已改变 · Far Desk", "已停止与其经中继互传，请重新配对"}}},
      {"a pairing whose key the link did not name",
       [](const Presenter& p) { p.relay({.kind = RelayEvent::Kind::PairKeyRefused, .device = "Far Desk"}); },
       "对方的设备密钥与配对链接不符，未与「Far Desk」配对",
       {{"配对已拒绝", "对方的设备密钥与配对链接不符"}}},
      {"an item that failed its end-to-end check here",
       [](const Presenter& p) {
         // The reason "bad chunk" goes into the hint only. The toast says that the item was
         // discarded and names the device, without the technical detail.
         p.relay({.kind = RelayEvent::Kind::ItemRefused, .device = "Far Desk", .item = "a.bin", .error = "bad chunk"});
       },
       "公网「a.bin」未通过加密校验，已丢弃：bad chunk",
       {{"公网接收已拒绝 · Far Desk", "「a.bin」未通过加密校验，已丢弃"}}},
      {"an item the far device refused",
       [](const Presenter& p) { p.relay({.kind = RelayEvent::Kind::Refused, .device = "Far Desk", .item = "a.bin"}); },
       "发往 Far Desk 的「a.bin」未通过加密校验，已被拒收",
       {{"发送失败 · Far Desk", "「a.bin」未通过对方的加密校验，已被拒收"}}},
      {"a check under way already",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::Busy}); },
       "正在检查或下载更新，请稍候...",
       {}},
      {"no manifest address",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::NoManifestAddress}); },
       "维托速递 · 检查更新失败: 没有更新地址",
       {{"维托速递", "检查更新失败: 没有更新地址"}}},
      {"the update server out of reach",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::ServerUnreachable}); },
       "维托速递 · 检查更新失败: 无法连接服务器",
       {{"维托速递", "检查更新失败: 无法连接服务器"}}},
      {"the manifest's HTTP error",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::ManifestHTTPError, .status = 500}); },
       "维托速递 · 检查更新失败: HTTP 500",
       {{"维托速递", "检查更新失败: HTTP 500"}}},
      {"a manifest that does not decode",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::BadManifest}); },
       "维托速递 · 检查更新失败: 解析版本信息出错",
       {{"维托速递", "检查更新失败: 解析版本信息出错"}}},
      {"up to date",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::UpToDate, .version = "4.0.1"}); },
       "维托速递 · 当前已是最新版本 v4.0.1",
       {{"维托速递", "当前已是最新版本 v4.0.1"}}},
      {"no package for this platform",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::NoPackage}); },
       "维托速递 · 当前平台暂无更新包",
       {{"维托速递", "当前平台暂无更新包"}}},
      {"an untrusted package address",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::UntrustedAddress}); },
       "维托速递 · 更新地址不受信任，已拒绝下载",
       {{"维托速递", "更新地址不受信任，已拒绝下载"}}},
      {"a package without a digest",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::NoChecksum}); },
       "维托速递 · 更新包缺少校验值，已拒绝下载",
       {{"维托速递", "更新包缺少校验值，已拒绝下载"}}},
      {"an installation the package manager owns",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::ManagedByPackageManager, .version = "4.0.2", .notes = "快了"}); },
       "维托速递 · 发现新版本 v4.0.2 (快了)\n请通过系统的软件包管理器更新",
       {{"维托速递", "发现新版本 v4.0.2 (快了)\n请通过系统的软件包管理器更新"}}},
      {"a download starting",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::Downloading, .version = "4.0.2", .notes = "快了"}); },
       "维托速递 · 发现新版本 v4.0.2 (快了)\n正在自动下载更新...",
       {{"维托速递", "发现新版本 v4.0.2 (快了)\n正在自动下载更新..."}}},
      {"no work folder",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::WorkDirFailed, .error = "mkdir /w: Permission denied"}); },
       "下载失败: mkdir /w: Permission denied",
       {}},
      {"a download that failed",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::DownloadFailed, .error = "HTTP 404"}); },
       "维托速递 · 下载更新失败: HTTP 404",
       {{"维托速递", "下载更新失败: HTTP 404"}}},
      {"a package with the wrong digest",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::VerifyFailed}); },
       "维托速递 · 更新包校验失败，已拒绝安装",
       {{"维托速递", "更新包校验失败，已拒绝安装"}}},
      {"a package like the running one",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::SameAsRunning, .version = "4.0.1"}); },
       "服务端更新包与当前版本相同（v4.0.1），未安装",
       {}},
      {"installing",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::Installing, .version = "4.0.2"}); },
       "正在安装 v4.0.2 并重启...",
       {}},
      {"an installation that failed",
       [](const Presenter& p) { p.update(UpdateEvent{.kind = UpdateEvent::Kind::InstallFailed, .error = "not here"}); },
       "维托速递 · 自动更新安装失败: not here",
       {{"维托速递", "自动更新安装失败: not here"}}},
  };
  // The rows run in table order against the same hint and the same toast record, so each pass has
  // to start from a known state.
  for (const Row& row : rows) {
    // All rows fail at the same two lines below; the trace adds which event was raised.
    SCOPED_TRACE(row.event);
    // Cleared first, so that an event which sets no hint is seen as an empty string and not as the
    // hint of the row before.
    setUIHint("");
    row.raise(presenter_);
    EXPECT_EQ(getUIHint(), row.hint);
    // The whole list is compared, which works row after row only because shownToasts() gives the
    // toasts since its last call: the second row expects one toast, not two. Keep the call in
    // every pass, also for rows without toasts.
    EXPECT_EQ(shownToasts(), row.toasts);
  }
}

// These labels begin the messages for received items, as "手机" does in "手机发来图片". The suite has its
// own name because GoogleTest does not allow TEST and TEST_F in one suite.
TEST(PresenterWords, SourceLabels) {
  EXPECT_EQ(uploadSourceLabel("phone"), "手机");
  EXPECT_EQ(uploadSourceLabel("wan"), "公网");
  EXPECT_EQ(uploadSourceLabel("lan"), "电脑");
  // An upload that does not say where it came from is labelled as from a computer, the same as
  // "lan".
  EXPECT_EQ(uploadSourceLabel(""), "电脑");
}

}  // namespace
