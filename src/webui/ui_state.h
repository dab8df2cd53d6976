// The state snapshot by version. The main page asks for the snapshot after
// every refresh event; with a long history nearly all of it is the received
// listing, which rarely changes. A page that holds version V asks
// "/api/ui/state?since=V" and gets only what changed since V; the plain
// "/api/ui/state" answers the whole snapshot as it always did.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vs {

// One snapshot as its keys' encoded values. The received listing is shared
// with the listing cache, never copied.
struct StateParts {
  std::vector<std::pair<std::string, std::string>> values;  // every key but "received", ascending
  std::shared_ptr<const std::string> received;              // the encoded "received" array
  // Where its rows end (arrayRowEnds); found from the text when not given.
  std::shared_ptr<const std::vector<uint32_t>> receivedEnds;
};

// The whole JSON object, keys ascending (as every object the program writes).
std::string joinStateParts(const StateParts& parts);

// Where each row of an encoded JSON array of objects ends (the offset just
// past its closing brace). Empty for "[]" or anything that isn't such an array.
std::vector<uint32_t> arrayRowEnds(std::string_view array);

// How to build the received list of one version from another's: a run
// [start, count] of the older list's rows, or a row of its own (an object).
// Rows are compared as encoded text, so a row whose size, time or preview
// changed comes as a row of its own.
std::string receivedOps(std::string_view before, std::string_view after);
// The same with both lists' row ends known. Rows the two lists share at
// their start and at their end are matched first; only the rows between are
// looked up, so a new upload costs a comparison, not an index of the history.
std::string receivedOps(std::string_view before, const std::vector<uint32_t>& beforeEnds, std::string_view after,
                        const std::vector<uint32_t>& afterEnds);

// A byte budget for whole snapshots: a burst passes at once, a steady
// stream is held to the rate. Readers that ask back to back for a long
// history's megabyte would otherwise take the CPU a running transfer needs
// (their own processes copy what the program sends); a page asks for the
// whole snapshot once, then only for changes.
class ReplyPacer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::nanoseconds)>;
  ReplyPacer(double bytesPerSecond, double burstBytes, Clock clock = {}, Sleep sleep = {});
  // Returns once `bytes` fit the budget (at once while the burst lasts).
  void take(size_t bytes);

 private:
  const double rate_, burst_;
  Clock clock_;
  Sleep sleep_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// The last snapshots by version, kept per kind of caller (loopback or not:
// the snapshot differs). Start-up makes one and hands it to the UI routes.
class StateVersions {
 public:
  StateVersions();
  ~StateVersions();
  StateVersions(const StateVersions&) = delete;
  StateVersions& operator=(const StateVersions&) = delete;

  struct Reply {
    std::string tag;                          // the version the reply brings the caller to
    std::shared_ptr<const std::string> body;  // a JSON object
    bool whole = true;                        // the whole snapshot, or only the changes
    bool more = false;                        // received rows were left out (firstRows)
  };

  // The snapshot `parts` as a version: while nothing changed, the same
  // version and the same bytes.
  Reply whole(bool isLocal, StateParts parts);
  // What changed between version `since` and the snapshot `parts`:
  //   {"ok":true,"received_ops":[...],"set":{...},"since":"<since>","tag":"<now>"}
  // with "set" holding every other key whose value changed and
  // "received_ops" only when the received list changed. A version this
  // object no longer holds (or never made) gets the whole snapshot.
  Reply since(const std::string& since, bool isLocal, StateParts parts);
  // For a page's first load: the snapshot `parts` with only its first (the
  // newest) `rows` received rows, and `more` set when rows were left out.
  // Such a reply is a version of its own, the whole one's tag with
  // "~<rows>"; the changes since it bring the rest. A short list comes
  // whole, as from whole().
  Reply firstRows(bool isLocal, StateParts parts, size_t rows);

  // Versions kept per kind of caller.
  static constexpr size_t kKept = 8;

  // Whole snapshots pass through this budget: 40 MiB/s after a 16 MiB burst.
  ReplyPacer& pacer() { return pacer_; }

 private:
  struct Entry;
  std::shared_ptr<Entry> entryFor(bool isLocal, StateParts parts);
  std::string tagOf(const Entry& e) const;

  std::string nonce_;  // tells this process's versions from an earlier one's
  std::mutex mu_;
  uint64_t next_ = 0;
  std::vector<std::shared_ptr<Entry>> kept_[2];  // oldest first
  ReplyPacer pacer_{40.0 * 1024 * 1024, 16.0 * 1024 * 1024};
};

}  // namespace vs
