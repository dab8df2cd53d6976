#include "webui/presenter.h"

#include "core/notice.h"
#include "store/naming.h"
#include "webui/services.h"

namespace vs {

void Presenter::connect(WebServices& services) {
  connect(services.records);
}

void Presenter::connect(ReceiveRecords& records) {
  records.setReceivedEvents([this](const ReceivedItem& item) { received(item); });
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

}  // namespace vs
