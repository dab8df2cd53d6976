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
#include "core/events.h"
#include "core/identity.h"
#include "core/http/content.h"
#include "core/http/server.h"
#include "core/lifecycle.h"
#include "core/notice.h"
#include "discovery/discovery.h"
#include "discovery/hostnames.h"
#include "discovery/mdns.h"
#include "discovery/netif.h"
#include "platform/platform.h"
#include "relay/wan.h"
#include "send/sendtarget.h"
#include "store/naming.h"
#include "store/receive.h"
#include "update/install.h"
#include "update/update.h"
#include "webui/middleware.h"
#include "webui/ui_api.h"

namespace vs {


int runProgram(const char* argv0, const ProgramOptions& options) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  platform::recordStartPath(argv0);
  // On the clock file times are taken from (see removeStaleAtomicTemps).
  const long long startedAt = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }();

  const char* after = std::getenv("VELTOSEND_AFTER_UPDATE");
  if (after && std::strcmp(after, "1") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));

  // SIGTERM and SIGINT end the program through its shutdown below: they only
  // ask (the shell leaves its loop, the main thread stops waiting).
  blockStopSignals();
  StopSignal quitting;
  SignalWatch signals([&quitting](int) {
    quitting.close();
    quitRequestSignal().tryPut();
  });

  setLocalIPProvider([] { return localIP(); });
  http::setMimeLookup([](const std::string& name) { return mimeTypeByExt(nameExt(name)); });
  setRecvDirChangedHook([] { setupDirs(); });
  // The service objects, in the order they are made; they go in the reverse
  // order when this function returns.
  FolderListings listings;
  ShareArea share(listings);
  ReceiveRecords records(&listings);
  // Items fetched from the relay are received like uploads; the device list
  // shows the paired devices.
  // What the discovery paths and the relay's presence calls have seen, for
  // the page's "why is nothing found?".
  DiagnosticsOptions diagnosticsOptions;
  diagnosticsOptions.thresholds = options.diagnostics;
  DiscoveryDiagnostics diagnostics(std::move(diagnosticsOptions));
  RelayClient relay([&records](ByteStream& body, const std::string& name) {
    return saveUploadStream(records, body, name, "wan");
  }, RelayClientOptions{.pollPeriod = options.relayPeriod,
                        .presenceReport = [&diagnostics](const RelayPresenceReport& r) {
                          diagnostics.relayPresence(r);
                        }});
  PeerRegistry peers(options.peers);
  peers.setRelayRowsProvider([&relay] { return relay.deviceRows(); });
  MDNSAdvertiser advertiser(&diagnostics);
  // The names a request's Host may give this computer: its addresses (kept,
  // and enumerated again on a network change), localhost, the mDNS host name
  // and the names the user added.
  HostNames::Sources hostSources;
  hostSources.mdnsHost = [&advertiser] { return advertiser.hostName(); };
  HostNames hostNames(std::move(hostSources));
  DiscoveryOptions discoveryOptions = options.discovery;
  discoveryOptions.diagnostics = &diagnostics;
  Discovery discovery(peers,
                      {[&advertiser, &hostNames] {
                         hostNames.refresh();
                         advertiser.restart();
                       },
                       [&peers, &diagnostics] {
                         int found = 0;
                         Error err = browseLANPeersOnce(peers, &found);
                         diagnostics.mdnsBrowsed(found, err.message());
                       },
                       [&advertiser] { advertiser.stop(); }},
                      std::move(discoveryOptions));
  // Items for a paired device ("wan:" targets) go through the relay.
  SendService send(peers, share, [&relay](ByteStream& in, const std::string& name, long long size, const SendTarget& t) {
    std::string shown;
    return relay.sendItem(t.ip, t.name, name, in, size, shown);
  });
  // Browsers elsewhere on the LAN ask before they use the page.
  BrowserAccess access;
  // The page's snapshots by version, for pages that ask only for changes.
  StateVersions states;
  WebServices services{listings, send, records, share, discovery, relay, access, states, diagnostics};
  // The HTTP server, once it runs (its handler uses the services above).
  std::unique_ptr<http::Server> httpServer;
  Updater::Options updates;
  updates.runningPath = [] { return platform::executablePath(); };
  updates.install = [&discovery, &httpServer](const std::string& package, const std::string&, bool archive) {
    return applyDownloadedUpdate(package, platform::executablePath(), archive, [&discovery, &httpServer] {
      // Peers stop reaching this instance and the port is free for the new one.
      discovery.stop();
      if (httpServer) httpServer->close();
    });
  };
  updates.changed = [] { notifyUIEvent(); };
  Updater updater(std::move(updates));
  setUpdateHooks({[&updater] { return updater.stateJSON(); }, [&updater] { updater.checkAndUpdate(); }});

  loadConfig();
  setupDirs();
  platform::removeOldAutostartEntry();
  ensureDeviceIdentity();
  if (options.beforeStart) options.beforeStart();

  auto router = std::make_shared<http::Router>();
  bool handedOver = false;
  Error err = startHTTP(httpServer, [router, &options, &services, &peers, &diagnostics, &hostNames] {
    *router = buildMux(services);
    if (options.extraRoutes) options.extraRoutes(*router, services);
    router->setHostCheck([&hostNames](std::string_view host) { return hostNames.namesThisComputer(host); });
    // A request whose Host names someone else is refused before anything
    // notes its sender.
    http::Handler chain = diagnosticsMiddleware(diagnostics,
        peerMiddleware(peers, [router](http::Request& q, http::Response& s) { router->dispatch(q, s); }));
    return HttpApp{[router, chain](http::Request& q, http::Response& s) {
                     if (router->admitsHost(q, s)) chain(q, s);
                   },
                   [router](const std::string& path) { return router->bodyLimitFor(path); }};
  }, {}, &handedOver);
  if (handedOver) {
    std::fflush(stdout);
    return 0;  // the instance already running shows itself
  }
  if (err) {
    notify("维托速递", "启动失败: " + err.message());
    std::fprintf(stderr, "启动失败: %s\n", err.message().c_str());
    return 1;
  }
  // The port is ours: staging files of an interrupted run, a configuration
  // save it did not finish, and what an earlier update left beside the
  // executable, can go.
  cleanStaleStaging();
  files::removeStaleAtomicTemps(configPath(), startedAt);
  updater.cleanupOldUpdates();

  discovery.start();
  relay.startPolling();
  updater.startAutoUpdateLoop();

  // One-shot tasks of start-up, waited for at shutdown.
  TaskGroup startupTasks;
  // The received history is listed now, while the window and its page are
  // still on their way, so that the page's first snapshot does not wait for
  // a long history to be read file by file.
  startupTasks.run([&listings] {
    listings.encodeReceivedRows();
    listings.usedBytes(recvDir());
  });
  startupTasks.run([&quitting] {
    if (quitting.wait(std::chrono::milliseconds(800))) return;
    notify("维托速递", "已在运行, 手机可自动发现此电脑");
  });

  int status = -1;
  if (options.desktopShell && platform::displayAvailable()) {
    // Returns when the user quits from the tray or a signal asks the shell to
    // end; negative when no shell could run.
    status = options.desktopShell(services, [&discovery] { discovery.stop(); });
  }
  if (status < 0) {
    status = 0;
    std::printf("[VeltoSend] running without the desktop shell; web UI at http://127.0.0.1:8899/ui\n");
    while (!quitting.wait(std::chrono::hours(24))) {
    }
  }

  // Shutdown, the reverse of start-up: serving stops (no new request; open
  // connections' sockets are shut down, so an upload in flight ends and
  // removes its staging file; their threads are joined), then the update
  // loop, discovery, the tasks of start-up and of the desktop; the
  // configuration is saved last. The relay client's destructor ends its loop.
  std::printf("[VeltoSend] stopping\n");
  std::fflush(stdout);
  httpServer->stop();
  updater.stop();
  setUpdateHooks({});
  discovery.stop();
  startupTasks.close();
  endDesktopTasks();
  if (Error e = saveConfig()) std::fprintf(stderr, "[VeltoSend] configuration not saved: %s\n", e.message().c_str());
  std::printf("[VeltoSend] stopped\n");
  std::fflush(stdout);
  return status;
}

}  // namespace vs
