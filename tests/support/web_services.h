// The service objects a test hands to the web controllers, owned together so
// that a fixture declares them once (before its router, whose handlers use
// them).
#pragma once
#include <string>

#include "core/http/router.h"
#include "core/notice.h"
#include "platform/desktop.h"
#include "support/test_request.h"
#include "support/test_response.h"
#include "webui/presenter.h"
#include "webui/services.h"

namespace vs::testing {

// A GET through a router, from `remote` ("address:port"), with the reply
// flushed (its header sent); body() ends it.
inline TestResponse serveGET(const http::Router& router, const std::string& target, const std::string& remote) {
  TestRequest q("GET", target, {{"Host", "127.0.0.1:8899"}}, remote);
  TestResponse res;
  router.serve(q, res);
  res.flush();
  return res;
}

struct OwnedWebServices {
  // The services' events become the hint and toasts, as in the program.
  OwnedWebServices() { presenter.connect(services); }
  OwnedWebServices(const OwnedWebServices&) = delete;
  OwnedWebServices& operator=(const OwnedWebServices&) = delete;

  // The desktop the routes and the notices reach: headless until a test
  // attaches its own.
  platform::DesktopPort desktop;
  NoticeSystem notices{desktop};
  NoticeSystemInstallation noticesInstalled{notices};
  Presenter presenter;
  PeerRegistry peers;
  Discovery discovery{peers};
  FolderListings listings;
  ShareArea share{listings};
  SendService send{peers, share};
  ReceiveRecords records;
  RelayClient relay;
  BrowserAccess access;
  StateVersions states;
  DiscoveryDiagnostics diagnostics;
  WebServices services{listings, send, records, share, discovery, relay, access, states, diagnostics, desktop};
};

}  // namespace vs::testing
