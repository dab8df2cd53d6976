#include "discovery/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/devicekey.h"
#include "core/identity.h"
#include "core/http/router.h"
#include "discovery/diagnostics.h"
#include "discovery/netif.h"
#include "discovery/peers.h"
#include "platform/platform.h"

namespace vs {

// ---------------------------------------------------------------------------
// Names and TXT strings

std::string mdnsInstanceNameFor(const std::string& computerName, const std::string& localIP) {
  // Every byte of a multi-byte UTF-8 sequence is >= 0x80, so dropping those
  // bytes drops exactly the non-ASCII code points.
  std::string s;
  for (unsigned char c : computerName) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      s += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      s += static_cast<char>(c - 'A' + 'a');
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      s += '-';
    }
  }
  size_t b = s.find_first_not_of('-');
  s = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of('-') - b + 1);
  for (size_t p; (p = s.find("--")) != std::string::npos;) s.erase(p, 1);
  if (s.empty()) {
    s = localIP;
    std::replace(s.begin(), s.end(), '.', '-');
  }
  return "veltosend-" + s.substr(0, 40);
}

std::string mdnsInstanceName() {
  std::string name = computerName();
  // localIP() enumerates the interfaces: only ask when the name gives nothing.
  std::string probe = mdnsInstanceNameFor(name, "");
  if (probe.size() > std::string("veltosend-").size()) return probe;
  return mdnsInstanceNameFor(name, localIP());
}

std::vector<std::string> mdnsTXT(const std::string& computerName) {
  std::vector<std::string> txt{"VeltoSend", "name=" + computerName, std::string("os=") + platform::kOSName};
  if (auto keys = programDeviceKeys()) {
    txt.push_back("key=" + keys->publicKeyString());
    if (int port = servingTlsPort()) txt.push_back("tls_port=" + std::to_string(port));
  }
  return txt;
}

std::optional<MDNSSighting> mdnsSighting(const MDNSEntry& e) {
  const std::string& ip = e.ipv4;
  if (ip.empty() || ip.rfind("127.", 0) == 0 || http::isLoopbackIP(ip) || isSelfIP(ip)) return std::nullopt;
  MDNSSighting s;
  s.ip = ip;
  std::string key;
  long long tlsPort = 0;
  for (const std::string& t : e.txt) {
    if (t.rfind("key=", 0) == 0) {
      key = t.substr(4);
    } else if (t.rfind("tls_port=", 0) == 0) {
      const std::string v = t.substr(9);
      tlsPort = !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos ? std::stoll(v) : 0;
    } else if (t.rfind("name=", 0) == 0) {
      s.name = t.substr(5);
    } else if (t.rfind("os=", 0) == 0) {
      s.os = t.substr(3);
    } else if (t == "kind=phone" || t == "kind=desktop") {
      s.kind = t.substr(5);
    }
  }
  if (s.name.empty()) {
    s.name = e.hostName;
    if (!s.name.empty() && s.name.back() == '.') s.name.pop_back();
  }
  if (s.kind.empty()) s.kind = "desktop";
  if (s.kind == "desktop") s.key = checkedPeerKey(key, tlsPort);
  return s;
}

// ---------------------------------------------------------------------------
// Advertising

// The advertiser's state. `mu` serialises the public operations and guards
// the creation of `poll`; every other field is also touched by Avahi's
// callbacks, which run on the poll thread with the poll's lock held, so those
// fields are guarded by that lock (taken after `mu`, never before it).
struct MDNSAdvertiser::State {
  DiscoveryDiagnostics* diag = nullptr;  // set once at construction
  std::mutex mu;
  AvahiThreadedPoll* poll = nullptr;

  AvahiClient* client = nullptr;
  AvahiClient* dead = nullptr;        // a failed client, freed by the reconnect timer
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* reconnect = nullptr;
  bool wanted = false;                // between start and stop
  std::string name;                   // the instance name to publish
  std::string computer;               // the value of the name TXT
  std::string registered;             // established instance name; empty when none
  bool failureLogged = false;         // one log line per start attempt
  std::string lastError;              // why there is no client
  bool renamed = false;               // a collision moved us to an alternative name since start
  // The host name the daemon advertises ("desk.local"), read by every
  // request's host check: its own lock, never the poll's.
  std::mutex hostMu;
  std::string hostFQDN;
};

namespace {

using Advertiser = MDNSAdvertiser::State;

constexpr int kReconnectMs = 3000;

void logStartFailure(Advertiser& a, const char* error) {
  if (a.failureLogged) return;
  a.failureLogged = true;
  std::printf("[VeltoSend] dns-sd 启动失败: %s\n", error);
  std::fflush(stdout);
}

// A failure, told to the diagnostics every time and logged once per start.
// daemonMissing: the daemon (or the bus to it) cannot be reached.
void noteFailure(Advertiser& a, const std::string& error, bool daemonMissing) {
  if (a.diag) a.diag->mdnsFailed(error, daemonMissing);
  logStartFailure(a, error.c_str());
}

void publish(Advertiser& a);
void connectClient(Advertiser& a);

void onReconnectTimer(AvahiTimeout* t, void* ud) {
  auto& a = *static_cast<Advertiser*>(ud);
  avahi_threaded_poll_get(a.poll)->timeout_free(t);
  a.reconnect = nullptr;
  if (a.dead) {
    avahi_client_free(a.dead);
    a.dead = nullptr;
  }
  if (!a.client && a.wanted) connectClient(a);
}

void scheduleReconnect(Advertiser& a, int ms) {
  if (a.reconnect) return;
  timeval tv;
  avahi_elapse_time(&tv, ms, 0);
  const AvahiPoll* api = avahi_threaded_poll_get(a.poll);
  a.reconnect = api->timeout_new(api, &tv, onReconnectTimer, &a);
}

void onGroupState(AvahiEntryGroup* g, AvahiEntryGroupState state, void* ud) {
  auto& a = *static_cast<Advertiser*>(ud);
  if (g != a.group) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      a.registered = a.name;
      a.failureLogged = false;
      if (a.diag) a.diag->mdnsRegistered(a.name, a.renamed);
      std::printf("[VeltoSend] mDNS 已广播(Avahi): %s\n", a.name.c_str());
      std::fflush(stdout);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Another host holds the name: take Avahi's alternative ("name #2").
      char* alt = avahi_alternative_service_name(a.name.c_str());
      std::printf("[VeltoSend] mDNS 名称冲突, 改用: %s\n", alt);
      std::fflush(stdout);
      a.name = alt;
      avahi_free(alt);
      a.registered.clear();
      a.renamed = true;
      publish(a);
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      a.registered.clear();
      noteFailure(a, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))), false);
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

void onClientState(AvahiClient* c, AvahiClientState state, void* ud) {
  auto& a = *static_cast<Advertiser*>(ud);
  if (a.dead == c) return;
  a.client = c;  // also set when this runs inside avahi_client_new
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING: {
      const char* fqdn = avahi_client_get_host_name_fqdn(c);
      {
        std::lock_guard lk(a.hostMu);
        a.hostFQDN = fqdn ? fqdn : "";
      }
      if (a.wanted) publish(a);
      break;
    }
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is being (re)negotiated: publish again once running.
      if (a.group) avahi_entry_group_reset(a.group);
      a.registered.clear();
      break;
    case AVAHI_CLIENT_CONNECTING:
      a.registered.clear();
      if (a.wanted) noteFailure(a, avahi_strerror(AVAHI_ERR_NO_DAEMON), true);
      break;
    case AVAHI_CLIENT_FAILURE:
      // The daemon went away (or the bus did): this client is finished. A new
      // one waits for the daemon to come back.
      a.registered.clear();
      {
        std::lock_guard lk(a.hostMu);
        a.hostFQDN.clear();
      }
      a.lastError = avahi_strerror(avahi_client_errno(c));
      if (a.wanted) noteFailure(a, a.lastError, true);
      a.group = nullptr;  // freed with the client
      a.client = nullptr;
      a.dead = c;
      scheduleReconnect(a, 0);
      break;
  }
}

// Creates the client; with AVAHI_CLIENT_NO_FAIL it waits for the daemon by
// itself. It fails only without a reachable system bus: try again later.
void connectClient(Advertiser& a) {
  int err = 0;
  AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(a.poll), AVAHI_CLIENT_NO_FAIL, onClientState, &a, &err);
  if (!c) {
    a.client = nullptr;
    a.lastError = avahi_strerror(err);
    if (a.wanted) noteFailure(a, a.lastError, true);
    scheduleReconnect(a, kReconnectMs);
    return;
  }
  a.client = c;
}

AvahiStringList* txtList(const std::string& computer) {
  // Adding prepends, and the list goes on the wire last element first: adding
  // in order keeps the order on the wire.
  AvahiStringList* l = nullptr;
  for (const std::string& t : mdnsTXT(computer))
    l = avahi_string_list_add_arbitrary(l, reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return l;
}

// (Re)publishes the service under a.name; nothing happens until the client
// runs (the client callback calls this again then).
void publish(Advertiser& a) {
  a.registered.clear();
  if (!a.client || avahi_client_get_state(a.client) != AVAHI_CLIENT_S_RUNNING) return;
  if (!a.group) {
    a.group = avahi_entry_group_new(a.client, onGroupState, &a);
    if (!a.group) {
      noteFailure(a, avahi_strerror(avahi_client_errno(a.client)), false);
      return;
    }
  } else {
    avahi_entry_group_reset(a.group);
  }
  AvahiStringList* txt = txtList(a.computer);
  int ret = 0;
  for (int attempt = 0; attempt < 20; attempt++) {
    ret = avahi_entry_group_add_service_strlst(a.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               a.name.c_str(), kMDNSServiceType, kMDNSDomain, nullptr, kMDNSPort,
                                               txt);
    if (ret != AVAHI_ERR_COLLISION) break;
    char* alt = avahi_alternative_service_name(a.name.c_str());
    a.name = alt;
    avahi_free(alt);
    a.renamed = true;
    avahi_entry_group_reset(a.group);
  }
  avahi_string_list_free(txt);
  if (ret == 0) ret = avahi_entry_group_commit(a.group);
  if (ret < 0) noteFailure(a, avahi_strerror(ret), false);
}

}  // namespace

MDNSAdvertiser::MDNSAdvertiser(DiscoveryDiagnostics* diagnostics) : state_(std::make_unique<State>()) {
  state_->diag = diagnostics;
}

MDNSAdvertiser::~MDNSAdvertiser() {
  Advertiser& a = *state_;
  std::lock_guard lk(a.mu);
  if (!a.poll) return;
  // Once the poll thread has stopped no callback runs: the clients (with
  // their entry group, which withdraws the advertisement), the timer and the
  // poll can go.
  avahi_threaded_poll_stop(a.poll);
  if (a.client) avahi_client_free(a.client);
  if (a.dead) avahi_client_free(a.dead);
  avahi_threaded_poll_free(a.poll);
}

void MDNSAdvertiser::start() {
  std::string name = mdnsInstanceName();
  if (localIPs().empty()) {
    std::printf("[VeltoSend] mDNS 跳过：拿不到本机 IP\n");
    std::fflush(stdout);
    return;
  }
  std::string computer = computerName();
  Advertiser& a = *state_;
  std::lock_guard lk(a.mu);
  if (!a.poll) {
    a.poll = avahi_threaded_poll_new();
    if (!a.poll || avahi_threaded_poll_start(a.poll) < 0) {
      if (a.poll) avahi_threaded_poll_free(a.poll);
      a.poll = nullptr;
      std::printf("[VeltoSend] dns-sd 启动失败: %s\n", avahi_strerror(AVAHI_ERR_NO_MEMORY));
      std::fflush(stdout);
      return;
    }
  }
  avahi_threaded_poll_lock(a.poll);
  a.wanted = true;
  a.name = name;
  a.computer = computer;
  a.failureLogged = false;
  a.renamed = false;
  if (a.client) {
    publish(a);
    if (avahi_client_get_state(a.client) == AVAHI_CLIENT_CONNECTING)
      noteFailure(a, avahi_strerror(AVAHI_ERR_NO_DAEMON), true);
  } else if (!a.reconnect) {
    connectClient(a);
  } else {
    noteFailure(a, a.lastError, true);
  }
  avahi_threaded_poll_unlock(a.poll);
}

void MDNSAdvertiser::restart() { start(); }

void MDNSAdvertiser::stop() {
  Advertiser& a = *state_;
  std::lock_guard lk(a.mu);
  if (!a.poll) return;
  avahi_threaded_poll_lock(a.poll);
  a.wanted = false;
  a.registered.clear();
  if (a.group) avahi_entry_group_reset(a.group);
  if (a.diag) a.diag->mdnsWithdrawn();
  avahi_threaded_poll_unlock(a.poll);
}

std::string MDNSAdvertiser::registeredName() const {
  Advertiser& a = *state_;
  std::lock_guard lk(a.mu);
  if (!a.poll) return {};
  avahi_threaded_poll_lock(a.poll);
  std::string name = a.registered;
  avahi_threaded_poll_unlock(a.poll);
  return name;
}

std::string MDNSAdvertiser::hostName() const {
  Advertiser& a = *state_;
  std::lock_guard lk(a.hostMu);
  return a.hostFQDN;
}

// ---------------------------------------------------------------------------
// Browsing

namespace {

// Shared between the poll thread (producer, under the poll lock) and the
// caller of browseMDNS (consumer).
struct BrowseRun {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MDNSEntry> entries;
  bool failed = false;
  AvahiClient* client = nullptr;
};

void pushEntry(BrowseRun& run, MDNSEntry e) {
  {
    std::lock_guard lk(run.mu);
    run.entries.push_back(std::move(e));
  }
  run.cv.notify_one();
}

void failRun(BrowseRun& run) {
  {
    std::lock_guard lk(run.mu);
    run.failed = true;
  }
  run.cv.notify_one();
}

void onResolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                const char*, const char*, const char* host, const AvahiAddress* addr, uint16_t port,
                AvahiStringList* txt, AvahiLookupResultFlags, void* ud) {
  auto& run = *static_cast<BrowseRun*>(ud);
  if (event == AVAHI_RESOLVER_FOUND) {
    MDNSEntry e;
    e.instance = name ? name : "";
    e.hostName = host ? host : "";
    e.port = port;
    if (addr && addr->proto == AVAHI_PROTO_INET) {
      char buf[AVAHI_ADDRESS_STR_MAX];
      if (avahi_address_snprint(buf, sizeof buf, addr)) e.ipv4 = buf;
    }
    // The resolver's list comes in the order of the wire.
    for (AvahiStringList* p = txt; p; p = avahi_string_list_get_next(p))
      e.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(p)),
                         avahi_string_list_get_size(p));
    pushEntry(run, std::move(e));
  }
  avahi_service_resolver_free(r);
}

void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
              const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* ud) {
  auto& run = *static_cast<BrowseRun*>(ud);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      // A resolver that cannot be created is one instance less, not an error.
      avahi_service_resolver_new(run.client, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                 AvahiLookupFlags(0), onResolved, &run);
      break;
    case AVAHI_BROWSER_FAILURE:
      failRun(run);
      break;
    default:
      break;
  }
}

void onBrowseClient(AvahiClient*, AvahiClientState state, void* ud) {
  if (state == AVAHI_CLIENT_FAILURE) failRun(*static_cast<BrowseRun*>(ud));
}

}  // namespace

Error browseMDNS(const std::string& type, std::chrono::milliseconds timeout,
                 const std::function<void(const MDNSEntry&)>& onEntry) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  AvahiThreadedPoll* poll = avahi_threaded_poll_new();
  if (!poll) return Error(avahi_strerror(AVAHI_ERR_NO_MEMORY));
  BrowseRun run;
  int err = 0;
  // Without NO_FAIL: when there is no daemon, the pass ends at once.
  run.client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), onBrowseClient, &run, &err);
  if (!run.client) {
    avahi_threaded_poll_free(poll);
    return Error(avahi_strerror(err));
  }
  AvahiServiceBrowser* browser = avahi_service_browser_new(run.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                                           kMDNSDomain, AvahiLookupFlags(0), onBrowse, &run);
  if (!browser) {
    Error e(avahi_strerror(avahi_client_errno(run.client)));
    avahi_client_free(run.client);
    avahi_threaded_poll_free(poll);
    return e;
  }
  if (avahi_threaded_poll_start(poll) < 0) {
    avahi_client_free(run.client);
    avahi_threaded_poll_free(poll);
    return Error("avahi poll thread");
  }

  auto deliverUntil = [&](bool untilDeadline) {
    for (;;) {
      std::unique_lock lk(run.mu);
      if (untilDeadline) {
        run.cv.wait_until(lk, deadline, [&] { return !run.entries.empty() || run.failed; });
      }
      if (run.entries.empty()) return;
      MDNSEntry e = std::move(run.entries.front());
      run.entries.pop_front();
      lk.unlock();
      onEntry(e);
      if (untilDeadline && std::chrono::steady_clock::now() >= deadline) return;
    }
  };
  deliverUntil(true);
  // The query ends: stop the thread, free browser, resolvers and client,
  // then hand over what arrived before the end.
  avahi_threaded_poll_stop(poll);
  avahi_client_free(run.client);
  avahi_threaded_poll_free(poll);
  deliverUntil(false);
  std::lock_guard lk(run.mu);
  return run.failed ? Error("mDNS browse failed") : Error();
}

Error browseLANPeersOnce(PeerRegistry& peers, int* found) {
  int n = 0;
  Error err = browseMDNS(kMDNSServiceType, std::chrono::milliseconds(2500), [&peers, &n](const MDNSEntry& e) {
    auto s = mdnsSighting(e);
    if (!s) return;
    ++n;
    peers.remember(s->ip, s->name, s->kind, s->os, true, s->key);
    peers.refineInBackground(s->ip);
  });
  if (found) *found = n;
  return err;
}

}  // namespace vs
