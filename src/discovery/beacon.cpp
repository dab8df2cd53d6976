/*
 * Announces this computer on the LAN by periodic UDP datagrams and listens for the announcements
 * of others. start() opens a run: listener threads that each own one socket, and a sender thread
 * that calls send() until the stop signal closes. A listener opens its socket, registers it under
 * the run's generation and loops in readLoop, which passes each datagram to handleBeaconPacket and
 * so to the peer registry. stop() ends the run under the beacon lock, then shuts the registered
 * sockets down and joins the threads with that lock released, since a listener may still need it
 * to register.
 */
#include "discovery/beacon.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "core/config.h"
#include "core/devicekey.h"
#include "core/identity.h"
#include "core/json.h"
#include "discovery/diagnostics.h"
#include "discovery/peers.h"
#include "platform/platform.h"

namespace vs {

// A listening socket. Stopping marks it closed and shuts it down, which wakes
// its reader; the reader then closes the descriptor itself, so a descriptor
// number is never reused while a read may still be using it.
struct Beacon::ListenSock {
  ListenSock(int f, bool g = false, std::string i = {}) : fd(f), group(g), iface(std::move(i)) {}
  int fd;
  // Bound to the group: it hears only datagrams sent to the group, so our
  // own beacon arriving here proves that multicast comes back to us.
  const bool group;
  // Handed to the diagnostics when the socket registers, to tell which listener opened.
  const std::string iface;  // the interface whose membership it holds ("" for the default one)
  // Atomic because stop() sets it from another thread while the reader tests it.
  std::atomic<bool> closed{false};
  void stop() {
    // Set before the shutdown, so that the woken reader already sees it; in the other order it
    // could take the wake-up for an empty datagram and go back to reading.
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
  }
};

namespace {

// The port comes in host order and is swapped here (8898 goes out as the bytes 34, 194); the
// address bytes are already in network order and are copied as they are.
sockaddr_in v4Addr(const IPv4& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&a.sin_addr, ip.data(), 4);
  return a;
}

IPv4 groupIP() {
  IPv4 g{};
  ::inet_pton(AF_INET, kBeaconGroup, g.data());
  return g;
}

// True means only that the kernel took the datagram; UDP tells nothing about delivery.
bool sendTo(int fd, const std::string& payload, const sockaddr_in& to) {
  return ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) >= 0;
}

}  // namespace

// The registry is held by reference and used from the listener threads, so it must outlive the
// beacon.
Beacon::Beacon(PeerRegistry& peers, BeaconOptions options) : peers_(peers), options_(std::move(options)) {}

// The threads capture this object, so they must be joined before its members go away. With no run
// active, stop() returns at once.
Beacon::~Beacon() { stop(); }

// Adds the socket to the run it was opened for; false when that run is over
// (the caller closes it at once).
bool Beacon::registerMulticastConn(const std::shared_ptr<ListenSock>& s, unsigned long long gen) {
  std::lock_guard lk(mu_);
  // Both tests count: a listener carrying generation 3 is refused when generation_ is 4, although
  // running_ is true.
  if (!running_ || generation_ != gen) return false;
  socks_.push_back(s);
  // Under the beacon lock, so that a stop (which reports the listeners
  // closed under it too) cannot slip in between.
  if (diag()) diag()->beaconListenerOpened(s->iface, s->group);
  return true;
}

// Runs until the socket is stopped or a read fails, then closes the descriptor. Diagnostics are
// optional; the registry is fed with or without them.
void Beacon::readLoop(const std::shared_ptr<ListenSock>& s) {
  int rcv = kBeaconRecvBuffer;
  ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  char buf[kBeaconReadBuffer];
  for (;;) {
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(s->fd, &msg, 0);
    // Tested before n, because after a shutdown the result of the read, an error or zero bytes,
    // says nothing about a datagram.
    if (s->closed) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // An empty datagram is legal in UDP and does not mean the end of the stream.
    if (n == 0) continue;
    std::string_view data(buf, static_cast<size_t>(n));
    // With the 4096-byte buffer, a datagram of 5000 bytes arrives as n = 4096 with this flag set,
    // its tail lost.
    if (msg.msg_flags & MSG_TRUNC) continue;  // longer than the read buffer: it cannot decode
    char text[INET6_ADDRSTRLEN] = {0};
    if (from.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    } else if (from.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    std::string name;
    BeaconPacket kind = handleBeaconPacket(peers_, data, text, &name);
    if (!diag()) continue;
    // The registry ignores this computer's own addresses; so do the
    // diagnostics (an own beacon without an id would otherwise count as heard).
    if (kind == BeaconPacket::Peer && !isSelfIP(text)) diag()->beaconHeard(text, name);
    else if (kind == BeaconPacket::Own && s->group) diag()->ownMulticastHeard();
  }
  ::close(s->fd);
}

// Bound to every local address, so that directed broadcasts arrive. The socket keeps group =
// false: our own beacon heard here may have come by broadcast and proves nothing about multicast.
void Beacon::listenBroadcastUDP(unsigned long long gen) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  reuseAddrControl(fd);
  sockaddr_in any = v4Addr(IPv4{0, 0, 0, 0}, kBeaconPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return;
  }
  auto s = std::make_shared<ListenSock>(fd);
  // The run ended while the socket was being opened. stop() does not know this descriptor, so it
  // has to be closed here.
  if (!registerMulticastConn(s, gen)) {
    ::close(fd);
    return;
  }
  readLoop(s);
}

void Beacon::listenMulticastOn(const std::optional<NetIface>& iface, unsigned long long gen) {
  std::string label = iface ? iface->name : "默认接口";
  // The message is built before the close, which could overwrite errno. A descriptor of -1 means
  // that there is nothing to close.
  auto fail = [&](int fd, const char* what) {
    std::string err = std::string(what) + " " + kBeaconGroup + ":" + std::to_string(kBeaconPort) + ": " +
                      std::strerror(errno);
    if (fd >= 0) ::close(fd);
    std::printf("[VeltoSend] 组播监听失败(%s)，改用广播/扫描兜底:%s\n", label.c_str(), err.c_str());
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, "socket");
  reuseAddrControl(fd);
  // Each interface has its own socket bound to the same group address and port, so sharing must be
  // allowed before bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in group = multicastAddr();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0) return fail(fd, "bind");
  ip_mreqn mreq{};
  mreq.imr_multiaddr = group.sin_addr;
  mreq.imr_address.s_addr = htonl(INADDR_ANY);
  if (iface) {
    mreq.imr_ifindex = static_cast<int>(::if_nametoindex(iface->name.c_str()));
    // Index 0 means no such interface, for instance one that vanished since it was listed. Joining
    // with 0 would leave the choice of interface to the kernel.
    if (mreq.imr_ifindex == 0) return fail(fd, "join");
  }
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return fail(fd, "join");
  auto s = std::make_shared<ListenSock>(fd, true, iface ? iface->name : std::string());
  if (!registerMulticastConn(s, gen)) {
    ::close(fd);
    return;
  }
  readLoop(s);
}

template <class F>
void Beacon::spawnListener(F f) {
  // Counted before the thread exists, so stats() never sees a running listener uncounted. threads_
  // needs no lock of its own here, as start() holds the run lock.
  ++listeners_;
  threads_.emplace_back([this, f = std::move(f)] {
    f();
    --listeners_;
  });
}

// Returns as soon as the threads are spawned. There is one broadcast listener, plus one group
// listener per multicast interface, or a single one on the default interface when
// multicastIfaces() finds none.
void Beacon::multicastListenLoop(unsigned long long gen) {
  if (!options_.listeners) return;
  spawnListener([this, gen] { listenBroadcastUDP(gen); });
  std::vector<NetIface> ifaces = multicastIfaces();
  if (ifaces.empty()) {
    spawnListener([this, gen] { listenMulticastOn(std::nullopt, gen); });
    return;
  }
  for (const NetIface& i : ifaces) {
    if (!i.multicast) continue;
    spawnListener([this, gen, i] { listenMulticastOn(i, gen); });
  }
}

// Any exception yields no beacon at all. The strict handler makes dump() throw on text that is not
// valid UTF-8, such as a badly encoded name.
std::optional<std::string> selfBeacon() {
  try {
    nlohmann::ordered_json j;
    j["service"] = "VeltoSend";
    j["proto"] = 1;
    j["id"] = deviceID();
    j["name"] = computerName();
    j["os"] = platform::kOSName;
    j["kind"] = "desktop";
    j["port"] = 8899;
    if (auto keys = programDeviceKeys()) {
      j["device_key"] = keys->publicKeyString();
      // Left out when the port is 0. Receivers built on handleBeaconPacket use the key only when
      // tls_port is present too.
      if (int port = servingTlsPort()) j["tls_port"] = port;
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (...) {
    return std::nullopt;
  }
}

sockaddr_in multicastAddr() { return v4Addr(groupIP(), kBeaconPort); }

std::optional<IPv4> ifacePrivateV4(const NetIface& iface) {
  for (const IfaceAddr& a : iface.addrs) {
    if (a.mask.empty()) continue;
    auto ip = toIPv4(a.ip);
    if (!ip || !isPrivateIPv4(*ip)) continue;
    if ((*ip)[0] == 169 && (*ip)[1] == 254) continue;
    return ip;
  }
  return std::nullopt;
}

// The multicast flag is not tested here; callers skip interfaces without it themselves.
std::vector<NetIface> multicastIfaces() {
  std::vector<NetIface> out;
  for (NetIface& i : listInterfaces())
    if (ifacePassesFilter(i) && ifacePrivateV4(i)) out.push_back(std::move(i));
  return out;
}

// Takes effect only when called before bind.
void reuseAddrControl(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Without this option the kernel refuses a send to a broadcast address.
void setSocketBroadcast(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
}

void Beacon::send() {
  std::optional<std::string> payload = selfBeacon();
  if (!payload) return;
  const BeaconSink& sink = options_.sink;
  std::vector<NetIface> ifaces = multicastIfaces();
  sockaddr_in group = multicastAddr();
  int groupSent = 0;
  if (!ifaces.empty()) {
    for (const NetIface& i : ifaces) {
      if (!i.multicast) continue;
      // Has a value: multicastIfaces() keeps only interfaces for which this lookup succeeds.
      IPv4 local = *ifacePrivateV4(i);
      if (sink) {
        sink({BeaconSend::Group, i.name, local, groupIP(), *payload});
        ++groupSent;
        continue;
      }
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      // Binding to the interface's address makes it the source address, which is what receivers
      // record as the peer. Port 0 lets the kernel pick a free one.
      sockaddr_in from = v4Addr(local, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        continue;
      }
      ip_mreqn mif{};
      mif.imr_address = from.sin_addr;
      mif.imr_ifindex = static_cast<int>(::if_nametoindex(i.name.c_str()));
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
      // Loopback brings our own beacon back to the group listeners on this computer, which is how
      // readLoop learns that multicast works.
      int ttl = 2, loop = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
      if (sendTo(fd, *payload, group)) ++groupSent;
      ::close(fd);
    }
  } else if (sink) {
    sink({BeaconSend::DefaultRoute, "", IPv4{}, groupIP(), *payload});
    ++groupSent;
  } else {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // Connecting a UDP socket sends nothing; it makes the kernel choose the route and source
      // address for the group.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) == 0 &&
          ::send(fd, payload->data(), payload->size(), MSG_NOSIGNAL) >= 0)
        ++groupSent;
      ::close(fd);
    }
  }

  std::vector<IPv4> bcasts = lanBroadcasts();
  if (!bcasts.empty()) {
    if (sink) {
      for (const IPv4& b : bcasts) sink({BeaconSend::Broadcast, "", IPv4{}, b, *payload});
    } else {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        setSocketBroadcast(fd);
        for (const IPv4& b : bcasts) sendTo(fd, *payload, v4Addr(b, kBeaconPort));
        ::close(fd);
      }
    }
  }
  // Counts passes, not datagrams: a pass in which every send failed still adds one, while a pass
  // without a payload returned earlier.
  ++sent_;
  if (diag()) diag()->beaconSent(groupSent);
}

BeaconPacket handleBeaconPacket(PeerRegistry& peers, std::string_view data, const std::string& sender,
                                std::string* nameOut) {
  constexpr BeaconPacket kDropped = BeaconPacket::Dropped;
  if (data.empty() || sender.empty()) return kDropped;
  if (data.size() > kBeaconReadBuffer) return kDropped;
  // Parsing without exceptions: malformed input gives a discarded value, tested next.
  json j = json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kDropped;
  // Decoding into the packet: a known key of the wrong type fails it; null
  // leaves the field empty; other keys are ignored.
  std::string service, id, name, os, kind;
  long long proto = 0;
  for (auto& [key, field] : {std::pair<const char*, std::string*>{"service", &service},
                             {"id", &id}, {"name", &name}, {"os", &os}, {"kind", &kind}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return kDropped;
    *field = it->get<std::string>();
  }
  // Both must be integers if present, but only the value of proto is used. An unsigned value other
  // than 1 becomes 0, so a huge number is never squeezed into a signed one.
  for (const char* key : {"proto", "port"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return kDropped;
    if (std::strcmp(key, "proto") == 0)
      proto = it->is_number_unsigned() ? (it->get<unsigned long long>() == 1 ? 1 : 0) : it->get<long long>();
  }
  if (service != "VeltoSend" || proto != 1) return kDropped;
  // Tested before the registry is touched, so this computer does not list itself. A beacon without
  // an id cannot be recognised here and goes on as a peer's.
  if (!id.empty() && id == deviceID()) return BeaconPacket::Own;
  name = text::cleanLabel(name);  // the diagnostics show it too
  // The announced key, when it is one (anything else is ignored).
  PeerKey key;
  // A key counts only together with a tls_port and for a desktop, which an absent kind stands for.
  // Otherwise the empty key is passed on and the peer is still remembered.
  if (auto k = j.find("device_key"), port = j.find("tls_port");
      k != j.end() && k->is_string() && port != j.end() && (kind.empty() || kind == "desktop"))
    key = checkedPeerKey(k->get<std::string>(), jsonPort(*port));
  peers.remember(sender, name, kind.empty() ? "desktop" : kind, os, true, key);
  if (nameOut) *nameOut = name;
  return BeaconPacket::Peer;
}

void Beacon::start() {
  std::lock_guard run(runMu_);
  std::shared_ptr<StopSignal> stop;
  unsigned long long gen;
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    // A new signal for each run, since the last one stays closed. The sender holds its own
    // reference, so stop() can drop stop_ while the thread still waits on it.
    stop = std::make_shared<StopSignal>();
    stop_ = stop;
    // Set before the listeners are spawned; otherwise registerMulticastConn would turn them away.
    running_ = true;
    gen = ++generation_;
  }
  multicastListenLoop(gen);
  ++senders_;
  threads_.emplace_back([this, stop] {
    // The first beacon goes out at once; the wait comes after it and ends early when the signal
    // closes.
    do {
      send();
    } while (!stop->wait(options_.interval));
    --senders_;
  });
}

void Beacon::stop() {
  std::lock_guard run(runMu_);
  std::vector<std::shared_ptr<ListenSock>> socks;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    stop_->close();
    stop_.reset();
    // Taking the list and clearing running_ under one lock leaves no gap: a socket is either in
    // this list or refused on registering.
    socks.swap(socks_);
    running_ = false;
    if (diag()) diag()->beaconListenersClosed();
  }
  for (auto& s : socks) s->stop();
  // A listener that had not registered its socket yet finds the run over and
  // closes it itself; the sender wakes on the closed signal.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

BeaconStats Beacon::stats() const {
  BeaconStats s;
  {
    std::lock_guard lk(mu_);
    s.active = running_;
    s.generation = generation_;
    s.sockets = static_cast<int>(socks_.size());
  }
  // These counters are atomics read outside the lock, so they may be slightly newer than the
  // fields copied above.
  s.senders = senders_;
  s.listeners = listeners_;
  s.sent = sent_;
  return s;
}

}  // namespace vs
