/*
 * Keeps the settings as one record in memory, backed by a JSON file. loadConfig() decodes the file
 * into gConfig; the accessors copy what they need out of it under the shared lock and fill in
 * defaults for unset values. The setters hand a small change to updateConfig(), which applies it
 * to a copy, publishes the copy and then writes the file, so an error from a setter's write does
 * not take the new value back out of memory. Until loadConfig() has run, the accessors answer from
 * a default record.
 */
#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/files.h"
#include "base/text.h"
#include "core/deploy.h"
#include "core/http/router.h"
#include "core/events.h"
#include "platform/platform.h"

namespace vs {
namespace {

using ojson = nlohmann::ordered_json;

// Readers take gConfigLock shared for a copy; a change holds it exclusively
// only to publish the new record. gWriteMu orders the writers and is held
// across the file write, which readers never wait for.
std::shared_mutex gConfigLock;
// Readers get copies, never references, because the whole record is replaced on a change.
AppConfig gConfig;
std::mutex gWriteMu;

// Guards the hook and the writer below. Both are copied out under it and called after it is
// released, so either may be replaced from within its own call.
std::mutex gHookMu;
std::function<void()> gRecvDirChangedHook;
ConfigFileWriter gWriter;

// Used by circleName() when the stored name is empty. It is not written to the file, which keeps
// the empty string.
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

// Unlike in readFlag, null is a value here: it is how encodeConfig writes an option nobody has
// set, and it must not turn into false.
void readOptionalFlag(const ojson& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) out.reset();
  else if (it->is_boolean()) out = it->get<bool>();
}

// browserFromJSON reads the same keys back; a key renamed on one side only would lose that value
// on the next load.
ojson browserJSON(const ApprovedBrowser& b) {
  ojson o = ojson::object();
  o["id"] = b.id;
  o["label"] = b.label;
  o["address"] = b.address;
  o["token_sha256"] = b.tokenSHA256;
  o["approved_at"] = b.approvedAt;
  o["last_used"] = b.lastUsed;
  return o;
}

// An entry without its id or a well-formed hash could never admit anyone
// nor be removed from the settings: it is dropped.
std::optional<ApprovedBrowser> browserFromJSON(const ojson& o) {
  if (!o.is_object()) return std::nullopt;
  ApprovedBrowser b;
  readString(o, "id", b.id);
  readString(o, "label", b.label);
  readString(o, "address", b.address);
  readString(o, "token_sha256", b.tokenSHA256);
  if (auto it = o.find("approved_at"); it != o.end() && it->is_number_integer()) b.approvedAt = it->get<long long>();
  if (auto it = o.find("last_used"); it != o.end() && it->is_number_integer()) b.lastUsed = it->get<long long>();
  // Only the length of the hash is tested, not its digits. approvedBrowserByHash compares exactly
  // 64 characters, so an entry of another length could not match there.
  if (b.id.empty() || b.tokenSHA256.size() != 64) return std::nullopt;
  return b;
}

}  // namespace

// Text that is neither "open" nor "off" gives Approve, including the empty string pageAccess()
// passes for an unset mode. A misspelt mode in the file therefore never reads as Open.
PageAccess parsePageAccess(const std::string& text) {
  if (text == "open") return PageAccess::Open;
  if (text == "off") return PageAccess::Off;
  return PageAccess::Approve;
}

// The names must stay the ones parsePageAccess understands, since setPageAccess stores them as
// text and pageAccess() parses them on each call.
const char* pageAccessName(PageAccess mode) {
  switch (mode) {
    case PageAccess::Open: return "open";
    case PageAccess::Off: return "off";
    case PageAccess::Approve: break;
  }
  return "approve";
}

// ---- File format ---------------------------------------------------------

std::string encodeConfig(const AppConfig& c) {
  // ordered_json keeps insertion order, so the file lists its keys in the order of these
  // assignments. Only the keys named here are written: a key that decodeConfig doesn't know is
  // gone after the next save, and a new field needs a line in both functions.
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
  // Carried as raw JSON: decodeConfig checks that it is an array and nothing about its elements,
  // so whoever uses them must check their shape.
  j["wan_bonds"] = c.wanBonds ? *c.wanBonds : ojson(nullptr);
  j["lan_page_access"] = optionalJSON(c.lanPageAccess);
  if (c.lanBrowsers) {
    ojson list = ojson::array();
    for (const auto& b : *c.lanBrowsers) list.push_back(browserJSON(b));
    j["lan_browsers"] = std::move(list);
  } else {
    j["lan_browsers"] = nullptr;
  }
  j["wan_unpairs"] = c.wanUnpairs ? *c.wanUnpairs : ojson(nullptr);
  j["host_names"] = optionalJSON(c.hostNames);
  j["refuse_unencrypted"] = optionalJSON(c.refuseUnencrypted);
  if (c.lanKeys) {
    ojson m = ojson::object();
    for (const auto& [k, v] : *c.lanKeys) m[k] = ojson{{"name", v.name}, {"first_seen", v.firstSeen}};
    j["lan_keys"] = std::move(m);
  } else {
    j["lan_keys"] = nullptr;
  }
  j["theme"] = optionalJSON(c.theme);
  // Texts that aren't valid UTF-8 are written with U+FFFD rather than failing.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

AppConfig decodeConfig(const std::string& text) {
  AppConfig c;
  ojson j = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that doesn't parse, or whose top level is not an object, gives the default record instead
  // of an exception. Below this point a bad field costs only itself.
  if (j.is_discarded() || !j.is_object()) return c;
  readString(j, "recv_dir", c.recvDir);
  readOptionalFlag(j, "settings_open", c.settingsOpen);
  readFlag(j, "auto_cleanup", c.autoCleanup);
  readOptionalFlag(j, "clip_sync", c.clipSync);
  readOptionalFlag(j, "notify_popup", c.notifyPopup);
  readString(j, "circle_name", c.circleName);
  if (auto it = j.find("device_aliases"); it != j.end() && it->is_object()) {
    // An object without usable entries still leaves an empty map, which is set, unlike null or a
    // missing key, which leave the option unset.
    std::map<std::string, std::string> m;
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e.value().is_string()) m[e.key()] = e.value().get<std::string>();
    c.deviceAliases = std::move(m);
  }
  readString(j, "device_id", c.deviceID);
  readString(j, "device_secret", c.deviceSecret);
  readString(j, "relay_url", c.relayURL);
  if (auto it = j.find("wan_bonds"); it != j.end() && it->is_array()) c.wanBonds = *it;
  if (auto it = j.find("lan_page_access"); it != j.end() && it->is_string()) c.lanPageAccess = it->get<std::string>();
  if (auto it = j.find("lan_browsers"); it != j.end() && it->is_array()) {
    std::vector<ApprovedBrowser> list;
    for (const auto& e : *it)
      if (auto b = browserFromJSON(e)) list.push_back(std::move(*b));
    c.lanBrowsers = std::move(list);
  }
  if (auto it = j.find("wan_unpairs"); it != j.end() && it->is_array()) c.wanUnpairs = *it;
  if (auto it = j.find("host_names"); it != j.end() && it->is_array()) {
    // A file edited by hand keeps the names that are names.
    std::vector<std::string> given, kept;
    for (const auto& e : *it)
      if (e.is_string()) given.push_back(e.get<std::string>());
    for (const std::string& name : given) {
      std::vector<std::string> one;
      // Names go through one at a time because normalizeHostNames refuses a whole list for a
      // single bad name. A blank one succeeds but yields nothing, hence the test of one.
      // Duplicates are compared in their normalized form, and names past kMaxHostNames are
      // dropped.
      if (!normalizeHostNames({name}, one) && !one.empty() &&
          std::find(kept.begin(), kept.end(), one[0]) == kept.end() && kept.size() < kMaxHostNames)
        kept.push_back(one[0]);
    }
    c.hostNames = std::move(kept);
  }
  readOptionalFlag(j, "refuse_unencrypted", c.refuseUnencrypted);
  if (auto it = j.find("lan_keys"); it != j.end() && it->is_object()) {
    std::map<std::string, LanKey> m;
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e.value().is_object()) continue;
      LanKey k;
      if (auto n = e.value().find("name"); n != e.value().end() && n->is_string()) k.name = n->get<std::string>();
      if (auto f = e.value().find("first_seen"); f != e.value().end() && f->is_number_integer())
        k.firstSeen = f->get<int64_t>();
      // An entry with no usable name or time is still kept: lanKeyTrust recognises a device by the
      // map key alone.
      m[e.key()] = std::move(k);
    }
    c.lanKeys = std::move(m);
  }
  if (auto it = j.find("theme"); it != j.end() && it->is_string() && (*it == "dark" || *it == "light"))
    c.theme = it->get<std::string>();
  return c;
}

// A recorded key is verified whatever name comes with it. An unrecorded key whose name is recorded
// under another key counts as changed. With K1 recorded as "Phone", K1 with another name is
// verified, K2 as "Phone" is changed, and K2 as "Tablet" is neither. An empty name never counts as
// changed.
LanKeyTrust lanKeyTrust(const std::string& deviceKey, const std::string& name) {
  LanKeyTrust t;
  if (deviceKey.empty()) return t;
  AppConfig c = configSnapshot();
  if (!c.lanKeys) return t;
  if (c.lanKeys->count(deviceKey)) {
    t.verified = true;
    return t;
  }
  for (const auto& [k, v] : *c.lanKeys)
    if (!name.empty() && v.name == name) t.changed = true;
  return t;
}

Error trustLanKey(const std::string& deviceKey, const std::string& name) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return updateConfig([&](AppConfig& c) {
    if (!c.lanKeys) c.lanKeys.emplace();
    // A known key keeps its first name and time. This returns from the change only: updateConfig
    // still writes the file, with the record as it was.
    if (c.lanKeys->count(deviceKey)) return;
    // The new key takes the place of older ones under the same name, so lanKeyTrust stops
    // reporting a change for that name. Without the test, one nameless device would remove the
    // other nameless ones.
    if (!name.empty()) std::erase_if(*c.lanKeys, [&](const auto& kv) { return kv.second.name == name; });
    (*c.lanKeys)[deviceKey] = LanKey{name, now};
  });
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
  // An empty setting stands for the default folder, which is worked out on each call and so isn't
  // frozen into the file.
  return dir.empty() ? defaultRecvDir() : dir;
}

std::string shareDir() { return recvDir() + "/ToPhone"; }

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

// Unset means off here, whereas settingsOpen, clipSync and notifyPopup count as on until someone
// turns them off.
bool refuseUnencryptedEnabled() {
  std::shared_lock lk(gConfigLock);
  return gConfig.refuseUnencrypted.value_or(false);
}

std::string pageTheme() {
  std::shared_lock lk(gConfigLock);
  return gConfig.theme.value_or("");
}

std::string circleName() {
  std::shared_lock lk(gConfigLock);
  return gConfig.circleName.empty() ? kDefaultCircleName : gConfig.circleName;
}

// The lookup is exact, and setDeviceAlias stores keys with white space trimmed, so a key with
// spaces around it finds nothing. An empty result means no alias.
std::string deviceAlias(const std::string& key) {
  std::shared_lock lk(gConfigLock);
  if (!gConfig.deviceAliases) return {};
  auto it = gConfig.deviceAliases->find(key);
  // Cleaned again as it is read: the file may have been edited by hand.
  return it == gConfig.deviceAliases->end() ? std::string() : text::cleanLabel(it->second);
}

std::string relayURLSetting() {
  std::shared_lock lk(gConfigLock);
  return gConfig.relayURL;
}

PageAccess pageAccess() {
  std::shared_lock lk(gConfigLock);
  return parsePageAccess(gConfig.lanPageAccess.value_or(""));
}

std::vector<std::string> configuredHostNames() {
  std::shared_lock lk(gConfigLock);
  return gConfig.hostNames.value_or(std::vector<std::string>{});
}

std::optional<ApprovedBrowser> approvedBrowserByHash(const std::string& tokenSHA256) {
  std::shared_lock lk(gConfigLock);
  // Other lengths are turned away first, because the comparison below reads exactly 64 bytes from
  // both sides.
  if (!gConfig.lanBrowsers || tokenSHA256.size() != 64) return std::nullopt;
  // The loop doesn't stop at a match; if two entries had the same hash, the last would be
  // returned.
  std::optional<ApprovedBrowser> found;
  // Every entry is compared in full, so the time taken tells nothing about
  // how close a guess came.
  for (const auto& b : *gConfig.lanBrowsers)
    if (b.tokenSHA256.size() == 64 && CRYPTO_memcmp(b.tokenSHA256.data(), tokenSHA256.data(), 64) == 0) found = b;
  return found;
}

std::vector<ApprovedBrowser> approvedBrowsers() {
  std::shared_lock lk(gConfigLock);
  return gConfig.lanBrowsers.value_or(std::vector<ApprovedBrowser>{});
}

// Fields of one snapshot belong to the same record. Separate accessor calls give no such promise,
// as a change may be published between them.
AppConfig configSnapshot() {
  std::shared_lock lk(gConfigLock);
  return gConfig;
}

// ---- Changes -------------------------------------------------------------

namespace {

// Callers hold gWriteMu, so a writer set with setConfigFileWriter must not call updateConfig or
// saveConfig: the mutex is not recursive and the thread would wait for itself.
Error writeConfigFile(const std::string& text) {
  ConfigFileWriter writer;
  {
    std::lock_guard lk(gHookMu);
    writer = gWriter;
  }
  if (writer) return writer(configPath(), text);
  // Folder and file are open to their owner only, since the text includes the device secret. With
  // a custom writer neither step happens here.
  if (Error err = files::makeDirsExactMode(configDir(), 0700)) return err;
  return files::writeFileAtomic(configPath(), text, 0600);
}

}  // namespace

// Makes one change to the settings and saves it. The change runs without gConfigLock, so it may
// call the accessors, but it must not call updateConfig, saveConfig or a setter, which would lock
// gWriteMu again. The returned error concerns the file only: by then the new record is already in
// use.
Error updateConfig(const std::function<void(AppConfig&)>& change) {
  // Held from the copy to the end of the write. Otherwise two changes could start from the same
  // record and one would be lost, or an older text could reach the file after a newer one.
  std::lock_guard writing(gWriteMu);
  AppConfig next;
  {
    std::shared_lock lk(gConfigLock);
    next = gConfig;
  }
  change(next);
  // Encoded before the move below empties next, and outside gConfigLock, so readers don't wait for
  // the encoding.
  std::string text = encodeConfig(next);
  {
    std::unique_lock lk(gConfigLock);
    gConfig = std::move(next);
  }
  return writeConfigFile(text);
}

Error saveConfig() {
  std::lock_guard writing(gWriteMu);
  std::string text;
  {
    std::shared_lock lk(gConfigLock);
    text = encodeConfig(gConfig);
  }
  return writeConfigFile(text);
}

void setConfigFileWriter(ConfigFileWriter writer) {
  std::lock_guard lk(gHookMu);
  gWriter = std::move(writer);
}

Error setRecvDir(const std::string& path) {
  if (path.empty()) return Error("invalid argument");
  if (Error err = updateConfig([&](AppConfig& c) { c.recvDir = path; })) return err;
  std::function<void()> hook;
  {
    std::lock_guard lk(gHookMu);
    hook = gRecvDirChangedHook;
  }
  // Runs after the new folder is published and with no lock held, so a hook that calls recvDir()
  // gets the new path.
  if (hook) hook();
  announceChange();
  return {};
}

Error setSettingsOpen(bool v) {
  return updateConfig([&](AppConfig& c) { c.settingsOpen = v; });
}

Error setAutoCleanup(bool v) {
  return updateConfig([&](AppConfig& c) { c.autoCleanup = v; });
}

Error setClipSync(bool v) {
  return updateConfig([&](AppConfig& c) { c.clipSync = v; });
}

Error setRefuseUnencrypted(bool v) {
  return updateConfig([&](AppConfig& c) { c.refuseUnencrypted = v; });
}

Error setPageTheme(const std::string& theme) {
  if (theme != "dark" && theme != "light") return Error("主题无效");
  return updateConfig([&](AppConfig& c) { c.theme = theme; });
}

Error setNotifyPopup(bool v) {
  return updateConfig([&](AppConfig& c) { c.notifyPopup = v; });
}

Error setCircleName(const std::string& name) {
  // empty restores the default
  return updateConfig([&](AppConfig& c) { c.circleName = text::trimUnicodeSpace(name); });
}

Error setDeviceAlias(const std::string& key, const std::string& alias) {
  std::string k = text::trimUnicodeSpace(key);
  std::string a = text::cleanLabel(alias);
  // A blank key is ignored and reported as success, without a write.
  if (k.empty()) return {};
  return updateConfig([&](AppConfig& c) {
    if (!c.deviceAliases) c.deviceAliases.emplace();
    // An alias that cleanLabel reduces to nothing, such as one of spaces or hidden characters
    // only, removes the entry.
    if (a.empty()) c.deviceAliases->erase(k);
    else (*c.deviceAliases)[k] = a;
  });
}

Error setPageAccess(PageAccess mode) {
  return updateConfig([&](AppConfig& c) { c.lanPageAccess = pageAccessName(mode); });
}

namespace {

// Takes dot-separated labels of 1 to 63 lower-case letters, digits and inner hyphens. Upper case
// fails, so the name has to be in its normalized form already.
bool isDNSName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostNameLength) return false;
  size_t start = 0;
  // The <= matters for a trailing dot: in "nas." the second round starts at 4, the size, finds an
  // empty label and refuses the name.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

// All or nothing: the first bad name ends the call with an error that quotes it, and out is
// assigned only on success. Blank entries are skipped.
Error normalizeHostNames(const std::vector<std::string>& in, std::vector<std::string>& out) {
  std::vector<std::string> kept;
  for (const std::string& given : in) {
    std::string name = text::trimUnicodeSpace(given);
    if (name.empty()) continue;
    // The router's own reading of a Host, so that a kept name compares equal
    // to the host a request names; a port is not part of a name.
    auto bare = http::hostOfHeader(name);
    // Tells a port from the colons of an IPv6 address: "[::1]:80" contains "]:", "nas:8080" has
    // exactly one colon, and a bare "::1" has two and so has no port.
    const bool withPort = name[0] == '[' ? name.find("]:") != std::string::npos
                                         : std::count(name.begin(), name.end(), ':') == 1;
    bool ok = bare && !withPort && name.size() <= kMaxHostNameLength;
    // An IP address with a zone, such as fe80::1%eth0, is refused; whatever is not an address must
    // be a DNS name.
    if (ok) ok = http::isIPLiteral(*bare) ? bare->find('%') == std::string::npos : isDNSName(*bare);
    if (!ok) return Error("「" + text::clipCodePoints(name, 40, "…") + "」不是有效的主机名或 IP 地址");
    if (std::find(kept.begin(), kept.end(), *bare) == kept.end()) kept.push_back(*bare);
  }
  // Counted after blanks and duplicates are gone, so a longer list can still be accepted.
  if (kept.size() > kMaxHostNames) return Error("主机名最多 " + std::to_string(kMaxHostNames) + " 个");
  out = std::move(kept);
  return {};
}

Error setHostNames(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  if (Error err = normalizeHostNames(names, kept)) return err;
  // updateConfig calls the change exactly once, which is what allows the list to be moved out of
  // kept.
  return updateConfig([&](AppConfig& c) { c.hostNames = std::move(kept); });
}

// ---- Persistence ---------------------------------------------------------

void loadConfig() {
  std::string text;
  // A file that can't be read, for whatever reason, gives the defaults, and nothing is written
  // back.
  if (!files::readWholeFile(configPath(), text)) {
    std::unique_lock lk(gConfigLock);
    gConfig = AppConfig{};
    return;
  }
  AppConfig loaded = decodeConfig(text);
  // Older versions stored the plain-HTTP address of the default relay.
  const DeploySettings deploy = deploySettings();
  bool saveDue = false;
  // Trailing slashes are ignored on both sides. The test for empty keeps an unset relay unset even
  // if the legacy address is empty too.
  if (stripTrailingSlashes(loaded.relayURL) == stripTrailingSlashes(deploy.legacyRelayURL) &&
      !loaded.relayURL.empty()) {
    loaded.relayURL = stripTrailingSlashes(deploy.relayURL);
    saveDue = true;
  }
  {
    std::unique_lock lk(gConfigLock);
    gConfig = std::move(loaded);
  }
  // Must come after the exclusive lock is released, because saveConfig takes gConfigLock itself to
  // encode the published record. A failed save can be ignored: the file keeps the old address and
  // the next load replaces it again.
  if (saveDue) (void)saveConfig();
}

void setRecvDirChangedHook(std::function<void()> hook) {
  std::lock_guard lk(gHookMu);
  gRecvDirChangedHook = std::move(hook);
}

// Resets the record in memory only; the file, the writer and the hook stay as they are.
void resetConfigForTesting() {
  std::unique_lock lk(gConfigLock);
  gConfig = AppConfig{};
}

}  // namespace vs
