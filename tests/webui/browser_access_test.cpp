// Approvals of LAN browsers: a request, the user's answer, the token in the
// cookie and its hash in the configuration, removal, refusal cool-down,
// expiry and the per-address limit, on a clock the test moves.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "core/config.h"
#include "core/http/router.h"
#include "core/notice.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "webui/browser_access.h"

using namespace vs;
using vs::testing::TempHome;
using vs::testing::TestRequest;
using namespace std::chrono_literals;

namespace {

// Plays browser and user against BrowserAccess: ask() opens a request and returns a secret in a
// cookie, pending() lists it for the user, decide() answers it, and a second ask() with the secret
// collects the token that admits() accepts afterwards. Approved browsers are kept in the
// configuration, which is reset before each test inside a temporary home. Time comes from clock_,
// so expiry and waiting periods pass by adding seconds.
constexpr const char* kPhone = "192.168.77.2";

// The value a Set-Cookie line gives `name`, or nullopt.
std::optional<std::string> cookieValue(const std::vector<std::string>& setCookies, const std::string& name) {
  // The name must start the line and be followed by "=". For "a=b; Path=/" the value starts at 2
  // and has length 3 - 1 - 1 = 1, giving "b". A cleared cookie gives an empty string, which
  // differs from nullopt for a cookie that is not set.
  for (const auto& c : setCookies)
    if (c.rfind(name + "=", 0) == 0) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
  return std::nullopt;
}

TestRequest requestFrom(const std::string& ip, const std::string& cookie) {
  http::HeaderList h = {{"Host", "192.168.77.1:8899"}};
  if (!cookie.empty()) h.push_back({"Cookie", "theme=dark; " + cookie + "; other=1"});
  return TestRequest("GET", "/api/ui/state", h, ip + ":50000");
}

class BrowserAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { resetConfigForTesting(); }

  BrowserAccessOptions options() {
    BrowserAccessOptions o;
    // Read anew on each call, so moving clock_ affects an existing BrowserAccess at once. The
    // lambda points into the fixture, which outlives the objects made in the test bodies.
    o.now = [this] { return clock_; };
    return o;
  }

  // Asks, approves and collects: the token the browser ends up with.
  std::string approve(BrowserAccess& access, const std::string& ip) {
    AskOutcome first = access.ask(ip, "Android 浏览器", "");
    EXPECT_EQ(first.status, "pending");
    std::string secret = cookieValue(first.setCookies, kAskCookie).value_or("");
    auto asks = access.pending();
    EXPECT_FALSE(asks.empty());
    // EXPECT does not stop the function, and back() on an empty list would be undefined.
    if (asks.empty()) return {};
    EXPECT_TRUE(access.decide(asks.back().id, true));
    AskOutcome done = access.ask(ip, "Android 浏览器", secret);
    EXPECT_EQ(done.status, "approved");
    return cookieValue(done.setCookies, kBrowserCookie).value_or("");
  }

  TempHome home_;
  // A fixed start, so the expected times below are exact sums.
  std::chrono::system_clock::time_point clock_ = std::chrono::system_clock::from_time_t(1'800'000'000);
};

TEST_F(BrowserAccessTest, ApprovalHandsOutATokenWhoseHashAloneIsStored) {
  BrowserAccess access(options());
  AskOutcome first = access.ask(kPhone, "Android 浏览器", "");
  ASSERT_EQ(first.status, "pending");
  EXPECT_EQ(first.code.size(), 6u);
  ASSERT_EQ(first.setCookies.size(), 1u);
  EXPECT_NE(first.setCookies[0].find("HttpOnly; SameSite=Strict"), std::string::npos) << first.setCookies[0];
  std::string secret = *cookieValue(first.setCookies, kAskCookie);

  auto asks = access.pending();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].code, first.code);
  EXPECT_EQ(asks[0].address, kPhone);
  EXPECT_EQ(asks[0].expiresIn, 120);
  EXPECT_NE(asks[0].id, secret) << "the banner's id must not let anyone collect the token";

  // Asking again with the secret is the same request; another address
  // holding the secret gets nothing.
  EXPECT_EQ(access.ask(kPhone, "x", secret).code, first.code);
  EXPECT_TRUE(access.decide(asks[0].id, true));
  // Tried between approval and collection, when the secret is worth a token. The other address
  // only opens a request of its own, and the token stays available for the first one.
  EXPECT_EQ(access.ask("192.168.77.3", "x", secret).status, "pending");
  EXPECT_FALSE(access.decide(asks[0].id, true)) << "answered once";

  AskOutcome done = access.ask(kPhone, "Android 浏览器", secret);
  ASSERT_EQ(done.status, "approved");
  std::string token = *cookieValue(done.setCookies, kBrowserCookie);
  EXPECT_EQ(token.size(), 64u);
  for (const auto& c : done.setCookies) {
    EXPECT_NE(c.find("; Path=/;"), std::string::npos) << c;
    EXPECT_NE(c.find("HttpOnly; SameSite=Strict"), std::string::npos) << c;
  }
  // An empty value, not a missing one: the reply has to set the cookie again to clear it.
  EXPECT_EQ(cookieValue(done.setCookies, kAskCookie), "") << "the request's cookie is cleared";
  EXPECT_EQ(access.ask(kPhone, "x", secret).status, "pending") << "collected once; a replay starts a new request";

  auto stored = approvedBrowsers();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].tokenSHA256, sha256Hex(token));
  EXPECT_EQ(stored[0].address, kPhone);
  EXPECT_EQ(stored[0].label, "Android 浏览器");
  EXPECT_EQ(stored[0].approvedAt, 1'800'000'000);
  // Reads the file itself, since approvedBrowsers() would not show a token written elsewhere in
  // it.
  std::string file;
  ASSERT_TRUE(files::readWholeFile(configPath(), file));
  EXPECT_EQ(file.find(token), std::string::npos) << "the token is never written in the clear";
  EXPECT_NE(file.find(stored[0].tokenSHA256), std::string::npos);

  EXPECT_TRUE(access.admits(requestFrom(kPhone, "vs_browser=" + token)));
  EXPECT_TRUE(access.admits(requestFrom("192.168.77.9", "vs_browser=" + token))) << "the token, not the address";
  EXPECT_TRUE(access.admits(requestFrom("127.0.0.1", ""))) << "loopback needs no approval";
  std::string forged = token;
  // Picks a letter that surely differs from the one in place, so the forged token is never the
  // real one by chance.
  forged[10] = forged[10] == 'a' ? 'b' : 'a';
  // In order: no cookie, one character changed, the stored hash used as a token, the token without
  // its first character, and the right token under a name that merely ends in vs_browser. The hash
  // case means that reading the configuration is not enough to get in.
  for (const std::string& cookie : {std::string(), "vs_browser=" + forged, "vs_browser=" + sha256Hex(token),
                                    "vs_browser=" + token.substr(1), "xvs_browser=" + token})
    EXPECT_FALSE(access.admits(requestFrom(kPhone, cookie))) << cookie;

  EXPECT_FALSE(access.remove("no-such-id"));
  EXPECT_TRUE(access.remove(stored[0].id));
  EXPECT_FALSE(access.admits(requestFrom(kPhone, "vs_browser=" + token))) << "removed: the old token is refused";
}

TEST_F(BrowserAccessTest, RefusalCoolsTheAddressDown) {
  BrowserAccess access(options());
  AskOutcome first = access.ask(kPhone, "iPhone 浏览器", "");
  std::string secret = *cookieValue(first.setCookies, kAskCookie);
  ASSERT_TRUE(access.decide(access.pending()[0].id, false));
  EXPECT_TRUE(access.pending().empty());
  EXPECT_TRUE(approvedBrowsers().empty());
  for (const std::string& s : {secret, std::string()}) {
    AskOutcome again = access.ask(kPhone, "iPhone 浏览器", s);
    EXPECT_EQ(again.status, "refused");
    EXPECT_EQ(again.retryIn, 600);
    EXPECT_TRUE(again.setCookies.empty());
  }
  EXPECT_TRUE(access.pending().empty()) << "nobody is asked about it meanwhile";
  EXPECT_EQ(access.ask("192.168.77.3", "x", "").status, "pending") << "other addresses are not affected";
  clock_ += 600s;
  EXPECT_EQ(access.ask(kPhone, "iPhone 浏览器", "").status, "pending");

  // A refused IPv6 browser cannot come back on another address of its /64.
  ASSERT_EQ(access.ask("2001:db8:77:1::10", "x", "").status, "pending");
  ASSERT_TRUE(access.decide(access.pending().back().id, false));
  EXPECT_EQ(access.ask("2001:db8:77:1:abcd::99", "x", "").status, "refused");
  EXPECT_EQ(access.ask("2001:db8:77:2::10", "x", "").status, "pending");
}

TEST_F(BrowserAccessTest, UnansweredRequestsExpireAndAddressesAreRateLimited) {
  BrowserAccess access(options());
  AskOutcome first = access.ask(kPhone, "x", "");
  std::string secret = *cookieValue(first.setCookies, kAskCookie);
  std::string id = access.pending()[0].id;
  clock_ += 119s;
  EXPECT_EQ(access.pending().size(), 1u);
  // 120 - 119 leaves one second; at exactly 120 the request is gone.
  EXPECT_EQ(access.pending()[0].expiresIn, 1);
  clock_ += 1s;
  EXPECT_TRUE(access.pending().empty()) << "ignored for two minutes";
  EXPECT_FALSE(access.decide(id, true)) << "too late to approve";
  EXPECT_TRUE(approvedBrowsers().empty());

  // Two more new requests fit into the ten minutes, the fourth does not;
  // asking again about a pending one is not a new request.
  EXPECT_EQ(access.ask(kPhone, "x", secret).status, "pending");
  AskOutcome third = access.ask(kPhone, "x", "");
  EXPECT_EQ(third.status, "pending");
  EXPECT_EQ(access.ask(kPhone, "x", *cookieValue(third.setCookies, kAskCookie)).status, "pending");
  AskOutcome limited = access.ask(kPhone, "x", "");
  EXPECT_EQ(limited.status, "rate_limited");
  // The first request was made at second 0 and leaves the ten-minute window at 600; it is now 120,
  // so 480 remain.
  EXPECT_EQ(limited.retryIn, 480);
  EXPECT_EQ(access.ask("192.168.77.3", "x", "").status, "pending");
  clock_ += 480s;
  // Only the first request has left the window; the two from second 120 still count, which makes
  // room for just this one.
  EXPECT_EQ(access.ask(kPhone, "x", "").status, "pending");
}

// Floods of requests, each from a new BrowserAccess: the addresses of a case
// ask again and again without the cookie, so that every ask is a new request.
// Afterwards each address group holds at most one waiting request, the queue
// at most eight, and a browser at a fresh address still gets "pending" and a
// place in the banner.
TEST_F(BrowserAccessTest, FloodsLeaveRoomForANewAddress) {
  auto addresses = [](const std::string& head, int first, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(head + std::to_string(first + i));
    return out;
  };
  struct Case {
    std::string what;
    std::vector<std::string> flooders;
    int asksEach;
    std::size_t waitingAfter;  // requests shown after the flood
  };
  const Case cases[] = {
      {"three addresses, twenty asks each", addresses("192.168.77.", 10, 3), 20, 3},
      {"one host on thirty addresses of its /64", addresses("2001:db8:77:1::", 1, 30), 1, 1},
      {"an address and its IPv4-mapped form", {"192.168.77.10", "::ffff:192.168.77.10"}, 10, 1},
      {"twenty addresses, one ask each", addresses("192.168.77.", 100, 20), 1, 8},
      {"twenty addresses, five asks each", addresses("192.168.77.", 100, 20), 5, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrowserAccess access(options());
    std::map<std::string, int> admittedPerGroup;
    for (int round = 0; round < c.asksEach; ++round) {
      for (const auto& ip : c.flooders) {
        AskOutcome out = access.ask(ip, "x", "");
        if (out.status == "pending") ++admittedPerGroup[http::addressGroup(ip)];
        else EXPECT_EQ(out.status, "rate_limited") << ip;
      }
    }
    for (const auto& [group, n] : admittedPerGroup) EXPECT_LE(n, 3) << group;
    auto shown = access.pending();
    EXPECT_EQ(shown.size(), c.waitingAfter);
    std::set<std::string> groups;
    for (const auto& p : shown) EXPECT_TRUE(groups.insert(http::addressGroup(p.address)).second) << p.address;

    for (const std::string fresh : {"192.168.77.50", "2001:db8:77:2::5"}) {
      AskOutcome out = access.ask(fresh, "Android 浏览器", "");
      ASSERT_EQ(out.status, "pending") << fresh;
      shown = access.pending();
      EXPECT_LE(shown.size(), 8u);
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.back().address, fresh);
      EXPECT_EQ(shown.back().code, out.code);
      // Its browser keeps its request while it asks with its cookie.
      EXPECT_EQ(access.ask(fresh, "Android 浏览器", *cookieValue(out.setCookies, kAskCookie)).code, out.code);
    }
  }
  // A full queue makes room with its oldest request: the banner shows the
  // newest ones.
  BrowserAccess access(options());
  for (const auto& ip : addresses("192.168.77.", 100, 10)) ASSERT_EQ(access.ask(ip, "x", "").status, "pending");
  std::vector<std::string> shown;
  for (const auto& p : access.pending()) shown.push_back(p.address);
  EXPECT_EQ(shown, addresses("192.168.77.", 102, 8));
}

// Asking anew from an address replaces its request; the old code and the
// old secret are worth nothing after that.
TEST_F(BrowserAccessTest, AskingAnewReplacesTheAddressesRequest) {
  BrowserAccess access(options());
  AskOutcome first = access.ask(kPhone, "x", "");
  std::string firstId = access.pending().at(0).id;
  AskOutcome second = access.ask(kPhone, "x", "");
  ASSERT_EQ(second.status, "pending");
  auto shown = access.pending();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].code, second.code);
  EXPECT_FALSE(access.decide(firstId, true)) << "the replaced request can no longer be approved";
  // The first secret is a new ask (the third in the window), which in turn
  // replaces the second request.
  AskOutcome third = access.ask(kPhone, "x", *cookieValue(first.setCookies, kAskCookie));
  ASSERT_EQ(third.status, "pending");
  EXPECT_NE(third.code, first.code);
  ASSERT_EQ(access.pending().size(), 1u);
  EXPECT_EQ(access.pending()[0].code, third.code);
  // Past the limit, the waiting request stays as it is.
  EXPECT_EQ(access.ask(kPhone, "x", "").status, "rate_limited");
  ASSERT_EQ(access.pending().size(), 1u);
  EXPECT_EQ(access.pending()[0].code, third.code);
  EXPECT_EQ(access.ask(kPhone, "x", *cookieValue(third.setCookies, kAskCookie)).code, third.code);
}

// The label is what the device says about itself: the banner, the toast and
// the approved list get it cleaned, with the toast's words as they are.
TEST_F(BrowserAccessTest, LabelsAreCleanedBeforeAnyoneSeesThem) {
  BrowserAccess access(options());
  const std::string sent = "evil\u202E<img src=x>\u2066\u200B\n" + std::string(80, 'y');
  const std::string want = "evil<img src=x> " + std::string(text::kLabelMaxCodePoints - 17, 'y') + "…";
  AskOutcome out = access.ask(kPhone, sent, "");
  ASSERT_EQ(out.status, "pending");
  auto shown = access.pending();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].label, want);
  EXPECT_EQ(getUIHint(), "维托速递 · " + want + "（" + kPhone + "）请求使用维托速递网页，验证码 " + out.code);
  ASSERT_TRUE(access.decide(shown[0].id, true));
  ASSERT_EQ(approvedBrowsers().size(), 1u);
  EXPECT_EQ(approvedBrowsers()[0].label, want);
}

TEST_F(BrowserAccessTest, LastUseIsSavedEveryFewMinutesOfUse) {
  BrowserAccess access(options());
  std::string token = approve(access, kPhone);
  clock_ += 200s;
  EXPECT_TRUE(access.admits(requestFrom(kPhone, "vs_browser=" + token)));
  // 200 seconds after approval the use is admitted but not saved, which spares a write of the
  // configuration.
  EXPECT_EQ(approvedBrowsers()[0].lastUsed, 1'800'000'000);
  clock_ += 100s;
  EXPECT_TRUE(access.admits(requestFrom(kPhone, "vs_browser=" + token)));
  // Counted from the saved time, not from the last use: only 100 seconds have passed since that
  // one, but 300 since the saved value.
  EXPECT_EQ(approvedBrowsers()[0].lastUsed, 1'800'000'300);
}

}  // namespace
