#include "core/notice.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/config.h"
#include "core/events.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace vs {
namespace {

const char* const kAppTitle = "维托速递";
constexpr std::size_t kPreviewCodePoints = 40;

std::mutex gHintMu;
std::string gHint;

// The desktop's one-shot tasks (toasts, clipboard copies, reveals) with the
// count of those still running; endDesktopTasks() waits for them, and the
// closed group runs none after.
struct ToastRecord {
  std::mutex mu;
  std::condition_variable idle;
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

void startToast(const std::string& title, const std::string& text) {
  // On a task of its own: a desktop slow to take it never holds the caller.
  runDesktopTask([title, text] { platform::desktop().toast(title, text); });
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

void copyToClipboard(const std::string& text) { platform::desktop().copyToClipboard(text); }

void openFolder(const std::string& path) {
  (void)files::makeDirsExactMode(path, 0755);  // opening shows the failure, if any
  openLocal(path);
}

void openLocal(const std::string& path) { platform::desktop().open(path); }

void copyToClipboardLater(const std::string& text) {
  runDesktopTask([text] { copyToClipboard(text); });
}

void revealLocal(const std::string& path) {
  // Asking the file manager waits for its answer; the caller does not.
  runDesktopTask([path] { platform::desktop().reveal(path); });
}

void endDesktopTasks() { toasts().tasks.close(); }

bool waitToastsIdleForTesting(std::chrono::milliseconds timeout) {
  auto& r = toasts();
  std::unique_lock lk(r.mu);
  return r.idle.wait_for(lk, timeout, [&] { return r.running == 0; });
}

}  // namespace vs
