// The UI command routes that change preferences and run the desktop's dialogs.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/events.h"
#include "core/notice.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "webui/webui_internal.h"

namespace vs {

using http::Request;
using http::Response;

namespace {

// Guards gPickTimeout, which request threads read while setPickTimeout may write it.
std::mutex gPickMu;
std::chrono::milliseconds gPickTimeout{300000};

// A queue with room for one answer: a late answer never blocks its sender.
template <class T>
class OneAnswer {
 public:
  // The first answer wins and later ones are dropped. The lock is released before notifying, so
  // the woken waiter can take it at once.
  void put(T v) {
    {
      std::lock_guard lk(mu_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // The predicate covers an answer put before the wait began, as when a picker calls back at
    // once, and ignores spurious wakeups. On timeout the returned optional is empty.
    cv_.wait_for(lk, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Returns a copy, so the lock isn't held while a dialog is open; a new timeout applies to the next
// wait, not to one under way.
std::chrono::milliseconds pickTimeout() {
  std::lock_guard lk(gPickMu);
  return gPickTimeout;
}

}  // namespace

void setPickTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lk(gPickMu);
  gPickTimeout = timeout;
}

std::string waitFolderPick(platform::Desktop& desktop) {
  if (!desktop.hasWindow()) return {};
  // Shared by the waiter and the callback, so a callback that comes after the timeout still writes
  // to a living object.
  auto answer = std::make_shared<OneAnswer<std::string>>();
  desktop.pickFolder([answer](const std::string& path) {
    if (path.empty()) {
      answer->put("");
      return;
    }
    // The folder is changed inside the callback, before the answer is put, so a path returned to
    // the caller is already in use.
    Error err = setRecvDir(path);
    if (err) {
      setUIHint("更改接收目录失败: " + err.message());
      answer->put("");
    } else {
      setUIHint("接收目录已改为 " + path);
      answer->put(path);
    }
  });
  // An empty result stands for a cancelled dialog, a folder that could not be set, or a timeout;
  // handlePickRecvDir reports all of them as "ok": false.
  return answer->wait(pickTimeout()).value_or("");
}

// Cancelling and timing out both give an empty list. As in waitFolderPick, the answer object is
// shared with the callback.
std::vector<std::string> waitPickedFiles(platform::Desktop& desktop, bool imagesOnly) {
  auto answer = std::make_shared<OneAnswer<std::vector<std::string>>>();
  desktop.pickFiles(imagesOnly, [answer](const std::vector<std::string>& paths) { answer->put(paths); });
  return answer->wait(pickTimeout()).value_or(std::vector<std::string>{});
}

void handleAutostart(Request& req, Response& res) {
  json body = readJSONBody(req);
  // A missing "on" reads as false and so turns autostart off.
  bool on = jsonBool(body, "on").value_or(false);
  Error err = platform::setAutoStart(on);
  if (err) {
    writeJSON(res, json{{"ok", false}, {"error", err.message()}});
    return;
  }
  setUIHint(on ? "已开启开机自启动" : "已关闭开机自启动");
  writeJSON(res, json{{"ok", true}, {"on", on}});
}

void handleCheckUpdate(const UpdateHooks& updates, Request&, Response& res) {
  setUIHint("正在检查更新...");
  // The hook may be unset; the reply is ok either way and says nothing about whether an update was
  // found.
  if (updates.checkAndUpdate) updates.checkAndUpdate();  // returns at once: the check runs on the updater's task
  writeJSON(res, json{{"ok", true}});
}

void handleSettingsOpen(Request& req, Response& res) {
  json body = readJSONBody(req);
  if (Error err = setSettingsOpen(jsonBool(body, "open").value_or(false))) {
    writeNotSaved(res, "设置", err);
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

void handlePageShown(platform::Desktop& desktop, Request& req, Response& res) {
  json body = readJSONBody(req);
  desktop.pageShown(jsonBool(body, "dark").value_or(false));
  writeJSON(res, json{{"ok", true}});
}

void handlePickRecvDir(platform::Desktop& desktop, Request&, Response& res) {
  std::string path = waitFolderPick(desktop);
  writeJSON(res, json{{"ok", !path.empty()}, {"path", path}});
}

void handlePickShare(WebServices& services, Request&, Response& res) {
  int n = waitShareFiles(services.send, services.desktop, false);
  // No files shared, for whatever reason, is "ok": false with a count of 0.
  writeJSON(res, json{{"ok", n > 0}, {"count", n}});
}

void handlePickImages(WebServices& services, Request&, Response& res) {
  int n = waitShareFiles(services.send, services.desktop, true);
  writeJSON(res, json{{"ok", n > 0}, {"count", n}});
}

// Works in two stages: everything that can refuse the request is checked first, then the values
// are saved one by one. A key that is absent leaves its setting alone.
void handlePrefs(Request& req, Response& res) {
  json body = readJSONBody(req);
  // "host_names" widens who may name this computer in a request's Host, so
  // it is changed on this computer only (as the relay address is); a request
  // that carries it from elsewhere changes nothing.
  std::optional<std::vector<std::string>> hostNames;
  if (auto it = body.find("host_names"); body.is_object() && it != body.end()) {
    if (!http::isLoopbackIP(http::clientIP(req))) {
      writeJSONError(res, 403, "local_only");
      return;
    }
    std::vector<std::string> given;
    // One entry that is not a string rejects the whole list, so ["a", 5] saves nothing, not even
    // "a".
    bool strings = it->is_array();
    if (strings)
      for (const auto& e : *it) {
        if (!e.is_string()) strings = false;
        else given.push_back(e.get<std::string>());
      }
    std::vector<std::string> kept;
    Error bad = strings ? normalizeHostNames(given, kept) : Error("主机名无效");
    if (bad) {
      writeJSON(res, json{{"ok", false}, {"error", bad.message()}});
      return;
    }
    hostNames = std::move(kept);
  }
  // Letting unencrypted items through again is this computer's decision too.
  auto refuse = jsonBool(body, "refuse_unencrypted");
  // Must stay ahead of the first save: a LAN request with "refuse_unencrypted" and "clip_sync"
  // gets a 403 and leaves both as they were.
  if (refuse && !http::isLoopbackIP(http::clientIP(req))) {
    writeJSONError(res, 403, "local_only");
    return;
  }
  Error notSaved;
  // Keeps the first error but lets the later saves run. If auto_cleanup fails and clip_sync
  // succeeds, the reply carries the error of auto_cleanup while clip_sync is changed all the same.
  auto saved = [&notSaved](Error err) {
    if (err && !notSaved) notSaved = std::move(err);
  };
  if (hostNames) saved(setHostNames(*hostNames));
  if (auto v = jsonBool(body, "auto_cleanup")) saved(setAutoCleanup(*v));
  if (auto v = jsonBool(body, "clip_sync")) saved(setClipSync(*v));
  if (auto v = jsonBool(body, "notify_popup")) saved(setNotifyPopup(*v));
  if (refuse) saved(setRefuseUnencrypted(*refuse));
  // The theme of this computer's window, written through at once (the page
  // keeps it in its storage too, which the web engine writes later); a
  // browser elsewhere keeps its own and changes nothing here.
  std::string theme = jsonString(body, "theme");
  if ((theme == "dark" || theme == "light") && http::isLoopbackIP(http::clientIP(req))) saved(setPageTheme(theme));
  std::string circle = jsonString(body, "circle_name");
  // An empty name is the same as none sent, so this route can't clear the circle name.
  if (!circle.empty()) saved(setCircleName(circle));
  announceChange();
  json extra = json::object();
  // Read back from the configuration, so the page gets the names as they now stand, whether or not
  // the save succeeded.
  if (hostNames) extra["host_names"] = configuredHostNames();
  if (notSaved) {
    writeNotSaved(res, "设置", notSaved, std::move(extra));
    return;
  }
  json reply{{"ok", true}};
  reply.update(extra);
  writeJSON(res, reply);
}

void handleAlias(Request& req, Response& res) {
  json body = readJSONBody(req);
  std::string ip = jsonString(body, "ip");
  // Without an address there is no device to name, so nothing is changed or announced.
  if (ip.empty()) {
    writeJSON(res, json{{"ok", false}});
    return;
  }
  Error err = setDeviceAlias(ip, jsonString(body, "name"));
  announceChange();
  if (err) {
    writeNotSaved(res, "备注名", err);
    return;
  }
  writeJSON(res, json{{"ok", true}});
}

// The user's hint and the returned text are the same string: with `what` as "设置" it starts
// "设置未能保存: " and ends with the error's message.
std::string reportNotSaved(const std::string& what, const Error& err) {
  std::string text = what + "未能保存: " + err.message();
  setUIHint(text);
  return text;
}

void writeNotSaved(Response& res, const std::string& what, const Error& err, json extra) {
  json reply{{"ok", false}, {"not_saved", true}, {"error", reportNotSaved(what, err)}};
  // `extra` must be a JSON object, as update throws on anything else, and its keys replace equal
  // ones already in the reply.
  reply.update(extra);
  writeJSON(res, reply);
}

}  // namespace vs
