// The request middleware: which requests note their sender as a peer, and
// that noting never holds a request up.
#include "webui/middleware.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/http/server.h"
#include "core/identity.h"
#include "discovery/netif.h"
#include "support/fake_ifaces.h"
#include "support/fake_probes.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/test_response.h"

using namespace vs;
using vs::testing::FakeProbes;
using vs::testing::TempHome;
using vs::testing::waitFor;

namespace {

class PeerMiddlewareTest : public vs::testing::ProbedPeersFixture {};

TEST_F(PeerMiddlewareTest, NotesOnlyPeerRoutesAndNeverWaits) {
  probes_->hold = true;  // every probe hangs until released
  const std::map<std::string, bool> paths = {
      {"/api/status", true}, {"/api/files", true},    {"/upload", true},     {"/topc/a.jpg", true},
      {"/topc/", true},      {"/topc", false},        {"/api/status/x", false}, {"/", false},
      {"/api/ui/state", false}, {"/api/wait-share", false}, {"/uploads", false},
  };
  int served = 0;
  http::Handler h = peerMiddleware(*peers_, [&](http::Request&, http::Response& res) {
    served++;
    res.write("ok");
  });
  int n = 30;
  std::map<std::string, bool> ipNoted;
  for (const auto& [path, noted] : paths) {
    std::string ip = "192.168.50." + std::to_string(n++);
    vs::testing::TestRequest q = request(path, ip + ":4000");
    vs::testing::TestResponse res;
    h(q, res);  // returns while the probe (if any) still hangs
    EXPECT_EQ(res.body(), "ok") << path;
    ipNoted[ip] = noted;
  }
  EXPECT_EQ(served, static_cast<int>(paths.size()));
  probes_->hold = false;
  for (const auto& [ip, noted] : ipNoted) {
    if (noted) {
      const std::string& addr = ip;  // clang 14 lambdas cannot capture a structured binding
      EXPECT_TRUE(waitFor([&] { return probes_->callsFor(addr) == 1; })) << ip;
    }
  }
  settleProbes();
  for (const auto& [ip, noted] : ipNoted) EXPECT_EQ(probes_->callsFor(ip), noted ? 1 : 0) << ip;
}

}  // namespace
