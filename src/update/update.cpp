#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "core/digest.h"
#include "core/httpclient.h"
#include "core/json.h"
#include "platform/platform.h"
#include "store/fileops.h"

namespace vs {

namespace {

constexpr long kCheckTimeoutMs = 20 * 1000;
constexpr long kDownloadTimeoutMs = 300 * 1000;
constexpr const char* kFallbackPackageName = "veltosend-update.pkg";

std::string lower(std::string_view s) { return text::asciiLower(s); }

// A missing key and a value of another type both come back empty, so a manifest with "version": 4
// has no version and check() reports the program as up to date.
std::string fieldOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The leading ASCII digits of a piece as a number (0 without any).
int leadingNumber(std::string_view piece) {
  long long n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Tested after every digit: n was below 1000000000 before the step, so the product fits a long
    // long and the cap fits an int. "12345678901" stops at its tenth digit and gives 1000000000;
    // "2-rc1" stops at the dash and gives 2.
    if (n >= 1000000000) return 1000000000;  // a version number, not an overflow
  }
  return static_cast<int>(n);
}

// Bytes from hex digits of either case; false for anything else or another length.
bool fromHex(std::string_view hex, unsigned char* out, size_t n) {
  if (hex.size() != 2 * n) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool sodiumReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

}  // namespace

bool decodeUpdateInfo(std::string_view body, UpdateInfo& out) {
  if (body.size() > kManifestLimit) body = body.substr(0, kManifestLimit);
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  out.version = fieldOf(j, "version");
  out.notes = fieldOf(j, "notes");
  out.winURL = fieldOf(j, "win_url");
  out.winSHA256 = fieldOf(j, "win_sha256");
  out.macURL = fieldOf(j, "mac_url");
  out.macSHA256 = fieldOf(j, "mac_sha256");
  out.macZipURL = fieldOf(j, "mac_zip_url");
  out.macZipSHA256 = fieldOf(j, "mac_zip_sha256");
  out.linuxURL = fieldOf(j, "linux_url");
  out.linuxSHA256 = fieldOf(j, "linux_sha256");
  out.linuxSize = -1;
  if (auto it = j.find("linux_size"); it != j.end()) {
    if (!it->is_number_unsigned()) return false;
    const auto size = it->get<unsigned long long>();
    if (size > static_cast<unsigned long long>(LLONG_MAX)) return false;
    out.linuxSize = static_cast<long long>(size);
  }
  out.signature = fieldOf(j, "signature");
  return true;
}

std::string manifestSigningText(const UpdateInfo& info) {
  return "veltosend-update-v1\n" + info.version + "\n" + info.linuxURL + "\n" + info.linuxSHA256 + "\n" +
         (info.linuxSize < 0 ? std::string() : std::to_string(info.linuxSize));
}

ManifestTrust verifyManifest(const UpdateInfo& info, std::string_view publicKeyHex) {
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  if (!fromHex(text::trimUnicodeSpace(publicKeyHex), key, sizeof key) || !sodiumReady()) return ManifestTrust::NoKey;
  if (info.signature.empty()) return ManifestTrust::Unsigned;
  unsigned char sig[crypto_sign_BYTES];
  if (!fromHex(info.signature, sig, sizeof sig)) return ManifestTrust::BadSignature;
  for (const std::string* field : {&info.version, &info.linuxURL, &info.linuxSHA256})
    if (hasControl(*field)) return ManifestTrust::BadSignature;
  const std::string signedText = manifestSigningText(info);
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(),
                                  key) != 0)
    return ManifestTrust::BadSignature;
  return ManifestTrust::Signed;
}

const char* manifestTrustName(ManifestTrust t) {
  switch (t) {
    case ManifestTrust::Signed: return "signed";
    case ManifestTrust::NoKey: return "no key";
    case ManifestTrust::Unsigned: return "unsigned";
    case ManifestTrust::BadSignature: return "bad signature";
  }
  return "bad signature";
}

std::string updateStateJSON(const UpdateState& s) {
  // The ordered type keeps the keys as inserted; plain json would sort them by name.
  nlohmann::ordered_json j;
  j["status"] = s.status;
  j["latest"] = s.latest;
  j["notes"] = s.notes;
  j["message"] = s.message;
  j["checked_at"] = s.checkedAt;
  // Bytes that aren't valid UTF-8, as a path inside an error message may hold, are replaced; the
  // default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

VerParts parseVerParts(std::string_view text) {
  std::string t = text::trimUnicodeSpace(text);
  std::string_view v = t;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (!v.empty() && v.front() == 'V') v.remove_prefix(1);
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    // Without a dot, substr() takes the whole remainder, and the break below leaves the later
    // parts at 0. "v10.3-rc.7" splits into "10", "3-rc" and "7" and gives 10,3,7; "4.1" gives
    // 4,1,0; a fourth piece is ignored.
    parts[i] = leadingNumber(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// Compares numbers, not text, so 4.10.0 is newer than 4.9.9. Equal parts give false, and suffixes
// don't count: 4.1.0 is not newer than 4.1.0-rc1. A text without digits reads as 0.0.0 and is
// newer than nothing.
bool versionNewer(std::string_view a, std::string_view b) {
  VerParts x = parseVerParts(a), y = parseVerParts(b);
  if (x.major != y.major) return x.major > y.major;
  if (x.minor != y.minor) return x.minor > y.minor;
  return x.patch > y.patch;
}

bool isAllowedUpdateURL(std::string_view urlIn, const DeploySettings& deploy) {
  std::string url = text::trimUnicodeSpace(urlIn);
  // The HTTP client stops reading at a NUL, and parsers differ on white
  // space, control characters and "\": an address holding any of them could
  // be checked as one host and fetched from another.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  size_t colon = url.find("://");
  if (colon == std::string::npos || lower(url.substr(0, colon)) != "https") return false;
  std::string rest = url.substr(colon + 3);
  // The authority is cut off before "@" is looked for, so an "@" in the path or query can't be
  // taken for the end of the user information.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) authority = authority.substr(authority.rfind('@') + 1);
  std::string host;
  // An IPv6 literal has colons of its own, so it is read up to "]"; cutting at the first colon, as
  // below for the port, would break it.
  if (!authority.empty() && authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string::npos) return false;
    host = authority.substr(1, end - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  host = lower(host);
  // Must come before the comparisons: an empty host would equal an update host that is not
  // configured.
  if (host.empty()) return false;
  if (host == lower(deploy.updateHost) || host == lower(deploy.downloadHost)) return true;
  // The leading dot makes the match stop at a label border: with the domain example.com,
  // "a.example.com" passes and "badexample.com" doesn't. The bare domain passes only if it is one
  // of the two hosts above. An empty domain is excluded because its suffix "." would match a host
  // ending in a dot.
  const std::string suffix = "." + lower(deploy.domain);
  return !deploy.domain.empty() && host.size() > suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

UpdateArtifact selectPlatformArtifact(const UpdateInfo& info) {
  UpdateArtifact a;
  a.url = text::trimUnicodeSpace(info.linuxURL);
  if (a.url.empty()) return {};
  a.sha256 = text::trimUnicodeSpace(info.linuxSHA256);
  a.size = info.linuxSize;
  return a;
}

Error fileSHA256(const std::string& path, std::string& hex) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open", path);
  Sha256 md;
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  Error e;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 1 << 16);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = Error::fromErrno(errno, "read", path);
    if (n <= 0 || (e = md.update(buf.get(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
  return e ? e : md.finish(hex);
}

bool sameAsRunningBinary(const std::string& path, const std::string& runningPath) {
  if (runningPath.empty()) return false;
  std::string a, b;
  // A file that can't be hashed counts as different, so check() goes on to the installation
  // instead of reporting the version as current.
  if (fileSHA256(path, a) || fileSHA256(runningPath, b)) return false;
  return a == b;
}

namespace {

// Writes the reply body into an open file as it arrives, `maxBytes` at most
// (none when negative).
Error copyReply(StreamedGet& get, int fd, const std::string& path, long long maxBytes) {
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  long long total = 0;
  for (;;) {
    long long n = get.read(buf.get(), 1 << 16);
    if (n < 0) return Error(get.error());
    if (n == 0) return {};
    total += n;
    if (maxBytes >= 0 && total > maxBytes) return Error::fromErrno(EFBIG, "download", path);
    if (Error e = writeAll(fd, buf.get(), static_cast<size_t>(n), path)) return e;
  }
}

}  // namespace

Error downloadFile(const std::string& url, const std::string& target, const std::string& caFile, long timeoutMs,
                   long long maxBytes) {
  StreamedGet get(url, {}, timeoutMs, caFile);
  if (std::string err = get.open(); !err.empty()) return Error(err);
  if (get.status() != 200) return Error("HTTP " + std::to_string(get.status()));
  const std::string part = target + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::fromErrno(errno, "open", part);
  Error err = copyReply(get, fd, part, maxBytes);
  if (::close(fd) != 0 && !err) err = Error::fromErrno(errno, "close", part);
  if (err) {
    ::unlink(part.c_str());
    return err;
  }
  if (::rename(part.c_str(), target.c_str()) != 0) return Error::fromErrno(errno, "rename", part);
  return {};
}

std::string updateWorkDir() {
  std::string base = platform::xdgCacheHome();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/VeltoSend";
}

std::string packageFileName(std::string_view url) {
  std::string_view name = url;
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = name.substr(0, name.find('?'));
  // The name is joined to the work folder, so names that stand for a folder, and one that a NUL
  // would cut short in a system call, give way to the fallback. The cut at the last slash has
  // already removed any folder part.
  if (name.empty() || name == "." || name == "/" || name == ".." || name.find('\0') != std::string_view::npos)
    return kFallbackPackageName;
  return std::string(name);
}

bool selfReplaceable(const std::string& executable) {
  if (executable.empty()) return false;
  // What the package manager installed, it updates: a replaced /usr/bin file
  // would be overwritten by the next package and confuse its checksums.
  if (executable.rfind("/usr/", 0) == 0 && executable.rfind("/usr/local/", 0) != 0) return false;
  if (executable.rfind("/bin/", 0) == 0 || executable.rfind("/sbin/", 0) == 0 || executable.rfind("/opt/", 0) == 0)
    return false;
  std::string dir = std::filesystem::path(executable).parent_path().string();
  // Creating or renaming files beside the executable takes write access to its folder; access to
  // the file alone doesn't give it.
  return ::access(executable.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK) == 0;
}

// ---- the checks ---------------------------------------------------------------

Updater::Updater(Options options) : o_(std::move(options)) {}

Updater::~Updater() { stop(); }

void Updater::stop() {
  {
    std::lock_guard lk(loopMu_);
    stopping_ = true;
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
  checks_.close();
}

UpdateState Updater::state() const {
  std::shared_lock lk(stateMu_);
  return state_;
}

void Updater::setState(std::string status, std::string latest, std::string notes, std::string message) {
  {
    // The lock ends before changed() is called: a callback that reads state() would otherwise
    // block on the lock its own thread holds. The time is stamped at every change of state, not
    // only at the end of a check.
    std::unique_lock lk(stateMu_);
    state_ = UpdateState{std::move(status), std::move(latest), std::move(notes), std::move(message),
                         static_cast<long long>(std::time(nullptr))};
  }
  if (o_.changed) o_.changed();
}

void Updater::checkAndUpdate() {
  checks_.run([this] { runUpdateCheck(false); });
}

void Updater::runUpdateCheck(bool silent) {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) {
    if (!silent) report({.kind = UpdateEvent::Kind::Busy});
    return;
  }
  check(silent);
  busy_.store(false);
}

// One check, download and installation, step by step: what the steps share
// and what each has found. A step that ends the check has set the state (and
// told the user what there is to tell) and returns false.
class Updater::Check {
 public:
  Check(Updater& updater, bool silent)
      : u_(updater),
        silent_(silent),
        running_(updater.o_.version),
        deploy_(updater.o_.deploy ? updater.o_.deploy() : deploySettings()) {}

  // GETs the manifest and decodes it.
  bool fetchManifest() {
    ClientRequest req;
    req.url = deploy_.updateManifestURL;
    req.headers = {{"Cache-Control", "no-cache"}};
    req.timeoutMs = kCheckTimeoutMs;
    req.maxReply = kManifestLimit;
    req.caFile = deploy_.caFile;
    if (req.url.empty()) {
      u_.setState("error", "", "", "检查更新失败");
      tell({.kind = UpdateEvent::Kind::NoManifestAddress});
      return false;
    }
    ClientResponse res = httpDo(req);
    if (!res.ok()) {
      u_.setState("error", "", "", "无法连接更新服务器");
      tell({.kind = UpdateEvent::Kind::ServerUnreachable});
      return false;
    }
    if (res.status != 200) {
      u_.setState("error", "", "", "检查更新失败 (HTTP " + std::to_string(res.status) + ")");
      tell({.kind = UpdateEvent::Kind::ManifestHTTPError, .status = res.status});
      return false;
    }
    if (!decodeUpdateInfo(res.body, info_)) return refuseManifest("does not decode");
    // Whoever answers for the update host is not trusted with what runs
    // here: only what the release key signed is acted on.
    if (ManifestTrust t = verifyManifest(info_, deploy_.updatePublicKey); t != ManifestTrust::Signed)
      return refuseManifest(manifestTrustName(t));
    return true;
  }

  // A manifest that is not acted on reads to the user as one that does not
  // decode; the log says why.
  bool refuseManifest(const char* why) {
    std::fprintf(stderr, "[VeltoSend] update manifest refused: %s\n", why);
    u_.setState("error", "", "", "解析版本信息出错");
    tell({.kind = UpdateEvent::Kind::BadManifest});
    return false;
  }

  // Whether the manifest names a version newer than the running one.
  bool offersNewerVersion() {
    if (info_.version.empty() || !versionNewer(info_.version, running_)) {
      u_.setState("up_to_date", running_, "", "已是最新 v" + running_);
      tell({.kind = UpdateEvent::Kind::UpToDate, .version = running_});
      return false;
    }
    return true;
  }

  // The package for this platform, from a trusted address and with the
  // digest it must have.
  bool choosePackage() {
    art_ = selectPlatformArtifact(info_);
    if (art_.url.empty()) {
      u_.setState("error", info_.version, info_.notes, "当前平台暂无更新包");
      tell({.kind = UpdateEvent::Kind::NoPackage});
      return false;
    }
    if (!isAllowedUpdateURL(art_.url, deploy_)) {
      u_.setState("error", info_.version, info_.notes, "更新地址不受信任");
      tell({.kind = UpdateEvent::Kind::UntrustedAddress});
      return false;
    }
    if (art_.sha256.empty() || art_.size < 0) {
      u_.setState("error", info_.version, info_.notes, "更新包缺少校验值，已拒绝下载");
      tell({.kind = UpdateEvent::Kind::NoChecksum});
      return false;
    }
    return true;
  }

  // The notes shown with the new version.
  void takeNotes() {
    notes_ = text::trimUnicodeSpace(info_.notes);
    if (notes_.empty()) notes_ = "发现新版本";
  }

  // An installation the package manager owns is updated by it: say so and
  // leave the executable and the disk alone.
  bool installationIsOurs() {
    exe_ = u_.o_.runningPath ? u_.o_.runningPath() : platform::executablePath();
    if (!(u_.o_.replaceable ? u_.o_.replaceable(exe_) : selfReplaceable(exe_))) {
      const std::string msg = "发现新版本 v" + info_.version + "，请通过系统的软件包管理器更新";
      u_.setState("error", info_.version, notes_, msg);
      u_.report({.kind = UpdateEvent::Kind::ManagedByPackageManager, .version = info_.version, .notes = notes_});
      return false;
    }
    return true;
  }

  void announceDownload() {
    const std::string message = "发现新版本 v" + info_.version + "，正在下载...";
    u_.setState("downloading", info_.version, notes_, message);
    u_.report({.kind = UpdateEvent::Kind::Downloading, .version = info_.version, .notes = notes_});
  }

  // A work folder of this check's own, that no one else can have made or
  // can write into: a fresh name below the user's cache folder, 0700.
  bool makeWorkDir() {
    std::error_code ec;
    std::filesystem::create_directories(u_.o_.workDir, ec);
    std::string tmpl = u_.o_.workDir + "/update-XXXXXX";
    if (ec || !::mkdtemp(tmpl.data())) {
      Error e = ec ? Error(ec.message() + ": " + u_.o_.workDir) : Error::fromErrno(errno, "mkdtemp", tmpl);
      u_.setState("error", info_.version, notes_, "创建临时目录失败");
      tell({.kind = UpdateEvent::Kind::WorkDirFailed, .error = e.message()});
      return false;
    }
    workDir_ = tmpl;
    return true;
  }
  const std::string& workDir() const { return workDir_; }

  bool downloadPackage() {
    target_ = workDir_ + "/" + packageFileName(art_.url);
    Error e = u_.o_.download ? u_.o_.download(art_.url, target_, deploy_.caFile, kDownloadTimeoutMs, art_.size)
                             : downloadFile(art_.url, target_, deploy_.caFile, kDownloadTimeoutMs, art_.size);
    // Past the signed size it is the wrong package, not a failed download.
    if (e.sysErrno() == EFBIG) return refusePackage();
    if (e) {
      u_.setState("error", info_.version, notes_, "下载失败: " + e.message());
      u_.report({.kind = UpdateEvent::Kind::DownloadFailed, .error = e.message()});
      return false;
    }
    return true;
  }

  // The package has the signed size and digest; one that has not is deleted.
  bool verifyPackage() {
    std::string digest;
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0 || st.st_size != art_.size || fileSHA256(target_, digest) ||
        digest != lower(art_.sha256))
      return refusePackage();
    return true;
  }

  bool refusePackage() {
    ::unlink(target_.c_str());
    u_.setState("error", info_.version, notes_, "更新包校验失败");
    u_.report({.kind = UpdateEvent::Kind::VerifyFailed});
    return false;
  }

  // A bare executable with the running one's content is not installed.
  bool differsFromRunning() {
    if (!art_.archive && sameAsRunningBinary(target_, exe_)) {
      u_.setState("up_to_date", running_, "", "已是最新 v" + running_);
      tell({.kind = UpdateEvent::Kind::SameAsRunning, .version = running_});
      return false;
    }
    return true;
  }

  // Installs and restarts; what follows is said only when that failed.
  void install() {
    u_.setState("applying", info_.version, notes_, "正在安装 v" + info_.version + "...");
    u_.report({.kind = UpdateEvent::Kind::Installing, .version = info_.version});
    Error err = u_.o_.install ? u_.o_.install(target_, info_.version, art_.archive) : Error("无法安装更新");
    u_.setState("error", info_.version, notes_, "安装失败: " + err.message());
    u_.report({.kind = UpdateEvent::Kind::InstallFailed, .error = err.message()});
  }

 private:
  // Told only when the user asked for the check.
  void tell(const UpdateEvent& e) const {
    if (!silent_) u_.report(e);
  }

  Updater& u_;
  const bool silent_;
  const std::string running_;
  const DeploySettings deploy_;
  UpdateInfo info_;
  UpdateArtifact art_;
  std::string notes_;   // shown with the new version
  std::string exe_;     // the running executable
  std::string workDir_;  // this check's own folder
  std::string target_;   // the downloaded package
};

namespace {
// Removes the work folder when the check ends, whichever way.
struct RemoveWorkDir {
  std::string dir;
  ~RemoveWorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
}  // namespace

void Updater::check(bool silent) {
  Check c(*this, silent);
  setState("checking", "", "", "正在检查更新...");
  if (!c.fetchManifest() || !c.offersNewerVersion() || !c.choosePackage()) return;
  c.takeNotes();
  if (!c.installationIsOurs()) return;
  c.announceDownload();
  if (!c.makeWorkDir()) return;
  RemoveWorkDir cleanup{c.workDir()};
  if (!c.downloadPackage() || !c.verifyPackage() || !c.differsFromRunning()) return;
  c.install();
}

void Updater::startAutoUpdateLoop() {
  const char* off = std::getenv("VELTOSEND_NO_AUTO_UPDATE");
  if (off && std::string_view(off) == "1") return;
  std::lock_guard lk(loopMu_);
  // A second call finds the thread joinable and starts no other loop.
  if (loop_.joinable() || stopping_) return;
  loop_ = std::thread([this] {
    std::chrono::milliseconds wait = o_.firstCheck;
    for (;;) {
      {
        std::unique_lock lk(loopMu_);
        // True only when stopping_ is set; a timeout gives false and leads to the check. The lock
        // is released before that, so a long check doesn't hold loopMu_.
        if (loopCv_.wait_for(lk, wait, [this] { return stopping_; })) return;
      }
      runUpdateCheck(true);
      // The first wait is short (12 s by default), the later ones 6 hours, counted from the end of
      // the previous check.
      wait = o_.period;
    }
  });
}

void Updater::cleanupOldUpdates() {
  // The work folders of checks an earlier run did not finish.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(o_.workDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code rm;
    if (name.rfind("update-", 0) == 0) std::filesystem::remove_all(it->path(), rm);
  }
  const std::string exe = o_.runningPath ? o_.runningPath() : platform::executablePath();
  if (exe.empty()) return;
  for (const char* side : {".new", ".bak", ".old"}) ::unlink((exe + side).c_str());
}

}  // namespace vs
