// The desktop shell: the one entry start-up calls when a display is there.
// Nothing of Qt shows through this header.
#pragma once
#include <functional>
#include <string>

#include "webui/services.h"

namespace vs::shell {

struct ShellOptions {
  // Where the program's own server answers; the window shows <baseURL>/ui.
  std::string baseURL = "http://127.0.0.1:8899";
  // Runs when the user quits from the tray, before the process ends (start-up
  // withdraws the LAN announcement here).
  std::function<void()> beforeQuit;
  // Start into the tray: the window is made but not shown while a tray is
  // there to bring it back (without one it is shown as on any start).
  bool startHidden = false;
};

// Builds the window, tray, toasts and pickers and runs the toolkit's event
// loop on the calling thread, which must be the main thread. Returns the
// loop's exit status once the tray's "退出" or a request to end the program
// (the desktop port's quit, which SIGTERM and SIGINT ask for) has left the loop; an
// update restart replaces the process inside it.
int runUI(int& argc, char** argv, WebServices& services, const ShellOptions& options = {});

// For a start that ends before the program serves: the toolkit's warning
// box with `text` (plain text), on the calling thread, which must be the main
// thread, where the toolkit does not run yet; it is started for the box and
// ended once the user has closed it.
void showStartWarning(int& argc, char** argv, const std::string& title, const std::string& text);

// Before the toolkit starts: the software renderer for the web view unless
// the user chose another, and, since Chromium refuses to run as root with its
// sandbox on, the sandbox switched off through the environment when running
// as root (tests, CI), never for a normal user. Chromium's own log is
// switched off unless the user's flags ask for it.
void prepareWebEngineEnvironment();
// Once the toolkit has started: its log of the web engine's set-up, the
// page's console and informational lines stay out of the program's output,
// unless the user set QT_LOGGING_RULES.
void quietWebEngineLog();

}  // namespace vs::shell
