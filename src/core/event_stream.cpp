/*
 * Serves the server-sent event stream, with an optional admission check. The handler blocks its
 * thread: it subscribes to the broker, sends one refresh, then waits for tokens and writes
 * refreshes and pings until the client leaves or access is withdrawn. The ping period is read once
 * per stream, so a change affects streams opened later.
 */
#include "core/event_stream.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/events.h"

namespace vs {

namespace {
std::atomic<long long> gPingMs{25000};
}  // namespace

void setEventPingPeriod(std::chrono::milliseconds period) { gPingMs = period.count(); }

void handleUIEvents(http::Request& req, http::Response& res) { handleUIEventsWhile(req, res, {}); }

void handleUIEventsWhile(http::Request&, http::Response& res, const std::function<bool()>& stillAdmitted) {
  static constexpr std::string_view kRefresh = "event: refresh\ndata: {}\n\n";
  static constexpr std::string_view kPing = ": ping\n\n";
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("Connection", "keep-alive");
  auto q = uiEventBroker().subscribe();
  struct Unsub {
    std::shared_ptr<TokenQueue> q;
    ~Unsub() { uiEventBroker().unsubscribe(q); }
  } unsub{q};
  res.write(kRefresh);
  res.flush();
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(gPingMs.load());
  auto nextPing = Clock::now() + period;
  for (;;) {
    auto untilPing = std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - Clock::now());
    auto wait = std::clamp(untilPing, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
    bool woken = q->take(wait);
    // Asked before writing, so a withdrawn client gets no refresh for the token just taken; an
    // empty function admits everyone.
    if (stillAdmitted && !stillAdmitted()) return;
    if (woken) {
      res.write(kRefresh);
      res.flush();
    }
    if (Clock::now() >= nextPing) {
      res.write(kPing);
      res.flush();
      // Advancing by the period rather than from the current time keeps pings from drifting.
      nextPing += period;
    }
    if (res.clientGone()) return;
  }
}

}  // namespace vs
