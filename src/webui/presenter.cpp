/*
 * Words typed events from receiving, sending, the relay and the updater as Chinese hints and
 * toasts. The connect calls install lambdas that capture the presenter, so a service's event
 * arrives in the matching method, where a switch on its kind picks the text. The class keeps no
 * state of its own: a text depends on the event alone. Where one event sets both a hint and a
 * toast, the order of the two calls decides which hint stays, because notify sets a hint too.
 */
#include "webui/presenter.h"

#include "core/notice.h"
#include "store/naming.h"
#include "update/update.h"
#include "webui/services.h"

namespace vs {

// The overloads are chosen by the type of each member. The updater is not reached from here; it
// gets its handler through updateEvents, so connecting the services alone leaves update events
// unworded.
void Presenter::connect(WebServices& services) const {
  connect(services.records);
  connect(services.send);
  connect(services.relay);
}

// The handler holds the bare this pointer, as do the others below, so a presenter destroyed while
// records can still report would be called through a dangling pointer.
void Presenter::connect(ReceiveRecords& records) const {
  records.setReceivedEvents([this](const ReceivedItem& item) { received(item); });
}

void Presenter::connect(SendService& send) const {
  send.setEvents([this](const SendEvent& e) { sent(e); });
}

void Presenter::connect(RelayClient& relay) const { relay.setEvents(relayEvents()); }

RelayEvents Presenter::relayEvents() const {
  return [this](const RelayEvent& e) { relay(e); };
}

std::function<void(const UpdateEvent&)> Presenter::updateEvents() const {
  return [this](const UpdateEvent& e) { update(e); };
}

// ---------------------------------------------------------------- receiving

std::string uploadSourceLabel(std::string_view direction) {
  // An empty or unknown direction falls through to the last line, so a new kind of source needs
  // its own test here before it reads as anything but a computer.
  if (direction == "phone") return "手机";
  if (direction == "wan") return "公网";
  return "电脑";
}

void Presenter::received(const ReceivedItem& item) const {
  const std::string label = uploadSourceLabel(item.direction);
  // Files are shown by type and name, a text by its preview instead. An image from direction
  // "phone" gives the title "手机发来" plus its type label.
  if (item.type != kTypeText) {
    notifyArrival(label + "发来" + typeLabel(item.type), item.name);
    return;
  }
  notifyArrival(label + "发来文字", item.preview);
}

// ---------------------------------------------------------------- sending

void Presenter::sent(const SendEvent& e) const {
  using Kind = SendEvent::Kind;
  // There is no default case: a kind added to the enum then draws the compiler's switch warning
  // where that is enabled, while at run time it would show nothing.
  switch (e.kind) {
    case Kind::TargetChosen:
      setUIHint("已选定：" + e.target + " · 接下来发送只给它");
      return;
    case Kind::TargetShareArea:
      setUIHint("已切换为广播：任意手机打开「接收」都能取");
      return;
    case Kind::PutInShare:
      // rfind with position 0 matches at the very start only: "文字_1.txt" counts as a text,
      // "我的文字_1.txt" as a file.
      if (e.item.rfind("文字_", 0) == 0) notify("维托速递", "文字已发给手机");
      else notify("维托速递", "已发给手机: " + e.item);
      return;
    case Kind::Broadcast:
      setUIHint("已广播到共享区：「" + clipPreview(e.item) + "」。手机打开「接收」即可看到");
      return;
    case Kind::LeftForDevice:
      // The hint first: notify sets its own hint, which is the one that stays.
      setUIHint("已放入共享区，请「" + e.target + "」打开「接收」");
      notify("发给 " + e.target, "请对方打开接收页");
      return;
    case Kind::Pushed:
      // Here the toast comes first, the reverse of the case above, so the hint that stays is the
      // short one without the item's name.
      notify("已发给 " + e.target, e.item);
      setUIHint("已发给 " + e.target);
      return;
    case Kind::Failed:
      setUIHint("发送失败: " + e.error);
      return;
    case Kind::TextBroadcast:
      setUIHint("已广播：「" + clipPreview(e.text) + "」。手机打开「接收」即可看到");
      return;
    case Kind::TextPushed:
      setUIHint("已发给 " + e.target + "：「" + clipPreview(e.text) + "」");
      return;
    case Kind::TextLeftForDevice:
      setUIHint("已放入共享区，请「" + e.target + "」打开「接收」：「" + clipPreview(e.text) + "」");
      return;
  }
}

// ---------------------------------------------------------------- the relay

void Presenter::relay(const RelayEvent& e) const {
  using Kind = RelayEvent::Kind;
  switch (e.kind) {
    case Kind::IdentityNotSaved:
      setUIHint("设备标识未能保存: " + e.error);
      return;
    case Kind::Paired:
      setUIHint("已配对：" + e.device);
      notify("配对成功", e.device);
      return;
    case Kind::PairNotSaved:
      // Both facts go into one hint, since a second setUIHint would replace the first.
      setUIHint("已配对：" + e.device + "，但配对未能保存: " + e.error);
      return;
    case Kind::Sent:
      setUIHint("已公网发给 " + e.device);
      notify("公网已发 · " + e.device, e.item);
      return;
    case Kind::Delivered:
      notify("已送达 · " + e.device, e.item);  // the toast, and the hint
      return;
    case Kind::Arrived:
      notifyArrival("公网收到 · " + e.device, e.item);
      setUIHint("公网收到「" + clipPreview(e.item) + "」来自 " + e.device);
      return;
    case Kind::ArrivalFailed:
      notify("公网接收失败 · " + e.device, "「" + e.item + "」接收失败：" + e.error);
      setUIHint("公网「" + clipPreview(e.item) + "」接收失败：" + e.error);
      return;
    case Kind::FailedArrivalDeleted:
      setUIHint("已删除中继上接收失败的文件");
      return;
    case Kind::KeyChanged:
      notify("设备密钥已改变 · " + e.device, "已停止与其经中继互传，请重新配对");
      setUIHint("「" + e.device + "」的设备密钥已改变，已停止与其经中继互传；确认是对方本人后请取消配对并重新配对");
      return;
    case Kind::PairKeyRefused:
      notify("配对已拒绝", "对方的设备密钥与配对链接不符");
      setUIHint("对方的设备密钥与配对链接不符，未与「" + e.device + "」配对");
      return;
    case Kind::ItemRefused:
      // This is an item coming in that this computer discarded; Refused below is the reverse, an
      // item sent out that the other device turned away.
      notify("公网接收已拒绝 · " + e.device, "「" + e.item + "」未通过加密校验，已丢弃");
      setUIHint("公网「" + clipPreview(e.item) + "」未通过加密校验，已丢弃：" + e.error);
      return;
    case Kind::Refused:
      notify("发送失败 · " + e.device, "「" + e.item + "」未通过对方的加密校验，已被拒收");
      setUIHint("发往 " + e.device + " 的「" + clipPreview(e.item) + "」未通过加密校验，已被拒收");
      return;
  }
}

// ---------------------------------------------------------------- updates

void Presenter::update(const UpdateEvent& e) const {
  using Kind = UpdateEvent::Kind;
  static constexpr const char* kTitle = "维托速递";
  switch (e.kind) {
    case Kind::Busy:
      setUIHint("正在检查或下载更新，请稍候...");
      return;
    case Kind::NoManifestAddress:
      notify(kTitle, "检查更新失败: 没有更新地址");
      return;
    case Kind::ServerUnreachable:
      notify(kTitle, "检查更新失败: 无法连接服务器");
      return;
    case Kind::ManifestHTTPError:
      notify(kTitle, "检查更新失败: HTTP " + std::to_string(e.status));
      return;
    case Kind::BadManifest:
      notify(kTitle, "检查更新失败: 解析版本信息出错");
      return;
    case Kind::UpToDate:
      notify(kTitle, "当前已是最新版本 v" + e.version);
      return;
    case Kind::NoPackage:
      notify(kTitle, "当前平台暂无更新包");
      return;
    case Kind::UntrustedAddress:
      notify(kTitle, "更新地址不受信任，已拒绝下载");
      return;
    case Kind::NoChecksum:
      setUIHint("更新包缺少 SHA256 校验，已拒绝下载");
      notify(kTitle, "更新包缺少校验值，已拒绝下载");
      return;
    case Kind::ManagedByPackageManager:
      setUIHint("发现新版本 v" + e.version + "，请通过系统的软件包管理器更新");
      notify(kTitle, "发现新版本 v" + e.version + " (" + e.notes + ")\n请通过系统的软件包管理器更新");
      return;
    case Kind::Downloading:
      setUIHint("发现新版本 v" + e.version + "，正在下载...");
      notify(kTitle, "发现新版本 v" + e.version + " (" + e.notes + ")\n正在自动下载更新...");
      return;
    case Kind::WorkDirFailed:
      setUIHint("下载失败: " + e.error);
      return;
    case Kind::DownloadFailed:
      setUIHint("下载更新失败: " + e.error);
      notify(kTitle, "下载更新失败: " + e.error);
      return;
    case Kind::VerifyFailed:
      setUIHint("更新包 SHA256 校验失败，已删除");
      notify(kTitle, "更新包校验失败，已拒绝安装");
      return;
    case Kind::SameAsRunning:
      // Differs from UpToDate: here the package itself proved to be the running version, so
      // nothing is installed and only the hint is set.
      setUIHint("服务端更新包与当前版本相同（v" + e.version + "），未安装");
      return;
    case Kind::Installing:
      setUIHint("正在安装 v" + e.version + " 并重启...");
      return;
    case Kind::InstallFailed:
      setUIHint("自动更新安装失败: " + e.error);
      notify(kTitle, "自动更新安装失败: " + e.error);
      return;
  }
}

}  // namespace vs
