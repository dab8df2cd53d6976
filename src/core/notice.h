// User notices and desktop helpers: the one way to tell the user something.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/installation.h"
#include "base/tasks.h"
#include "platform/desktop.h"

namespace vs {

// Where the notices and change announcements of every layer reach the
// desktop: the desktop the program hands its notice system, and the task
// group of the one-shot calls to it (toasts, clipboard copies, reveals). The
// program makes one over its desktop port and installs it for its life;
// without one installed, they go to a headless desktop of the process's own.
class NoticeSystem {
 public:
  explicit NoticeSystem(platform::Desktop& desktop) : desktop_(desktop) {}
  NoticeSystem(const NoticeSystem&) = delete;
  NoticeSystem& operator=(const NoticeSystem&) = delete;

  platform::Desktop& desktop() const { return desktop_; }
  // Runs the task on the group, counted until it ends; not at all once the
  // tasks have ended.
  void runTask(std::function<void()> task);
  // At shutdown: waits for the tasks under way; later ones are not run.
  void endTasks() { tasks_.close(); }
  // Waits until every task started so far has finished; false when that
  // takes longer than `timeout`.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  platform::Desktop& desktop_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  TaskGroup tasks_;  // last: closed (its tasks waited for) before the rest goes
};
// Installs a notice system for the calls below while it lives.
using NoticeSystemInstallation = Installation<NoticeSystem>;
// The notice system in force: the installed one, else the process's own.
NoticeSystem& noticeSystem();

// Sets the hint and, unless pop-ups are off, shows a toast on the desktop
// (in a task of its own; never blocks).
void notify(const std::string& title, const std::string& body);
// The same for an item that has arrived: its toast leads to the item.
void notifyArrival(const std::string& title, const std::string& body);
void setUIHint(const std::string& text);
std::string getUIHint();
// Trimmed, cut to 40 code points with "…" appended when longer.
std::string clipPreview(const std::string& text);

void copyToClipboard(const std::string& text);
// The same on a desktop task; the caller does not wait.
void copyToClipboardLater(const std::string& text);
void openFolder(const std::string& path);  // creates it (0755) first
void openLocal(const std::string& path);
// Shows the item in the file manager, on a desktop task.
void revealLocal(const std::string& path);

// Waits until every desktop task (toast, copy, reveal) started so far has finished; false when that
// takes longer than `timeout` (tests).
bool waitToastsIdleForTesting(std::chrono::milliseconds timeout);

}  // namespace vs
