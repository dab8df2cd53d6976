/*
 * Keeps the current hint text and passes toasts, clipboard copies and requests to open things on
 * to the desktop of the notice system in force. A notice first replaces the hint and announces the
 * change, then queues a toast if pop-ups are enabled. Queued calls are counted by runTask, so
 * waitIdle can tell when none is left, while copyToClipboard and openLocal run on the caller's
 * thread.
 */
#include "core/notice.h"

#include "base/files.h"
#include "base/text.h"
#include "core/config.h"
#include "core/events.h"
#include "platform/platform.h"

namespace vs {
namespace {

const char* const kAppTitle = "维托速递";
constexpr std::size_t kPreviewCodePoints = 40;

std::mutex gHintMu;
std::string gHint;

void startToast(const std::string& title, const std::string& text, bool arrival) {
  // On a task of its own: a desktop slow to take it never holds the caller.
  NoticeSystem& n = noticeSystem();
  n.runTask([&n, title, text, arrival] {
    if (arrival) n.desktop().arrivalToast(title, text);
    else n.desktop().toast(title, text);
  });
}

// With both parts the hint keeps the whole body and only the toast gets the clipped one. A lone
// title becomes the toast's text under the program's name, and a lone body sets the hint without a
// toast.
void notifyAs(const std::string& title, const std::string& body, bool arrival) {
  if (title.empty()) {
    setUIHint(body);
    return;
  }
  if (!body.empty()) {
    setUIHint(title + " · " + body);
    if (notifyPopupEnabled()) startToast(title, clipPreview(body), arrival);
  } else {
    setUIHint(title);
    if (notifyPopupEnabled()) startToast(kAppTitle, title, arrival);
  }
}

}  // namespace

void NoticeSystem::runTask(std::function<void()> task) {
  {
    // Counted before the hand-over, so waitIdle cannot see 0 while a task is about to start. If
    // the group refuses the task, the call to done() below takes the count back.
    std::lock_guard lk(mu_);
    ++running_;
  }
  auto done = [this] {
    std::lock_guard lk(mu_);
    if (--running_ == 0) idle_.notify_all();
  };
  if (!tasks_.run([task = std::move(task), done] {
        task();
        done();
      }))
    done();
}

bool NoticeSystem::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, timeout, [&] { return running_ == 0; });
}

NoticeSystem& noticeSystem() {
  if (NoticeSystem* n = NoticeSystemInstallation::current()) return *n;
  // Declared before `fallback`, which keeps a reference to it: statics are destroyed in reverse
  // order, so the desktop outlives the system using it.
  static platform::HeadlessDesktop headless;
  static NoticeSystem fallback(headless);
  return fallback;
}

void notify(const std::string& title, const std::string& body) { notifyAs(title, body, false); }

void notifyArrival(const std::string& title, const std::string& body) { notifyAs(title, body, true); }

void setUIHint(const std::string& text) {
  {
    // The lock ends before announceChange(), so a listener may call getUIHint() without
    // deadlocking.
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

void copyToClipboard(const std::string& text) { noticeSystem().desktop().copyToClipboard(text); }

void openFolder(const std::string& path) {
  (void)files::makeDirsExactMode(path, 0755);  // opening shows the failure, if any
  openLocal(path);
}

void openLocal(const std::string& path) { noticeSystem().desktop().open(path); }

void copyToClipboardLater(const std::string& text) {
  NoticeSystem& n = noticeSystem();
  // The text is copied into the task, which may run after the caller's string is gone.
  n.runTask([&n, text] { n.desktop().copyToClipboard(text); });
}

void revealLocal(const std::string& path) {
  // Asking the file manager waits for its answer; the caller does not.
  NoticeSystem& n = noticeSystem();
  n.runTask([&n, path] { n.desktop().reveal(path); });
}

bool waitToastsIdleForTesting(std::chrono::milliseconds timeout) { return noticeSystem().waitIdle(timeout); }

}  // namespace vs
