#include "webui/ui_state.h"

#include <cstdio>
#include <algorithm>
#include <random>
#include <thread>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "store/share.h"

namespace vs {

namespace {

std::string_view row(std::string_view text, const std::vector<uint32_t>& ends, size_t i) {
  // Row i starts after the separator that follows row i-1 (or the "[").
  size_t start = i == 0 ? 1 : ends[i - 1] + 1;
  return text.substr(start, ends[i] - start);
}

// Appends `"k":v` (v already encoded) to an object being written.
void putMember(std::string& out, bool& first, std::string_view k, std::string_view v) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += k;
  out += "\":";
  out += v;
}

}  // namespace

std::string joinStateParts(const StateParts& parts) {
  static const std::string kEmpty = "[]";
  const std::string& received = parts.received ? *parts.received : kEmpty;
  size_t total = 2 + received.size() + 16;
  for (const auto& [k, v] : parts.values) total += k.size() + v.size() + 4;
  std::string out;
  out.reserve(total);
  out += '{';
  bool first = true, placed = false;
  for (const auto& [k, v] : parts.values) {
    if (!placed && k > "received") {
      putMember(out, first, "received", received);
      placed = true;
    }
    putMember(out, first, k, v);
  }
  if (!placed) putMember(out, first, "received", received);
  out += '}';
  return out;
}

std::vector<uint32_t> arrayRowEnds(std::string_view a) {
  std::vector<uint32_t> ends;
  if (a.size() < 2 || a.front() != '[' || a.back() != ']') return ends;
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 1; i + 1 < a.size(); ++i) {
    char c = a[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) ends.push_back(static_cast<uint32_t>(i + 1));
      if (depth < 0) return {};
    }
  }
  if (depth != 0 || inString) return {};
  return ends;
}

std::string receivedOps(std::string_view before, std::string_view after) {
  return receivedOps(before, arrayRowEnds(before), after, arrayRowEnds(after));
}

std::string receivedOps(std::string_view before, const std::vector<uint32_t>& oldEnds, std::string_view after,
                        const std::vector<uint32_t>& newEnds) {
  const size_t oldN = oldEnds.size(), newN = newEnds.size();
  // The rows both lists start with, and then those they end with.
  size_t head = 0;
  while (head < oldN && head < newN && row(before, oldEnds, head) == row(after, newEnds, head)) ++head;
  size_t tail = 0;
  while (tail < oldN - head && tail < newN - head &&
         row(before, oldEnds, oldN - 1 - tail) == row(after, newEnds, newN - 1 - tail))
    ++tail;
  // Rows between: found among the older list's rows between, or new.
  std::unordered_map<std::string_view, uint32_t> index;
  index.reserve(oldN - head - tail);
  for (size_t i = head; i < oldN - tail; ++i) index.emplace(row(before, oldEnds, i), static_cast<uint32_t>(i));
  std::string out = "[";
  bool first = true;
  // The open run of old rows, not yet written.
  int64_t runStart = -1, runCount = 0;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  auto closeRun = [&] {
    if (runStart < 0) return;
    sep();
    out += '[' + std::to_string(runStart) + ',' + std::to_string(runCount) + ']';
    runStart = -1;
    runCount = 0;
  };
  // `n` old rows from `at` on: joined to the open run when they follow it.
  auto oldRows = [&](int64_t at, int64_t n) {
    if (runStart >= 0 && runStart + runCount == at) {
      runCount += n;
      return;
    }
    closeRun();
    runStart = at;
    runCount = n;
  };
  if (head > 0) oldRows(0, static_cast<int64_t>(head));
  for (size_t i = head; i < newN - tail; ++i) {
    std::string_view r = row(after, newEnds, i);
    auto it = index.find(r);
    if (it == index.end()) {
      closeRun();
      sep();
      out += r;
      continue;
    }
    oldRows(it->second, 1);
  }
  if (tail > 0) oldRows(static_cast<int64_t>(oldN - tail), static_cast<int64_t>(tail));
  closeRun();
  out += ']';
  return out;
}

ReplyPacer::ReplyPacer(double bytesPerSecond, double burstBytes, Clock clock, Sleep sleep)
    : rate_(bytesPerSecond), burst_(burstBytes), clock_(std::move(clock)), sleep_(std::move(sleep)), tokens_(burstBytes) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  last_ = clock_();
}

void ReplyPacer::take(size_t bytes) {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lk(mu_);
    auto now = clock_();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    // The budget may go below zero: whoever comes next waits for this one too.
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ < 0) wait = std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
  }
  if (wait.count() > 0) sleep_(wait);  // never under the lock
}

struct StateVersions::Entry {
  uint64_t id = 0;
  StateParts parts;
  std::shared_ptr<const std::string> body;
  // Replies to callers at older versions, by their version: a change reaches
  // every open page at once, and they all ask from the same version.
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> deltas;
  // The reply of firstRows() for `firstRows` rows, made on first use.
  size_t firstRows = 0;
  std::shared_ptr<const std::string> firstBody;
};

StateVersions::StateVersions() {
  std::random_device rd;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
  nonce_ = buf;
}

StateVersions::~StateVersions() = default;

std::string StateVersions::tagOf(const Entry& e) const { return nonce_ + "-" + std::to_string(e.id); }

namespace {

std::string_view receivedText(const StateParts& p) { return p.received ? std::string_view(*p.received) : "[]"; }

// The row ends come with the parts; found in the text only when not.
std::shared_ptr<const std::vector<uint32_t>> rowEndsOf(const StateParts& p) {
  if (p.receivedEnds) return p.receivedEnds;
  return std::make_shared<const std::vector<uint32_t>>(arrayRowEnds(receivedText(p)));
}

// `p` with only the first `rows` of its received rows (rows < their count).
StateParts firstRowsOf(const StateParts& p, const std::vector<uint32_t>& ends, size_t rows) {
  StateParts out;
  out.values = p.values;
  if (rows == 0) {
    out.received = std::make_shared<const std::string>("[]");
    out.receivedEnds = std::make_shared<const std::vector<uint32_t>>();
    return out;
  }
  std::string text;
  text.reserve(ends[rows - 1] + 1);
  text.append(*p.received, 0, ends[rows - 1]);
  text += ']';
  out.received = std::make_shared<const std::string>(std::move(text));
  out.receivedEnds = std::make_shared<const std::vector<uint32_t>>(ends.begin(), ends.begin() + rows);
  return out;
}

// A number as tags write it: decimal, without leading zeros.
bool parseCount(std::string_view s, uint64_t* out) {
  return (s.size() < 2 || s[0] != '0') && text::parseU64(s, *out);
}

}  // namespace

static bool sameParts(const StateParts& a, const StateParts& b) {
  if (a.values != b.values) return false;
  if (a.received == b.received) return true;
  return a.received && b.received && *a.received == *b.received;
}

std::shared_ptr<StateVersions::Entry> StateVersions::entryFor(bool isLocal, StateParts parts) {
  auto& kept = kept_[isLocal ? 1 : 0];
  {
    std::lock_guard lk(mu_);
    if (!kept.empty() && sameParts(kept.back()->parts, parts)) return kept.back();
  }
  // The whole body is joined only when a caller wants it: pages that hold a
  // version never do, and a kept version then costs no second copy.
  auto e = std::make_shared<Entry>();
  e->parts = std::move(parts);
  std::lock_guard lk(mu_);
  if (!kept.empty() && sameParts(kept.back()->parts, e->parts)) return kept.back();
  e->id = ++next_;
  kept.push_back(e);
  if (kept.size() > kKept) kept.erase(kept.begin());
  return e;
}

namespace {

// A version's whole body, joined on first use.
template <class Entry>
std::shared_ptr<const std::string> bodyOf(std::mutex& mu, Entry& e) {
  {
    std::lock_guard lk(mu);
    if (e.body) return e.body;
  }
  // Joined outside the lock: most of a megabyte with a long history.
  auto body = std::make_shared<const std::string>(joinStateParts(e.parts));
  std::lock_guard lk(mu);
  if (!e.body) e.body = std::move(body);
  return e.body;
}

}  // namespace

StateVersions::Reply StateVersions::whole(bool isLocal, StateParts parts) {
  auto e = entryFor(isLocal, std::move(parts));
  return {tagOf(*e), bodyOf(mu_, *e), true};
}

StateVersions::Reply StateVersions::firstRows(bool isLocal, StateParts parts, size_t rows) {
  auto e = entryFor(isLocal, std::move(parts));
  auto ends = rowEndsOf(e->parts);
  if (rows >= ends->size()) return {tagOf(*e), bodyOf(mu_, *e), true};
  std::string tag = tagOf(*e) + "~" + std::to_string(rows);
  {
    std::lock_guard lk(mu_);
    if (e->firstBody && e->firstRows == rows) return {tag, e->firstBody, true, true};
  }
  auto body = std::make_shared<const std::string>(joinStateParts(firstRowsOf(e->parts, *ends, rows)));
  std::lock_guard lk(mu_);
  e->firstRows = rows;
  e->firstBody = body;
  return {tag, body, true, true};
}

StateVersions::Reply StateVersions::since(const std::string& since, bool isLocal, StateParts parts) {
  auto now = entryFor(isLocal, std::move(parts));
  std::shared_ptr<Entry> before;
  std::shared_ptr<const std::string> cached;
  // "<nonce>-<id>", or "<nonce>-<id>~<rows>" for the first rows of one.
  size_t dash = since.rfind('-');
  uint64_t id = 0, rows = 0;
  bool prefix = false;
  if (dash != std::string::npos && since.compare(0, dash, nonce_) == 0) {
    std::string_view rest = std::string_view(since).substr(dash + 1);
    size_t tilde = rest.find('~');
    prefix = tilde != std::string_view::npos;
    if (parseCount(rest.substr(0, tilde), &id) && (!prefix || parseCount(rest.substr(tilde + 1), &rows))) {
      std::lock_guard lk(mu_);
      for (const auto& e : kept_[isLocal ? 1 : 0])
        if (e->id == id) before = e;
      for (const auto& [from, body] : now->deltas)
        if (from == id && !prefix) cached = body;
    }
  }
  std::string tag = tagOf(*now);
  if (!before) return {tag, bodyOf(mu_, *now), true};
  if (cached) return {tag, cached, false};

  std::string out = "{\"ok\":true";
  StateParts shortened;
  if (prefix) {
    auto ends = rowEndsOf(before->parts);
    if (rows < ends->size()) shortened = firstRowsOf(before->parts, *ends, rows);
    else prefix = false;
  }
  const StateParts &a = prefix ? shortened : before->parts, &b = now->parts;
  bool receivedChanged = a.received != b.received && !(a.received && b.received && *a.received == *b.received);
  if (receivedChanged) {
    out += ",\"received_ops\":";
    out += receivedOps(receivedText(a), *rowEndsOf(a), receivedText(b), *rowEndsOf(b));
  }
  out += ",\"set\":{";
  bool first = true;
  std::unordered_map<std::string_view, std::string_view> old;
  for (const auto& [k, v] : a.values) old.emplace(k, v);
  for (const auto& [k, v] : b.values) {
    auto it = old.find(k);
    if (it != old.end() && it->second == v) continue;
    putMember(out, first, k, v);
  }
  out += "},\"since\":";
  appendJSONString(out, since);
  out += ",\"tag\":";
  appendJSONString(out, tag);
  out += '}';
  auto body = std::make_shared<const std::string>(std::move(out));
  if (prefix) return {tag, body, false};  // asked once per page load: not kept
  std::lock_guard lk(mu_);
  if (now->deltas.size() >= kKept) now->deltas.erase(now->deltas.begin());
  now->deltas.emplace_back(before->id, body);
  return {tag, body, false};
}

}  // namespace vs
