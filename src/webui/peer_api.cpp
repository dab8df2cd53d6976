#include "webui/peer_api.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <sys/stat.h>

#include "base/files.h"
#include "base/percent.h"
#include "core/config.h"
#include "core/deploy.h"
#include "core/identity.h"
#include "core/events.h"
#include "core/http/bodystream.h"
#include "core/http/content.h"
#include "core/json.h"
#include "core/lifecycle.h"
#include "platform/desktop.h"
#include "send/sendtarget.h"
#include "store/naming.h"
#include "store/receive.h"
#include "store/share.h"
#include "webui/webui_internal.h"

namespace vs {

using http::Method;
using http::Request;
using http::Response;

namespace {

void writeJSONText(Response& res, const std::string& text) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Content-Length", std::to_string(text.size()));
  res.write(text);
}

// ---------------------------------------------------------------- status and window

// "/" and every path no other row takes.
void handleRoot(Request& req, Response& res) {
  if (req.path() != "/") {
    http::notFound(res);
    return;
  }
  writeJSON(res, statusMap());
}

void handleStatus(Request&, Response& res) { writeJSON(res, statusMap()); }

void handleShow(platform::Desktop& desktop, Request&, Response& res) {
  desktop.showWindow();
  writeJSON(res, json{{"ok", true}});
}

// A later start of the program hands over the files named on its command
// line: {"files": [absolute paths]}, with the hand-over key in its header
// (loopback alone does not tell this user from another one, or from a web
// page). What is not a regular file is left out; the rest is sent on the
// program's task, and the reply does not wait for it.
void handleSendFiles(WebServices& services, Request& req, Response& res) {
  if (!handOverKeyMatches(req.header(kHandOverKeyHeader))) {
    writeJSONError(res, 403, "bad_key");
    return;
  }
  json body = readJSONBody(req, kHandOverBodyLimit);
  std::vector<std::string> paths;
  if (auto it = body.find("files"); it != body.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_string()) continue;
      std::string p = f.get<std::string>();
      struct stat st {};
      if (p.empty() || p.front() != '/' || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      paths.push_back(std::move(p));
    }
  }
  if (paths.empty()) {
    writeJSONError(res, 400, "no_files");
    return;
  }
  if (!services.sendFiles) {
    writeJSONError(res, 503, "not_ready");
    return;
  }
  const size_t count = paths.size();
  services.sendFiles(std::move(paths));
  writeJSON(res, json{{"ok", true}, {"files", count}});
}

void handleIcon(Request&, Response& res) {
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Content-Type", http::sniffContentType(iconBytes()));
  res.setHeader("Content-Length", std::to_string(iconBytes().size()));
  res.write(iconBytes());
}

// ---------------------------------------------------------------- the share area

void handleFiles(ShareArea& share, Request&, Response& res) {
  auto received = share.listings().encodeReceived();
  std::string shared = encodeListing(share.listShare());
  std::string out;
  out.reserve(received->size() + shared.size() + 24);
  out += "{\"received\":";
  out += *received;
  out += ",\"topc\":";
  out += shared;
  out.push_back('}');
  writeJSONText(res, out);
}

void handleWaitShare(ShareArea& share, Request& req, Response& res) {
  auto snap = share.waitShareChange(req.query("since"),
                                    [&res](std::chrono::milliseconds interval) { return res.waitClientGone(interval); });
  if (!snap) return;  // the phone left; nobody reads an answer
  std::string out = "{\"ok\":true,\"sig\":";
  appendJSONString(out, snap->sig);
  out += ",\"topc\":";
  out += encodeListing(snap->listing);
  out.push_back('}');
  writeJSONText(res, out);
}

// "/topc/<name>": one share item. The path was decoded once by the server and
// is never decoded again.
void handlePull(ShareArea& share, Request& req, Response& res) {
  constexpr std::string_view kPrefix = "/topc/";
  const std::string& p = req.path();
  std::string_view rest = std::string_view(p).substr(std::min(p.size(), kPrefix.size()));
  std::optional<ShareItem> item = openShareItem(rest);
  if (!item) {
    http::notFound(res);
    return;
  }
  http::ContentOptions opts;
  opts.contentType = sniffMIME(item->path);
  http::serveContent(req, res, item->name, item->mtime, item->fd, item->size, opts);

  // Only a plain, whole download counts as a pull: not a preview, a range or a
  // HEAD, and not a reply without the body (304, 412) or one the client
  // walked away from.
  if (req.method() != "GET" || req.query("preview") == "1" || req.hasHeader("Range")) return;
  if (res.status() != 200 || res.broken()) return;
  share.completeSharePull(*item, http::clientIP(req));
}

}  // namespace

// ---------------------------------------------------------------- items sent to us and by us

std::string requestedItemName(const Request& req, std::string_view placeholder) {
  std::string name = req.header("X-Filename");
  if (name.empty() || (!placeholder.empty() && name == placeholder)) name = req.query("name");
  if (name.find('%') != std::string::npos) {
    std::string decoded;
    if (text::percentDecode(name, decoded, true) && !decoded.empty()) name = std::move(decoded);
  }
  return name;
}

std::string uploadRequestName(const Request& req) {
  std::string name = requestedItemName(req, "file.bin");
  if (name.empty()) name = "file_" + localStamp(std::chrono::system_clock::now()).substr(9) + ".bin";
  return name;
}

void handleUpload(ReceiveRecords& records, Request& req, Response& res) {
  std::string name = safeName(uploadRequestName(req));
  const std::string direction = req.header("X-Direction");
  http::RequestBodyStream body(req);
  UploadResult result;
  if (req.viaTls()) {
    // A body over TLS is deciphered on a thread of its own, beside the
    // hashing and the disk write; that thread is done before the reply.
    PrefetchByteStream ahead(body);
    result = saveUploadStream(records, ahead, name, direction);
  } else {
    result = saveUploadStream(records, body, name, direction);
  }
  writeJSON(res, uploadReplyJSON(result));
}

json uploadReplyJSON(const UploadResult& result) {
  switch (result.outcome) {
    case UploadResult::Outcome::Stored:
      return json{{"ok", true}, {"path", result.path}, {"saved", result.saved}, {"type", result.type}};
    case UploadResult::Outcome::Duplicate:
      return json{{"dup", true}, {"ok", true}, {"saved", result.saved}};
    case UploadResult::Outcome::Failed:
      break;
  }
  return json{{"ok", false}, {"error", result.error}};
}

RelayItemStore relayItemStore(ReceiveRecords& records) {
  return [&records](ByteStream& body, const std::string& name) {
    UploadResult r = saveUploadStream(records, body, name, "wan");
    return RelayStoredItem{r.ok(), r.saved, r.error};
  };
}

namespace {

// The page's id of an upload ("X-Upload-Id"): up to 64 letters, digits, "-"
// and "_"; anything else is no id.
std::string uploadID(const Request& req) {
  std::string id = req.header("X-Upload-Id");
  if (id.size() > 64) return {};
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return {};
  return id;
}

}  // namespace

// Streams the body to the current send target.
void handlePc2Phone(SendService& send, Request& req, Response& res) {
  const std::string name = send.itemName(requestedItemName(req));
  const long long size = req.contentLength() ? static_cast<long long>(*req.contentLength()) : -1;
  http::RequestBodyStream body(req);
  std::string stored;
  if (Error err = send.dispatchStream(name, body, size, &stored, uploadID(req))) {
    writeJSON(res, json{{"ok", false}, {"error", err.message()}});
    return;
  }
  writeJSON(res, json{{"ok", true}, {"shared", stored}});
}

std::string linuxDistDir() { return recvDir() + "/linux"; }

// "/linux/": the folder of the receive directory as it is now, so that a
// change of the receive directory moves it too.
void handleLinuxDist(Request& req, Response& res) {
  constexpr std::string_view kPrefix = "/linux";
  http::serveDir(req, res, linuxDistDir(), req.path().substr(kPrefix.size()));
}

// ---------------------------------------------------------------- the update mirror

// What the user placed for peers to update from: nothing in the program
// writes this folder.
std::string updateMirrorDir() { return recvDir() + "/updates"; }

constexpr std::string_view kUpdateDownloadPrefix = "/api/update/download/";

void handleUpdateVersion(Request&, Response& res) {
  std::string manifest;
  if (!files::readWholeFile(updateMirrorDir() + "/version.json", manifest)) {
    writeJSON(res, json{{"notes", "当前已是最新版本"}, {"version", kVersion}});
    return;
  }
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Cache-Control", "no-cache");
  res.write(manifest);
}

// The last element of the path after the prefix names a file of the mirror
// folder; the bare prefix lists the folder.
void handleUpdateDownload(Request& req, Response& res) {
  const std::string dir = updateMirrorDir();
  std::string_view rest = std::string_view(req.path()).substr(kUpdateDownloadPrefix.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string name(rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1));
  if (name.empty()) {
    http::serveDir(req, res, dir, "/");
    return;
  }
  // ".." would name the folder above: no way out of the mirror folder.
  struct stat st {};
  if (name == "." || name == ".." || ::lstat((dir + "/" + name).c_str(), &st) != 0) {
    res.setStatus(404);
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.write("404 page not found\n");
    return;
  }
  http::ContentOptions opts;
  opts.attachment = true;
  http::serveDir(req, res, dir, "/" + name, opts);
}

std::vector<http::Route> peerRoutes(WebServices& services) {
  ::mkdir(linuxDistDir().c_str(), 0755);  // where the user puts what "/linux/" offers
  // "/api/pc2phone" is the page's own upload: it sends as this computer (to
  // the share area, a LAN device, or through the relay under the user's
  // bond), so it admits whom the page's other UI routes admit.
  const http::Admission ui = lanUIAdmission(services.access);
  // pattern                methods       local  body limit         handler                       admission
  return {
      {"/",                   Method::Any,  false, 0,                handleRoot},
      {"/api/status",         Method::Any,  false, 0,                handleStatus},
      {"/api/ui/show",        Method::Post, true,  0,                withService(services.desktop, handleShow)},
      {kHandOverPath,         Method::Post, true,  kHandOverBodyLimit, withService(services, handleSendFiles)},
      {"/api/update/version", Method::Any,  false, 0,                handleUpdateVersion},
      {"/api/update/download/", Method::Any, false, 0,               handleUpdateDownload},
      {"/api/files",          Method::Any,  false, 0,                withService(services.share, handleFiles)},
      {"/api/wait-share",     Method::Any,  false, 0,                withService(services.share, handleWaitShare)},
      {"/upload",             Method::Post, false, kUploadBodyLimit, withService(services.records, handleUpload)},
      {"/api/pc2phone",       Method::Post, false, kUploadBodyLimit, withService(services.send, handlePc2Phone), ui},
      {"/topc/",              Method::Any,  false, 0,                withService(services.share, handlePull)},
      {"/icon.png",           Method::Any,  false, 0,                handleIcon},
      {"/linux/",             Method::Any,  false, 0,                handleLinuxDist},
  };
}

}  // namespace vs
