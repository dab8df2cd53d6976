// The UI route table, the pages, the state snapshot and the item routes.
#include "webui/ui_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "core/config.h"
#include "core/event_stream.h"
#include "core/identity.h"
#include "core/deploy.h"
#include "core/events.h"
#include "core/http/content.h"
#include "core/json.h"
#include "core/notice.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/priority.h"
#include "store/disk.h"
#include "store/naming.h"
#include "store/share.h"
#include "store/receive.h"
#include "store/records.h"
#include "update/update.h"
#include "webui/ui_state.h"
#include "webui/webui_internal.h"

// Defined elsewhere at global scope, hence outside the namespace. The arrays have no bound here,
// so sizeof cannot give their length and each needs its own size constant.
extern const unsigned char mainPageHTMLBytes[];
extern const std::size_t mainPageHTMLBytesSize;
extern const unsigned char detailPageHTMLBytes[];
extern const std::size_t detailPageHTMLBytesSize;

namespace vs {

using http::Request;
using http::Response;

namespace {


constexpr std::string_view kDefaultHint = "维托速递已在运行，手机可自动发现此电脑";

// Our pages are never framed (their buttons would be live under another
// site's page), load no plug-ins, keep their base, and tell no site where
// they were opened from. The desktop shell's web view is no frame.
void writePage(Response& res, std::string_view body) {
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Content-Security-Policy", "frame-ancestors 'none'; object-src 'none'; base-uri 'none'");
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.write(body);
}

// Gives a complete JSON string literal, quotes included, which callers splice directly into JSON
// they assemble by hand.
std::string jsonText(const std::string& s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

std::string lowerASCII(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

constexpr std::string_view kCopyTooLarge = "文字超过 16 MB，未复制到剪贴板";

// RFC 3339 local time with whole seconds and the zone offset ("Z" for UTC).
std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string s = buf;
  if (off == 0) return s + "Z";
  char z[32];
  // The sign is taken off first so that the hours and minutes come out positive: -12600 seconds
  // gives 3 and 30, printed as "-03:30".
  long a = off < 0 ? -off : off;
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return s + z;
}

// ---------------------------------------------------------------- page and state routes

void handleUIPage(Request&, Response& res) { writePage(res, mainPageHTML()); }
void handleDetailPage(Request&, Response& res) { writePage(res, detailPageHTML()); }

// Whether the query string names `key` (with or without a value).
bool hasQueryKey(std::string_view query, std::string_view key) {
  // Compares whole keys as sent, without percent-decoding. In "first=5&since" the first round sees
  // "first", the second "since", which matches although it has no "="; "sincerely=1" would not
  // match.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == key) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Replies from this size on are written at low priority: readers of a long
// history's snapshot must not take the CPU a running transfer needs.
constexpr size_t kLowPriorityReply = 64 * 1024;

void handleState(WebServices& services, Request& req, Response& res) {
  bool isLocal = http::isLoopbackIP(http::clientIP(req));
  StateParts parts = uiStateParts(isLocal, services);
  // The presence of the key counts, not its value: "?since=" is a page with no version yet that
  // can take changes, while a request without the key gets the whole state.
  bool incremental = hasQueryKey(req.rawQuery(), "since");
  // A page without a version may ask for its first rows alone
  // ("?since=&first=N"): it draws them at once and asks for the rest as the
  // changes since that reply (marked "X-Received-More: 1").
  size_t first = 0;
  if (incremental && req.query("since").empty()) {
    const std::string n = req.query("first");
    uint64_t v = 0;
    // Six characters at most, so up to 999999 rows. An empty, unreadable or zero count leaves
    // first at 0, and the request is answered as a plain "since".
    if (n.size() <= 6 && text::parseU64(n, v)) first = static_cast<size_t>(v);
  }
  // Exactly one branch runs, so parts is moved from once. isLocal goes along because the snapshot
  // differs for the computer itself and for other devices.
  StateVersions::Reply reply = first > 0       ? services.states.firstRows(isLocal, std::move(parts), first)
                               : incremental ? services.states.since(req.query("since"), isLocal, std::move(parts))
                                             : services.states.whole(isLocal, std::move(parts));
  const std::string& body = *reply.body;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Content-Length", std::to_string(body.size()));  // one whole reply, not chunks
  if (incremental) res.setHeader("ETag", "\"" + reply.tag + "\"");
  if (reply.more) res.setHeader("X-Received-More", "1");
  if (body.size() < kLowPriorityReply) {
    res.write(body);
    return;
  }
  // Only large replies marked whole go through the pacer, before any of the body is written; other
  // large replies skip it.
  if (reply.whole) services.states.pacer().take(body.size());
  platform::runAtLowPriority([&] { res.write(body); });
}

// ---------------------------------------------------------------- item routes

void handleLast(WebServices& services, Request&, Response& res) {
  LastRecvInfo last = services.records.getLastReceived();
  // Nothing recorded as last received: the first row of the received listing stands in. Its body
  // is read from disk only when it is a text whose path still resolves.
  if (last.name.empty()) {
    Listing rows = services.listings.listReceived();
    if (!rows.empty()) {
      const FileInfo& top = rows.front();
      last.name = top.name;
      last.type = top.type.empty() ? classify(top.name) : top.type;
      last.path = resolveUIPath("recv", last.name, last.type);
      last.body.clear();
      if (last.type == "text" && !last.path.empty()) last.body = readTextPrefix(last.path);
    }
  }
  int64_t size = 0, mtime = 0;
  struct stat st {};
  if (!last.path.empty() && ::stat(last.path.c_str(), &st) == 0) {
    size = st.st_size;
    mtime = st.st_mtime;
  }
  std::string dir = ".";
  if (!last.path.empty()) {
    std::string parent = std::filesystem::path(last.path).parent_path().string();
    dir = parent.empty() ? "." : parent;
  }
  writeJSON(res, json{{"ok", !last.name.empty()}, {"name", last.name}, {"type", last.type}, {"path", last.path},
                      {"body", last.body}, {"size", size}, {"mtime", mtime}, {"dir", dir}, {"url", localURL()}});
}

void handleDetail(platform::Desktop& desktop, Request&, Response& res) {
  desktop.showDetail();
  writeJSON(res, json{{"ok", true}});
}

void handlePreview(Request& req, Response& res) {
  std::string path = resolveUIPath(req.query("side"), req.query("name"), req.query("type"));
  struct stat st {};
  // The tests run from cheap to costly: sniffPath is asked only if classify does not say image by
  // the path, so a picture with an unknown extension can still be previewed. Directories, files
  // over 16 MB and unresolved names all get the same not-found reply.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size > 16 * 1024 * 1024 ||
      (classify(path) != "image" && sniffPath(path) != "image")) {
    http::notFound(res);
    return;
  }
  res.setHeader("Cache-Control", "max-age=60");
  http::serveFilePath(req, res, path);
}

void handleDownload(Request& req, Response& res) {
  std::string path = resolveUIPath(req.query("side"), req.query("name"), req.query("type"));
  // The file is opened first and then measured through the descriptor, so the size belongs to the
  // very file that is sent, even if another takes its name meanwhile. The descriptor is this
  // handler's to close on both ways out.
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    http::notFound(res);
    return;
  }
  std::string base = std::filesystem::path(path).filename().string();
  http::ContentOptions opts;
  opts.contentType = sniffMIME(path);
  opts.downloadName = safeName(base);
  opts.attachment = true;
  http::serveContent(req, res, base, st.st_mtime, fd, static_cast<uint64_t>(st.st_size), opts);
  ::close(fd);
}

void handleExport(ShareArea& share, Request&, Response& res) {
  // Keys in ascending order, as every JSON object the program writes.
  std::string out = "{\"exported_at\":" + jsonText(rfc3339Local(std::time(nullptr)));
  // The listings arrive as encoded JSON and are spliced in as they are; quoting them with jsonText
  // would turn them into strings.
  out += ",\"received\":" + *share.listings().encodeReceived();
  out += ",\"topc\":" + encodeListing(share.listShare());
  out += ",\"url\":" + jsonText(localURL());
  out += ",\"version\":" + jsonText(kVersion) + "}";
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Content-Disposition", "attachment; filename=\"veltosend-log.json\"");
  res.write(out);
}

void handleDelete(ShareArea& share, Request& req, Response& res) {
  // A body that cannot be read or parsed comes back as an empty object, so it ends as ok false
  // with count 0 rather than as an error.
  json body = readJSONBody(req, kDeleteBodyLimit);
  std::string side = jsonString(body, "side");
  int count = 0;
  auto items = body.find("items");
  if (items != body.end() && items->is_array()) {
    for (const auto& it : *items) {
      if (!it.is_object()) continue;
      // A failed item does not stop the rest: of three items with one already gone, two are
      // counted and the reply is ok.
      if (deleteUIItem(share, side, jsonString(it, "name"), jsonString(it, "type"))) ++count;
    }
  }
  // Done once for the whole batch. The listings are told before the change is announced, so that a
  // page reacting to the announcement does not ask ahead of them.
  if (count > 0) {
    share.listings().filesChanged();
    setUIHint("已删除 " + std::to_string(count) + " 项");
    announceChange();
  }
  writeJSON(res, json{{"ok", count > 0}, {"count", count}});
}

void handleDeleteShared(ShareArea& share, Request& req, Response& res) {
  std::string path = resolveUIPath("topc", req.query("name"), "");
  if (path.empty()) {
    writeJSON(res, json{{"ok", false}});
    return;
  }
  std::string base = std::filesystem::path(path).filename().string();
  // ENOENT counts as success: the file vanished after it was resolved, which is the state the
  // caller asked for.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Still there: say so rather than report it gone.
    std::string why = std::strerror(errno);
    // The reason was copied before this call, since errno may be overwritten by later library
    // calls.
    setUIHint("删除失败：" + base + "（" + why + "）");
    writeJSON(res, json{{"ok", false}, {"error", "删除失败: " + why}});
    return;
  }
  share.forgetPulls(base);
  share.listings().filesChanged();
  setUIHint("已删除 " + base);
  writeJSON(res, json{{"ok", true}});
}

void handleOpen(Request& req, Response& res) {
  json body = readJSONBody(req);
  std::string path = resolveUIPath("recv", jsonString(body, "name"), jsonString(body, "type"));
  if (!path.empty()) openLocal(path);
  writeJSON(res, json{{"ok", true}});
}

void handleReveal(Request& req, Response& res) {
  json body = readJSONBody(req);
  std::string side = jsonString(body, "side");
  std::string path = resolveUIPath(side, jsonString(body, "name"), jsonString(body, "type"));
  // Without a file to point at, the folder of that side is opened; any side but "topc" means the
  // received items, as in resolveUIPath.
  if (!path.empty()) revealLocal(path);
  else openFolder(side == "topc" ? shareDir() : recvDir());
  writeJSON(res, json{{"ok", true}});
}

void handleCopyText(ReceiveRecords& records, Request& req, Response& res) {
  json body = readJSONBody(req);
  std::string name = jsonString(body, "name"), type = jsonString(body, "type");
  std::string path = resolveUIPath("recv", name, type);
  std::string text;
  std::string lower = lowerASCII(name);
  // The length test must come first: for a name shorter than four bytes size() - 4 would wrap
  // around and compare would throw. "NOTE.TXT" passes through its lower-case copy.
  bool isText = type == "text" || (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".txt") == 0);
  if (!path.empty() && isText) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) > kTextReadBackLimit) {
      writeJSON(res, json{{"ok", false}, {"error", kCopyTooLarge}});
      return;
    }
    text = readTextPrefix(path);
  }
  // Reached with no readable text under that name. The last received item then supplies its body,
  // but only if it was a text; otherwise the reply is ok false.
  if (text.empty()) {
    LastRecvInfo last = records.getLastReceived();
    if (last.type == "text") text = last.body;
  }
  if (text.empty()) {
    writeJSON(res, json{{"ok", false}});
    return;
  }
  copyToClipboard(text);
  records.noteClipSync(text);
  setUIHint("已复制：「" + clipPreview(text) + "」");
  writeJSON(res, json{{"ok", true}});
}

void handleCopyAddr(Request&, Response& res) {
  std::string addr = localURL();
  copyToClipboard(addr);
  setUIHint("已复制 " + addr);
  writeJSON(res, json{{"ok", true}});
}

void handleOpenFolder(Request& req, Response& res) {
  std::string body;
  req.readAll(body, kOpenFolderBodyLimit);
  // The body is plain text, not JSON. "topc" with a line feed still matches after trimming;
  // anything else, an empty body included, opens the receive folder.
  openFolder(text::trimUnicodeSpace(body) == "topc" ? shareDir() : recvDir());
  writeJSON(res, json{{"ok", true}});
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

json readJSONBody(Request& req, uint64_t limit) {
  // Callers get an object in every case, so they may look up keys without testing the type. A
  // failed read, malformed JSON and a top-level array or number all become {}. The false argument
  // makes parse return a discarded value instead of throwing.
  std::string body;
  if (!req.readAll(body, limit)) return json::object();
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

// A missing key and a value of another type both read as empty: {"name":5} gives "", which
// resolveUIPath then refuses.
std::string jsonString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Keeps absent apart from false, so a caller can leave a setting alone that the request did not
// send as a real boolean; 1 and "true" count as absent.
std::optional<bool> jsonBool(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}


std::string_view mainPageHTML() {
  return {reinterpret_cast<const char*>(mainPageHTMLBytes), mainPageHTMLBytesSize};
}

std::string_view detailPageHTML() {
  return {reinterpret_cast<const char*>(detailPageHTMLBytes), detailPageHTMLBytesSize};
}

// Turns a side, name and type from a request into the path of an existing non-directory directly
// inside the share folder or one type's receive folder, or gives an empty string. The handlers
// here that touch a file by name go through it. With side "recv", name " a.png " and an empty
// type, the name is trimmed, the type comes from classify, and the result is recvDir()/type/a.png,
// provided safeName keeps the name and the file exists.
std::string resolveUIPath(const std::string& side, const std::string& rawName, const std::string& type) {
  std::string name = text::trimUnicodeSpace(rawName);
  // Names with a separator are refused before safeName sees them, so that they are not rewritten
  // into the name of some other file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return {};
  std::string safe = safeName(name);
  if (safe.empty() || safe == "." || safe == "..") return {};
  std::string base;
  if (side == "topc") {
    base = shareDir();
  } else {
    std::string t = type.empty() ? classify(safe) : type;
    // The type becomes a folder name, so only a known one may pass; "../x" would otherwise lead
    // out of the receive folder.
    if (!knownTypes().count(t)) return {};
    base = recvDir() + "/" + t;
  }
  // Works on the text alone, without touching the disk: "/d/recv/" and "/d/./recv" both become
  // "/d/recv". The length test keeps the root "/" from becoming empty.
  auto clean = [](const std::string& p) {
    std::string s = std::filesystem::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  std::string cleanBase = clean(base);
  std::string candidate = clean(base + "/" + safe);
  // The slash belongs to the prefix: without it base "/d/recv" would also accept "/d/recv2/x".
  std::string prefix = cleanBase + "/";
  if (candidate.compare(0, prefix.size(), prefix) != 0) return {};
  struct stat st {};
  // Existence holds only for this moment, so callers still handle a failing open or unlink.
  if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  return candidate;
}

bool deleteUIItem(ShareArea& share, const std::string& side, const std::string& name, const std::string& type) {
  std::string path = resolveUIPath(side, name, type);
  // Unlike handleDeleteShared, a file that is already gone counts as not deleted here, which keeps
  // the caller's count to files this call removed.
  if (path.empty() || ::unlink(path.c_str()) != 0) return false;
  // Takes the file name from the resolved path, since trimming and safeName may have changed the
  // one requested.
  if (side == "topc") share.forgetPulls(std::filesystem::path(path).filename().string());
  return true;
}

StateParts uiStateParts(bool isLocal, const WebServices& services) {
  std::map<std::string, std::string> parts;  // key -> encoded value, sorted
  // The two helpers encode strings and booleans; a value assigned to parts directly must be valid
  // JSON already, since it is joined without further quoting.
  auto str = [&](const char* k, const std::string& v) { parts[k] = jsonText(v); };
  auto boolean = [&](const char* k, bool v) { parts[k] = v ? "true" : "false"; };
  parts["ok"] = "true";
  boolean("is_local", isLocal);
  str("version", kVersion);
  str("name", computerName());
  str("os", platform::kOSName);
  str("url", localURL());
  str("recv_dir", recvDir());
  boolean("autostart", platform::autoStartEnabled());
  std::string hint = getUIHint();
  str("hint", hint.empty() ? std::string(kDefaultHint) : hint);
  parts["topc"] = encodeListing(services.share.listShare());
  {
    std::string devs = "[";
    bool first = true;
    for (const auto& d : services.discovery.peers().listDevices()) {
      if (!first) devs += ',';
      first = false;
      // replace puts U+FFFD in place of invalid UTF-8; the default handler would throw, and one
      // odd device name would fail the whole snapshot.
      devs += deviceJSON(d).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    parts["devices"] = devs + "]";
  }
  boolean("settings_open", settingsOpen());
  std::string root = recvDir();
  parts["storage_used"] = std::to_string(services.listings.usedBytes(root));
  parts["storage_total"] = std::to_string(volumeBytes(root).total);
  boolean("clip_sync", clipSyncEnabled());
  boolean("notify_popup", notifyPopupEnabled());
  boolean("refuse_unencrypted", refuseUnencryptedEnabled());
  ClipNote clip = services.records.lastClipNote();
  str("clip_preview", clip.preview);
  parts["clip_time"] = std::to_string(static_cast<long long>(clip.time));
  boolean("auto_cleanup", autoCleanupEnabled());
  str("circle_name", circleName());
  parts["send_target"] = services.send.targetJSON();
  parts["pushes"] = services.send.pushesJSON();
  parts["pair"] = pairStateJSON(services.relay);
  str("relay_url", relayURLSetting());
  parts["host_names"] = json(configuredHostNames()).dump(-1, ' ', false, json::error_handler_t::replace);
  parts["access"] = accessStateJSON(isLocal, services.access);
  // An empty std::function would throw when called, so without an updater a default UpdateState is
  // encoded.
  parts["update"] = services.updates.stateJSON ? services.updates.stateJSON()
                                               : updateStateJSON(UpdateState{});
  StateParts out;
  out.values.reserve(parts.size());
  for (auto& [k, v] : parts) out.values.emplace_back(k, std::move(v));
  // With 10,000 received items this is most of a megabyte: shared with the
  // listing cache, not copied.
  auto received = services.listings.encodeReceivedRows();
  // The text and the ends come from one call and so describe the same rows; fetched separately
  // they could differ when an item arrives in between.
  out.received = std::move(received.text);
  out.receivedEnds = std::move(received.ends);
  return out;
}

std::string uiStateJSON(bool isLocal, const WebServices& services) {
  return joinStateParts(uiStateParts(isLocal, services));
}

std::vector<http::Route> uiRoutes(WebServices& services) {
  using http::Method;
  // This admission goes to the two pages and to "/api/ui/access", so a browser that has no access
  // yet can load them and ask for it; the remaining routes use lan, which depends on
  // services.access.
  const http::Admission page = lanPageAdmission();
  const http::Admission lan = lanUIAdmission(services.access);
  // #  route                   methods        local  body limit       handler  admission
  return {
      {"/ui",                    Method::Any,  false, 0,               handleUIPage, page},
      {"/api/ui/events",         Method::Any,  false, 0,               withService(services.access, handleAdmittedEvents), lan},
      {"/api/ui/state",          Method::Any,  false, 0,               withService(services, handleState), lan},
      {"/detail",                Method::Any,  false, 0,               handleDetailPage, page},
      {"/api/ui/last",           Method::Any,  false, 0,               withService(services, handleLast), lan},
      {"/api/ui/detail",         Method::Post, true,  0,               withService(services.desktop, handleDetail), lan},
      {"/api/ui/qr",             Method::Any,  false, 0,               handleQR, lan},
      {"/api/ui/pair-qr",        Method::Any,  false, 0,               withService(services.relay, handlePairQR), lan},
      {"/api/ui/pair-start",     Method::Post, false, 0,               withService(services.relay, handlePairStart), lan},
      {"/api/ui/pair-join",      Method::Post, false, kJSONBodyLimit,  withService(services.relay, handlePairJoin), lan},
      {"/api/ui/unpair",         Method::Post, false, kJSONBodyLimit,  withService(services, handleUnpair), lan},
      {"/api/ui/relay-drop",     Method::Post, false, kJSONBodyLimit,  withService(services.relay, handleRelayDrop), lan},
      {"/api/ui/rescan",         Method::Post, false, 0,               withService(services.discovery, handleRescan), lan},
      {"/api/ui/send-target",    Method::Post, false, kJSONBodyLimit,  withService(services.send, handleSendTarget), lan},
      {"/api/ui/trust-key",      Method::Post, true,  kJSONBodyLimit,  withService(services.discovery, handleTrustKey), lan},
      {"/api/ui/share-text",     Method::Post, false, kShareTextBodyLimit, withService(services.send, handleShareText), lan},
      {"/api/ui/delete-topc",    Method::Post, false, 0,               withService(services.share, handleDeleteShared), lan},
      {"/api/ui/copy-addr",      Method::Post, true,  0,               handleCopyAddr, lan},
      {"/api/ui/open-folder",    Method::Post, true,  kOpenFolderBodyLimit, handleOpenFolder, lan},
      {"/api/ui/reveal",         Method::Post, true,  kJSONBodyLimit,  handleReveal, lan},
      {"/api/ui/open",           Method::Post, true,  kJSONBodyLimit,  handleOpen, lan},
      {"/api/ui/copy-text",      Method::Post, true,  kJSONBodyLimit,  withService(services.records, handleCopyText), lan},
      {"/api/ui/autostart",      Method::Post, true,  kJSONBodyLimit,  handleAutostart, lan},
      {"/api/ui/check-update",   Method::Post, true,  0,               withService(services.updates, handleCheckUpdate), lan},
      {"/api/ui/settings-open",  Method::Post, false, kJSONBodyLimit,  handleSettingsOpen, lan},
      {"/api/ui/page-shown",     Method::Post, true,  kJSONBodyLimit,  withService(services.desktop, handlePageShown), lan},
      {"/api/ui/pick-recv-dir",  Method::Post, true,  0,               withService(services.desktop, handlePickRecvDir), lan},
      {"/api/ui/pick-share",     Method::Post, true,  0,               withService(services, handlePickShare), lan},
      {"/api/ui/pick-images",    Method::Post, true,  0,               withService(services, handlePickImages), lan},
      {"/api/ui/prefs",          Method::Post, false, kJSONBodyLimit,  handlePrefs, lan},
      {"/api/ui/alias",          Method::Post, false, kJSONBodyLimit,  handleAlias, lan},
      {"/api/ui/delete",         Method::Post, false, kDeleteBodyLimit, withService(services.share, handleDelete), lan},
      {"/api/ui/preview",        Method::Any,  false, 0,               handlePreview, lan},
      {"/api/ui/download",       Method::GetOnly, false, 0,            handleDownload, lan},
      {"/api/ui/export",         Method::Any,  false, 0,               withService(services.share, handleExport), lan},
      {"/api/ui/relay-url",      Method::Post, true,  kJSONBodyLimit,  handleRelayURL, lan},
      {"/api/ui/diagnostics",    Method::Get,  true,  0,               withService(services.diagnostics, handleDiagnostics), lan},
      {"/api/ui/access",         Method::Post, false, kJSONBodyLimit,  withService(services, handleAccessAsk), page},
      {"/api/ui/access-decide",  Method::Post, true,  kJSONBodyLimit,  withService(services.access, handleAccessDecide), lan},
      {"/api/ui/access-remove",  Method::Post, true,  kJSONBodyLimit,  withService(services.access, handleAccessRemove), lan},
      {"/api/ui/access-mode",    Method::Post, true,  kJSONBodyLimit,  handleAccessMode, lan},
  };
}

}  // namespace vs
