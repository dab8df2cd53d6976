// A desktop that records what the program asks of it, attached to a desktop
// port while the test holds it.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

#include "core/config.h"
#include "core/notice.h"
#include "platform/desktop.h"
#include "support/temp_home.h"

namespace vs::testing {

class RecordingDesktop final : public platform::Desktop {
 public:
  using Toast = std::pair<std::string, std::string>;

  void toast(const std::string& title, const std::string& text) override {
    std::function<void(const std::string&, const std::string&)> hook;
    {
      std::lock_guard lk(mu_);
      toasts_.emplace_back(title, text);
      hook = onToast;
    }
    if (hook) hook(title, text);
  }
  void copyToClipboard(const std::string& text) override { record("copy:" + text); }
  void open(const std::string& path) override { record("open:" + path); }
  void reveal(const std::string& path) override { record("reveal:" + path); }
  void showDetail() override { record("detail"); }
  void showWindow() override { record("show"); }
  void refresh() override {
    std::lock_guard lk(mu_);
    ++refreshes_;
  }
  void quit() override { record("quit"); }
  bool hasWindow() override { return window; }
  void pickFolder(std::function<void(const std::string&)> done) override {
    if (onPickFolder) onPickFolder(std::move(done));
    else done("");
  }
  void pickFiles(bool imagesOnly, std::function<void(const std::vector<std::string>&)> done) override {
    if (onPickFiles) onPickFiles(imagesOnly, std::move(done));
    else done({});
  }

  // The toasts shown since the last call.
  std::vector<Toast> takeToasts() {
    std::lock_guard lk(mu_);
    return std::exchange(toasts_, {});
  }
  // The other calls (clipboard, open, reveal, panel, window, quit) in order.
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  // Whether a refresh was asked for since the last call.
  bool takeRefresh() {
    std::lock_guard lk(mu_);
    return std::exchange(refreshes_, 0) > 0;
  }

  // Set before the test runs what uses them.
  bool window = false;
  std::function<void(std::function<void(const std::string&)>)> onPickFolder;
  std::function<void(bool, std::function<void(const std::vector<std::string>&)>)> onPickFiles;
  std::function<void(const std::string&, const std::string&)> onToast;

 private:
  void record(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  std::vector<Toast> toasts_;
  std::vector<std::string> calls_;
  int refreshes_ = 0;
};

// Attaches a RecordingDesktop for the holder's life: to the port given (the
// one a test's web services hand the routes and the notices), or to a port
// of its own that a notice system installed meanwhile reaches.
class AttachedDesktop {
 public:
  AttachedDesktop() : own_(std::make_unique<OwnPort>()), port_(own_->port) { port_.attach(desktop_); }
  explicit AttachedDesktop(platform::DesktopPort& port) : port_(port) { port_.attach(desktop_); }
  ~AttachedDesktop() { port_.detach(desktop_.get()); }
  AttachedDesktop(const AttachedDesktop&) = delete;
  AttachedDesktop& operator=(const AttachedDesktop&) = delete;
  RecordingDesktop* operator->() const { return desktop_.get(); }
  RecordingDesktop& operator*() const { return *desktop_; }
  platform::DesktopPort& port() const { return port_; }

 private:
  struct OwnPort {
    platform::DesktopPort port;
    NoticeSystem notices{port};
    NoticeSystemInstallation installed{notices};
  };
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  std::unique_ptr<OwnPort> own_;
  platform::DesktopPort& port_;
};

// A test of what the user is told: a fresh configuration and hint, a
// recording desktop, and the toasts once every toast under way was shown.
class NoticeFixture : public ::testing::Test {
 protected:
  using Toast = RecordingDesktop::Toast;
  void SetUp() override {
    resetConfigForTesting();
    setUIHint("");
  }
  void TearDown() override {
    waitToastsIdleForTesting(std::chrono::seconds(10));
    resetConfigForTesting();
  }
  std::vector<Toast> shownToasts() {
    EXPECT_TRUE(waitToastsIdleForTesting(std::chrono::seconds(10)));
    return desktop_->takeToasts();
  }

  TempHome home;
  AttachedDesktop desktop_;
};

}  // namespace vs::testing
