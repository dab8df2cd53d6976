// Desktop actions: clipboard, open and reveal through the usual Linux tools.
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/percent.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace vs::platform {
namespace {

std::mutex gActionsMu;

DesktopActions& actionsRecord() {
  static DesktopActions a = linuxDesktopActions();
  return a;
}

void linuxCopy(const std::string& text) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland && haveProgram("wl-copy")) {
    runWithInput({"wl-copy"}, text);
  } else if (haveProgram("xclip")) {
    runWithInput({"xclip", "-selection", "clipboard"}, text);
  }
}

void linuxOpen(const std::string& path) { spawnDetached({"xdg-open", path}); }

void linuxReveal(const std::string& path) {
  std::string abs = detail::absolutePath(path);
  // gdbus waits for the file manager's answer (revealLocal calls this on a
  // task of its own).
  int status = haveProgram("gdbus") ? runWithInput(detail::revealCommand(abs), "") : -1;
  if (status != 0) spawnDetached({"xdg-open", files::parentDir(abs)});
}

}  // namespace

DesktopActions linuxDesktopActions() { return DesktopActions{linuxCopy, linuxOpen, linuxReveal}; }

DesktopActions& desktopActions() {
  std::lock_guard lk(gActionsMu);
  return actionsRecord();
}

void setDesktopActions(DesktopActions a) {
  std::lock_guard lk(gActionsMu);
  actionsRecord() = std::move(a);
}

DesktopActions currentDesktopActions() {
  std::lock_guard lk(gActionsMu);
  return actionsRecord();
}

namespace detail {

std::string fileURI(const std::string& absPath) { return "file://" + text::escapeFilePath(absPath); }

std::vector<std::string> revealCommand(const std::string& absPath) {
  return {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
          "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
          "['" + fileURI(absPath) + "']", ""};
}

}  // namespace detail

}  // namespace vs::platform
