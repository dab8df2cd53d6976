// The lab build of the program: the shipped program with a few extra
// loopback routes and shorter periods, chosen by environment variables that
// only this build reads. The lab suites start it where they need them.
//   VELTOSEND_TEST_TIMING="key=ms,..."  discovery periods (keys beacon,
//       netwatch, browse_start, browse_short, browse_long, keepalive,
//       expiry for the registry, and the diagnostics' thresholds diag_quiet,
//       diag_inbound and diag_relay)
//   VELTOSEND_TEST_NO_BEACON=1          no beacon listeners (beacons are still sent)
//   VELTOSEND_TEST_DEVICES_ROUTE=1      GET /api/test/devices: {"devices":[...],
//       "beacon":{...},"scan":{...}}
//   VELTOSEND_TEST_SEND_ROUTES=1        POST /api/test/send-target {"ip","name","kind"},
//       POST /api/test/share-text (body = text), GET /api/test/send-state
//       {"hint","target","toasts":[[title,text],..]}; toasts are recorded
//   VELTOSEND_TEST_WAN_PERIOD_MS=N      relay loop period, 100 to 600000 ms
//   VELTOSEND_TEST_UPDATE_MANIFEST=URL  the update manifest; with
//       VELTOSEND_TEST_UPDATE_HOST (the one package host),
//       VELTOSEND_TEST_CA_FILE (a PEM CA trusted besides the system's) and
//       VELTOSEND_TEST_UPDATE_PUBLIC_KEY (the manifests' Ed25519 key, hex)
#pragma once
#include <chrono>

#include "app/program.h"
#include "core/http/router.h"

namespace vs::lab {

// Applies "key=ms,..." to the discovery timing, the registry expiry and the
// diagnostics' thresholds of the options; false (nothing changed) when the text does not parse.
bool applyTimingText(const char* text, ProgramOptions& options);
// The relay loop period: 8 s, or the value when it is a whole number of
// milliseconds from 100 to 600000.
std::chrono::milliseconds relayPeriodFrom(const char* value);
void addDevicesRoute(http::Router& router, Discovery& discovery);
void addSendRoutes(http::Router& router, SendService& send, platform::DesktopPort& desktop);
// The options the environment above asks for.
ProgramOptions optionsFromEnvironment();

}  // namespace vs::lab
