// The router's path clean-up and its redirects, and the static folder
// handler on top of it: the cleaned path has no "." or ".." elements, a
// folder served below a root never reaches above it, and following one
// redirect never leads to another.
#include <sys/stat.h>

#include <fstream>

#include "../tests/support/test_request.h"
#include "../tests/support/test_response.h"
#include "core/http/content.h"
#include "core/http/router.h"
#include "fuzz_support.h"

using namespace vs;
using namespace vs::http;

namespace {

constexpr std::string_view kSecret = "outside-the-served-folder";

struct Setup {
  std::string root;
  Router router;
  Setup() {
    const std::string& base = fuzz::scratchDir();
    root = base + "/served";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/sub").c_str(), 0755);
    std::ofstream(root + "/a.txt") << "inside";
    std::ofstream(root + "/sub/b.txt") << "inside too";
    std::ofstream(base + "/secret.txt") << kSecret;
    auto ok = [](Request&, Response& res) { res.write("ok"); };
    router.add({"/", Method::Any, false, 0, ok});
    router.add({"/api/status", Method::Any, false, 0, ok});
    router.add({"/topc/", Method::Any, false, 0, ok});
    router.add({"/static/", Method::Get, false, 0, [this](Request& q, Response& r) {
                  serveDir(q, r, root, q.path().substr(std::string_view("/static").size()));
                }});
  }
};

// A GET of an origin-form target through the router, as the server serves
// it: false for a target the server refuses (one whose path does not decode
// or holds NUL).
bool request(const Setup& s, const std::string& target, Response& res) {
  if (target.empty() || target[0] != '/' || !splitTarget(target)) return false;
  testing::TestRequest req("GET", target, {{"Host", "127.0.0.1:8899"}}, "127.0.0.1:40000");
  s.router.serve(req, res);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  std::string in(reinterpret_cast<const char*>(data), size);

  std::string clean = cleanPath(in);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos, "[%s]", clean.c_str());
  FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos, "[%s]", clean.c_str());
  FUZZ_CHECK(clean != "/." && clean != "/.." && !clean.ends_with("/..") && !clean.ends_with("/."), "[%s]", clean.c_str());
  FUZZ_CHECK(cleanPath(clean) == clean);
  FUZZ_CHECK(fuzz::lexicallyInside(setup.root, setup.root + clean));

  vs::testing::TestResponse res;
  if (!request(setup, in, res)) return 0;
  // Only a successful reply carries a file or a listing; a redirect or an
  // error page may quote the request's own path, which can hold anything.
  std::string body = res.body();
  if (res.status() / 100 == 2) {
    FUZZ_CHECK(body.find(kSecret) == std::string::npos, "[%s] served a file outside the folder", in.c_str());
    FUZZ_CHECK(body.find("secret.txt") == std::string::npos, "[%s] listed the folder above", in.c_str());
  }
  if (res.status() / 100 != 3) return 0;
  // Follow the redirect once: the answer is no redirect to the same place.
  std::string location = res.header("Location");
  FUZZ_CHECK(!location.empty(), "[%s]", in.c_str());
  FUZZ_CHECK(!location.starts_with("//"), "[%s] redirects off the host: [%s]", in.c_str(), location.c_str());
  // A relative location is resolved against the folder of the request.
  std::string target = location;
  if (location[0] != '/') {
    std::string raw = in.substr(0, in.find('?'));
    target = raw.substr(0, raw.rfind('/') + 1) + location;
  }
  vs::testing::TestResponse res2;
  FUZZ_CHECK(request(setup, target, res2), "[%s] -> bad target [%s]", in.c_str(), target.c_str());
  FUZZ_CHECK(res2.status() / 100 != 3 || res2.header("Location") != location, "[%s] loops at [%s]", in.c_str(),
             location.c_str());
  return 0;
}
