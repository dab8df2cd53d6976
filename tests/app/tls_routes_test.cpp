// The TLS listener's routes: other desktops' pushes and the status record
// reach the program's handler; every other path is answered 404 there and
// takes no body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/routes.h"
#include "support/test_request.h"
#include "support/test_response.h"

using namespace vs;
using vs::testing::TestRequest;
using vs::testing::TestResponse;

namespace {

// Wraps a small HttpApp, which records each path it is handed, with tlsListenerApp and sends the
// table's requests through the wrapper. A served row must reach the recorder and keep its reply
// and body limit; the others must be answered by the wrapper itself. The rows show that the
// cleaned path must match whole and in the same case.
TEST(TlsListener, ServesOnlyTheUploadAndTheStatus) {
  std::vector<std::string> reached;
  HttpApp program{[&](http::Request& q, http::Response& s) {
                    // Sets no status, so the 200 expected below is the default for a plain write.
                    reached.push_back(q.path());
                    s.write("served");
                  },
                  [](const std::string&) -> uint64_t { return 4096; }};
  // The 4096 above only has to differ from 0, to show whose limit comes back.
  HttpApp tls = tlsListenerApp(program);
  struct Case {
    const char* method;
    const char* target;
    bool served;
  } cases[] = {
      {"POST", "/upload", true},
      {"GET", "/api/status", true},
      {"GET", "/api/status?x=1", true},
      {"HEAD", "/api/status", true},
      // Decided by the cleaned path: the program's router redirects these.
      {"POST", "//upload", true},
      {"GET", "/api/./status", true},
      {"GET", "/api/ui/../status", true},
      // Everything else is for the plain server only.
      {"GET", "/", false},
      {"GET", "/index.html", false},
      {"GET", "/api/ui/state", false},
      {"POST", "/api/pc2phone", false},
      {"POST", "/api/ui/../pc2phone", false},
      {"GET", "/api/files", false},
      {"GET", "/topc/a.txt", false},
      {"GET", "/icon.png", false},
      {"GET", "/linux/", false},
      {"POST", "/upload/", false},
      {"POST", "/upload/x", false},
      {"POST", "/uploads", false},
      {"GET", "/api/status/", false},
      {"GET", "/api/statusx", false},
      {"GET", "/API/STATUS", false},
      {"POST", "/Upload", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The handler holds this vector by reference, so paths from earlier rows would otherwise
    // remain.
    reached.clear();
    TestRequest req(c.method, c.target, {}, "192.168.50.20:40000", {"body"});
    TestResponse res;
    tls.handler(req, res);
    const std::string body = res.body();
    if (c.served) {
      // One element means the handler ran exactly once, and with the request's own path:
      // "//upload" is not rewritten on the way.
      EXPECT_EQ(reached, std::vector<std::string>{req.path()});
      EXPECT_EQ(res.status(), 200);
      EXPECT_EQ(body, "served");
      EXPECT_EQ(tls.bodyLimit(req.path()), 4096u);
    } else {
      EXPECT_TRUE(reached.empty());
      EXPECT_EQ(res.status(), 404);
      EXPECT_EQ(body, "404 page not found\n");
      // The limit is asked for by path, apart from the handler call, so both must refuse the same
      // paths.
      EXPECT_EQ(tls.bodyLimit(req.path()), 0u);
    }
  }
}

}  // namespace
