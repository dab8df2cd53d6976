// Reply header fields never carry CR, LF or NUL: a handler that would send
// one (a file name from disk in a header, say) gets a plain 500 instead, and
// nothing of its own head or body reaches the client.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/router.h"
#include "core/http/server.h"
#include "support/rawhttp.h"

using namespace vs::http;
using vs::test::RawConn;
using namespace std::chrono_literals;

namespace {

class ReplyHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.add({"/field", Method::Any, false, 0, [](Request& q, Response& s) {
                   // The query's value goes into a header as a handler might
                   // put a file name there.
                   std::string v = q.query("v");
                   if (q.query("name") == "1")
                     s.setHeader("X-Name" + v, "x");
                   else
                     s.setHeader("Content-Disposition", "attachment; filename=\"" + v + "\"");
                   s.setHeader("Set-Cookie-Free", "yes");
                   s.write(std::string(q.query("big") == "1" ? 100000 : 10, 'b'));
                   s.write("the handler's own body");
                 }});
    ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      log_.push_back(line);
    };
    server_ = std::make_unique<Server>(o, nullptr);
    ASSERT_FALSE(server_->listen());
    server_->setHandler([this](Request& q, Response& s) { router_.serve(q, s); },
                        [this](const std::string& p) { return router_.bodyLimitFor(p); });
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  std::string fetch(const std::string& query) {
    RawConn c(server_->boundPort());
    EXPECT_TRUE(c.ok());
    c.send("GET /field?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.readAll(5s);  // the server closes after a refused reply
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(ReplyHeadersTest, AFieldWithCRLFOrNULBecomesAPlain500) {
  struct Case {
    const char* query;
    const char* label;
  } cases[] = {
      {"v=a%0D%0ASet-Cookie:%20session=stolen", "CR LF in a value"},
      {"v=a%0ASet-Cookie:%20session=stolen", "LF alone"},
      {"v=a%0DSet-Cookie:%20session=stolen", "CR alone"},
      {"v=a%00b", "NUL"},
      {"name=1&v=%0D%0ASet-Cookie:%20session=stolen", "CR LF in a name"},
      {"big=1&v=a%0D%0ASet-Cookie:%20session=stolen", "a body past the gather buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string reply = fetch(c.query);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
    EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("the handler's own body"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\n500 Internal Server Error\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  auto lines = log();
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_NE(lines[0].find("Content-Disposition"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[4].find('\n'), std::string::npos) << lines[4];
  // A sound value goes out as it is.
  std::string fine = fetch("v=%E6%8A%A5%E5%91%8A.pdf");
  EXPECT_EQ(fine.rfind("HTTP/1.1 200 ", 0), 0u) << fine;
  EXPECT_NE(fine.find("the handler's own body"), std::string::npos);
}

}  // namespace
