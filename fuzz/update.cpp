// The update manifest and what the check takes from it: the version strings,
// the package address and its file name. A version compares as an order
// should; an address passes the host check only when the HTTP client would
// connect to an allowed host; the package's file name stays one name in the
// work folder.
#include <curl/curl.h>

#include <optional>

#include "base/text.h"
#include "fuzz_support.h"
#include "update/update.h"

using namespace vs;

namespace {

DeploySettings deploy() {
  DeploySettings d;
  d.updateHost = "update.veltosend.example";
  d.downloadHost = "dl.veltosend.example";
  d.domain = "veltosend.example";
  return d;
}

// A host with letters outside ASCII is looked up in its ASCII form.
#ifdef CURLU_PUNYCODE
constexpr unsigned kHostFlags = CURLU_PUNYCODE;
#else
constexpr unsigned kHostFlags = 0;
#endif

// The host the HTTP client would connect to for `url`, or nothing when it
// would not take the address at all (it reads the text up to a NUL).
std::optional<std::string> curlHost(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  char* host = nullptr;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, kHostFlags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    FUZZ_CHECK(text::asciiLower(scheme) == "https", "[%s] scheme [%s]", url.c_str(), scheme);
    out = text::asciiLower(host);
  }
  curl_free(host);
  curl_free(scheme);
  curl_url_cleanup(u);
  return out;
}

bool allowedHost(const std::string& host, const DeploySettings& d) {
  if (host == d.updateHost || host == d.downloadHost) return true;
  const std::string suffix = "." + d.domain;
  return host.size() > suffix.size() && host.ends_with(suffix);
}

void checkVersion(std::string_view v) {
  VerParts p = parseVerParts(v);
  FUZZ_CHECK(p.major >= 0 && p.minor >= 0 && p.patch >= 0, "[%.*s] -> %d.%d.%d", int(v.size()), v.data(), p.major,
             p.minor, p.patch);
  FUZZ_CHECK(!versionNewer(v, v));
  std::string printed = std::to_string(p.major) + "." + std::to_string(p.minor) + "." + std::to_string(p.patch);
  VerParts q = parseVerParts(printed);
  FUZZ_CHECK(q.major == p.major && q.minor == p.minor && q.patch == p.patch, "[%s]", printed.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DeploySettings d = deploy();
  std::string body(reinterpret_cast<const char*>(data), size);

  // The bytes as a manifest.
  UpdateInfo info;
  if (decodeUpdateInfo(body, info)) {
    checkVersion(info.version);
    UpdateArtifact art = selectPlatformArtifact(info);
    if (!art.url.empty()) {
      FUZZ_CHECK(art.url == text::trimUnicodeSpace(art.url));
    }
  }

  // The bytes as one version, an address, and two versions to order.
  checkVersion(body);
  std::string name = packageFileName(body);
  FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                 name.find('\0') == std::string::npos,
             "[%s]", name.c_str());
  if (isAllowedUpdateURL(body, d)) {
    std::string url = text::trimUnicodeSpace(body);
    std::optional<std::string> host = curlHost(url);
    FUZZ_CHECK(!host || allowedHost(*host, d), "[%s] allowed, but the client goes to [%s]", url.c_str(),
               host->c_str());
  }
  size_t cut = body.find('\n');
  if (cut != std::string::npos) {
    std::string_view a(body.data(), cut), b(body.data() + cut + 1, body.size() - cut - 1);
    FUZZ_CHECK(!(versionNewer(a, b) && versionNewer(b, a)));
  }
  return 0;
}
