// A later start's files handed to the running program: the route takes them
// only with the hand-over key from this user's configuration folder and
// passes the regular files on; the start's own side sends them over a real
// loopback connection and the file reaches the share area.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "app/routes.h"
#include "core/config.h"
#include "core/http/server.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "store/naming.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/test_response.h"
#include "support/web_services.h"

using namespace vs;
using vs::testing::TempHome;
using vs::testing::TestRequest;
using vs::testing::TestResponse;

namespace {

// By default sendFiles is a recorder: the paths the route passes on land in handed_, guarded by
// mu_, and nothing is really sent. A test that wants real sending assigns its own function.
class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    setupDirs();
    router_ = buildMux(web_.services);
    // Assigned after buildMux, and once more in the last test, so the routes must look sendFiles
    // up in web_.services when a request comes and not keep a copy from when they were built.
    web_.services.sendFiles = [this](std::vector<std::string> paths) {
      std::lock_guard lk(mu_);
      for (auto& p : paths) handed_.push_back(p);
    };
    file_ = home_.root() + "/photo.jpg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(file_) << "jpeg bytes";
  }

  // Sends one request straight through the router. An empty key leaves the header out altogether,
  // which is how the case without a key is made.
  TestResponse post(const std::string& key, const json& body) {
    http::HeaderList headers = {{"Host", "127.0.0.1:8899"}, {"Content-Type", "application/json"}};
    if (!key.empty()) headers.push_back({kHandOverKeyHeader, key});
    TestRequest q("POST", kHandOverPath, headers, "127.0.0.1:40000", {body.dump()});
    TestResponse res;
    router_.serve(q, res);
    res.flush();
    return res;
  }
  std::vector<std::string> handed() {
    std::lock_guard lk(mu_);
    return handed_;
  }

  TempHome home_;
  vs::testing::OwnedWebServices web_;
  http::Router router_;
  std::string file_;
  std::mutex mu_;
  std::vector<std::string> handed_;
};

TEST_F(HandOverTest, TheKeyIsThisUsersOwnAndNewEachTime) {
  EXPECT_EQ(readHandOverKey(), "");
  // With no key file the stored key reads as empty, so an empty key must be refused explicitly and
  // not just compared as equal.
  EXPECT_FALSE(handOverKeyMatches(""));
  // An Error is true when something failed, so ASSERT_FALSE means the key was written.
  ASSERT_FALSE(writeHandOverKey());
  const std::string first = readHandOverKey();
  EXPECT_EQ(first.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(handOverKeyPath().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(handOverKeyMatches(first));
  EXPECT_FALSE(handOverKeyMatches(""));
  EXPECT_FALSE(handOverKeyMatches(first.substr(1)));
  // Writing again replaces the key, so one read before that stops working.
  ASSERT_FALSE(writeHandOverKey());
  EXPECT_NE(readHandOverKey(), first);
  EXPECT_FALSE(handOverKeyMatches(first));
}

TEST_F(HandOverTest, TheRouteTakesRegularFilesWithTheKeyOnly) {
  ASSERT_FALSE(writeHandOverKey());
  const std::string key = readHandOverKey();
  std::string wrong = key;
  // Changes one character to a different one and keeps the length, so the refusal comes from the
  // content.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const json files = {{"files", {file_}}};
  struct Case {
    const char* what;
    std::string key;
    json body;
    int status;
    std::vector<std::string> handed;
  };
  // In the fourth case a folder, a missing path, a bare name and a number leave nothing to send,
  // hence 400. In the fifth, one of three entries is a regular file: the answer is 200 and that
  // path alone is passed on.
  const Case cases[] = {
      {"no key", "", files, 403, {}},
      {"a wrong key", wrong, files, 403, {}},
      {"no files", key, json::object(), 400, {}},
      {"only what is not a regular file", key,
       {{"files", {home_.root(), home_.root() + "/missing", "photo.jpg", 7}}}, 400, {}},
      {"the key and a file among others", key, {{"files", {home_.root() + "/missing", file_, home_.root()}}}, 200,
       {file_}},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before post(), because the recorder takes the same
      // non-recursive mutex while the request is served.
      std::lock_guard lk(mu_);
      handed_.clear();
    }
    TestResponse res = post(c.key, c.body);
    EXPECT_EQ(res.status(), c.status) << c.what << ": " << res.body();
    EXPECT_EQ(handed(), c.handed) << c.what;
  }
  // Without a key file nothing is taken, whatever is sent.
  {
    std::lock_guard lk(mu_);
    handed_.clear();
  }
  ASSERT_EQ(::unlink(handOverKeyPath().c_str()), 0);
  EXPECT_EQ(post(key, files).status(), 403);
  EXPECT_TRUE(handed().empty());
}

TEST_F(HandOverTest, ASecondStartHandsItsFileToTheShareArea) {
  // As the program does: the files are sent to the send target (the share
  // area after a start) by the dispatch a drop on the window uses.
  web_.services.sendFiles = [this](std::vector<std::string> paths) {
    // Passes on the part after the last slash as the name. Without a slash, npos + 1 wraps to 0
    // and the whole path is used.
    for (const auto& p : paths) EXPECT_FALSE(web_.send.dispatchFile(p, p.substr(p.rfind('/') + 1)));
  };
  ASSERT_FALSE(writeHandOverKey());
  http::ServerOptions so;
  so.address = "127.0.0.1";
  // Port 0 lets the system choose a free port, so the URL can be built only after listen(), from
  // boundPort().
  so.port = 0;
  http::Server server(so, nullptr);
  ASSERT_FALSE(server.listen());
  server.setHandler([this](http::Request& q, http::Response& s) { router_.serve(q, s); },
                    [this](const std::string& p) { return router_.bodyLimitFor(p); });
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.boundPort());

  Error notTaken;
  HandOver h;
  h.files = {file_};
  h.show = false;
  // The call must succeed and also leave notTaken empty. The share area is listed right after it,
  // so the file has to be there by the time the call returns.
  ASSERT_TRUE(tryActivateExisting(base, h, &notTaken));
  EXPECT_FALSE(notTaken) << notTaken.message();
  std::vector<std::string> names;
  for (const auto& f : web_.share.listShare()) names.push_back(f.name);
  EXPECT_EQ(names, std::vector<std::string>{"photo.jpg"});

  // The handler uses router_, so the server is stopped while the fixture still exists.
  server.stop();
}

}  // namespace
