// The guards of every UI and peer route, through the server's whole route
// table: each route x each LAN page access mode x {GET, POST} x {loopback,
// LAN caller, approved LAN browser} x {no Origin, same-origin, foreign Origin}. The guard class of each route is written down here, so a
// wrong declaration in the route table shows up as a failing row.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "app/routes.h"
#include "core/config.h"
#include "core/deploy.h"
#include "core/json.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "send/sendtarget.h"
#include "store/naming.h"
#include "store/records.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/test_response.h"
#include "support/web_services.h"
#include "webui/peer_api.h"
#include "webui/ui_api.h"

using namespace vs;
using vs::testing::TempHome;
using vs::testing::TestRequest;

namespace {

enum class Guard {
  None,       // any method, any caller
  Post,       // POST only, same-origin or no Origin
  LocalPost,  // loopback callers only, then as Post
  GetOnly,    // GET alone; anything else 405 in plain text
  LocalGet,   // loopback callers only, then GET or HEAD
};

// Who from the LAN may use a route at all.
enum class Gate {
  Open,      // everyone: the rest of the peer API
  Page,      // everyone unless the page is loopback-only
  Approved,  // approved browsers ("approve"), everyone ("open"), nobody ("off")
};

struct Declared {
  const char* route;
  Guard guard;
  Gate gate = Gate::Open;
};

// The UI routes in their fixed order, with their guards.
const Declared kUIRoutes[] = {
    {"/ui", Guard::None, Gate::Page},
    {"/api/ui/events", Guard::None, Gate::Approved},
    {"/api/ui/state", Guard::None, Gate::Approved},
    {"/detail", Guard::None, Gate::Page},
    {"/api/ui/last", Guard::None, Gate::Approved},
    {"/api/ui/detail", Guard::LocalPost, Gate::Approved},
    {"/api/ui/qr", Guard::None, Gate::Approved},
    {"/api/ui/pair-qr", Guard::None, Gate::Approved},
    {"/api/ui/pair-start", Guard::Post, Gate::Approved},
    {"/api/ui/pair-join", Guard::Post, Gate::Approved},
    {"/api/ui/unpair", Guard::Post, Gate::Approved},
    {"/api/ui/relay-drop", Guard::Post, Gate::Approved},
    {"/api/ui/rescan", Guard::Post, Gate::Approved},
    {"/api/ui/send-target", Guard::Post, Gate::Approved},
    {"/api/ui/trust-key", Guard::LocalPost, Gate::Approved},
    {"/api/ui/share-text", Guard::Post, Gate::Approved},
    {"/api/ui/delete-topc", Guard::Post, Gate::Approved},
    {"/api/ui/copy-addr", Guard::LocalPost, Gate::Approved},
    {"/api/ui/open-folder", Guard::LocalPost, Gate::Approved},
    {"/api/ui/reveal", Guard::LocalPost, Gate::Approved},
    {"/api/ui/open", Guard::LocalPost, Gate::Approved},
    {"/api/ui/copy-text", Guard::LocalPost, Gate::Approved},
    {"/api/ui/autostart", Guard::LocalPost, Gate::Approved},
    {"/api/ui/check-update", Guard::LocalPost, Gate::Approved},
    {"/api/ui/settings-open", Guard::Post, Gate::Approved},
    {"/api/ui/page-shown", Guard::LocalPost, Gate::Approved},
    {"/api/ui/pick-recv-dir", Guard::LocalPost, Gate::Approved},
    {"/api/ui/pick-share", Guard::LocalPost, Gate::Approved},
    {"/api/ui/pick-images", Guard::LocalPost, Gate::Approved},
    {"/api/ui/prefs", Guard::Post, Gate::Approved},
    {"/api/ui/alias", Guard::Post, Gate::Approved},
    {"/api/ui/delete", Guard::Post, Gate::Approved},
    {"/api/ui/preview", Guard::None, Gate::Approved},
    {"/api/ui/download", Guard::GetOnly, Gate::Approved},
    {"/api/ui/export", Guard::None, Gate::Approved},
    {"/api/ui/relay-url", Guard::LocalPost, Gate::Approved},
    {"/api/ui/diagnostics", Guard::LocalGet, Gate::Approved},
    {"/api/ui/access", Guard::Post, Gate::Page},
    {"/api/ui/access-decide", Guard::LocalPost, Gate::Approved},
    {"/api/ui/access-remove", Guard::LocalPost, Gate::Approved},
    {"/api/ui/access-mode", Guard::LocalPost, Gate::Approved},
};
// The peer routes in their fixed order, with their guards.
const Declared kPeerRoutes[] = {
    {"/", Guard::None},
    {"/api/status", Guard::None},
    {"/api/ui/show", Guard::LocalPost},
    {"/api/ui/send-files", Guard::LocalPost},
    {"/api/update/version", Guard::None},
    {"/api/update/download/", Guard::None},
    {"/api/files", Guard::None},
    {"/api/wait-share", Guard::None},
    {"/upload", Guard::Post},
    {"/api/pc2phone", Guard::Post, Gate::Approved},  // the page's upload: it sends as this computer
    {"/topc/", Guard::None},
    {"/icon.png", Guard::None},
    {"/linux/", Guard::None},
};

// Handlers that would not come back (the event stream) or would reach the
// network (the rescan beacon and scan) are replaced by a stub here; the guards
// run in front of them all the same.
const std::set<std::string> kStubbed = {"/api/ui/events", "/api/ui/rescan"};

enum class Caller { Loopback, LAN, ApprovedLAN };
enum class Origin { None, Same, Foreign };

struct Expect {
  int status;         // 0: the handler runs
  std::string error;  // the guard's error code; "" for the plain-text refusal
};

Expect expected(const Declared& d, PageAccess mode, const std::string& method, Caller caller, Origin origin) {
  const Guard g = d.guard;
  const bool lan = caller != Caller::Loopback;
  if ((g == Guard::LocalPost || g == Guard::LocalGet) && lan) return {403, "local_only"};
  if (lan && d.gate != Gate::Open && mode == PageAccess::Off) return {403, "local_only"};
  if (d.gate == Gate::Approved && mode == PageAccess::Approve && caller == Caller::LAN)
    return {403, "approval_required"};
  if (g == Guard::GetOnly) return method == "GET" ? Expect{0, ""} : Expect{405, ""};
  if (g == Guard::LocalGet)
    return method == "GET" || method == "HEAD" ? Expect{0, ""} : Expect{405, "method_not_allowed"};
  if (g != Guard::None && method != "POST") return {405, "method_not_allowed"};
  if (g != Guard::None && origin == Origin::Foreign) return {403, "cross_origin_forbidden"};
  return {0, ""};
}

// A TCP port on 127.0.0.1 that nobody listens on: relay calls fail at once.
int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class RouteGuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    setupDirs();
    savedDeploy_ = deploySettings();
    DeploySettings d = savedDeploy_;
    int port = closedLoopbackPort();
    ASSERT_NE(port, 0);
    d.relayURL = "http://127.0.0.1:" + std::to_string(port);
    d.legacyRelayURL = d.relayURL;
    setDeploySettings(d);

    const http::Router full = buildMux(web_.services);
    for (http::Route r : full.routes()) {
      http::Handler real = kStubbed.count(r.pattern) ? http::Handler([](http::Request&, http::Response& res) {
        writeJSON(res, json{{"ok", true}});
      })
                                                     : r.handler;
      r.handler = [this, pattern = r.pattern, real](http::Request& q, http::Response& res) {
        reached_ = pattern;
        real(q, res);
      };
      router_.add(std::move(r));
    }
  }
  void TearDown() override { setDeploySettings(savedDeploy_); }

  // A browser on 192.168.77.3 approved the way the page gets approved; its
  // token works from any LAN address.
  std::string approvedToken() {
    AskOutcome first = web_.access.ask("192.168.77.3", "test", "");
    auto asks = web_.access.pending();
    if (asks.empty() || !web_.access.decide(asks.back().id, true)) return {};
    std::string secret;
    for (const auto& c : first.setCookies)
      if (c.rfind(std::string(kAskCookie) + "=", 0) == 0) secret = c.substr(7, c.find(';') - 7);
    for (const auto& c : web_.access.ask("192.168.77.3", "test", secret).setCookies)
      if (c.rfind(std::string(kBrowserCookie) + "=", 0) == 0) return c.substr(11, c.find(';') - 11);
    return {};
  }

  TempHome home_;
  vs::testing::OwnedWebServices web_;  // before the router, whose handlers use it
  http::Router router_;
  std::string reached_;
  DeploySettings savedDeploy_;
  // What the routes copy, open and reveal goes nowhere.
  vs::testing::AttachedDesktop desktop_{web_.desktop};
};

TEST_F(RouteGuardsTest, UIRouteTableHasTheRoutesInOrder) {
  std::vector<std::string> got, want;
  for (const auto& r : uiRoutes(web_.services)) got.push_back(r.pattern);
  for (const auto& d : kUIRoutes) want.push_back(d.route);
  EXPECT_EQ(got, want);
}

TEST_F(RouteGuardsTest, PeerRouteTableHasTheRoutesInOrder) {
  std::vector<std::string> got, want;
  for (const auto& r : peerRoutes(web_.services)) got.push_back(r.pattern);
  for (const auto& d : kPeerRoutes) want.push_back(d.route);
  EXPECT_EQ(got, want);
}

TEST_F(RouteGuardsTest, EveryRouteMethodCallerAndOrigin) {
  std::vector<Declared> all(std::begin(kUIRoutes), std::end(kUIRoutes));
  all.insert(all.end(), std::begin(kPeerRoutes), std::end(kPeerRoutes));
  const char* const methods[] = {"GET", "POST"};
  const Caller callers[] = {Caller::Loopback, Caller::LAN, Caller::ApprovedLAN};
  const Origin origins[] = {Origin::None, Origin::Same, Origin::Foreign};
  const PageAccess modes[] = {PageAccess::Approve, PageAccess::Open, PageAccess::Off};
  const std::string token = approvedToken();
  ASSERT_EQ(token.size(), 64u);
  for (PageAccess mode : modes) {
   setPageAccess(mode);
   for (const auto& d : all) {
    for (const char* method : methods) {
      for (Caller caller : callers) {
        for (Origin origin : origins) {
          http::HeaderList headers = {{"Host", "127.0.0.1:8899"}};
          if (caller == Caller::ApprovedLAN) headers.push_back({"Cookie", std::string(kBrowserCookie) + "=" + token});
          if (origin == Origin::Same) headers.push_back({"Origin", "http://127.0.0.1:8899"});
          if (origin == Origin::Foreign) headers.push_back({"Origin", "http://evil.example"});
          const std::string remote = caller != Caller::Loopback ? "192.168.77.2:50000" : "127.0.0.1:50000";
          const std::string row = std::string(pageAccessName(mode)) + ": " + method + " " + d.route + " from " +
                                  (caller == Caller::LAN ? "LAN" : caller == Caller::ApprovedLAN ? "approved LAN" : "loopback") + " origin " +
                                  (origin == Origin::None ? "none" : origin == Origin::Same ? "same" : "foreign");
          TestRequest q(method, d.route, headers, remote);
          vs::testing::TestResponse res;
          reached_.clear();
          router_.serve(q, res);

          Expect want = expected(d, mode, method, caller, origin);
          if (want.status == 0) {
            EXPECT_EQ(reached_, d.route) << row << ": refused with " << res.status() << " " << res.body();
          } else if (want.error.empty()) {
            EXPECT_EQ(reached_, "") << row << ": the handler ran";
            EXPECT_EQ(res.status(), want.status) << row;
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << row;
            EXPECT_EQ(res.header("Allow"), "") << row;
            EXPECT_EQ(res.body(), "method not allowed\n") << row;
          } else {
            EXPECT_EQ(reached_, "") << row << ": the handler ran";
            EXPECT_EQ(res.status(), want.status) << row;
            EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8") << row;
            json body = json::parse(res.body(), nullptr, false);
            EXPECT_EQ(body, (json{{"ok", false}, {"error", want.error}})) << row << ": " << res.body();
          }
        }
      }
    }
   }
  }
}

TEST_F(RouteGuardsTest, EveryRouteRefusesAHostThatIsNotThisComputerBeforeItsGuards) {
  router_.setHostCheck([](std::string_view h) { return h == "192.168.77.1" || h == "localhost"; });
  setPageAccess(PageAccess::Open);
  const std::string token = approvedToken();
  std::vector<Declared> all(std::begin(kUIRoutes), std::end(kUIRoutes));
  all.insert(all.end(), std::begin(kPeerRoutes), std::end(kPeerRoutes));
  struct Who {
    const char* name;
    const char* remote;
    bool approved;
  };
  const Who callers[] = {{"LAN", "192.168.77.2:50000", false},
                         {"approved LAN", "192.168.77.3:50000", true},
                         {"loopback", "127.0.0.1:50000", false}};
  for (const auto& d : all) {
    for (const char* method : {"GET", "POST"}) {
      for (const Who& who : callers) {
        for (const char* host : {"evil.example:8899", "evil.example", "192.168.77.9:8899"}) {
          const bool loopback = std::string(who.name) == "loopback";
          if (loopback && std::string(host) == "192.168.77.9:8899") continue;  // any address passes from loopback
          http::HeaderList headers = {{"Host", host}, {"Origin", std::string("http://") + host}};
          if (who.approved) headers.push_back({"Cookie", std::string(kBrowserCookie) + "=" + token});
          TestRequest q(method, d.route, headers, who.remote);
          vs::testing::TestResponse res;
          reached_.clear();
          router_.serve(q, res);
          const std::string row = std::string(method) + " " + d.route + " from " + who.name + " as " + host;
          EXPECT_EQ(reached_, "") << row << ": the handler ran";
          EXPECT_EQ(res.status(), 403) << row;
          EXPECT_EQ(json::parse(res.body(), nullptr, false), (json{{"ok", false}, {"error", "host_forbidden"}}))
              << row << ": " << res.body();
        }
      }
    }
  }
  // The same callers naming this computer get through to the routes.
  for (const char* host : {"192.168.77.1:8899", "localhost:8899"}) {
    TestRequest q("GET", "/api/status", {{"Host", host}}, "192.168.77.2:50000");
    vs::testing::TestResponse res;
    reached_.clear();
    router_.serve(q, res);
    EXPECT_EQ(reached_, "/api/status") << host << ": " << res.body();
  }
}

}  // namespace
