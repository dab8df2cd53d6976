// Who may use the page from a browser elsewhere on the LAN. In the "approve"
// mode such a browser asks first; the user sees the request on this computer
// (a toast and a banner in the page) and lets it in or refuses. An approved
// browser holds a random token in a cookie, and the configuration keeps the
// token's hash. Pending requests, their short codes, the per-address limits
// and the refusal cool-down live here; the approved list lives in the
// configuration.
//
// Addresses count in groups (http::addressGroup: an IPv4 address, an IPv6
// /64). A group has at most one waiting request: asking anew (a new secret)
// replaces its request. The queue holds at most maxPending waiting requests;
// when it is full, the oldest one makes room, so a new address always gets
// its request shown, and a few addresses can never fill the queue for
// everyone else.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/http/http.h"

namespace vs {

struct BrowserAccessOptions {
  std::chrono::seconds pendingLife{120};       // an unanswered request is dropped then
  std::chrono::seconds refusalCooldown{600};   // a refused address is not asked about again
  int asksPerWindow = 3;                       // new requests an address group may make ...
  std::chrono::seconds askWindow{600};         // ... within this time
  std::size_t maxPending = 8;                  // waiting requests shown at once (one per address group)
  std::chrono::seconds touchEvery{300};        // how stale "last_used" may get before it is saved
  std::function<std::chrono::system_clock::time_point()> now;  // tests move time; default the system clock
};

// The cookies the page's browser holds.
inline constexpr const char* kBrowserCookie = "vs_browser";  // the approved token
inline constexpr const char* kAskCookie = "vs_ask";          // the secret of a pending request

// A request as the user on this computer sees it.
struct AccessRequest {
  std::string id;     // public: names it in the decision
  std::string code;   // six digits, shown on both screens
  std::string address;
  std::string label;
  long long expiresIn = 0;  // seconds
};

// What a browser's ask comes to.
struct AskOutcome {
  std::string status;     // "pending", "approved", "refused", "rate_limited"
  std::string code;       // with "pending"
  long long retryIn = 0;  // with "refused" and "rate_limited": seconds
  std::vector<std::string> setCookies;  // Set-Cookie values for the reply
};

class BrowserAccess {
 public:
  explicit BrowserAccess(BrowserAccessOptions options = {});

  // A LAN browser asks to be let in (or asks again how its request stands).
  // The label is cleaned here (text::cleanLabel) before anyone sees it.
  AskOutcome ask(const std::string& address, const std::string& label, const std::string& askSecret);
  // The user's answer; false when no such request is pending.
  bool decide(const std::string& id, bool allow);
  // Forgets an approved browser; false when there was none with that id.
  bool remove(const std::string& browserId);

  // Whether a request may use the UI routes in the "approve" mode: loopback,
  // or a cookie token that belongs to an approved browser.
  bool admits(const http::Request& req);
  std::vector<AccessRequest> pending();

 private:
  struct Ask {
    std::string id, secret, code, address, group, label;
    std::chrono::system_clock::time_point created;
    bool approved = false, refused = false;
    std::string token;  // only between the approval and the browser's next ask
  };
  std::chrono::system_clock::time_point now() const;
  void pruneLocked(std::chrono::system_clock::time_point t);
  void touch(const ApprovedBrowser& b);

  BrowserAccessOptions options_;
  std::mutex mu_;
  std::vector<Ask> asks_;
  std::map<std::string, std::vector<std::chrono::system_clock::time_point>> askTimes_;  // per address group
  std::map<std::string, std::chrono::system_clock::time_point> refusedUntil_;           // per address group
};

// Lower-case hex of the SHA-256 of `text`.
std::string sha256Hex(const std::string& text);
// The value of one cookie of the request ("" when absent).
std::string requestCookie(const http::Request& req, const std::string& name);

}  // namespace vs
