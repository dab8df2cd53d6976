// The desktop port, and the desktop without a shell: clipboard, open and
// reveal through the usual Linux tools.
#include "platform/desktop.h"

#include <cstdlib>

#include "base/files.h"
#include "base/percent.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace vs::platform {

void HeadlessDesktop::copyToClipboard(const std::string& text) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty WAYLAND_DISPLAY counts as unset. Without wl-copy, xclip is tried even under Wayland;
  // with neither, the call does nothing.
  if (wayland && *wayland && haveProgram("wl-copy")) {
    runWithInput({"wl-copy"}, text);
  } else if (haveProgram("xclip")) {
    runWithInput({"xclip", "-selection", "clipboard"}, text);
  }
}

void HeadlessDesktop::open(const std::string& path) { spawnDetached({"xdg-open", path}); }

void HeadlessDesktop::reveal(const std::string& path) {
  std::string abs = detail::absolutePath(path);
  // gdbus waits for the file manager's answer (revealLocal calls this on a
  // task of its own).
  int status = haveProgram("gdbus") ? runWithInput(detail::revealCommand(abs), "") : -1;
  if (status != 0) spawnDetached({"xdg-open", files::parentDir(abs)});
}

DesktopPort::DesktopPort() : headless_(std::make_shared<HeadlessDesktop>()) {}

void DesktopPort::attach(std::shared_ptr<Desktop> desktop) {
  bool quit = false;
  {
    std::lock_guard lk(mu_);
    attached_ = desktop;
    // Storing the desktop and reading the flag under one lock means that a concurrent quit either
    // finds this desktop or is seen here. The flag is never reset, so a desktop attached later is
    // told to quit as well.
    quit = quitAsked_;
  }
  if (quit && desktop) desktop->quit();
}

void DesktopPort::detach(const Desktop* desktop) {
  std::lock_guard lk(mu_);
  // The comparison keeps a late detach from removing a newer desktop.
  if (attached_.get() == desktop) attached_.reset();
}

void DesktopPort::quit() {
  std::shared_ptr<Desktop> d;
  {
    std::lock_guard lk(mu_);
    quitAsked_ = true;
    d = attached_ ? attached_ : headless_;
  }
  d->quit();
}

std::shared_ptr<Desktop> DesktopPort::current() const {
  std::lock_guard lk(mu_);
  // The returned shared pointer keeps the desktop alive through the call, even if it is detached
  // meanwhile.
  return attached_ ? attached_ : headless_;
}

namespace detail {

std::string fileURI(const std::string& absPath) { return "file://" + text::escapeFilePath(absPath); }

std::vector<std::string> revealCommand(const std::string& absPath) {
  // ShowItems takes an array of URIs, written here as GVariant text with one element, and a
  // startup id.
  return {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
          "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
          "['" + fileURI(absPath) + "']", ""};
}

}  // namespace detail

}  // namespace vs::platform
