// Updates: the version manifest, the check that decides on a newer version,
// the download and its verification, and the update state the page shows.
// Installing a verified package is update/install.h.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/tasks.h"
#include "core/deploy.h"

namespace vs {

// The manifest ("version.json"): texts, unknown keys ignored, missing ones
// empty; "linux_size" a whole number of bytes (-1 when missing) and
// "signature" the release key's Ed25519 signature of manifestSigningText, in
// hex.
struct UpdateInfo {
  std::string version, notes;
  std::string winURL, winSHA256;
  std::string macURL, macSHA256, macZipURL, macZipSHA256;
  std::string linuxURL, linuxSHA256;
  long long linuxSize = -1;
  std::string signature;
};
// Decodes the first kManifestLimit bytes of a manifest reply; false when they
// are not a JSON object of that shape, or "linux_size" is there but not a
// whole number from 0 up.
bool decodeUpdateInfo(std::string_view body, UpdateInfo& out);
inline constexpr size_t kManifestLimit = 256 * 1024;

// What the signature covers, the members this platform acts on as the
// manifest has them (the size in decimal, "" when missing):
//   "veltosend-update-v1\n<version>\n<linux_url>\n<linux_sha256>\n<linux_size>"
// No line break after the size.
std::string manifestSigningText(const UpdateInfo& info);

enum class ManifestTrust {
  Signed,        // signed by the key
  NoKey,         // no (usable) public key: nothing is trusted
  Unsigned,      // no "signature"
  BadSignature,  // not 128 hex digits, or not the key's signature of the signed text
};
// Checks the manifest's signature against `publicKeyHex` (64 hex digits). A
// signed member holding a control character (a line break would let one
// member pass for two) is a bad signature whatever the bytes say.
ManifestTrust verifyManifest(const UpdateInfo& info, std::string_view publicKeyHex);
// "signed", "no key", "unsigned", "bad signature": for the log.
const char* manifestTrustName(ManifestTrust t);

// The update state as the page reads it.
struct UpdateState {
  std::string status = "idle";  // idle, checking, downloading, applying, up_to_date, error
  std::string latest;
  std::string notes;
  std::string message;
  long long checkedAt = 0;  // Unix seconds
};
// {"status":..,"latest":..,"notes":..,"message":..,"checked_at":..} in that order.
std::string updateStateJSON(const UpdateState& s);

struct VerParts {
  int major = 0, minor = 0, patch = 0;
};
// "v4.0.2" -> 4,0,2: one leading "v" then one "V" dropped, the leading digits
// of each of the first three pieces, missing pieces 0.
VerParts parseVerParts(std::string_view text);
bool versionNewer(std::string_view a, std::string_view b);

// HTTPS only, on one of the two update hosts or below the maker's domain.
bool isAllowedUpdateURL(std::string_view url, const DeploySettings& deploy);

struct UpdateArtifact {
  std::string url, sha256;
  long long size = -1;  // bytes, -1 when the manifest gives none
  bool archive = false;  // a bundle archive (never on Linux)
};
// The package for this platform: the bare Linux executable. No address when
// the manifest has none.
UpdateArtifact selectPlatformArtifact(const UpdateInfo& info);

// Lower-case hex SHA-256 of a file's content.
Error fileSHA256(const std::string& path, std::string& hex);
// Whether the file has the running executable's content.
bool sameAsRunningBinary(const std::string& path, const std::string& runningPath);

// GET `url` into target + ".part", renamed to `target` once complete. A
// status other than 200 is the error "HTTP <status>"; a reply that grows past
// `maxBytes` (when not negative) ends the download with an EFBIG error.
Error downloadFile(const std::string& url, const std::string& target, const std::string& caFile = {},
                   long timeoutMs = 300 * 1000, long long maxBytes = -1);

// Where each check makes its private work folder ("update-XXXXXX", 0700):
// "VeltoSend" in $XDG_CACHE_HOME (or ~/.cache).
std::string updateWorkDir();
// The package's file name: the address's last element without its query, or
// "veltosend-update.pkg" when nothing is left.
std::string packageFileName(std::string_view url);

// Whether the program may replace its own executable: not when it was
// installed by the system's package manager (below /usr, but not /usr/local)
// and not when the user can't write the executable or its folder.
bool selfReplaceable(const std::string& executable);

// What a check told the user of (the presenter words it). A silent check
// reports only what the user can act on.
struct UpdateEvent {
  enum class Kind {
    Busy,                     // a check is under way already
    NoManifestAddress,        // the check failed: no manifest address
    ServerUnreachable,        // the check failed: the server is out of reach
    ManifestHTTPError,        // the check failed: HTTP `status`
    BadManifest,              // the check failed: the manifest does not decode, or is not signed by
                              // the release key (or no key is built in)
    UpToDate,                 // `version`, the running one, is the newest
    NoPackage,                // no package for this platform
    UntrustedAddress,         // the package's address is not trusted
    NoChecksum,               // the package has no digest or no size
    ManagedByPackageManager,  // `version` (with `notes`) is out; the package manager updates this one
    Downloading,              // `version` (with `notes`) is being downloaded
    WorkDirFailed,            // the work folder could not be made (`error`)
    DownloadFailed,           // the download failed (`error`)
    VerifyFailed,             // the package has the wrong digest or size and was deleted
    SameAsRunning,            // the package is `version`, the running one
    Installing,               // `version` is being installed
    InstallFailed,            // the installation failed (`error`)
  };
  Kind kind = Kind::Busy;
  std::string version = {};
  std::string notes = {};
  std::string error = {};
  int status = 0;
};

// The update checks of one program: the state, the one-at-a-time rule and
// the background loop. Start-up makes one; tests make their own.
class Updater {
 public:
  struct Options {
    std::string version = kVersion;  // the running version
    std::function<DeploySettings()> deploy = [] { return deploySettings(); };
    std::function<std::string()> runningPath;  // the running executable (platform's by default)
    // Puts a verified package in place of the running executable and
    // restarts; returns only when that failed.
    std::function<Error(const std::string& package, const std::string& version, bool archive)> install;
    std::function<bool(const std::string& executable)> replaceable = selfReplaceable;
    // Fetches a package (downloadFile; tests fetch from a local server).
    std::function<Error(const std::string& url, const std::string& target, const std::string& caFile,
                        long timeoutMs, long long maxBytes)>
        download = [](const std::string& url, const std::string& target, const std::string& caFile, long timeoutMs,
                      long long maxBytes) { return downloadFile(url, target, caFile, timeoutMs, maxBytes); };
    // The folder each check makes its own work folder in (made when missing).
    std::string workDir = updateWorkDir();
    std::chrono::milliseconds firstCheck{12000};
    std::chrono::milliseconds period{6 * 3600 * 1000};
    std::function<void()> changed;  // the state changed (wakes the page)
    std::function<void(const UpdateEvent&)> events;  // what the user is told of (may be empty)
  };
  explicit Updater(Options options);
  ~Updater();  // stop()
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One complete check, download and installation. A silent check (the
  // background loop) tells the user nothing before the download starts.
  void runUpdateCheck(bool silent);
  // A check the user asked for, on a task of this object's own (the caller
  // does not wait); nothing once stopped.
  void checkAndUpdate();
  // Ends the background loop and waits for the checks under way. Idempotent.
  void stop();
  UpdateState state() const;
  std::string stateJSON() const { return updateStateJSON(state()); }
  // Checks after firstCheck, then every period, unless
  // VELTOSEND_NO_AUTO_UPDATE is "1".
  void startAutoUpdateLoop();
  // Removes what an earlier update left: work folders and the executable's
  // ".new", ".bak" and ".old" side files. Start-up calls it once this
  // process serves, so the executable an update kept as ".old" goes only
  // when the new one has come up.
  void cleanupOldUpdates();

 private:
  class Check;  // the steps of check() (update.cpp)
  void setState(std::string status, std::string latest, std::string notes, std::string message);
  void check(bool silent);
  void report(const UpdateEvent& e) const {
    if (o_.events) o_.events(e);
  }

  const Options o_;
  mutable std::shared_mutex stateMu_;  // held only to copy or replace state_
  UpdateState state_;
  std::atomic<bool> busy_{false};
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopping_ = false;
  std::thread loop_;
  TaskGroup checks_;  // the checks the user asked for
};

}  // namespace vs
