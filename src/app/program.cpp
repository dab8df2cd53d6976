// Start-up: brings the subsystems up in a fixed order and then hands the main
// thread to the desktop shell (or waits for a signal when there is none);
// shutdown: stops them and returns, the objects going in the reverse order
// of their creation.
#include "app/program.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "app/routes.h"
#include "base/tasks.h"
#include "base/files.h"
#include "core/config.h"
#include "core/devicekey.h"
#include "core/events.h"
#include "core/identity.h"
#include "core/http/content.h"
#include "core/http/server.h"
#include "core/http/tls.h"
#include "core/lifecycle.h"
#include "core/notice.h"
#include "discovery/discovery.h"
#include "discovery/hostnames.h"
#include "discovery/mdns.h"
#include "discovery/netif.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "relay/client.h"
#include "send/sendtarget.h"
#include "store/naming.h"
#include "store/receive.h"
#include "update/install.h"
#include "update/update.h"
#include "webui/middleware.h"
#include "webui/peer_api.h"
#include "webui/presenter.h"
#include "webui/ui_api.h"

namespace vs {

namespace {

// On the clock file times are taken from (see removeStaleAtomicTemps).
long long realtimeNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Line-buffered output, the start path, and the pause a restart after an
// update takes so that the old image has let go of the port.
bool startedByUpdate() {
  const char* after = std::getenv("VELTOSEND_AFTER_UPDATE");
  return after && std::strcmp(after, "1") == 0;
}

void prepareProcess(const char* argv0) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  platform::recordStartPath(argv0);
  if (startedByUpdate()) std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

// The seams the lower layers take their answers from.
void installSeams() {
  setLocalIPProvider([] { return localIP(); });
  http::setMimeLookup([](const std::string& name) { return mimeTypeByExt(nameExt(name)); });
  setRecvDirChangedHook([] { setupDirs(); });
}

// The configuration, the folders and this device's identity.
void loadState(const ProgramOptions& options, const RelayEvents& relayEvents) {
  loadConfig();
  setupDirs();
  platform::removeOldAutostartEntry();
  // Without keys the program still runs; items through the relay then go
  // in plain, as with a device that has none.
  if (Error e = loadProgramDeviceKeys())
    std::fprintf(stderr, "[VeltoSend] device keys unavailable: %s\n", e.message().c_str());
  ensureDeviceIdentity(relayEvents);
  if (options.beforeStart) options.beforeStart();
}

// The service objects, in the order they are made; they go in the reverse
// order when the program object does.
class Program {
 public:
  Program(const ProgramOptions& options, StopSignal& quitting, platform::DesktopPort& desktop, NoticeSystem& notices)
      : options_(options),
        quitting_(quitting),
        notices_(notices),
        share_(listings_),
        records_(&listings_),
        diagnostics_(diagnosticsOptions(options)),
        relay_(
            // Items fetched from the relay are received like uploads.
            relayItemStore(records_),
            RelayClientOptions{.pollPeriod = options.relayPeriod,
                               .presenceReport = [this](const RelayPresenceReport& r) {
                                 diagnostics_.relayPresence(r);
                               }}),
        peers_(options.peers),
        advertiser_(&diagnostics_),
        hostNames_(hostSources()),
        discovery_(peers_, discoveryHooks(), discoveryOptions(options)),
        // Items for a paired device ("wan:" targets) go through the relay.
        send_(peers_, share_,
              [this](ByteStream& in, const std::string& name, long long size, const SendTarget& t) {
                std::string shown;
                return relay_.sendItem(t.ip, t.name, name, in, size, shown);
              }),
        services_{listings_, send_, records_, share_, discovery_, relay_, access_, states_, diagnostics_, desktop},
        updater_(updaterOptions()) {
    presenter_.connect(services_);
    // The device list shows the paired devices.
    peers_.setRelayRowsProvider([this] { return relay_.deviceRows(); });
    services_.updates = {[this] { return updater_.stateJSON(); }, [this] { updater_.checkAndUpdate(); }};
    services_.sendFiles = [this](std::vector<std::string> paths) { sendFiles(std::move(paths)); };
  }

  // Files named on a command line, this start's or a later one's: sent one
  // after the other on a task, as the window sends what is dropped on it.
  void sendFiles(std::vector<std::string> paths) {
    if (paths.empty()) return;
    sendTasks_.run([this, paths = std::move(paths)] {
      for (const std::string& p : paths) {
        if (quitting_.closed()) return;
        Error err = send_.dispatchFile(p, p.substr(p.rfind('/') + 1));
        if (err) setUIHint("发给手机失败: " + err.message());
      }
      announceChange();
    });
  }

  const Presenter& presenter() const { return presenter_; }

  // Takes the port, or hands over to the instance already running there.
  Error startServing(bool& handedOver, bool& otherUser) {
    auto router = std::make_shared<http::Router>();
    HttpStartOptions start;
    start.handOver.files = options_.sendFiles;
    start.handOver.show = !options_.startHidden;
    return startHTTP(httpServer_, [this, router] {
      // The port is ours: a later start hands its files over with this key.
      if (Error e = writeHandOverKey())
        std::fprintf(stderr, "[VeltoSend] hand-over key not written: %s\n", e.message().c_str());
      *router = buildMux(services_);
      if (options_.extraRoutes) options_.extraRoutes(*router, services_);
      router->setHostCheck([this](std::string_view host) { return hostNames_.namesThisComputer(host); });
      // A request whose Host names someone else is refused before anything
      // notes its sender.
      http::Handler chain = diagnosticsMiddleware(
          diagnostics_, peerMiddleware(peers_, [router](http::Request& q, http::Response& s) { router->dispatch(q, s); }));
      HttpApp app{[router, chain](http::Request& q, http::Response& s) {
                    if (router->admitsHost(q, s)) chain(q, s);
                  },
                  [router](const std::string& path) { return router->bodyLimitFor(path); }};
      tlsApp_ = app;
      return app;
    }, start, &handedOver, &otherUser);
  }

  // The TLS listener other desktops push to: the same handler, for the
  // upload and the status record only. Without keys or the port, pushes to
  // this computer go in plain as before (and the port is not announced).
  void startTlsServing() {
    Error err;
    std::shared_ptr<http::TlsServerContext> ctx;
    if (auto identity = http::programTlsIdentity()) ctx = http::TlsServerContext::make(identity, &err);
    else err = Error("no device keys");
    if (ctx) {
      http::ServerOptions o;
      o.port = http::kTlsPort;
      o.tls = ctx;
      o.onServeError = [](const std::string& error) {
        std::printf("[VeltoSend] TLS server error: %s\n", error.c_str());
        std::fflush(stdout);
        setServingTlsPort(0);
      };
      HttpApp app = tlsListenerApp(tlsApp_);
      auto server = std::make_unique<http::Server>(o, nullptr);
      err = server->listen();
      if (!err) {
        server->setHandler(app.handler, app.bodyLimit);
        std::printf("[VeltoSend] TLS server listening on %s\n", server->listenAddress().c_str());
        std::fflush(stdout);
        server->start();
        setServingTlsPort(server->boundPort());
        tlsServer_ = std::move(server);
        return;
      }
    }
    std::printf("[VeltoSend] TLS server not started: %s\n", err.message().c_str());
    std::fflush(stdout);
  }

  // The port is ours: staging files of an interrupted run, a configuration
  // save it did not finish, and what an earlier update left beside the
  // executable, can go.
  void cleanUpEarlierRuns(long long startedAt) {
    cleanStaleStaging();
    files::removeStaleAtomicTemps(configPath(), startedAt);
    updater_.cleanupOldUpdates();
  }

  // The loops, and the one-shot tasks of start-up (waited for at shutdown).
  void startLoops() {
    discovery_.start();
    relay_.startPolling();
    updater_.startAutoUpdateLoop();
    // The received history is listed now, while the window and its page are
    // still on their way, so that the page's first snapshot does not wait for
    // a long history to be read file by file.
    startupTasks_.run([this] {
      listings_.encodeReceivedRows();
      listings_.usedBytes(recvDir());
    });
    startupTasks_.run([this] {
      if (quitting_.wait(std::chrono::milliseconds(800))) return;
      notify("维托速递", "已在运行, 手机可自动发现此电脑");
    });
  }

  // The main thread: the desktop shell's loop where there is a display and a
  // shell, else a wait for SIGTERM or SIGINT. Returns the exit status.
  int runMainThread() {
    int status = -1;
    if (options_.desktopShell && platform::displayAvailable()) {
      // Returns when the user quits from the tray or a signal asks the shell
      // to end; negative when no shell could run.
      status = options_.desktopShell(services_, [this] { discovery_.stop(); });
    }
    if (status >= 0) return status;
    std::printf("[VeltoSend] running without the desktop shell; web UI at http://127.0.0.1:8899/ui\n");
    while (!quitting_.wait(std::chrono::hours(24))) {
    }
    return 0;
  }

  // Shutdown, the reverse of start-up: serving stops (no new request; open
  // connections' sockets are shut down, so an upload in flight ends and
  // removes its staging file; their threads are joined), then the update
  // loop, discovery, the tasks of start-up and of the desktop; the
  // configuration is saved last. The relay client's destructor ends its loop.
  void shutDown() {
    std::printf("[VeltoSend] stopping\n");
    std::fflush(stdout);
    if (tlsServer_) {
      setServingTlsPort(0);
      tlsServer_->stop();
    }
    httpServer_->stop();
    sendTasks_.close();
    updater_.stop();
    discovery_.stop();
    startupTasks_.close();
    notices_.endTasks();
    if (Error e = saveConfig()) std::fprintf(stderr, "[VeltoSend] configuration not saved: %s\n", e.message().c_str());
    std::printf("[VeltoSend] stopped\n");
    std::fflush(stdout);
  }

 private:
  // What the discovery paths and the relay's presence calls have seen, for
  // the page's "why is nothing found?".
  static DiagnosticsOptions diagnosticsOptions(const ProgramOptions& options) {
    DiagnosticsOptions o;
    o.thresholds = options.diagnostics;
    return o;
  }
  // The names a request's Host may give this computer: its addresses (kept,
  // and enumerated again on a network change), localhost, the mDNS host name
  // and the names the user added.
  HostNames::Sources hostSources() {
    HostNames::Sources s;
    s.mdnsHost = [this] { return advertiser_.hostName(); };
    return s;
  }
  MDNSHooks discoveryHooks() {
    return {[this] {
              hostNames_.refresh();
              advertiser_.restart();
            },
            [this] {
              int found = 0;
              Error err = browseLANPeersOnce(peers_, &found);
              diagnostics_.mdnsBrowsed(found, err.message());
            },
            [this] { advertiser_.stop(); }};
  }
  DiscoveryOptions discoveryOptions(const ProgramOptions& options) {
    DiscoveryOptions o = options.discovery;
    o.diagnostics = &diagnostics_;
    return o;
  }
  Updater::Options updaterOptions() {
    Updater::Options u;
    u.runningPath = [] { return platform::executablePath(); };
    u.install = [this](const std::string& package, const std::string&, bool archive) {
      return applyDownloadedUpdate(package, platform::executablePath(), archive, [this] {
        // Peers stop reaching this instance and the port is free for the new one.
        discovery_.stop();
        if (tlsServer_) tlsServer_->close();
        if (httpServer_) httpServer_->close();
      });
    };
    u.changed = [] { notifyUIEvent(); };
    u.events = presenter_.updateEvents();
    return u;
  }

  const ProgramOptions& options_;
  StopSignal& quitting_;
  NoticeSystem& notices_;
  Presenter presenter_;  // the user's texts for what the services report
  FolderListings listings_;
  ShareArea share_;
  ReceiveRecords records_;
  DiscoveryDiagnostics diagnostics_;
  RelayClient relay_;
  PeerRegistry peers_;
  MDNSAdvertiser advertiser_;
  HostNames hostNames_;
  Discovery discovery_;
  SendService send_;
  // Browsers elsewhere on the LAN ask before they use the page.
  BrowserAccess access_;
  // The page's snapshots by version, for pages that ask only for changes.
  StateVersions states_;
  WebServices services_;
  // The HTTP server, once it runs (its handler uses the services above),
  // and the TLS listener beside it.
  std::unique_ptr<http::Server> httpServer_;
  HttpApp tlsApp_;
  std::unique_ptr<http::Server> tlsServer_;
  Updater updater_;
  TaskGroup startupTasks_;
  // The sends of files named on a command line.
  TaskGroup sendTasks_;
};

}  // namespace

int runProgram(const char* argv0, const ProgramOptions& options) {
  prepareProcess(argv0);
  const long long startedAt = realtimeNanos();
  // SIGTERM and SIGINT end the program through its shutdown: they only ask
  // (the shell leaves its loop, the main thread stops waiting).
  blockStopSignals();
  StopSignal quitting;
  // What the program asks of the desktop: the headless one until the shell
  // attaches its own.
  platform::DesktopPort desktop;
  // What the notices of every layer ask of it.
  NoticeSystem notices(desktop);
  NoticeSystemInstallation noticesInstalled(notices);
  // What wakes the page's event streams.
  UIEventBroker events;
  BrokerInstallation eventsInstalled(events);
  SignalWatch signals([&quitting, &desktop](int) {
    quitting.close();
    desktop.quit();
  });
  installSeams();

  Program program(options, quitting, desktop, notices);
  loadState(options, program.presenter().relayEvents());
  bool handedOver = false, otherUser = false;
  Error err = program.startServing(handedOver, otherUser);
  if (otherUser) {
    // Another user's instance holds the port: theirs is not asked to show
    // itself on their screen, and this start ends.
    const std::string text = "维托速递已由本机的另一位用户运行（端口 8899 已被占用），无法再为你启动。";
    const bool shown =
        options.desktopWarning && platform::displayAvailable() && options.desktopWarning("维托速递", text);
    if (!shown) std::fprintf(stderr, "[VeltoSend] %s\n", text.c_str());
    std::fflush(stdout);
    return 1;
  }
  if (handedOver) {
    std::fflush(stdout);
    if (err) {
      std::fprintf(stderr, "veltosend: the running program did not take the files: %s\n", err.message().c_str());
      return 1;
    }
    return 0;  // the instance already running shows itself
  }
  if (err) {
    notify("维托速递", "启动失败: " + err.message());
    std::fprintf(stderr, "启动失败: %s\n", err.message().c_str());
    // A version that does not come up after an update gives the executable's
    // path back to the one it replaced (kept as ".old" until now).
    if (startedByUpdate()) {
      if (Error r = restoreKeptExecutable(platform::executablePath()); !r)
        std::fprintf(stderr, "[VeltoSend] the version before the update is back in place\n");
    }
    return 1;
  }
  program.cleanUpEarlierRuns(startedAt);
  // Before the loops, which announce its port.
  program.startTlsServing();
  program.startLoops();
  program.sendFiles(options.sendFiles);
  const int status = program.runMainThread();
  program.shutDown();
  return status;
}

}  // namespace vs
