// Start-up: brings the subsystems up in a fixed order and then hands the main
// thread to the desktop shell (or waits for a signal when there is none).
#include "app/program.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "app/routes.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/http/content.h"
#include "core/lifecycle.h"
#include "core/notice.h"
#include "discovery/discovery.h"
#include "discovery/mdns.h"
#include "discovery/netif.h"
#include "discovery/peers.h"
#include "platform/platform.h"
#include "relay/wan.h"
#include "send/sendtarget.h"
#include "store/disk.h"
#include "store/naming.h"
#include "store/receive.h"

namespace vs {


int runProgram(const char* argv0, const ProgramOptions& options) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  platform::recordStartPath(argv0);

  const char* after = std::getenv("VELTOSEND_AFTER_UPDATE");
  if (after && std::strcmp(after, "1") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));

  setLocalIPProvider([] { return localIP(); });
  http::setMimeLookup([](const std::string& name) { return mimeTypeByExt(nameExt(name)); });
  setRecvDirChangedHook([] { setupDirs(); });
  setUploadStoredHook([] { invalidateStorageCache(); });
  setMDNSHooks({restartMDNS, browseLANPeersOnce, stopMDNS});
  setRelayRowsProvider(relayDeviceRows);
  // The service objects live as long as the process: this function does not
  // return once the server runs. Items for a paired device ("wan:" targets)
  // go through the relay.
  SendService send([](ByteStream& in, const std::string& name, long long size, const SendTarget& t) {
    std::string shown;
    return sendViaRelay(t.ip, t.name, name, in, size, shown);
  });
  ReceiveRecords records;
  ShareArea share;
  WebServices services{send, records, share};
  // Items fetched from the relay are received like uploads.
  setWanItemStore([&records](ByteStream& body, const std::string& name) {
    return saveUploadStream(records, body, name, "wan");
  });

  loadConfig();
  setupDirs();
  setupSignalCleanup([] { stopDiscovery(); });
  platform::removeOldAutostartEntry();
  ensureDeviceIdentity();
  if (options.beforeStart) options.beforeStart();

  auto router = std::make_shared<http::Router>();
  Error err = startHTTP([router, &options, &services] {
    *router = buildMux(services);
    if (options.extraRoutes) options.extraRoutes(*router, services);
    return HttpApp{peerMiddleware([router](http::Request& q, http::Response& s) { router->serve(q, s); }),
                   [router](const std::string& path) { return router->bodyLimitFor(path); }};
  });
  if (err) {
    notify("维托速递", "启动失败: " + err.message());
    std::fprintf(stderr, "启动失败: %s\n", err.message().c_str());
    return 1;
  }
  // The port is ours: staging files of an interrupted run can go.
  cleanStaleStaging();

  startDiscovery();
  startWanLoops(options.relayPeriod);

  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    notify("维托速递", "已在运行, 手机可自动发现此电脑");
  }).detach();

  if (options.desktopShell && platform::displayAvailable()) {
    // The shell ends the process itself; should its loop return, the serving
    // threads are not waited for.
    int status = options.desktopShell(services, [] { stopDiscovery(); });
    std::fflush(stdout);
    _exit(status);
  }
  std::printf("[VeltoSend] running without the desktop shell; web UI at http://127.0.0.1:8899/ui\n");
  for (;;) pause();
}

}  // namespace vs
