#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/deploy.h"
#include "core/events.h"
#include "core/textutil.h"
#include "platform/platform.h"

namespace vs {
namespace {

using ojson = nlohmann::ordered_json;

std::shared_mutex gConfigLock;
AppConfig gConfig;

std::mutex gHookMu;
std::function<void()> gRecvDirChangedHook;

const char* const kDefaultCircleName = "局域网设备";

template <typename T>
ojson optionalJSON(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Field readers: a value of the wrong type leaves the field as it is.
void readString(const ojson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

void readFlag(const ojson& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) out = it->get<bool>();
}

void readOptionalFlag(const ojson& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) out.reset();
  else if (it->is_boolean()) out = it->get<bool>();
}

bool readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

// ---- File format ---------------------------------------------------------

std::string encodeConfig(const AppConfig& c) {
  ojson j = ojson::object();
  j["recv_dir"] = c.recvDir;
  j["settings_open"] = optionalJSON(c.settingsOpen);
  j["auto_cleanup"] = c.autoCleanup;
  j["clip_sync"] = optionalJSON(c.clipSync);
  j["notify_popup"] = optionalJSON(c.notifyPopup);
  j["circle_name"] = c.circleName;
  if (c.deviceAliases) {
    ojson m = ojson::object();
    for (const auto& [k, v] : *c.deviceAliases) m[k] = v;  // std::map: ascending keys
    j["device_aliases"] = std::move(m);
  } else {
    j["device_aliases"] = nullptr;
  }
  j["device_id"] = c.deviceID;
  j["device_secret"] = c.deviceSecret;
  j["relay_url"] = c.relayURL;
  if (c.wanBonds) {
    ojson list = ojson::array();
    for (const auto& b : *c.wanBonds) {
      ojson o = ojson::object();
      o["bond_id"] = b.bondID;
      o["token"] = b.token;
      o["peer_id"] = b.peerID;
      o["peer_name"] = b.peerName;
      o["peer_kind"] = b.peerKind;
      list.push_back(std::move(o));
    }
    j["wan_bonds"] = std::move(list);
  } else {
    j["wan_bonds"] = nullptr;
  }
  // Texts that aren't valid UTF-8 are written with U+FFFD rather than failing.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

AppConfig decodeConfig(const std::string& text) {
  AppConfig c;
  ojson j = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return c;
  readString(j, "recv_dir", c.recvDir);
  readOptionalFlag(j, "settings_open", c.settingsOpen);
  readFlag(j, "auto_cleanup", c.autoCleanup);
  readOptionalFlag(j, "clip_sync", c.clipSync);
  readOptionalFlag(j, "notify_popup", c.notifyPopup);
  readString(j, "circle_name", c.circleName);
  if (auto it = j.find("device_aliases"); it != j.end() && it->is_object()) {
    std::map<std::string, std::string> m;
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e.value().is_string()) m[e.key()] = e.value().get<std::string>();
    c.deviceAliases = std::move(m);
  }
  readString(j, "device_id", c.deviceID);
  readString(j, "device_secret", c.deviceSecret);
  readString(j, "relay_url", c.relayURL);
  if (auto it = j.find("wan_bonds"); it != j.end() && it->is_array()) {
    std::vector<WanBond> bonds;
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      WanBond b;
      readString(e, "bond_id", b.bondID);
      readString(e, "token", b.token);
      readString(e, "peer_id", b.peerID);
      readString(e, "peer_name", b.peerName);
      readString(e, "peer_kind", b.peerKind);
      bonds.push_back(std::move(b));
    }
    c.wanBonds = std::move(bonds);
  }
  return c;
}

// ---- Locations -----------------------------------------------------------

std::string configDir() { return platform::xdgConfigHome() + "/VeltoSend"; }
std::string configPath() { return configDir() + "/config.json"; }
std::string defaultRecvDir() { return platform::homeDir() + "/Downloads/VeltoSend"; }

std::string recvDir() {
  std::string dir;
  {
    std::shared_lock lk(gConfigLock);
    dir = gConfig.recvDir;
  }
  return dir.empty() ? defaultRecvDir() : dir;
}

std::string topcDir() { return recvDir() + "/ToPhone"; }

// ---- Accessors -----------------------------------------------------------

std::string deviceID() {
  std::shared_lock lk(gConfigLock);
  return gConfig.deviceID;
}

bool settingsOpen() {
  std::shared_lock lk(gConfigLock);
  return gConfig.settingsOpen.value_or(true);
}

bool autoCleanupEnabled() {
  std::shared_lock lk(gConfigLock);
  return gConfig.autoCleanup;
}

bool clipSyncEnabled() {
  std::shared_lock lk(gConfigLock);
  return gConfig.clipSync.value_or(true);
}

bool notifyPopupEnabled() {
  std::shared_lock lk(gConfigLock);
  return gConfig.notifyPopup.value_or(true);
}

std::string circleName() {
  std::shared_lock lk(gConfigLock);
  return gConfig.circleName.empty() ? kDefaultCircleName : gConfig.circleName;
}

std::string deviceAlias(const std::string& key) {
  std::shared_lock lk(gConfigLock);
  if (!gConfig.deviceAliases) return {};
  auto it = gConfig.deviceAliases->find(key);
  return it == gConfig.deviceAliases->end() ? std::string() : it->second;
}

std::string relayURLSetting() {
  std::shared_lock lk(gConfigLock);
  return gConfig.relayURL;
}

AppConfig configSnapshot() {
  std::shared_lock lk(gConfigLock);
  return gConfig;
}

// ---- Setters -------------------------------------------------------------

Error setRecvDir(const std::string& path) {
  if (path.empty()) return Error("invalid argument");
  {
    std::unique_lock lk(gConfigLock);
    gConfig.recvDir = path;
  }
  if (Error err = saveConfig()) return err;
  std::function<void()> hook;
  {
    std::lock_guard lk(gHookMu);
    hook = gRecvDirChangedHook;
  }
  if (hook) hook();
  notifyUIEvent();
  nativeRefresh();
  return {};
}

void setSettingsOpen(bool v) {
  {
    std::unique_lock lk(gConfigLock);
    gConfig.settingsOpen = v;
  }
  (void)saveConfig();
}

void setAutoCleanup(bool v) {
  {
    std::unique_lock lk(gConfigLock);
    gConfig.autoCleanup = v;
  }
  (void)saveConfig();
}

void setClipSync(bool v) {
  {
    std::unique_lock lk(gConfigLock);
    gConfig.clipSync = v;
  }
  (void)saveConfig();
}

void setNotifyPopup(bool v) {
  {
    std::unique_lock lk(gConfigLock);
    gConfig.notifyPopup = v;
  }
  (void)saveConfig();
}

void setCircleName(const std::string& name) {
  {
    std::unique_lock lk(gConfigLock);
    gConfig.circleName = text::trimSpace(name);  // empty restores the default
  }
  (void)saveConfig();
}

void setDeviceAlias(const std::string& key, const std::string& alias) {
  std::string k = text::trimSpace(key);
  std::string a = text::trimSpace(alias);
  if (k.empty()) return;
  {
    std::unique_lock lk(gConfigLock);
    if (!gConfig.deviceAliases) gConfig.deviceAliases.emplace();
    if (a.empty()) gConfig.deviceAliases->erase(k);
    else (*gConfig.deviceAliases)[k] = a;
  }
  (void)saveConfig();
}

// ---- Persistence ---------------------------------------------------------

void loadConfig() {
  bool saveDue = false;
  {
    std::unique_lock lk(gConfigLock);
    std::string text;
    if (!readWholeFile(configPath(), text)) {
      gConfig = AppConfig{};
      return;
    }
    gConfig = decodeConfig(text);
    // Older versions stored the plain-HTTP address of the default relay.
    const DeploySettings deploy = deploySettings();
    if (stripTrailingSlashes(gConfig.relayURL) == stripTrailingSlashes(deploy.legacyRelayURL) &&
        !gConfig.relayURL.empty()) {
      gConfig.relayURL = stripTrailingSlashes(deploy.relayURL);
      saveDue = true;
    }
  }
  if (saveDue) (void)saveConfig();
}

Error saveConfig() {
  std::unique_lock lk(gConfigLock);
  return saveConfigLocked();
}

Error saveConfigLocked() {
  if (Error err = platform::makeDirs(configDir(), 0700)) return err;
  return platform::writeFileAtomic(configPath(), encodeConfig(gConfig), 0600);
}

std::shared_mutex& configLock() { return gConfigLock; }
AppConfig& configRecordLocked() { return gConfig; }

void setRecvDirChangedHook(std::function<void()> hook) {
  std::lock_guard lk(gHookMu);
  gRecvDirChangedHook = std::move(hook);
}

void resetConfigForTesting() {
  std::unique_lock lk(gConfigLock);
  gConfig = AppConfig{};
}

}  // namespace vs
