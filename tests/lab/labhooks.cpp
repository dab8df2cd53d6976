/*
 * Turns environment variables into program options and adds test routes that expose discovery and
 * sending. optionsFromEnvironment reads the switches and periods at once, but the routes are added
 * only when the program calls extraRoutes with its router and services, and the update settings
 * only when it calls beforeStart. The desktop attached by addSendRoutes and the send-state route
 * share one process-wide toast log, guarded by its mutex.
 */
#include "lab/labhooks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/deploy.h"
#include "core/json.h"
#include "core/notice.h"
#include "discovery/discovery.h"
#include "platform/desktop.h"
#include "send/sendtarget.h"

namespace vs::lab {

namespace {

// An unset variable and any other value, such as "true" where "1" is asked for, both count as no
// match.
bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, value) == 0;
}

}  // namespace

// Works on copies and stores them only after the last item has been accepted. With
// "beacon=200,foo=1" the unknown key returns false and the beacon period stays as it was.
bool applyTimingText(const char* text, ProgramOptions& options) {
  if (!text) return false;
  DiscoveryTiming t = options.discovery.timing;
  DiagnosticsThresholds diag = options.diagnostics;
  std::optional<std::chrono::milliseconds> expiry;
  std::string s = text;
  size_t pos = 0;
  // pos may equal the size once, for the empty item after a trailing comma; size + 1 marks the
  // end. "beacon=200," has 11 characters: the first pass sets pos to 11, the second finds an empty
  // item and sets it to 12.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? s.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    std::string key = item.substr(0, eq), val = item.substr(eq + 1);
    char* end = nullptr;
    long long ms = std::strtoll(val.c_str(), &end, 10);
    // The number must fill the whole value and be positive, so "200ms", "0" and "-5" each reject
    // the entire text.
    if (val.empty() || *end != '\0' || ms <= 0) return false;
    std::chrono::milliseconds d(ms);
    if (key == "beacon") t.beaconInterval = d;
    else if (key == "netwatch") t.netWatch = d;
    else if (key == "browse_start") t.browseStart = d;
    else if (key == "browse_short") t.browseShortPause = d;
    else if (key == "browse_long") t.browseLongPause = d;
    else if (key == "keepalive") t.keepAlive = d;
    else if (key == "expiry") expiry = d;
    else if (key == "diag_quiet") diag.quiet = d;
    else if (key == "diag_inbound") diag.inboundWait = d;
    else if (key == "diag_relay") diag.relayFailing = d;
    else return false;
  }
  options.discovery.timing = t;
  options.diagnostics = diag;
  // Expiry belongs to the registry's options, not to the timing, and is written only when given,
  // so the default otherwise stays.
  if (expiry) options.peers.expiry = *expiry;
  return true;
}

// A value out of range is not clamped but replaced by the default: "50" gives 8000 ms, not 100.
std::chrono::milliseconds relayPeriodFrom(const char* value) {
  constexpr std::chrono::milliseconds kPeriod{8000};
  if (!value || !*value) return kPeriod;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an older error
  // would otherwise reject a good value.
  errno = 0;
  long long ms = std::strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 100 || ms > 600000) return kPeriod;
  return std::chrono::milliseconds(ms);
}

// The handler keeps a reference to discovery, which therefore has to outlive the router. Devices,
// beacon and scan figures are read one after another and need not describe the same instant.
void addDevicesRoute(http::Router& router, Discovery& discovery) {
  router.add({"/api/test/devices", http::Method::Get, true, 0, [&discovery](http::Request&, http::Response& res) {
                nlohmann::ordered_json out;
                out["devices"] = nlohmann::ordered_json::array();
                for (const LanDevice& d : discovery.peers().listDevices()) out["devices"].push_back(deviceJSON(d));
                BeaconStats b = discovery.beacon().stats();
                out["beacon"] = {{"active", b.active},   {"generation", b.generation}, {"senders", b.senders},
                                 {"listeners", b.listeners}, {"sockets", b.sockets},     {"sent", b.sent}};
                ScanStats s = discovery.scanStats();
                out["scan"] = {{"scans", s.scans},
                               {"last_ms", s.lastScanMs},
                               {"last_probes", s.lastScanProbes},
                               {"max_in_flight", s.maxInFlight},
                               {"rescans", s.rescans}};
                res.setHeader("Content-Type", "application/json; charset=utf-8");
                // By default dump throws on text that is not valid UTF-8; with replace, a bad byte
                // in a device name becomes a replacement character and the reply still goes out.
                res.write(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
              }});
}

namespace {

struct ToastLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> toasts;
};

// Created on first use and shared by every caller, so the desktop can write to it and a route read
// from it without being handed a pointer.
ToastLog& toastLog() {
  static ToastLog l;
  return l;
}

void writeTestJSON(http::Response& res, const json& v) { writeJSON(res, v); }

}  // namespace

// Attaching the logging desktop replaces whichever one the port had, so toasts end up in the log.
// The handlers hold a reference to send, which has to outlive the router.
void addSendRoutes(http::Router& router, SendService& send, platform::DesktopPort& desktop) {
  // The headless desktop, with its toasts kept for the test routes to read.
  struct LoggingDesktop final : platform::HeadlessDesktop {
    void toast(const std::string& title, const std::string& text) override {
      std::lock_guard lk(toastLog().mu);
      // Once 1000 toasts are held, later ones are dropped and the earliest stay, which bounds the
      // memory of a long run.
      if (toastLog().toasts.size() < 1000) toastLog().toasts.emplace_back(title, text);
    }
  };
  desktop.attach(std::make_shared<LoggingDesktop>());
  router.add({"/api/test/send-target", http::Method::Post, true, 64 * http::KiB,
              [&send](http::Request& req, http::Response& res) {
                std::string body;
                req.readAll(body, 64 * http::KiB);
                // With exceptions turned off, bad JSON gives a discarded value. That is no object,
                // so it gets the same 400 as an array or a number.
                json in = json::parse(body, nullptr, false);
                if (!in.is_object()) return writeJSONError(res, 400, "bad_json");
                send.setTarget(in.value("ip", ""), in.value("name", ""), in.value("kind", ""));
                writeTestJSON(res, send.targetState());
              }});
  router.add({"/api/test/share-text", http::Method::Post, true, 16 * http::MiB,
              [&send](http::Request& req, http::Response& res) {
                std::string body;
                if (!req.readAll(body, 16 * http::MiB)) return writeJSONError(res, 400, req.bodyError());
                std::string stored;
                // A refused share is answered as a result with ok false and the error text, unlike
                // an unreadable body, which gets a 400.
                if (Error err = send.shareText(body, &stored))
                  return writeTestJSON(res, json{{"ok", false}, {"error", err.message()}});
                writeTestJSON(res, json{{"ok", true}, {"shared", stored}});
              }});
  router.add({"/api/test/send-state", http::Method::Get, true, 0, [&send](http::Request&, http::Response& res) {
                json toasts = json::array();
                {
                  // The block ends the lock before the reply is written, so a slow reader of this
                  // route does not hold up new toasts.
                  std::lock_guard lk(toastLog().mu);
                  for (const auto& [title, text] : toastLog().toasts) toasts.push_back(json::array({title, text}));
                }
                writeTestJSON(res, json{{"hint", getUIHint()}, {"target", send.targetState()}, {"toasts", toasts}});
              }});
}

ProgramOptions optionsFromEnvironment() {
  ProgramOptions o;
  const bool devices = envIs("VELTOSEND_TEST_DEVICES_ROUTE", "1");
  const bool sendRoutes = envIs("VELTOSEND_TEST_SEND_ROUTES", "1");
  // Both switches are captured by value, so changing the environment after this point has no
  // effect on the routes.
  o.extraRoutes = [devices, sendRoutes](http::Router& r, WebServices& services) {
    if (devices) addDevicesRoute(r, services.discovery);
    if (sendRoutes) addSendRoutes(r, services.send, services.desktop);
  };
  if (const char* timing = std::getenv("VELTOSEND_TEST_TIMING")) {
    // A text that does not parse is reported and the program goes on with its default periods.
    if (!applyTimingText(timing, o)) std::fprintf(stderr, "VELTOSEND_TEST_TIMING ignored: %s\n", timing);
  }
  if (envIs("VELTOSEND_TEST_NO_BEACON", "1")) o.discovery.beaconListeners = false;
  o.beforeStart = [] {
    // A local update server: its manifest, the one host it serves packages
    // from, the CA its certificate was made with and the key its manifests
    // are signed with.
    if (const char* manifest = std::getenv("VELTOSEND_TEST_UPDATE_MANIFEST")) {
      // Starts from the current settings, so whatever has no variable keeps its value. The host,
      // CA and key variables count only when a manifest is given.
      DeploySettings d = deploySettings();
      d.updateManifestURL = manifest;
      // One host serves both purposes, so the two settings are set together.
      if (const char* host = std::getenv("VELTOSEND_TEST_UPDATE_HOST")) d.updateHost = d.downloadHost = host;
      if (const char* ca = std::getenv("VELTOSEND_TEST_CA_FILE")) d.caFile = ca;
      if (const char* key = std::getenv("VELTOSEND_TEST_UPDATE_PUBLIC_KEY")) d.updatePublicKey = key;
      setDeploySettings(d);
    }
  };
  o.relayPeriod = relayPeriodFrom(std::getenv("VELTOSEND_TEST_WAN_PERIOD_MS"));
  return o;
}

}  // namespace vs::lab
