// The peer API's handlers: how "/upload" names what it stores, and the body
// limits its rows declare.
#include "webui/peer_api.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "base/text.h"
#include "core/config.h"
#include "core/json.h"
#include "core/notice.h"
#include "platform/platform.h"
#include "store/naming.h"
#include "store/records.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/test_response.h"
#include "support/web_services.h"
#include "update/update.h"

using namespace vs;
namespace fs = std::filesystem;
using vs::testing::ScopedEnv;
using vs::testing::TempHome;
using vs::testing::TestRequest;

namespace {

// The JSON object of a test response's body.
json replyBody(vs::testing::TestResponse& res) {
  res.flush();
  const std::string raw = res.body();
  // The object is cut out from the first '{' to the last '}', so text around it in the raw body
  // does not reach the parser. A body without '{' is parsed whole.
  std::size_t a = raw.find('{'), b = raw.rfind('}');
  return json::parse(a == std::string::npos ? raw : raw.substr(a, b - a + 1));
}

// 2024-05-06 07:08:09 UTC.
std::chrono::system_clock::time_point fixedTime() {
  // With TZ at UTC this instant gives the stamp 20240506_070809 in stored names, which the tests
  // compare literally.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1714979289));
}

class PeerAPITest : public ::testing::Test {
 protected:
  // The members are built before SetUp() runs, so TZ already says UTC when tzset() reads it. The
  // configuration is reset before setupDirs() so that no test starts from the settings of the one
  // before.
  void SetUp() override {
    ::tzset();
    resetConfigForTesting();
    setNamingClock(fixedTime);
    setUIHint("");
    setupDirs();
  }
  void TearDown() override {
    // The clock is set for the whole process, so fixedTime has to be taken out again or later
    // tests would store under its stamp.
    setNamingClock({});
    resetConfigForTesting();
    ::tzset();
  }

  ScopedEnv tz_{"TZ", "UTC"};
  vs::testing::OwnedWebServices web_;
  // A GET from a phone on the LAN through a router of the peer routes.
  vs::testing::TestResponse getFromPhone(const http::Router& r, const std::string& target) {
    return vs::testing::serveGET(r, target, "192.168.77.2:5000");
  }

  TempHome home_;
  // Clipboard copies of received text land here.
  vs::testing::AttachedDesktop desktop_{web_.desktop};
};

}  // namespace

// Works in two steps: uploadRequestName() alone on bare requests, then handleUpload() on whole
// ones, where the name is also made storable and the body is read.
TEST_F(PeerAPITest, UploadNamesTheItemAndEnforcesTheLimit) {
  struct Case {
    http::HeaderList headers;
    std::string target, name;
  } cases[] = {
      {{{"X-Filename", "file.bin"}}, "/upload?name=a.png", "a.png"},
      {{}, "/upload?name=b.txt&name=c.txt", "b.txt"},
      {{{"X-Filename", ""}}, "/upload?name=%E5%9B%BE.jpg", "图.jpg"},
      {{{"X-Filename", "%E5%9B%BE.jpg"}}, "/upload", "图.jpg"},
      {{{"X-Filename", "a+b.txt"}}, "/upload", "a+b.txt"},
      {{{"X-Filename", "a+b%20c.txt"}}, "/upload", "a b c.txt"},
      {{{"X-Filename", "bad%zz.txt"}}, "/upload", "bad%zz.txt"},
      {{{"X-Filename", "real.doc"}}, "/upload?name=ignored.txt", "real.doc"},
  };
  for (const auto& c : cases) {
    TestRequest req("POST", c.target, c.headers, "10.0.0.2:5000");
    EXPECT_EQ(uploadRequestName(req), c.name) << c.target;
  }
  TestRequest none("POST", "/upload", {}, "10.0.0.2:5000");
  // With neither header nor query a name is made up, and only its shape is checked: "file_", six
  // digits, ".bin".
  EXPECT_TRUE(std::regex_match(uploadRequestName(none), std::regex(R"(file_\d{6}\.bin)"))) << uploadRequestName(none);

  // Through the handler: stored under the safe name.
  {
    // "a%2Fb.txt" decodes to "a/b.txt". The slash would name a folder, so it becomes "_", and the
    // fixed clock's stamp goes before the extension: "a_b_20240506_070809.txt".
    TestRequest req("POST", "/upload", {{"X-Filename", "a%2Fb.txt"}, {"X-Direction", "phone"}}, "10.0.0.2:5000",
                    {"hi"});
    vs::testing::TestResponse res;
    handleUpload(web_.records, req, res);
    json r = replyBody(res);
    EXPECT_EQ(r["saved"], "a_b_20240506_070809.txt") << r.dump();
    EXPECT_EQ(getUIHint(), "手机发来文字 · hi");
  }
  // A body past the limit fails with the server's error text; nothing stays.
  {
    TestRequest req("POST", "/upload", {{"X-Filename", "big.bin"}}, "10.0.0.2:5000", {std::string(200000, 'x')});
    // The handler is called without a router here, so the limit a route would declare is set by
    // hand: 200000 bytes against 100000.
    req.setBodyLimit(100000);
    vs::testing::TestResponse res;
    handleUpload(web_.records, req, res);
    EXPECT_EQ(replyBody(res), (json{{"error", "http: request body too large"}, {"ok", false}}));
    // Both the partial file and the finished one must be absent. is_empty() throws on a missing
    // folder, so the two folders have to exist as well.
    EXPECT_TRUE(fs::is_empty(recvDir() + "/.tmp"));
    EXPECT_TRUE(fs::is_empty(recvDir() + "/file"));
  }
}

TEST_F(PeerAPITest, ItemRoutesDeclareTheUploadLimit) {
  http::Router r;
  for (auto& route : peerRoutes(web_.services)) r.add(std::move(route));
  struct Case {
    const char* path;
    uint64_t limit;
  } cases[] = {
      {"/upload", kUploadBodyLimit},
      {"/api/pc2phone", kUploadBodyLimit},
      {"/api/files", 0},
      {"/topc/a.txt", 0},
  };
  // "/topc/a.txt" has no row of its own and is matched through the "/topc/" prefix.
  for (const auto& c : cases) EXPECT_EQ(r.bodyLimitFor(c.path), c.limit) << c.path;
  // The ull suffix matters: 4 * 1024 * 1024 * 1024 is 2^32, which overflows a 32-bit int.
  EXPECT_EQ(kUploadBodyLimit, 4ull * 1024 * 1024 * 1024);
}

TEST_F(PeerAPITest, UpdateMirrorServesOnlyItsFolder) {
  http::Router r;
  for (auto& route : peerRoutes(web_.services)) r.add(std::move(route));
  struct Reply {
    int status;
    std::string body, type, disposition, cache;
  };
  auto get = [&](const std::string& target) {
    vs::testing::TestResponse s = getFromPhone(r, target);
    return Reply{s.status(), s.body(), s.header("Content-Type"), s.header("Content-Disposition"),
                 s.header("Cache-Control")};
  };
  // Nothing placed yet: the built-in answer.
  Reply v = get("/api/update/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_NE(v.body.find(R"({"notes":"当前已是最新版本","version":"4.0.1"})"), std::string::npos) << v.body;

  // The mirror's client checks what it gets as it checks the update
  // server's: the built-in answer is no manifest it acts on.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  crypto_sign_keypair(pk, sk);
  const std::string publicKey = text::hexLower(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
  UpdateInfo served;
  ASSERT_TRUE(decodeUpdateInfo(v.body, served));
  // The built-in answer decodes like a manifest but carries no signature, hence Unsigned and not a
  // decoding error.
  EXPECT_EQ(verifyManifest(served, publicKey), ManifestTrust::Unsigned);

  const std::string dir = recvDir() + "/updates";
  fs::create_directories(dir);
  // A release's manifest, its signature passed on byte for byte.
  UpdateInfo release;
  // The signature covers the text derived from the decoded fields, not the JSON, so the release is
  // decoded first without one and the signature is added to the manifest afterwards.
  ASSERT_TRUE(decodeUpdateInfo(R"({"version":"4.0.2","linux_url":"x","linux_sha256":"ab","linux_size":9})", release));
  const std::string signedText = manifestSigningText(release);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(), sk);
  // The space after "4.0.2", is deliberate input: an answer parsed and written out again would
  // lose it, and the search for the exact manifest below would fail.
  const std::string manifest =
      R"({"version":"4.0.2", "linux_url":"x","linux_sha256":"ab","linux_size":9,"signature":")" +
      text::hexLower(std::string_view(reinterpret_cast<char*>(sig), sizeof sig)) + "\"}";
  vs::testing::writeFile(dir + "/version.json", manifest);
  vs::testing::writeFile(dir + "/veltosend-4.0.2", "ELF bytes");
  // Lies one level above the served folder, as the target for the paths that climb out below.
  vs::testing::writeFile(recvDir() + "/secret.txt", "outside");
  v = get("/api/update/version");
  EXPECT_NE(v.body.find(manifest), std::string::npos);
  ASSERT_TRUE(decodeUpdateInfo(v.body, served));
  EXPECT_EQ(verifyManifest(served, publicKey), ManifestTrust::Signed);
  EXPECT_EQ(v.type, "application/json; charset=utf-8");
  EXPECT_EQ(v.cache, "no-cache");

  Reply d = get("/api/update/download/veltosend-4.0.2");
  EXPECT_EQ(d.status, 200);
  EXPECT_NE(d.body.find("ELF bytes"), std::string::npos);
  EXPECT_EQ(d.disposition, "attachment; filename=\"veltosend-4.0.2\"");
  // Only the last element counts.
  EXPECT_EQ(get("/api/update/download/some/where/veltosend-4.0.2").status, 200);

  // "%2E%2E" decodes to ".." and "..%2Fsecret.txt" to "../secret.txt", so the escaped forms are
  // tried beside the plain ones. Any status but 200 will do, as long as the outside file's content
  // does not appear.
  for (const char* target : {"/api/update/download/missing", "/api/update/download/..",
                             "/api/update/download/%2E%2E", "/api/update/download/secret.txt",
                             "/api/update/download/..%2Fsecret.txt"}) {
    Reply m = get(target);
    EXPECT_NE(m.status, 200) << target;
    EXPECT_EQ(m.body.find("outside"), std::string::npos) << target;
  }
  Reply missing = get("/api/update/download/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("404 page not found"), std::string::npos);
  // The bare prefix lists the folder.
  Reply list = get("/api/update/download/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("veltosend-4.0.2"), std::string::npos);
}

// "/linux/" serves the folder of the receive directory in use, also after the
// user chose another one.
TEST_F(PeerAPITest, LinuxFolderFollowsTheReceiveDirectory) {
  // One router serves the whole test. It is not rebuilt after the folder changes, so the handler
  // has to look the folder up for each request.
  http::Router r;
  for (auto& route : peerRoutes(web_.services)) r.add(std::move(route));
  auto get = [&](const std::string& target) {
    vs::testing::TestResponse s = getFromPhone(r, target);
    return std::make_pair(s.status(), s.body());
  };
  vs::testing::writeFile(recvDir() + "/linux/app.deb", "first folder");
  EXPECT_EQ(get("/linux/app.deb"), std::make_pair(200, std::string("first folder")));

  const std::string other = home_.root() + "/elsewhere";
  fs::create_directories(other + "/linux");
  vs::testing::writeFile(other + "/linux/app.deb", "second folder");
  // setRecvDir() gives a false value on success; the requests after it depend on the switch having
  // happened.
  ASSERT_FALSE(setRecvDir(other));
  EXPECT_EQ(get("/linux/app.deb"), std::make_pair(200, std::string("second folder")));
  EXPECT_NE(get("/linux/").second.find("app.deb"), std::string::npos);
}
