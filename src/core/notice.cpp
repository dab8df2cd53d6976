#include "core/notice.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/config.h"
#include "core/events.h"
#include "platform/platform.h"

namespace vs {
namespace {

using ToastHook = std::function<void(const std::string&, const std::string&)>;

const char* const kAppTitle = "维托速递";
constexpr std::size_t kPreviewCodePoints = 40;

std::mutex gHintMu;
std::string gHint;

// The toast hook and the desktop's one-shot tasks (toasts, clipboard copies,
// reveals) with the count of those still running; endDesktopTasks() waits
// for them.
struct ToastRecord {
  std::mutex mu;
  std::condition_variable idle;
  ToastHook hook;
  int running = 0;
  TaskGroup tasks;
};

ToastRecord& toasts() {
  static ToastRecord r;
  return r;
}

// Runs the task on the desktop's task group, counted until it ends.
void runDesktopTask(std::function<void()> task) {
  auto& r = toasts();
  {
    std::lock_guard lk(r.mu);
    ++r.running;
  }
  auto done = [] {
    auto& rec = toasts();
    std::lock_guard lk(rec.mu);
    if (--rec.running == 0) rec.idle.notify_all();
  };
  if (!r.tasks.run([task = std::move(task), done] {
        task();
        done();
      }))
    done();
}

void startToast(std::string title, std::string text) {
  ToastHook hook;
  {
    auto& r = toasts();
    std::lock_guard lk(r.mu);
    if (!r.hook) return;
    hook = r.hook;
  }
  runDesktopTask([hook = std::move(hook), title = std::move(title), text = std::move(text)] { hook(title, text); });
}

}  // namespace

void notify(const std::string& title, const std::string& body) {
  if (title.empty()) {
    setUIHint(body);
    return;
  }
  if (!body.empty()) {
    setUIHint(title + " · " + body);
    if (notifyPopupEnabled()) startToast(title, clipPreview(body));
  } else {
    setUIHint(title);
    if (notifyPopupEnabled()) startToast(kAppTitle, title);
  }
}

void setUIHint(const std::string& text) {
  {
    std::lock_guard lk(gHintMu);
    gHint = text;
  }
  announceChange();
}

std::string getUIHint() {
  std::lock_guard lk(gHintMu);
  return gHint;
}

std::string clipPreview(const std::string& text) {
  return text::clipCodePoints(text, kPreviewCodePoints, "…");
}

void copyToClipboard(const std::string& text) {
  auto a = platform::currentDesktopActions();
  if (a.copyToClipboard) a.copyToClipboard(text);
}

void openFolder(const std::string& path) {
  (void)files::makeDirsExactMode(path, 0755);  // opening shows the failure, if any
  openLocal(path);
}

void openLocal(const std::string& path) {
  auto a = platform::currentDesktopActions();
  if (a.open) a.open(path);
}

void copyToClipboardLater(const std::string& text) {
  runDesktopTask([text] { copyToClipboard(text); });
}

void revealLocal(const std::string& path) {
  auto a = platform::currentDesktopActions();
  // Asking the file manager waits for its answer; the caller does not.
  if (a.reveal) runDesktopTask([reveal = a.reveal, path] { reveal(path); });
}

void endDesktopTasks() {
  auto& r = toasts();
  {
    std::lock_guard lk(r.mu);
    r.hook = nullptr;
  }
  r.tasks.close();
}



void setToastHook(ToastHook hook) {
  auto& r = toasts();
  std::lock_guard lk(r.mu);
  r.hook = std::move(hook);
}

bool waitToastsIdleForTesting(std::chrono::milliseconds timeout) {
  auto& r = toasts();
  std::unique_lock lk(r.mu);
  return r.idle.wait_for(lk, timeout, [&] { return r.running == 0; });
}

}  // namespace vs
