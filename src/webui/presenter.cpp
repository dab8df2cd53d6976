#include "webui/presenter.h"

#include "core/notice.h"
#include "store/naming.h"
#include "webui/services.h"

namespace vs {

void Presenter::connect(WebServices& services) const {
  connect(services.records);
  connect(services.send);
  connect(services.relay);
}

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

// ---------------------------------------------------------------- receiving

std::string uploadSourceLabel(std::string_view direction) {
  if (direction == "phone") return "手机";
  if (direction == "wan") return "公网";
  return "电脑";
}

void Presenter::received(const ReceivedItem& item) const {
  const std::string label = uploadSourceLabel(item.direction);
  if (item.type != kTypeText) {
    notify(label + "发来" + typeLabel(item.type), item.name);
    return;
  }
  notify(label + "发来文字", item.preview);
}

// ---------------------------------------------------------------- sending

void Presenter::sent(const SendEvent& e) const {
  using Kind = SendEvent::Kind;
  switch (e.kind) {
    case Kind::TargetChosen:
      setUIHint("已选定：" + e.target + " · 接下来发送只给它");
      return;
    case Kind::TargetShareArea:
      setUIHint("已切换为广播：任意手机打开「接收」都能取");
      return;
    case Kind::PutInShare:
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
      notify("公网收到 · " + e.device, e.item);
      setUIHint("公网收到「" + clipPreview(e.item) + "」来自 " + e.device);
      return;
    case Kind::ArrivalFailed:
      notify("公网接收失败 · " + e.device, "「" + e.item + "」接收失败：" + e.error);
      setUIHint("公网「" + clipPreview(e.item) + "」接收失败：" + e.error);
      return;
    case Kind::FailedArrivalDeleted:
      setUIHint("已删除中继上接收失败的文件");
      return;
  }
}

}  // namespace vs
