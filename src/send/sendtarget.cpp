#include "send/sendtarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/config.h"
#include "core/events.h"
#include "discovery/netif.h"
#include "platform/platform.h"
#include "send/push.h"
#include "store/naming.h"
#include "store/share_place.h"

namespace vs {

namespace {

bool isRelayIP(const std::string& ip) { return ip.rfind("wan:", 0) == 0; }

// Either sign is enough: a target that has an address but the kind "broadcast" still goes to the
// share area.
bool isShareArea(const SendTarget& t) { return t.ip.empty() || t.kind == kBroadcastKind; }

}  // namespace

// ---- the target ------------------------------------------------------------

SendService::SendService(PeerRegistry& peers, ShareArea& share, RelayDispatch relay, SendClock clock,
                         PushEndpoint push)
    : peers_(peers), share_(share), relay_(std::move(relay)), clock_(std::move(clock)), push_(std::move(push)),
      target_{"", kBroadcastName, kBroadcastKind} {}

std::chrono::system_clock::time_point SendService::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void SendService::setTarget(const std::string& ipIn, const std::string& nameIn, const std::string& kindIn) {
  // The name is shown in hints and toasts: cleaned like every device name.
  std::string ip = text::trimUnicodeSpace(ipIn), name = text::cleanLabel(nameIn), kind = text::trimUnicodeSpace(kindIn);
  SendTarget t;
  if (ip.empty() || ip == "broadcast" || ip == "self" || isSelfIP(ip)) {
    t = SendTarget{"", kBroadcastName, kBroadcastKind};
  } else {
    if (name.empty()) name = kind == "phone" ? "手机" : kind == "desktop" ? "电脑" : ip;
    if (kind.empty() && !isRelayIP(ip)) {
      ProbeResult p = peers_.probe(ip);
      kind = p.ok ? p.kind : "phone";
    }
    t = SendTarget{ip, name, kind};
  }
  {
    std::lock_guard lk(mu_);
    target_ = t;
  }
  if (isShareArea(t)) report({.kind = SendEvent::Kind::TargetShareArea});
  else report({.kind = SendEvent::Kind::TargetChosen, .target = t.name});
}

bool SendService::leaveTarget(const std::string& ip) {
  {
    std::lock_guard lk(mu_);
    if (ip.empty() || target_.ip != ip) return false;
    target_ = SendTarget{"", kBroadcastName, kBroadcastKind};
  }
  report({.kind = SendEvent::Kind::TargetShareArea});
  return true;
}

SendTarget SendService::target() const {
  std::lock_guard lk(mu_);
  return target_;
}

json SendService::targetState() const {
  SendTarget t = target();
  return json{{"ip", t.ip}, {"name", t.name}, {"kind", t.kind}};
}

std::string SendService::targetJSON() const { return jsonMarshal(targetState()); }

bool peerPushable(PeerRegistry& peers, const std::string& ip) {
  if (ip.empty() || isRelayIP(ip)) return false;
  LanPeer known;
  if (peers.lookup(ip, known) && (known.pushable || known.kind == "desktop")) return true;
  ProbeResult p = peers.probe(ip);
  if (!p.ok) return false;
  peers.remember(ip, p.name, p.kind, p.os, true, p.key);
  return true;
}

// ---- dispatch --------------------------------------------------------------

Error putShareStreamLocal(ShareArea& share, const std::string& name, ByteStream& in, std::string* stored,
                          const SendEvents& events) {
  std::string storedName;
  if (Error err = share.putStream(in, name, &storedName)) return err;
  if (events) events({.kind = SendEvent::Kind::PutInShare, .item = storedName});
  announceChange();
  if (stored) *stored = storedName;
  return {};
}

Error SendService::dispatchStream(const std::string& name, ByteStream& in, long long size, std::string* stored,
                                  const std::string& upload) {
  // This item goes where the target pointed at its start.
  Error err = sendTo(target(), name, in, size, stored, upload);
  if (err) {
    // Otherwise the hint would go on showing the last success.
    report({.kind = SendEvent::Kind::Failed, .error = err.message()});
    announceChange();
  }
  return err;
}

Error SendService::sendTo(const SendTarget& t, const std::string& name, ByteStream& in, long long size,
                          std::string* stored, const std::string& upload) {
  if (isShareArea(t)) {
    Error err = putShareStreamLocal(share_, name, in, stored, events_);
    if (!err) report({.kind = SendEvent::Kind::Broadcast, .item = name});
    return err;
  }

  if (isRelayIP(t.ip)) {
    if (!relay_) return Error("公网发送不可用：中继未启用");
    if (Error err = relay_(in, name, size, t)) return err;
    announceChange();
    if (stored) *stored = name;
    return {};
  }

  if (!peerPushable(peers_, t.ip)) {
    Error err = putShareStreamLocal(share_, name, in, stored, events_);
    if (!err) report({.kind = SendEvent::Kind::LeftForDevice, .target = t.name});
    return err;
  }

  if (Error err = pushTracked(t, name, in, size, upload)) return err;
  report({.kind = SendEvent::Kind::Pushed, .target = t.name, .item = name});
  announceChange();
  if (stored) *stored = name;
  return {};
}

// The push, listed among the pushes in flight while it runs. Its progress
// wakes the page at most every kPushProgressPeriod; the page is woken when it
// starts, and by the caller's change when it ends.
Error SendService::pushTracked(const SendTarget& t, const std::string& name, ByteStream& in, long long size,
                               const std::string& upload) {
  uint64_t id;
  {
    std::lock_guard lk(pushesMu_);
    id = ++nextPush_;
    pushes_.push_back(PushInFlight{id, name, upload, 0, size >= 0 ? size : -1});
  }
  notifyUIEvent();
  auto lastWake = std::chrono::steady_clock::now();
  auto progress = [&](long long sent) {
    {
      std::lock_guard lk(pushesMu_);
      for (auto& p : pushes_)
        if (p.id == id) p.sent = sent;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastWake < kPushProgressPeriod) return;
    lastWake = now;
    notifyUIEvent();
  };
  // A desktop that announced its key is pushed to over TLS, pinned to that
  // key; one whose key changed under a known name waits for the user.
  PushEndpoint via = push_;
  LanPeer peer;
  if (peers_.lookup(t.ip, peer) && !peer.key.deviceKey.empty()) {
    via.deviceKey = peer.key.deviceKey;
    via.tlsPort = peer.key.tlsPort;
  }
  // The user confirms a key once, having compared its fingerprint (the page
  // asks when the desktop is chosen: "/api/ui/trust-key").
  Error err;
  const LanKeyTrust trust = lanKeyTrust(via.deviceKey, peer.name);
  if (!via.deviceKey.empty() && trust.changed) {
    err = Error("拒绝发送到 " + t.ip + ": 对方的设备密钥已变, 请先确认");
  } else if (!via.deviceKey.empty() && !trust.verified) {
    err = Error("拒绝发送到 " + t.ip + ": 尚未确认对方的设备指纹, 请在本机选择它时核对");
  } else {
    err = pushToPeerStream(t.ip, name, in, size, nullptr, via, progress);
  }
  {
    std::lock_guard lk(pushesMu_);
    std::erase_if(pushes_, [id](const PushInFlight& p) { return p.id == id; });
  }
  return err;
}

std::vector<PushInFlight> SendService::pushes() const {
  std::lock_guard lk(pushesMu_);
  return pushes_;
}

std::string SendService::pushesJSON() const {
  json rows = json::array();
  for (const auto& p : pushes())
    rows.push_back(json{{"id", "p" + std::to_string(p.id)},
                        {"name", p.name},
                        {"sent", p.sent},
                        {"total", p.total},
                        {"upload", p.upload}});
  return jsonMarshal(rows);
}

Error SendService::dispatchBytes(const std::string& name, const std::string& bytes, std::string* stored) {
  StringByteStream in(bytes);
  return dispatchStream(name, in, static_cast<long long>(bytes.size()), stored);
}

Error SendService::dispatchFile(const std::string& path, const std::string& name, std::string* stored) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  struct stat st {};
  // Without a size the item still goes out: -1 makes a direct push chunked.
  long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  FdByteStream in(fd);
  Error err = dispatchStream(name, in, size, stored);
  ::close(fd);
  return err;
}

Error SendService::shareText(const std::string& text, std::string* stored) {
  const std::string name = "文字_" + localStamp(now()) + ".txt";
  if (Error err = dispatchBytes(name, text, stored)) return err;

  // What dispatch reported names the item; this shows the text.
  const SendTarget t = target();
  if (isShareArea(t)) {
    report({.kind = SendEvent::Kind::TextBroadcast, .text = text});
  } else if (isRelayIP(t.ip)) {
    // what the relay branch reported stays
  } else if (peerPushable(peers_, t.ip)) {
    report({.kind = SendEvent::Kind::TextPushed, .target = t.name, .text = text});
  } else {
    report({.kind = SendEvent::Kind::TextLeftForDevice, .target = t.name, .text = text});
  }
  return {};
}

// ---- naming -------------------------------------------------------------------

std::string SendService::itemName(const std::string& requested) const {
  std::string safe = text::trimUnicodeSpace(requested).empty() ? std::string() : safeName(requested);
  // With the stamp 20240102_030405, substr(9) drops the date and the underscore, giving
  // shared_030405.bin. The name "shared.bin" is replaced as well, so that such items are told
  // apart by their time.
  if (safe.empty() || safe == "shared.bin") safe = "shared_" + localStamp(now()).substr(9) + ".bin";
  return safe;
}

}  // namespace vs
