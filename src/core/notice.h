// User notices and desktop helpers: the one way to tell the user something.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace vs {

// Sets the hint and, unless pop-ups are off, shows a toast on the desktop
// (platform::desktop(), in a task of its own; never blocks).
void notify(const std::string& title, const std::string& body);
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

// At shutdown: waits for the desktop tasks under way (toasts, clipboard
// copies, reveals); later ones are not run.
void endDesktopTasks();

// Waits until every desktop task (toast, copy, reveal) started so far has finished; false when that
// takes longer than `timeout` (tests).
bool waitToastsIdleForTesting(std::chrono::milliseconds timeout);

}  // namespace vs
