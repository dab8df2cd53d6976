/*
 * Keeps the requests of LAN browsers that want the page and checks the cookie of those already let
 * in. A browser calls ask() repeatedly with its secret; decide() marks the request approved and
 * puts the token's hash in the configuration, and the browser's next ask() collects the token and
 * ends the request. From then on admits() goes by the configuration alone. mu_ guards the
 * requests, ask times and refusals, and is released before a toast, a change announcement or a
 * configuration save.
 */
#include "webui/browser_access.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/text.h"
#include "core/events.h"
#include "core/http/router.h"
#include "core/notice.h"
#include "webui/webui_internal.h"

namespace vs {

namespace {

using Clock = std::chrono::system_clock;

std::string hexOf(const unsigned char* p, std::size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Random hex of `bytes` bytes; "" when the generator fails (nothing is then
// handed out).
std::string randomHex(std::size_t bytes) {
  // Two hex digits come out per byte, so 32 bytes make a token of 64 characters, the length
  // admits() insists on.
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) return {};
  return hexOf(raw.data(), bytes);
}

// Six decimal digits with leading zeros kept: bytes 00 0f 42 45 are 1000005, which gives "000005".
// Returns "" when the generator fails.
std::string randomCode() {
  unsigned char raw[4];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  unsigned long v = (static_cast<unsigned long>(raw[0]) << 24) | (raw[1] << 16) | (raw[2] << 8) | raw[3];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06lu", v % 1000000);
  return buf;
}

long long unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole seconds, rounded down but at least 1, so a browser is never told to retry in 0 seconds:
// 2.9 s gives 2, 0.4 s gives 1.
long long secondsUntil(Clock::time_point from, Clock::time_point to) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  return std::max<long long>(1, s);
}

// A maxAge of 0 makes the browser drop the cookie, which is how ask() clears the request's secret.
// HttpOnly keeps page scripts from reading the value.
std::string cookie(const std::string& name, const std::string& value, long long maxAge) {
  return name + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Strict";
}

}  // namespace

// decide() stores this form and admits() looks it up, so another digest or letter case would shut
// out the browsers already approved. Returns "" when the digest fails.
std::string sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hexOf(md, len);
}

std::string requestCookie(const http::Request& req, const std::string& name) {
  for (const auto& [key, value] : req.headers()) {
    if (!http::iequals(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::string item = text::trimAsciiSpace(std::string(part));
      std::size_t eq = item.find('=');
      // The whole name must match, and only the first "=" splits: "vs_browser=a=b" yields "a=b".
      // The first match wins, across repeated Cookie headers too.
      if (eq != std::string::npos && item.compare(0, eq, name) == 0 && eq == name.size()) return item.substr(eq + 1);
    }
  }
  return {};
}

BrowserAccess::BrowserAccess(BrowserAccessOptions options) : options_(std::move(options)) {}

Clock::time_point BrowserAccess::now() const { return options_.now ? options_.now() : Clock::now(); }

// The caller holds mu_. Approved requests age out as well, so a browser has pendingLife from its
// asking, not from the approval, to collect its token.
void BrowserAccess::pruneLocked(Clock::time_point t) {
  std::erase_if(asks_, [&](const Ask& a) { return t - a.created >= options_.pendingLife; });
  for (auto it = askTimes_.begin(); it != askTimes_.end();) {
    std::erase_if(it->second, [&](Clock::time_point at) { return t - at >= options_.askWindow; });
    it = it->second.empty() ? askTimes_.erase(it) : std::next(it);
  }
  std::erase_if(refusedUntil_, [&](const auto& e) { return e.second <= t; });
}

AskOutcome BrowserAccess::ask(const std::string& address, const std::string& label, const std::string& askSecret) {
  const Clock::time_point t = now();
  const std::string group = http::addressGroup(address);
  AskOutcome out;
  std::string toast;
  {
    std::lock_guard lk(mu_);
    pruneLocked(t);
    // Looked up before the refusal and the rate limit, so asking how a request stands uses up none
    // of the group's asks. The secret counts only from the address group that got it.
    auto mine = std::find_if(asks_.begin(), asks_.end(), [&](const Ask& a) {
      return !askSecret.empty() && a.secret == askSecret && a.group == group;
    });
    if (mine != asks_.end()) {
      if (mine->approved) {
        out.status = "approved";
        out.setCookies = {cookie(kBrowserCookie, mine->token, 400LL * 24 * 3600), cookie(kAskCookie, "", 0)};
        // The token is handed out once; after this only its hash remains.
        asks_.erase(mine);
      } else {
        out.status = "pending";
        out.code = mine->code;
      }
      return out;
    }
    // A browser whose request was refused lands here on its next ask, since decide() erased the
    // request.
    if (auto r = refusedUntil_.find(group); r != refusedUntil_.end()) {
      out.status = "refused";
      out.retryIn = secondsUntil(t, r->second);
      return out;
    }
    auto& times = askTimes_[group];
    if (static_cast<int>(times.size()) >= options_.asksPerWindow) {
      out.status = "rate_limited";
      // The times are in order, so the first is the next to expire. With the defaults, asks at 0,
      // 100 and 200 s make one at 250 s wait 350 s.
      out.retryIn = secondsUntil(t, times.front() + options_.askWindow);
      return out;
    }
    Ask a;
    a.id = randomHex(8);
    a.secret = randomHex(16);
    a.code = randomCode();
    // Checked before anything is stored, so a failed generator neither costs the group an ask nor
    // displaces its earlier request.
    if (a.id.empty() || a.secret.empty() || a.code.empty()) {
      out.status = "rate_limited";
      out.retryIn = 10;
      return out;
    }
    a.address = address;
    a.group = group;
    a.label = text::cleanLabel(label);
    a.created = t;
    // The group's earlier request gives way; then, while the queue is full,
    // the oldest waiting request does (asks_ is in the order of asking).
    std::erase_if(asks_, [&](const Ask& o) { return !o.approved && o.group == group; });
    // At least 1: with 0 the loop below would go on with no waiting request left to erase.
    const std::size_t room = std::max<std::size_t>(1, options_.maxPending);
    auto isWaiting = [](const Ask& o) { return !o.approved; };
    while (static_cast<std::size_t>(std::count_if(asks_.begin(), asks_.end(), isWaiting)) >= room)
      asks_.erase(std::find_if(asks_.begin(), asks_.end(), isWaiting));
    times.push_back(t);
    out.status = "pending";
    out.code = a.code;
    out.setCookies = {cookie(kAskCookie, a.secret, options_.pendingLife.count())};
    toast = a.label + "（" + a.address + "）请求使用维托速递网页，验证码 " + a.code;
    asks_.push_back(std::move(a));
  }
  notify("维托速递", toast);
  announceChange();
  return out;
}

bool BrowserAccess::decide(const std::string& id, bool allow) {
  const Clock::time_point t = now();
  ApprovedBrowser entry;
  {
    std::lock_guard lk(mu_);
    pruneLocked(t);
    auto it = std::find_if(asks_.begin(), asks_.end(), [&](const Ask& a) { return a.id == id && !a.approved; });
    if (it == asks_.end()) return false;
    if (!allow) {
      // The cool-down covers the whole address group, not just the browser that asked.
      refusedUntil_[it->group] = t + options_.refusalCooldown;
      asks_.erase(it);
      entry.id.clear();
    } else {
      entry.id = randomHex(8);
      entry.label = it->label;
      entry.address = it->address;
    }
  }
  if (!allow) {
    announceChange();
    return true;
  }
  std::string token = randomHex(32);
  // Nothing has been saved yet, so the request stays waiting and can be decided again.
  if (entry.id.empty() || token.empty()) return false;
  entry.tokenSHA256 = sha256Hex(token);
  entry.approvedAt = entry.lastUsed = unixSeconds(t);
  // The hash is on record before the browser can collect its token.
  Error saved = updateConfig([&](AppConfig& c) {
    if (!c.lanBrowsers) c.lanBrowsers.emplace();
    c.lanBrowsers->push_back(entry);
  });
  // Allowed until the program ends all the same; the user learns it would
  // have to allow the browser again after a restart.
  if (saved) reportNotSaved("浏览器授权", saved);
  {
    std::lock_guard lk(mu_);
    // Searched anew because asks_ may have changed while the lock was released for the save.
    auto it = std::find_if(asks_.begin(), asks_.end(), [&](const Ask& a) { return a.id == id; });
    if (it != asks_.end()) {
      it->approved = true;
      it->token = token;
    }
  }
  announceChange();
  return true;
}

bool BrowserAccess::remove(const std::string& browserId) {
  bool found = false;
  Error saved = updateConfig([&](AppConfig& c) {
    if (!c.lanBrowsers) return;
    found = std::erase_if(*c.lanBrowsers, [&](const ApprovedBrowser& b) { return b.id == browserId; }) > 0;
  });
  // Removed until the program ends; after a restart the file would let the
  // browser in again, so the user must hear of it.
  if (found && saved) reportNotSaved("移除浏览器授权", saved);
  // Open event streams of that browser recheck when they wake.
  if (found) announceChange();
  return found;
}

bool BrowserAccess::admits(const http::Request& req) {
  if (http::isLoopbackIP(http::clientIP(req))) return true;
  std::string token = requestCookie(req, kBrowserCookie);
  // Anything but 64 characters can't be a token from decide(), so it is turned away without
  // hashing.
  if (token.size() != 64) return false;
  auto b = approvedBrowserByHash(sha256Hex(token));
  if (!b) return false;
  touch(*b);
  return true;
}

void BrowserAccess::touch(const ApprovedBrowser& b) {
  const long long t = unixSeconds(now());
  // Spares a configuration save on every request: with the default of 300 s, a last use at 1000 is
  // saved again from 1300 on, not at 1299.
  if (t - b.lastUsed < options_.touchEvery.count()) return;
  // Only a time of last use: a save that misses it is made up by the next.
  (void)updateConfig([&](AppConfig& c) {
    if (!c.lanBrowsers) return;
    for (auto& e : *c.lanBrowsers)
      if (e.id == b.id) e.lastUsed = t;
  });
}

std::vector<AccessRequest> BrowserAccess::pending() {
  const Clock::time_point t = now();
  std::lock_guard lk(mu_);
  pruneLocked(t);
  std::vector<AccessRequest> out;
  for (const auto& a : asks_) {
    // An approved request only waits for its browser to collect the token; the user has nothing
    // left to decide.
    if (a.approved) continue;
    out.push_back({a.id, a.code, a.address, a.label, secondsUntil(t, a.created + options_.pendingLife)});
  }
  return out;
}

}  // namespace vs
