// The configuration record, mirrored to config.json in the configuration
// folder. One record per process behind one reader-writer lock.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vs {

// A browser elsewhere on the LAN that the user let in to the page. The token
// itself is only ever in the browser's cookie; the file keeps its SHA-256.
struct ApprovedBrowser {
  std::string id;           // "id": 16 hex digits, names the entry in the settings
  std::string label;        // "label": the device as the request named it
  std::string address;      // "address": where the request came from
  std::string tokenSHA256;  // "token_sha256": 64 lowercase hex digits
  long long approvedAt = 0; // "approved_at": Unix seconds
  long long lastUsed = 0;   // "last_used": Unix seconds, refreshed every few minutes of use
  bool operator==(const ApprovedBrowser&) const = default;
};

// Who may use the page from elsewhere on the LAN ("lan_page_access").
enum class PageAccess {
  Approve,  // "approve": browsers the user approved (the default)
  Open,     // "open": any device on the LAN
  Off,      // "off": loopback only
};
PageAccess parsePageAccess(const std::string& text);  // unknown or empty: Approve
const char* pageAccessName(PageAccess mode);

// A desktop key the user pushed to (or confirmed): the name the desktop
// had then and when it was first trusted (Unix seconds).
struct LanKey {
  std::string name;
  int64_t firstSeen = 0;
  bool operator==(const LanKey&) const = default;
};

// Field order is the key order of config.json.
struct AppConfig {
  std::string recvDir;                                              // "recv_dir"
  std::optional<bool> settingsOpen;                                 // "settings_open"
  bool autoCleanup = false;                                         // "auto_cleanup"
  std::optional<bool> clipSync;                                     // "clip_sync"
  std::optional<bool> notifyPopup;                                  // "notify_popup"
  std::string circleName;                                           // "circle_name"
  std::optional<std::map<std::string, std::string>> deviceAliases;  // "device_aliases"
  std::string deviceID;                                             // "device_id"
  std::string deviceSecret;                                         // "device_secret"
  std::string relayURL;                                             // "relay_url"
  // "wan_bonds": the relay's list of bonds, as the relay writes it (an array;
  // the relay reads and changes it through its own typed operations).
  std::optional<nlohmann::ordered_json> wanBonds;
  std::optional<std::string> lanPageAccess;                         // "lan_page_access"
  std::optional<std::vector<ApprovedBrowser>> lanBrowsers;          // "lan_browsers"
  // "wan_unpairs": bonds ended here that the relay has not yet dropped, kept
  // by the relay client (an array, like "wan_bonds") until it has.
  std::optional<nlohmann::ordered_json> wanUnpairs;
  // "host_names": names besides its addresses, "localhost" and its mDNS name
  // under which browsers and phones may ask for this computer (a name the
  // router's DNS gives it), as normalizeHostNames keeps them.
  std::optional<std::vector<std::string>> hostNames;
  // "refuse_unencrypted": items to or from a paired device without a key
  // (so not end to end) are refused.
  std::optional<bool> refuseUnencrypted;
  // "lan_keys": the LAN desktops' device keys this computer pushed to or the
  // user confirmed, by key string: {"name": ..., "first_seen": ...}.
  std::optional<std::map<std::string, LanKey>> lanKeys;
  // "theme": the page's theme in this computer's window, "dark" or "light"
  // (unset: light), kept here as well as in the page's storage, which the
  // web engine writes to disk only a while after a change.
  std::optional<std::string> theme;
};

// The file format: all eighteen keys in record order, two-space indent, no
// trailing newline; absent optionals, a never-created map or list are null.
std::string encodeConfig(const AppConfig& c);
// Lenient decode: invalid JSON leaves everything unset, a key of the wrong type
// is skipped while the others still load, unknown keys are ignored.
AppConfig decodeConfig(const std::string& text);

// Locations.
std::string configDir();  // $XDG_CONFIG_HOME/VeltoSend, default ~/.config/VeltoSend
std::string configPath(); // configDir()/config.json
std::string defaultRecvDir();  // ~/Downloads/VeltoSend
std::string recvDir();
std::string shareDir();  // recvDir()/ToPhone

// Accessors (shared lock, copy out).
std::string deviceID();
bool settingsOpen();
bool autoCleanupEnabled();
bool clipSyncEnabled();
bool notifyPopupEnabled();
bool refuseUnencryptedEnabled();  // default false
std::string pageTheme();  // "dark" or "light"; "" until the first switch (light)
std::string circleName();  // "局域网设备" when empty
std::string deviceAlias(const std::string& key);  // cleaned for showing (text::cleanLabel)
std::string relayURLSetting();  // the stored relay_url (may be empty)
PageAccess pageAccess();
// The names of "host_names" (empty when none were added).
std::vector<std::string> configuredHostNames();
// The approved browser whose token hashes to `tokenSHA256` (compared in
// constant time), if any.
std::optional<ApprovedBrowser> approvedBrowserByHash(const std::string& tokenSHA256);
std::vector<ApprovedBrowser> approvedBrowsers();
AppConfig configSnapshot();

// Changes. updateConfig applies `change` to a copy of the record, publishes
// the copy and then writes config.json. Writers are serialised among
// themselves (so the file always ends up holding the newest record); readers
// never wait for the disk, only for the moment the copy is published. The
// save's error is returned; the change stays in memory either way.
Error updateConfig(const std::function<void(AppConfig&)>& change);
// The setters below return the save's error as updateConfig does: the
// change is in effect either way, but it is lost at the next start unless
// the caller tells the user and the user acts.
Error setRecvDir(const std::string& path);
Error setSettingsOpen(bool v);
Error setAutoCleanup(bool v);
Error setClipSync(bool v);
Error setNotifyPopup(bool v);
Error setRefuseUnencrypted(bool v);
// "dark" or "light"; any other value is refused (an error, nothing stored).
Error setPageTheme(const std::string& theme);
// How a desktop's announced key stands: remembered ("verified"), or not
// remembered while another key is remembered under the same name
// ("changed": not pushed to until the user confirms it).
struct LanKeyTrust {
  bool verified = false;
  bool changed = false;
};
LanKeyTrust lanKeyTrust(const std::string& deviceKey, const std::string& name);
// Remembers the key under the name, first seen now; the other keys
// remembered under that name are forgotten. A key already remembered keeps
// its entry.
Error trustLanKey(const std::string& deviceKey, const std::string& name);
Error setCircleName(const std::string& name);
// Stores the alias cleaned (text::cleanLabel); one that cleans to nothing
// removes the key's alias.
Error setDeviceAlias(const std::string& key, const std::string& alias);
Error setPageAccess(PageAccess mode);

// The most names "host_names" keeps, and the longest name.
inline constexpr size_t kMaxHostNames = 16;
inline constexpr size_t kMaxHostNameLength = 253;
// The names as "host_names" keeps them: each a DNS name (labels of letters,
// digits and "-", up to 63 bytes each) or an IP address, in lower case,
// without a trailing dot, an IPv6 address without brackets, each once, in
// the order given; blank entries are skipped. The error (a sentence for the
// user) names the first entry that is neither, or says there are too many.
Error normalizeHostNames(const std::vector<std::string>& in, std::vector<std::string>& out);
// Normalizes and stores the names; nothing changes when they are refused.
Error setHostNames(const std::vector<std::string>& names);

// Persistence.
void loadConfig();
// Writes the current record (serialised with updateConfig's writes).
Error saveConfig();
// The writer of config.json, replaceable so tests can slow or fail a save;
// by default files::writeFileAtomic into configDir() (created 0700) with
// mode 0600. Pass nullptr to restore the default.
using ConfigFileWriter = std::function<Error(const std::string& path, const std::string& text)>;
void setConfigFileWriter(ConfigFileWriter writer);

// Hook: run after setRecvDir saved successfully (the store creates its folder
// layout). Registered at start-up.
void setRecvDirChangedHook(std::function<void()> hook);

// Resets the in-memory record (tests).
void resetConfigForTesting();

}  // namespace vs
