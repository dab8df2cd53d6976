/*
 * Keeps a mutex-guarded record of what the discovery paths report and turns it into findings and
 * JSON. The reporting methods stamp events with a time point; facts() copies the record into a
 * snapshot and converts those points into ages against a single reading of the clock.
 * deriveFindings() and diagnosticsJSON() then work on that snapshot alone, without the lock or the
 * clock. The reporting methods may be called in any order, because an event that has not happened
 * is an empty optional and shows as a missing age.
 */
#include "discovery/diagnostics.h"

#include <algorithm>

#include "core/http/router.h"

namespace vs {

namespace {

using std::chrono::milliseconds;

bool isLinkLocalV4(const IPv4& ip) { return ip[0] == 169 && ip[1] == 254; }

// The separator goes in only once the output holds text, so one part comes back unchanged and no
// parts give an empty string: "eth0" and "wlan0" with "、" give "eth0、wlan0".
std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The youngest of the ages (the most recent event); nullopt when none happened.
DiagAge youngest(std::initializer_list<DiagAge> ages) {
  // Starts empty, so the first age present is taken whatever its size: none, 70 s and 5 s give 5
  // s.
  DiagAge best;
  for (const DiagAge& a : ages)
    if (a && (!best || *a < *best)) best = a;
  return best;
}

// False when the event never happened, so a missing age can't satisfy a waiting period. An age
// exactly equal to the limit counts.
bool atLeast(const DiagAge& age, milliseconds d) { return age && *age >= d; }

}  // namespace

// Judges each interface on its own. The addresses are sorted into three slots first, then the
// shown address, the private flag and the reason are read from those slots.
std::vector<DiagIface> describeInterfaces(const std::vector<NetIface>& ifaces, const std::string& chosen) {
  std::vector<DiagIface> out;
  for (const NetIface& i : ifaces) {
    DiagIface d;
    d.name = i.name;
    // The address shown: a usable LAN address first, else any IPv4 one.
    std::optional<IPv4> any, usable, linkLocal;
    for (const IfaceAddr& a : i.addrs) {
      // Addresses that do not convert to IPv4 are skipped, so an interface holding only IPv6
      // addresses ends up with no address and, if nothing earlier applies, "no_ipv4".
      auto ip = toIPv4(a.ip);
      if (!ip) continue;
      if (!any) any = ip;
      // Tested before the private check, so a link-local address never becomes the usable one,
      // whatever isPrivateIPv4() says of it.
      if (isLinkLocalV4(*ip)) {
        if (!linkLocal) linkLocal = ip;
      } else if (isPrivateIPv4(*ip) && !usable) {
        usable = ip;
      }
    }
    if (usable) d.address = ipString(*usable);
    else if (any) d.address = ipString(*any);
    d.isPrivate = usable.has_value();
    d.chosen = !chosen.empty() && i.name == chosen;
    // The first match wins, so the order decides which reason is given: a virtual interface that
    // is also down reads "down". The state of the interface comes before its addresses, and
    // "link_local" needs the first IPv4 address to be link-local, which is the one shown in that
    // case.
    if (d.chosen) d.leftOut = "";
    else if (i.loopback) d.leftOut = "loopback";
    else if (!i.up) d.leftOut = "down";
    else if (isVirtualIface(i.name)) d.leftOut = "virtual";
    else if (!any) d.leftOut = "no_ipv4";
    else if (usable) d.leftOut = "not_preferred";
    else if (linkLocal && *any == *linkLocal) d.leftOut = "link_local";
    else d.leftOut = "public";
    out.push_back(std::move(d));
  }
  return out;
}

// Pure: the result depends only on the two arguments. Findings are appended in order of
// importance, so moving a block changes what the reader sees first.
std::vector<DiagFinding> deriveFindings(const DiagnosticsFacts& f, const DiagnosticsThresholds& t) {
  std::vector<DiagFinding> out;
  // Relies on describeInterfaces() having marked an interface. A chosen name that matches no
  // listed interface marks none, and that counts as having no LAN address.
  const bool onLAN = std::any_of(f.interfaces.begin(), f.interfaces.end(), [](const DiagIface& i) { return i.chosen; });

  if (!onLAN) {
    out.push_back({"no_private_address",
                   "这台电脑没有局域网地址：可能没有连上 Wi-Fi 或网线，或者只有 VPN、公网地址。"
                   "请连接到和手机相同的 Wi-Fi 或路由器后再试。"});
  } else {
    // Any sign of another device: its beacon, an mDNS answer, a scan or
    // keep-alive answer, or a request it made.
    DiagAge sign = youngest({f.beacon.heard, f.mdns.lastAnswer, f.scan.lastAnswer, f.incoming.probeAnswered,
                             f.incoming.last});
    // Discovery must itself have run for the quiet period, otherwise a fresh start would be
    // reported before anyone had time to answer. With 60 s: running for 30 s gives nothing;
    // running for 90 s with the last sign 20 s ago gives nothing; with the last sign 60 s ago it
    // is reported.
    if (atLeast(f.running, t.quiet) && (!sign || *sign >= t.quiet)) {
      out.push_back({"nobody_heard",
                     "一段时间内没有收到任何设备的信标、mDNS 应答或扫描应答：其他设备可能连在另一个网络上，"
                     "或者路由器开启了 Wi-Fi 隔离（AP 隔离、访客网络）。请让设备连同一个 Wi-Fi，"
                     "并在路由器设置中关闭 AP 隔离。"});
    }

    // Without an open group listener our own beacon could not come back, so silence proves
    // nothing. With the default of 5, four unheard group beacons are tolerated and the fifth
    // brings the finding.
    if (!f.beacon.groupIfaces.empty() && f.beacon.groupSentSinceOwnHeard >= t.multicastMisses) {
      out.push_back({"multicast_blocked",
                     "这台电脑收不到自己在 " + joined(f.beacon.groupIfaces, "、") +
                         " 上发出的组播信标：组播被网卡、防火墙或路由器拦截了。广播和扫描仍能发现设备；"
                         "可在路由器中开启组播（关闭 IGMP 过滤或“组播转单播”），并让防火墙放行 UDP 8898 端口。"});
    }

    // Other computers answer us, yet none of their own calls got here.
    if (f.incoming.probeAnswered && *f.incoming.probeAnswered < t.inboundWait &&
        atLeast(f.incoming.firstProbeAnswered, t.inboundWait) &&
        (!f.incoming.last || *f.incoming.last >= t.inboundWait)) {
      out.push_back({"inbound_blocked",
                     "其他电脑能应答本机的探测，却没有一台连进来：很可能是这台电脑的防火墙挡住了传入连接。"
                     "请放行 TCP 8899 端口，以及 UDP 8898（信标）和 UDP 5353（mDNS），"
                     "例如：sudo ufw allow 8899/tcp"});
    }

    // Both branches use the same code, so at most one mDNS finding appears. The missing daemon is
    // tested first because its advice differs from that for a failed registration.
    if (f.mdns.daemon == DiagMDNS::Daemon::Unreachable) {
      out.push_back({"mdns_unavailable",
                     "找不到 mDNS 服务（avahi-daemon）：其他设备可能无法按名称看到这台电脑，信标和扫描仍然有效。"
                     "可安装并启动它：sudo apt install avahi-daemon"});
    } else if (f.mdns.registration == DiagMDNS::Registration::Failed) {
      out.push_back({"mdns_unavailable",
                     "mDNS 注册失败（" + f.mdns.error +
                         "）：其他设备可能无法按名称看到这台电脑，信标和扫描仍然有效。可重启 avahi-daemon 后再试。"});
    }
  }

  // Outside the LAN branch, so it is judged with or without a LAN address. A single failed call is
  // not enough: the run of failures must have lasted for the threshold.
  if (f.relay.called && !f.relay.ok && atLeast(f.relay.failingSince, t.relayFailing)) {
    out.push_back({"relay_unreachable",
                   "连不上中继服务器 " + f.relay.address + "（" + f.relay.error +
                       "）：已配对设备显示的在线状态可能不准。请检查网络，或在设置中核对中继服务器地址。"});
  }
  return out;
}

namespace {

// Fractions are cut off, so 1999 ms becomes 1 and anything under a second becomes 0; null is kept
// for "never", which must stay distinct from 0.
nlohmann::ordered_json ageJSON(const DiagAge& a) {
  if (!a) return nullptr;
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(*a).count());
}

const char* daemonText(DiagMDNS::Daemon d) {
  switch (d) {
    case DiagMDNS::Daemon::Reachable: return "reachable";
    case DiagMDNS::Daemon::Unreachable: return "unreachable";
    default: return "unknown";
  }
}

// "renamed" is not a registration state of its own but Registered with the flag set, so the flag
// is looked at only in that case.
const char* registrationText(const DiagMDNS& m) {
  switch (m.registration) {
    case DiagMDNS::Registration::Registered: return m.renamed ? "renamed" : "registered";
    case DiagMDNS::Registration::Failed: return "failed";
    default: return "none";
  }
}

}  // namespace

// ordered_json keeps keys in insertion order, so the order of these statements is the order in the
// output.
nlohmann::ordered_json diagnosticsJSON(const DiagnosticsFacts& f, const std::vector<DiagFinding>& findings) {
  using oj = nlohmann::ordered_json;
  oj out = oj::object();
  oj list = oj::array();
  for (const auto& x : findings) list.push_back(oj{{"code", x.code}, {"text", x.text}});
  out["findings"] = std::move(list);
  oj ifaces = oj::array();
  for (const auto& i : f.interfaces)
    ifaces.push_back(oj{{"name", i.name}, {"address", i.address}, {"private", i.isPrivate}, {"chosen", i.chosen},
                        {"left_out", i.leftOut}});
  out["interfaces"] = std::move(ifaces);
  out["mdns"] = oj{{"daemon", daemonText(f.mdns.daemon)},
                   {"state", registrationText(f.mdns)},
                   {"name", f.mdns.name},
                   {"error", f.mdns.error},
                   {"browse_ago", ageJSON(f.mdns.lastBrowse)},
                   {"browse_found", f.mdns.browseFound},
                   {"browse_error", f.mdns.browseError}};
  // Our own beacon can be called "missing" only while a group listener is open; with none open and
  // nothing ever heard, the state is "unknown".
  const bool ownKnown = !f.beacon.groupIfaces.empty();
  out["beacon"] = oj{{"group_ifaces", f.beacon.groupIfaces},
                     {"broadcast_listener", f.beacon.broadcastListener},
                     {"sent", f.beacon.sent},
                     {"heard_ago", ageJSON(f.beacon.heard)},
                     {"heard_from", f.beacon.heardFrom},
                     {"heard_name", f.beacon.heardName},
                     {"own_multicast", f.beacon.ownHeard ? "heard" : ownKnown ? "missing" : "unknown"},
                     {"own_heard_ago", ageJSON(f.beacon.ownHeard)}};
  out["scan"] = oj{{"scans", f.scan.scans},
                   {"last_ago", ageJSON(f.scan.last)},
                   {"probed", f.scan.probed},
                   {"answered", f.scan.answered}};
  out["incoming"] = oj{{"last_ago", ageJSON(f.incoming.last)},
                       {"from", f.incoming.from},
                       {"probe_answered_ago", ageJSON(f.incoming.probeAnswered)},
                       {"probe_answered_by", f.incoming.probeAnsweredBy}};
  out["relay"] = oj{{"called", f.relay.called},
                    {"address", f.relay.address},
                    {"last_ago", ageJSON(f.relay.last)},
                    {"ok", f.relay.ok},
                    {"error", f.relay.error},
                    {"failing_for", ageJSON(f.relay.failingSince)}};
  return out;
}

// ---------------------------------------------------------------- the record

DiscoveryDiagnostics::DiscoveryDiagnostics(DiagnosticsOptions options) : options_(std::move(options)) {}

// Reads only the constant options, so it needs no lock. The reporting methods call it before
// locking, which keeps a supplied clock function from running under the mutex.
DiscoveryDiagnostics::TimePoint DiscoveryDiagnostics::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void DiscoveryDiagnostics::discoveryStarted() {
  TimePoint t = now();
  std::lock_guard lk(mu_);
  // Only the first call counts; a later one does not restart the quiet period.
  if (!started_) started_ = t;
}

void DiscoveryDiagnostics::mdnsRegistered(const std::string& name, bool renamed) {
  std::lock_guard lk(mu_);
  daemon_ = DiagMDNS::Daemon::Reachable;
  registration_ = DiagMDNS::Registration::Registered;
  mdnsName_ = name;
  renamed_ = renamed;
  mdnsError_.clear();
}

void DiscoveryDiagnostics::mdnsFailed(const std::string& error, bool daemonMissing) {
  std::lock_guard lk(mu_);
  // A failure for another reason leaves the daemon's state as it was, since it says nothing about
  // whether the daemon can be reached.
  if (daemonMissing) daemon_ = DiagMDNS::Daemon::Unreachable;
  registration_ = DiagMDNS::Registration::Failed;
  mdnsName_.clear();
  renamed_ = false;
  mdnsError_ = error;
}

void DiscoveryDiagnostics::mdnsWithdrawn() {
  std::lock_guard lk(mu_);
  registration_ = DiagMDNS::Registration::None;
  mdnsName_.clear();
  renamed_ = false;
}

void DiscoveryDiagnostics::mdnsBrowsed(int found, const std::string& error) {
  TimePoint t = now();
  std::lock_guard lk(mu_);
  lastBrowse_ = t;
  browseFound_ = found;
  browseError_ = error;
  // Moves only when a device was found. A later empty pass sets the count to 0 but keeps the time
  // of the last answer, which deriveFindings() weighs as a sign of life.
  if (found > 0) lastMDNSAnswer_ = t;
  // A pass that ran tells that the daemon answers; one that could not even
  // start (no daemon, no bus) that it does not.
  if (error.empty()) {
    // Only a failure tied to an unreachable daemon is dropped here. Without this the old failure
    // would keep mdns_unavailable alive after the daemon came back. A registration that failed
    // with the daemon reachable stays failed. The test must come before daemon_ is overwritten
    // below.
    if (daemon_ == DiagMDNS::Daemon::Unreachable && registration_ == DiagMDNS::Registration::Failed) {
      registration_ = DiagMDNS::Registration::None;  // the advertiser will register again now
      mdnsError_.clear();
    }
    daemon_ = DiagMDNS::Daemon::Reachable;
  } else if (registration_ != DiagMDNS::Registration::Registered) {
    daemon_ = DiagMDNS::Daemon::Unreachable;
  }
}

void DiscoveryDiagnostics::beaconListenerOpened(const std::string& groupIface, bool group) {
  std::lock_guard lk(mu_);
  if (!group) {
    broadcastListener_ = true;
    return;
  }
  // Keeps each interface once, so a repeated report does not repeat its name in the finding's
  // text.
  if (std::find(groupIfaces_.begin(), groupIfaces_.end(), groupIface) == groupIfaces_.end())
    groupIfaces_.push_back(groupIface);
}

void DiscoveryDiagnostics::beaconListenersClosed() {
  std::lock_guard lk(mu_);
  // With the list empty, multicast_blocked is not reported and beaconSent() counts no misses until
  // a group listener opens again.
  groupIfaces_.clear();
  broadcastListener_ = false;
}

void DiscoveryDiagnostics::beaconSent(int groupPaths) {
  std::lock_guard lk(mu_);
  ++sent_;
  // Only beacons sent while a group listener could hear them count as missed.
  if (groupPaths > 0 && !groupIfaces_.empty()) ++groupSentSinceOwn_;
}

void DiscoveryDiagnostics::beaconHeard(const std::string& from, const std::string& name) {
  TimePoint t = now();
  std::lock_guard lk(mu_);
  heard_ = t;
  heardFrom_ = from;
  heardName_ = name;
}

void DiscoveryDiagnostics::ownMulticastHeard() {
  TimePoint t = now();
  std::lock_guard lk(mu_);
  ownHeard_ = t;
  // Restarts the count of misses, so multicast_blocked needs a full new run of unheard group
  // beacons.
  groupSentSinceOwn_ = 0;
}

void DiscoveryDiagnostics::scanFinished(int probed, int answered) {
  TimePoint t = now();
  std::lock_guard lk(mu_);
  ++scans_;
  lastScan_ = t;
  probed_ = probed;
  answered_ = answered;
  // Kept apart from the time of the scan itself: a scan that nobody answered is recent activity of
  // ours, not a sign of another device.
  if (answered > 0) lastScanAnswer_ = t;
}

void DiscoveryDiagnostics::probeAnswered(const std::string& ip, const std::string& kind) {
  // Only computers are known to call back on their own (their keep-alive and
  // scan); a phone that answers may never call.
  if (kind != "desktop") return;
  TimePoint t = now();
  std::lock_guard lk(mu_);
  probeOk_ = t;
  probeOkBy_ = ip;
  // Set once and never moved, while probeOk_ follows each answer. The distance between the two
  // lets deriveFindings() tell a computer that has just appeared from one that has had time to
  // call back.
  if (!firstProbeOk_) firstProbeOk_ = t;
}

void DiscoveryDiagnostics::incoming(const std::string& ip) {
  if (ip.empty() || http::isLoopbackIP(ip)) return;
  TimePoint t = now();
  bool known = false, self = false;
  {
    std::lock_guard lk(mu_);
    // Remembers one address for 10 seconds: after a check at 0 s, a request at 9 s reuses the
    // result and one at 10 s checks again. A hit does not extend the time, so a change of this
    // computer's addresses is noticed even under steady requests.
    if (ip == selfCheckedIP_ && selfCheckedAt_ && t - *selfCheckedAt_ < std::chrono::seconds(10)) {
      known = true;
      self = selfCheckedWasSelf_;
    }
  }
  if (!known) self = isSelfIP(ip);  // enumerates the interfaces: outside the lock
  // The lock was released for the check, so it is taken again here. Two requests may both have run
  // the check by then; the later one simply overwrites the remembered result.
  std::lock_guard lk(mu_);
  if (!known) {
    selfCheckedIP_ = ip;
    selfCheckedWasSelf_ = self;
    selfCheckedAt_ = t;
  }
  // Our own requests must not count, or they would hide nobody_heard and inbound_blocked. The
  // result has already been remembered above.
  if (self) return;
  incoming_ = t;
  incomingFrom_ = ip;
}

void DiscoveryDiagnostics::relayPresence(const RelayPresenceReport& r) {
  TimePoint t = now();
  std::lock_guard lk(mu_);
  relayCalled_ = r.called;
  // No call was made, so there is no failure to keep; the last address and call time stay as they
  // were.
  if (!r.called) {
    relayOk_ = false;
    relayError_.clear();
    relayFailingSince_.reset();
    return;
  }
  relayAddress_ = r.relay;
  relayLast_ = t;
  relayOk_ = r.error.empty();
  relayError_ = r.error;
  // Success ends the run of failures, and a repeated failure keeps its first time. Failures at 0,
  // 20 and 60 s give an age of 60 s at the last one; a success at 30 s would have made it 0.
  if (relayOk_) relayFailingSince_.reset();
  else if (!relayFailingSince_) relayFailingSince_ = t;
}

DiagnosticsFacts DiscoveryDiagnostics::facts() const {
  DiagnosticsFacts f;
  std::vector<NetIface> ifaces = listInterfaces();
  std::vector<LanAddr> lan = lanAddrs();
  // The first LAN address decides which interface is the chosen one; an empty name means there is
  // none.
  f.interfaces = describeInterfaces(ifaces, lan.empty() ? std::string() : lan.front().iface);
  TimePoint t = now();
  auto age = [t](const std::optional<TimePoint>& p) -> DiagAge {
    if (!p) return std::nullopt;
    // The time is read before the lock is taken, so an event recorded in between can be later than
    // it. The clamp turns that negative age into 0.
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(t - *p));
  };
  std::lock_guard lk(mu_);
  f.running = age(started_);
  f.mdns.daemon = daemon_;
  f.mdns.registration = registration_;
  f.mdns.name = mdnsName_;
  f.mdns.renamed = renamed_;
  f.mdns.error = mdnsError_;
  f.mdns.lastBrowse = age(lastBrowse_);
  f.mdns.browseFound = browseFound_;
  f.mdns.browseError = browseError_;
  f.mdns.lastAnswer = age(lastMDNSAnswer_);
  f.beacon.groupIfaces = groupIfaces_;
  f.beacon.broadcastListener = broadcastListener_;
  f.beacon.sent = sent_;
  f.beacon.heard = age(heard_);
  f.beacon.heardFrom = heardFrom_;
  f.beacon.heardName = heardName_;
  f.beacon.ownHeard = age(ownHeard_);
  f.beacon.groupSentSinceOwnHeard = groupSentSinceOwn_;
  f.scan.scans = scans_;
  f.scan.last = age(lastScan_);
  f.scan.probed = probed_;
  f.scan.answered = answered_;
  f.scan.lastAnswer = age(lastScanAnswer_);
  f.incoming.last = age(incoming_);
  f.incoming.from = incomingFrom_;
  f.incoming.probeAnswered = age(probeOk_);
  f.incoming.probeAnsweredBy = probeOkBy_;
  f.incoming.firstProbeAnswered = age(firstProbeOk_);
  f.relay.called = relayCalled_;
  f.relay.address = relayAddress_;
  f.relay.last = age(relayLast_);
  f.relay.ok = relayOk_;
  f.relay.error = relayError_;
  f.relay.failingSince = age(relayFailingSince_);
  return f;
}

std::vector<DiagFinding> DiscoveryDiagnostics::findings() const { return deriveFindings(facts(), thresholds()); }

nlohmann::ordered_json DiscoveryDiagnostics::toJSON() const {
  DiagnosticsFacts f = facts();
  // The same snapshot feeds both calls, so the findings agree with the figures printed beside
  // them. Calling findings() here would take a second, possibly different one.
  return diagnosticsJSON(f, deriveFindings(f, thresholds()));
}

}  // namespace vs
