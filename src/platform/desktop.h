// What the program asks of the desktop it runs on: toasts, the clipboard,
// opening and revealing files, the detail panel, the main window and its
// refresh, the pickers, and ending the desktop's loop. One interface: the
// desktop shell implements it while it runs, HeadlessDesktop stands in
// without one, tests attach fakes.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vs::platform {

// Every call may come from any thread and returns without waiting for the
// user; copyToClipboard returns once the text is on the clipboard, reveal
// may wait for the file manager's answer.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void toast(const std::string& title, const std::string& text) = 0;
  // A toast about an item that has arrived: the detail panel and the
  // received list have it to show. A desktop that draws no difference shows
  // it as any other toast.
  virtual void arrivalToast(const std::string& title, const std::string& text) { toast(title, text); }
  virtual void copyToClipboard(const std::string& text) = 0;
  virtual void open(const std::string& path) = 0;
  virtual void reveal(const std::string& path) = 0;
  // The detail panel with the detail page.
  virtual void showDetail() = 0;
  // The main window, brought forward (another start asked for it).
  virtual void showWindow() = 0;
  // Something the window shows has changed.
  virtual void refresh() = 0;
  // The program is ending: the desktop's loop ends (the shell's run returns).
  virtual void quit() = 0;
  // Whether there is a main window for dialogs to belong to.
  virtual bool hasWindow() = 0;
  // The folder chooser; `done` gets the chosen folder or "" (on any thread).
  virtual void pickFolder(std::function<void(const std::string&)> done) = 0;
  // The file picker; `done` gets the chosen paths (on any thread).
  virtual void pickFiles(bool imagesOnly, std::function<void(const std::vector<std::string>&)> done) = 0;
  // The main page is on screen, drawn in the dark theme or the light one
  // (it says so once its first frame is drawn, and again when the user
  // switches the theme).
  virtual void pageShown(bool /*dark*/) {}
};

// The desktop without a shell: the clipboard through wl-copy or xclip when
// present, open through xdg-open, reveal through the file manager's D-Bus
// call (else the folder opened); no toast, window or panel; the pickers
// answer nothing at once.
class HeadlessDesktop : public Desktop {
 public:
  void toast(const std::string&, const std::string&) override {}
  void copyToClipboard(const std::string& text) override;
  void open(const std::string& path) override;
  void reveal(const std::string& path) override;
  void showDetail() override {}
  void showWindow() override {}
  void refresh() override {}
  void quit() override {}
  bool hasWindow() override { return false; }
  void pickFolder(std::function<void(const std::string&)> done) override { done(""); }
  void pickFiles(bool, std::function<void(const std::vector<std::string>&)> done) override { done({}); }
};

// The desktop the program talks to: the headless one until a desktop is
// attached, and again once it is detached. A quit asked for before a desktop
// was attached reaches it as it attaches. Calls go to the desktop attached
// when they start, outside the port's lock.
class DesktopPort final : public Desktop {
 public:
  DesktopPort();
  void attach(std::shared_ptr<Desktop> desktop);
  // Detaches `desktop` if it is the one attached.
  void detach(const Desktop* desktop);

  void toast(const std::string& title, const std::string& text) override { current()->toast(title, text); }
  void arrivalToast(const std::string& title, const std::string& text) override {
    current()->arrivalToast(title, text);
  }
  void copyToClipboard(const std::string& text) override { current()->copyToClipboard(text); }
  void open(const std::string& path) override { current()->open(path); }
  void reveal(const std::string& path) override { current()->reveal(path); }
  void showDetail() override { current()->showDetail(); }
  void showWindow() override { current()->showWindow(); }
  void refresh() override { current()->refresh(); }
  void quit() override;
  bool hasWindow() override { return current()->hasWindow(); }
  void pickFolder(std::function<void(const std::string&)> done) override { current()->pickFolder(std::move(done)); }
  void pickFiles(bool imagesOnly, std::function<void(const std::vector<std::string>&)> done) override {
    current()->pickFiles(imagesOnly, std::move(done));
  }
  void pageShown(bool dark) override { current()->pageShown(dark); }

 private:
  std::shared_ptr<Desktop> current() const;

  mutable std::mutex mu_;
  std::shared_ptr<Desktop> headless_;
  std::shared_ptr<Desktop> attached_;
  bool quitAsked_ = false;
};

}  // namespace vs::platform
