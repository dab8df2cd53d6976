// The operating system, as the rest of the program sees it. Every desktop
// service sits behind one small function here so tests can substitute fakes.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vs::platform {

// How this computer names its operating system to peers and the UI.
constexpr const char* kOSName = "Linux";

// Paths.
std::string homeDir();         // $HOME, else the password database
std::string xdgConfigHome();   // $XDG_CONFIG_HOME or ~/.config
std::string xdgCacheHome();    // $XDG_CACHE_HOME or ~/.cache
std::string executablePath();  // absolute path of the running executable
// Records argv[0] and the working directory at start, so executablePath()
// can make a relative start path absolute (dropping a leading "./").
void recordStartPath(const char* argv0);

// Whether an X display (X11, or XWayland in a Wayland session) is named in
// the environment; without one the program runs without its desktop shell.
// The shell is built for X only: a bare Wayland session counts as none.
bool displayAvailable();

// PRETTY_HOSTNAME from /etc/machine-info, $COMPUTERNAME, the host name, "MyPC".
std::string resolveComputerName();

// XDG autostart entry $XDG_CONFIG_HOME/autostart/com.velto.send.app.desktop.
std::string autoStartPath();
bool autoStartEnabled();
Error setAutoStart(bool on);
// Removes an older installation's autostart entry (com.velto.send.desktop).
void removeOldAutostartEntry();

// Runs a program without a shell and without waiting for it (through
// util-linux's `setsid --fork`; the system adopts and reaps it).
void spawnDetached(const std::vector<std::string>& argv);
// Runs a program, feeds `input` to its standard input, waits; returns its exit
// status (-1 when it could not be started).
int runWithInput(const std::vector<std::string>& argv, const std::string& input);
// True when an executable of that name is on PATH.
bool haveProgram(const std::string& name);
// The full path of that executable on PATH (a name with a '/' is taken as it
// stands); empty when there is none.
std::string findProgram(const std::string& name);

// Processes.
// The processes that hold a listening TCP socket (IPv4 or IPv6) on `port`,
// found through /proc (only those whose descriptors this process may read).
std::vector<int> listeningProcesses(int port);
// True when a listening TCP socket (IPv4 or IPv6) on `port` is there and
// none of those on it belongs to this user, by the owners /proc/net/tcp and
// /proc/net/tcp6 give (readable whoever holds the port).
bool portHeldByAnotherUser(int port);
// A process's real user id and command-line arguments; false when it is gone
// or cannot be read.
bool processInfo(int pid, unsigned& uid, std::vector<std::string>& args);

}  // namespace vs::platform
