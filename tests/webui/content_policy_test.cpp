// What users and peers put in goes out as content that never runs as one of
// our pages: every route that serves such bytes, for each kind of hostile and
// harmless file, with the headers a browser decides by.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/http/content.h"
#include "core/http/router.h"
#include "store/naming.h"
#include "support/temp_home.h"
#include "support/test_request.h"
#include "support/test_response.h"
#include "support/web_services.h"
#include "webui/peer_api.h"
#include "webui/ui_api.h"

using namespace vs;
using vs::testing::TempHome;
using vs::testing::TestRequest;
using vs::testing::writeFile;

namespace {

// The store's fuller table of types by name, as the program installs it.
struct StoreTypes {
  // The lookup is set through a free function and outlives any one request, so it is tied to this
  // object's lifetime: every file served while a StoreTypes exists gets its type by name from
  // here.
  StoreTypes() { http::setMimeLookup([](const std::string& n) { return mimeTypeByExt(nameExt(n)); }); }
  // Clears the lookup again, so that tests which run later in the same process do not inherit it.
  ~StoreTypes() { http::setMimeLookup({}); }
};

const std::string kSVG =
    "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch('/pwned')</script></svg>";
// JPEG's opening bytes followed by markup. The table below gives it a .html name and still expects
// image/jpeg, so the leading bytes must win over the name.
const std::string kHTMLBehindJPEG = std::string("\xff\xd8\xff\xe0", 4) + "<html><script>fetch('/pwned')</script>";
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');
const std::string kText = "just some words\n";
// The length 12 is needed because the data starts with NUL bytes, at which a plain C string would
// end. The literal is split after \x18 because the f of "ftyp" is a hex digit and would otherwise
// be read as part of the escape.
const std::string kMP4 = std::string("\0\0\0\x18" "ftypisom", 12) + std::string(64, 'm');

struct File {
  const char* name;
  // Points at one of the constants above, so those must stay defined before kFiles and the same
  // bytes serve for writing the file and for checking the body.
  const std::string* bytes;
  const char* type;  // the receive folder it lands in
  bool inlineOK;     // shown inline where the route allows it
  const char* contentType;
};

const File kFiles[] = {
    {"pwn.svg", &kSVG, "image", false, "image/svg+xml"},
    {"pwn.html", &kHTMLBehindJPEG, "image", false, "image/jpeg"},  // typed by its bytes
    {"photo.png", &kPNG, "image", true, "image/png"},
    {"note.txt", &kText, "text", false, "text/plain; charset=utf-8"},
    {"clip.mp4", &kMP4, "video", true, "video/mp4"},
};

// Plants every sample file in every folder the routes read and serves requests through a real
// router, without a socket. Members are built in the order declared: the type lookup and the
// temporary home are there before the services and the router.
class ContentPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfigForTesting();
    setupDirs();
    for (auto& r : peerRoutes(web_.services)) router_.add(std::move(r));
    for (auto& r : uiRoutes(web_.services)) router_.add(std::move(r));
    for (const File& f : kFiles) {
      // Each file is written four times, since the routes read from different folders. The receive
      // copy goes into the folder named by f.type, the same word the preview and download targets
      // pass as type=.
      writeFile(shareDir() + "/" + f.name, *f.bytes);
      writeFile(recvDir() + "/" + f.type + "/" + f.name, *f.bytes);
      writeFile(recvDir() + "/linux/" + f.name, *f.bytes);
      writeFile(recvDir() + "/updates/" + f.name, *f.bytes);
    }
  }
  void TearDown() override { resetConfigForTesting(); }

  // Requests come from loopback, which BrowserAccess admits without an approved token, so no
  // cookie is needed here.
  vs::testing::TestResponse get(const std::string& target) { return vs::testing::serveGET(router_, target, "127.0.0.1:5000"); }

  StoreTypes types_;
  TempHome home_;
  vs::testing::OwnedWebServices web_;
  http::Router router_;
};

// Five routes times five files make 25 requests. Two of them, the text and the video through the
// preview, must end in 404; the other 23 go through all the header checks.
TEST_F(ContentPolicyTest, EveryRouteServesForeignBytesSandboxedAndInlineOnlyWhenPassive) {
  struct Route {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing. They
    // put names into the URL unescaped, so a file added to kFiles needs a name without special
    // characters.
    std::string (*target)(const File&);
    bool alwaysAttachment;
    bool previewOnly;  // the route serves images alone (404 otherwise)
  };
  const Route routes[] = {
      {"share pull", [](const File& f) { return "/topc/" + std::string(f.name); }, false, false},
      {"preview",
       [](const File& f) { return "/api/ui/preview?side=recv&type=" + std::string(f.type) + "&name=" + f.name; },
       false, true},
      {"download",
       [](const File& f) { return "/api/ui/download?side=recv&type=" + std::string(f.type) + "&name=" + f.name; },
       true, false},
      {"linux folder", [](const File& f) { return "/linux/" + std::string(f.name); }, false, false},
      {"update mirror", [](const File& f) { return "/api/update/download/" + std::string(f.name); }, true, false},
  };
  for (const Route& route : routes) {
    for (const File& f : kFiles) {
      const std::string target = route.target(f);
      SCOPED_TRACE(std::string(route.label) + " " + target);
      vs::testing::TestResponse res = get(target);
      // The receive folder decides here, not the content type: pwn.svg and pwn.html lie in
      // "image", so the preview must serve them and they are checked like the rest.
      if (route.previewOnly && std::string(f.type) != "image") {
        EXPECT_EQ(res.status(), 404);
        continue;
      }
      ASSERT_EQ(res.status(), 200);
      // The hostile bytes arrive unchanged. What keeps them from running is the headers checked
      // next, not any rewriting of the content.
      EXPECT_EQ(res.body(), *f.bytes);
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
      // A bare sandbox directive makes a browser open the document in an opaque origin with
      // scripts disabled, so markup opened directly cannot act as one of our pages.
      EXPECT_EQ(res.header("Content-Security-Policy"), "sandbox");
      EXPECT_EQ(res.header("Content-Type"), f.contentType);
      const std::string disposition = res.header("Content-Disposition");
      // Both conditions count. photo.png is inline from the share pull and the preview, but an
      // attachment from the download route and the update mirror; pwn.svg is an attachment
      // everywhere.
      if (f.inlineOK && !route.alwaysAttachment)
        EXPECT_EQ(disposition, "inline");
      else
        EXPECT_EQ(disposition, "attachment; filename=\"" + std::string(f.name) + "\"");
    }
  }
}

TEST_F(ContentPolicyTest, ErrorsAndFolderListingsCarryTheSameHeaders) {
  for (const char* target : {"/topc/missing.svg", "/linux/", "/api/update/download/"}) {
    SCOPED_TRACE(target);
    vs::testing::TestResponse res = get(target);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    // For the missing file just nosniff is checked. The two listings are pages to be looked at, so
    // they must be sandboxed but carry no disposition.
    if (std::string(target) != "/topc/missing.svg") {
      EXPECT_EQ(res.status(), 200);
      EXPECT_EQ(res.header("Content-Security-Policy"), "sandbox");
      EXPECT_EQ(res.header("Content-Disposition"), "");
    }
  }
}

TEST_F(ContentPolicyTest, OurPagesRefuseToBeFramed) {
  for (const char* page : {"/ui", "/detail"}) {
    SCOPED_TRACE(page);
    vs::testing::TestResponse res = get(page);
    EXPECT_EQ(res.status(), 200);
    // Compared as a whole string, so adding or reordering a directive fails here. X-Frame-Options
    // repeats the framing ban for browsers that do not know frame-ancestors.
    EXPECT_EQ(res.header("Content-Security-Policy"), "frame-ancestors 'none'; object-src 'none'; base-uri 'none'");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
  }
}

// What the bytes are decides a type the name contradicts; a passive type by
// both is the only way to be shown inline.
TEST(ContentTypes, BytesAndNameMustAgreeOnAPassiveType) {
  const std::string gif = "GIF89a" + std::string(20, 'g');
  // Length 14 is given because of the NUL bytes; without it the string would stop after its third
  // byte.
  const std::string bmp = std::string("BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14) + std::string(40, 'b');
  const std::string webm = std::string("\x1a\x45\xdf\xa3", 4) + std::string(40, 'w');
  const std::string mp3 = "ID3" + std::string(40, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
    bool inlineOK;
  } cases[] = {
      {"a.gif", gif, "image/gif", true},
      {"a.bmp", bmp, "image/bmp", true},
      {"a.webm", webm, "video/webm", true},
      {"a.mp3", mp3, "audio/mpeg", true},
      {"a.jpg", kPNG, "image/png", true},                          // another image format: the bytes name it
      {"a.png", kSVG, "image/png", false},                         // an image name over markup
      {"a.png", kText, "image/png", false},                        // nothing passive in the bytes
      {"a.txt", kPNG, "image/png", false},                         // the name is not passive
      {"a.mp4", kPNG, "image/png", false},                         // image bytes behind a video name
      {"a.pdf", "%PDF-1.4 x", "application/pdf", false},
      {"a.xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8", false},
  };
  // These tests have no fixture, so the lookup and the temporary folder are set up here and undone
  // when the test returns.
  StoreTypes types;
  TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share the name a.png, so each round depends on writeFile replacing what the
    // round before left there.
    const std::string path = home.root() + "/" + c.name;
    writeFile(path, c.bytes);
    TestRequest q("GET", "/x", {}, "127.0.0.1:1");
    vs::testing::TestResponse res;
    http::serveFilePath(q, res, path);
    res.flush();
    EXPECT_EQ(res.header("Content-Type"), c.type);
    // rfind with position 0 can match at the very start alone, which makes this a prefix test. For
    // example, PNG bytes named a.jpg must be inline, while the same bytes named a.txt must not,
    // though both are typed image/png.
    EXPECT_EQ(res.header("Content-Disposition").rfind("inline", 0) == 0, c.inlineOK) << res.header("Content-Disposition");
  }
}

// In the quoted fallback a quote, a backslash, a control character and each non-ASCII character
// become one underscore; filename* then carries the exact name percent-encoded by UTF-8 byte. So
// 报告 gives two underscores but six escapes. CR and LF are replaced too, or a file name could begin
// a header line of its own. A name that needs no replacing gets no filename*, and an empty one
// gives the bare disposition.
TEST(ContentDisposition, FallbackNameAndTheExactNameForEveryClient) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"a.zip", "attachment; filename=\"a.zip\""},
      {"a\"b.txt", "attachment; filename=\"a_b.txt\"; filename*=UTF-8''a%22b.txt"},
      {"a\\b.txt", "attachment; filename=\"a_b.txt\"; filename*=UTF-8''a%5Cb.txt"},
      {"报告 1.pdf", "attachment; filename=\"__ 1.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf"},
      {"x\r\nSet-Cookie: a=b", "attachment; filename=\"x__Set-Cookie: a=b\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db"},
      {"", "attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::contentDisposition("attachment", c.name), c.value) << c.name;
}

}  // namespace
