// The program's life from start-up to shutdown, without main(): the shipped
// executable runs it as it is; a lab build of the program (tests/lab) runs it
// with extra routes and shorter periods.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/http/router.h"
#include "webui/services.h"

namespace vs {

struct ProgramOptions {
  // Added to the route table after the program's own routes.
  std::function<void(http::Router&, WebServices&)> extraRoutes;
  // Runs after the configuration is loaded and before discovery starts.
  std::function<void()> beforeStart;
  // The desktop shell of a build that has one: runs the main thread's event
  // loop while a display is there and returns its exit status when the user
  // quits from the tray or a signal asks it to end (beforeQuit runs then), or
  // a negative value when no shell could run (the program serves without).
  std::function<int(WebServices& services, std::function<void()> beforeQuit)> desktopShell;
  // The desktop shell's warning box, for a start that cannot go on (shown
  // when a display is there): returns once the user closed it, false when it
  // could not be shown (the text then goes to stderr).
  std::function<bool(const std::string& title, const std::string& text)> desktopWarning;
  // From the command line: files (absolute paths) sent to the send target
  // once the program is up, or handed to the instance already running; and
  // a start into the tray, which a hand-over passes on as "do not show".
  std::vector<std::string> sendFiles;
  bool startHidden = false;
  // Period of the relay loop (presence and inbox).
  std::chrono::milliseconds relayPeriod{8000};
  // The peer registry's and discovery's settings (the lab build shortens the
  // expiry and the loop periods, or turns the beacon listeners off).
  PeerRegistryOptions peers;
  DiscoveryOptions discovery;
  // How long a discovery symptom lasts before the diagnostics report it (the
  // lab build shortens them).
  DiagnosticsThresholds diagnostics;
};

// Start-up in its fixed order, then the main thread waits for SIGTERM or
// SIGINT (the desktop shell takes it over where there is one), then shutdown:
// serving stops, the loops and tasks are joined, the configuration is saved
// and the objects go in the reverse order. Returns the exit status: 0 after a
// signal or a hand-over to the instance already running, 1 for a failed start,
// files the running instance did not take, or the port held by another
// user's instance.
int runProgram(const char* argv0, const ProgramOptions& options = {});

}  // namespace vs
